/*
 * Checks for and installs updates. build_updater turns the settings into a manifest address and a
 * public key; ask fetches the manifest into an Announcement, or nothing when no update is offered.
 * check_for_update reports that as an UpdateInfo, while install_update goes on to
 * download_and_install, which under one process-wide lock downloads while hashing, verifies,
 * extracts, checks and swaps, then restarts the program. check_updates_on_start emits an event
 * when an update is available and swallows every failure.
 */
#include "services/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "base/io.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http_client.h"
#include "services/updater/minisign.h"
#include "services/updater/package_install.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vyr_desktop::updater";
constexpr std::string_view kCurrentVersion = kVersion;
constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#else
constexpr std::string_view kArch = "unknown";
#endif
// 1 MiB for the manifest body and 2 GiB (2,147,483,648 bytes) for the package.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::uint64_t kMaxPackageBytes = 2ULL * 1024 * 1024 * 1024;

// An updater built from the settings.
struct Updater {
  std::string manifest_url;
  minisign::PublicKey key;
};

// What the manifest announces.
struct Announcement {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing from is not replaced
  // again; e.g. each "{{arch}}" becomes "x86_64" exactly once.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// https, or with the test flag http to 127.0.0.1.
bool allowed_url(const UpdaterConfig& config, std::string_view url) {
  if (url.starts_with("https://") && url.size() > 8) return true;
  return config.allow_loopback_http && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

http::Request web_request(const UpdaterConfig& config, std::string url) {
  http::Request r;
  r.url = std::move(url);
  // The HTTP client is held to https unless the loopback test flag is set.
  r.https_only = !config.allow_loopback_http;
  r.connect_timeout_secs = config.connect_timeout_secs;
  r.low_speed_bytes = config.low_speed_bytes;
  r.low_speed_secs = config.low_speed_secs;
  return r;
}

Result<Updater> build_updater(const UpdaterConfig& config) {
  const UpdaterSettings* settings = config.settings ? config.settings->get() : nullptr;
  if (!settings) return Failure{"the updater settings are not available yet"};
  Updater updater;
  // Placeholders are filled before the address is checked, so
  // ".../{{target}}/{{arch}}/{{current_version}}" becomes ".../linux/x86_64/" plus the running
  // version on x86_64, and that result must pass allowed_url.
  updater.manifest_url = replace_all(replace_all(replace_all(settings->endpoint, "{{target}}", kPlatform), "{{arch}}",
                                                 kArch),
                                     "{{current_version}}", kCurrentVersion);
  if (!allowed_url(config, updater.manifest_url)) return Failure{"the update endpoint is not an https address"};
  // The key is parsed afresh on each build, so a malformed key fails checks as well as installs.
  Result<minisign::PublicKey> key = minisign::parse_public_key(settings->public_key);
  if (!key) return Failure{key.error()};
  updater.key = key.value();
  return updater;
}

Result<std::string> text_field(const nlohmann::json& manifest, const char* name) {
  std::optional<std::string> text = json_read::lenient_member<std::string>(manifest, name);
  if (!text) return Failure{std::string("the manifest's `") + name + "` is missing or not a text"};
  return std::move(*text);
}

// Asks the endpoint: nothing when no update is offered (204, or a version below the running one).
Result<std::optional<Announcement>> ask(const UpdaterConfig& config, const Updater& updater) {
  http::Request request = web_request(config, updater.manifest_url);
  request.max_body_bytes = kMaxManifestBytes;
  const http::Response response = http::perform(request);
  if (!response.has_status()) {
    return Failure{response.error};
  }
  // 204 means no update; only 200 carries a manifest, and a body failure is looked at only after
  // the status.
  if (response.status == 204) return std::optional<Announcement>();
  if (response.status != 200) return Failure{"manifest request answered " + http::status_text(response.status)};
  if (response.outcome == http::Outcome::BodyFailure) return Failure{response.error};
  const Result<nlohmann::json> manifest = json_read::parse_json_text(response.body);
  if (!manifest) return Failure{"the manifest is not JSON: " + manifest.error()};
  if (!manifest.value().is_object()) return Failure{"the manifest is not a JSON object"};
  const nlohmann::json& m = manifest.value();

  Announcement a;
  Result<std::string> version = text_field(m, "version");
  if (!version) return Failure{version.error()};
  a.version = std::move(version).value();
  // notes may be missing or null, both meaning no notes; any other non-text value fails the check.
  if (const auto notes = m.find("notes"); notes != m.end() && !notes->is_null()) {
    if (!notes->is_string()) return Failure{"the manifest's `notes` is not a text"};
    a.notes = notes->get<std::string>();
  }
  Result<std::string> url = text_field(m, "url");
  if (!url) return Failure{url.error()};
  a.url = std::move(url).value();
  Result<std::string> signature = text_field(m, "signature");
  if (!signature) return Failure{signature.error()};
  a.signature = std::move(signature).value();

  const std::optional<SemVer> offered = parse_semver(a.version);
  if (!offered) return Failure{"the manifest's version is not a semantic version"};
  // Only a lower version yields nothing; an equal version is still returned, and info_of then
  // marks it not available. kCurrentVersion must parse as a semantic version, since that result is
  // dereferenced unchecked.
  if (semver_precedence(*offered, *parse_semver(kCurrentVersion)) < 0) return std::optional<Announcement>();
  return std::optional<Announcement>(std::move(a));
}

UpdateInfo info_of(const std::optional<Announcement>& a) {
  UpdateInfo info{.current_version = std::string(kCurrentVersion)};
  if (a) {
    // available compares texts, not precedence: an announcement reaching here is never below the
    // running version, so any different text marks it available.
    info.available = a->version != kCurrentVersion;
    info.latest_version = a->version;
    info.release_notes = a->notes;
  }
  // download_url is never filled here, so it is written as null.
  return info;
}

// Downloads the package into the staging folder, feeding each chunk to the file and to the
// signature's prehash at once, and logs the progress and the completion. Answers the digest.
Result<std::array<std::uint8_t, 64>> download(const UpdaterConfig& config, const Announcement& a,
                                              const fs::path& file) {
  // O_EXCL and O_NOFOLLOW make the open fail if anything already has this name; the file is
  // private to the user (0600).
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Failure{"cannot create the package file: " + system_error_text(errno)};
  minisign::Prehash hash;
  std::atomic<std::uint64_t> received{0};
  std::string sink_fault;
  http::Request request = web_request(config, a.url);
  request.body_sink = [&](std::string_view chunk, std::int64_t announced) {
    // fetch_add answers the count before this chunk, so total includes it; the limit is checked
    // before writing, so a chunk crossing 2 GiB is neither written nor hashed.
    const std::uint64_t total = received.fetch_add(chunk.size()) + chunk.size();
    if (total > kMaxPackageBytes) {
      sink_fault = "the package is larger than " + std::to_string(kMaxPackageBytes) + " bytes";
      return false;
    }
    if (!write_all(fd.get(), chunk)) {
      sink_fault = "cannot write the package file: " + system_error_text(errno);
      return false;
    }
    hash.update(chunk);
    if (log::enabled(log::Level::Debug)) {
      // announced is negative when the length is unknown, shown as "None"; the text is built only
      // when debug logging is on.
      const std::string length = announced < 0 ? "None" : "Some(" + std::to_string(announced) + ")";
      log::debug(kTarget, "Update download progress: " + std::to_string(total) + " / " + length + " bytes");
    }
    return true;
  };
  const http::Response response = http::perform(request);
  if (!response.has_status()) {
    return Failure{"the package download failed: " + response.error};
  }
  if (!http::is_success(response.status)) {
    return Failure{"the package request answered " + http::status_text(response.status)};
  }
  // A body failure reports the sink's own reason when the sink returned false with one, otherwise
  // the client's error.
  if (response.outcome == http::Outcome::BodyFailure) {
    return Failure{sink_fault.empty() ? "the package download failed: " + response.error : sink_fault};
  }
  log::info(kTarget, "Update download completed");
  // The package file is flushed before the digest is returned, so it is on disk before it is
  // verified and extracted.
  if (fsync(fd.get()) != 0) return Failure{"cannot flush the package file: " + system_error_text(errno)};
  return hash.finish();
}

std::mutex& install_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: an install may run while the process ends
  return *m;
}

// Every step of the platform's download and install, one install at a time.
Status download_and_install(const UpdaterConfig& config, const Updater& updater, const Announcement& a) {
  // Held for every step, so concurrent installs run one after another and never share a staging
  // folder or swap at once.
  std::lock_guard lock(install_mutex());
  // The install folder is checked first, so a copy that cannot be replaced fails before the
  // package is downloaded.
  Result<fs::path> folder = package_install::install_folder_of(config.program_path);
  if (!folder) return Failure{folder.error()};
  if (!allowed_url(config, a.url)) return Failure{"the package address is not an https address"};
  // Staging sits in the program folder's parent, the same folder whose entries the swap renames.
  Result<package_install::Staging> staging = package_install::Staging::create(folder.value().parent_path());
  if (!staging) return Failure{staging.error()};
  // Every return from here on destroys staging, which removes the package file, any partial tree
  // and, after a successful exchange, the old program folder.
  const fs::path root = staging.value().path();

  Result<std::array<std::uint8_t, 64>> digest = download(config, a, root / "package.tar.gz");
  if (!digest) return Failure{digest.error()};
  // The signature is checked against the digest of the bytes written, before the archive is
  // opened, so nothing is extracted from a package that fails it.
  if (Status verified = minisign::verify(a.signature, digest.value(), updater.key); !verified) {
    return Failure{"the signature check failed: " + verified.error()};
  }
  if (Status extracted = package_install::extract_package(root / "package.tar.gz", root / "tree"); !extracted) {
    return Failure{"extracting the package failed: " + extracted.error()};
  }
  if (Status checked = package_install::check_tree(root / "tree"); !checked) {
    return Failure{"the package is incomplete: " + checked.error()};
  }
  if (Status swapped = package_install::swap_into_place(root / "tree", folder.value(), root / "old"); !swapped) {
    return Failure{"replacing " + folder.value().string() + " failed: " + swapped.error()};
  }
  return Done{};  // the old tree goes with the staging folder
}

}  // namespace

// ordered_json keeps the keys in this order; absent optionals become null.
void to_json(nlohmann::ordered_json& j, const UpdateInfo& info) {
  j = nlohmann::ordered_json::object();
  j["available"] = info.available;
  j["current_version"] = info.current_version;
  j["latest_version"] = or_null<nlohmann::ordered_json>(info.latest_version);
  j["release_notes"] = or_null<nlohmann::ordered_json>(info.release_notes);
  j["download_url"] = or_null<nlohmann::ordered_json>(info.download_url);
}

void to_json(nlohmann::ordered_json& j, const UpdateInstallResult& r) {
  j = nlohmann::ordered_json::object();
  j["success"] = r.success;
  j["message"] = r.message;
  j["restarted"] = r.restarted;
  j["installed_version"] = or_null<nlohmann::ordered_json>(r.installed_version);
}

AppResult<UpdateInfo> check_for_update(const UpdaterConfig& config) {
  Result<Updater> updater = build_updater(config);
  if (!updater) return AppError::update("Failed to initialize updater: " + updater.error());
  Result<std::optional<Announcement>> offered = ask(config, updater.value());
  if (!offered) return AppError::update("Update check failed: " + offered.error());
  return info_of(offered.value());
}

CommandResult<MaybeAnswer<UpdateInstallResult>> install_update(const UpdaterConfig& config,
                                                                const std::shared_ptr<AppHandle>& app,
                                                                const Restarter& restart) {
  Result<Updater> updater = build_updater(config);
  if (!updater) return CommandError{"Failed to initialize updater: " + updater.error()};
  Result<std::optional<Announcement>> offered = ask(config, updater.value());
  if (!offered) return CommandError{"Update check failed: " + offered.error()};
  // No offer (204 or a lower version) answers with only the message set; nothing is downloaded.
  if (!offered.value()) {
    return MaybeAnswer<UpdateInstallResult>(UpdateInstallResult{.message = "No updates available"});
  }
  const Announcement& a = *offered.value();
  log::info(kTarget, "Downloading and installing update " + a.version);
  if (Status installed = download_and_install(config, updater.value(), a); !installed) {
    return CommandError{"Download and install failed: " + installed.error()};
  }
  log::info(kTarget, "Update installed successfully. Version: " + a.version);
  // After a successful install the program is restarted through restart, and NoAnswer is returned
  // instead of an UpdateInstallResult.
  restart(app);
  return MaybeAnswer<UpdateInstallResult>(NoAnswer{});
}

void check_updates_on_start(const UpdaterConfig& config, const EventEmitter& emit,
                            const std::shared_ptr<AppHandle>& app) {
  // Check failures and any exception end the function quietly; only an available update emits
  // "update-available" and logs the old and new versions.
  try {
    const AppResult<UpdateInfo> info = check_for_update(config);
    if (!info.ok() || !info.value().available) return;
    try {
      emit(app, "update-available", nlohmann::ordered_json(info.value()));
    } catch (...) {
      // A failed emit is dropped; the line below is still written.
    }
    log::info(kTarget, "Update available: " + std::string(kCurrentVersion) + " -> " +
                           info.value().latest_version.value_or("unknown"));
  } catch (...) {
    // The start-up check never affects the program.
  }
}

}  // namespace vyr
