// The updater against a local server standing in for the update host, with real minisign keys and
// signatures: what a check answers, what the start-up task sends, and what an install writes,
// refuses and restarts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tests/services/updater/updater_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_proxy.h"

namespace vyr {
namespace {

using namespace test;
using test::Reply;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(UpdaterTest, ChecksAnswerAndTheStartUpTaskSpeaksOnlyOfNewerVersions) {
  struct Case {
    const char* label;
    Reply reply;
    std::string check;       // the answer's text; "!" + prefix for a rejection starting so
    std::string install;     // "" when the install would go ahead (tested below)
    // Whether the start-up task should emit update-available and log its one INFO line.
    bool event;
  };
  // A discarded json stands for leaving notes out of the manifest, so both null notes and absent
  // notes can be shown to give release_notes null.
  const auto announce = [](json notes_member) {
    json m = {{"version", "3.1.0"}, {"url", "https://h/p"}, {"signature", "c2ln"}};
    if (!notes_member.is_discarded()) m["notes"] = notes_member;
    return Reply::full(200, m.dump());
  };
  const auto version = [](const char* v) {
    return Reply::full(200, json{{"version", v}, {"notes", "n"}, {"url", "https://h/p"}, {"signature", "c2ln"}}.dump());
  };
  // A manifest of the running 3.0.0 answers available false yet still reports its version and
  // notes, while an older version or a 3.0.0 pre-release reads as no update at all, exactly like a
  // 204.
  const Case cases[] = {
      {"204", Reply::full(204), kNoUpdateInfo, kNoUpdateRecord, false},
      {"3.1.0 with notes", announce("fixes"),
       R"({"available":true,"current_version":"3.0.0","latest_version":"3.1.0","release_notes":"fixes","download_url":null})",
       "", true},
      {"notes null", announce(nullptr),
       R"({"available":true,"current_version":"3.0.0","latest_version":"3.1.0","release_notes":null,"download_url":null})",
       "", true},
      {"notes absent", announce(json(json::value_t::discarded)),
       R"({"available":true,"current_version":"3.0.0","latest_version":"3.1.0","release_notes":null,"download_url":null})",
       "", true},
      {"3.0.0", version("3.0.0"),
       R"({"available":false,"current_version":"3.0.0","latest_version":"3.0.0","release_notes":"n","download_url":null})",
       "", false},
      {"2.9.0", version("2.9.0"), kNoUpdateInfo, kNoUpdateRecord, false},
      {"3.0.0-rc.1", version("3.0.0-rc.1"), kNoUpdateInfo, kNoUpdateRecord, false},
      {"banana", version("banana"), "!UPDATE: Update check failed: ", "!Update check failed: ", false},
      {"not JSON", Reply::full(200, "<html>"), "!UPDATE: Update check failed: ", "!Update check failed: ", false},
      {"500", Reply::full(500, "{}"), "!UPDATE: Update check failed: manifest request answered 500 Internal Server Error",
       "!Update check failed: manifest request answered 500 Internal Server Error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh server per case makes requests().at(0) this case's manifest request.
    HttpServer own;
    own.set_default(c.reply);
    settings.endpoint = own.url("/{{target}}/{{arch}}/{{current_version}}");
    test::TestDesktop d = desktop();
    test::LogCapture capture;
    const Answer check = d.call("check_for_updates");
    // A leading "!" marks a rejection whose text only has to start with the rest, since what
    // follows the prefix is not pinned down.
    if (c.check.starts_with("!")) {
      EXPECT_FALSE(check.ok);
      EXPECT_TRUE(check.text.starts_with(c.check.substr(1))) << check.text;
    } else {
      EXPECT_EQ(check, Answer::resolved(c.check));
    }
    // Install is called only where it fails or finds no update; where an update is available it
    // would go on to download, which the later tests cover.
    if (!c.install.empty()) {
      const Answer install = d.call("install_update");
      if (c.install.starts_with("!")) {
        EXPECT_FALSE(install.ok);
        EXPECT_TRUE(install.text.starts_with(c.install.substr(1))) << install.text;
      } else {
        EXPECT_EQ(install, Answer::resolved(c.install));
      }
    }
    test::RecordingEmitter started;
    check_updates_on_start(config(), started.emitter(), nullptr);
    // Only a newer version makes the start-up task emit; no update, an equal version and an error
    // all leave it silent.
    if (c.event) {
      ASSERT_EQ(started.events().size(), 1u);
      EXPECT_EQ(started.events()[0].name, "update-available");
      EXPECT_EQ(started.events()[0].payload.dump(), check.text);  // one record, one text
      EXPECT_EQ(capture.messages(),
                std::vector<std::string>{"INFO vyr_desktop::updater: Update available: 3.0.0 -> 3.1.0"});
    } else {
      EXPECT_TRUE(started.events().empty());
      EXPECT_EQ(capture.messages(), std::vector<std::string>{});
    }
    // The endpoint's placeholders become the target, the architecture and the running version:
    // linux, x86_64 and 3.0.0 here.
    EXPECT_EQ(own.requests().at(0).target, "/linux/x86_64/3.0.0");
    // No case installs, so the restarter is never called.
    EXPECT_EQ(restarts.restarts(), 0u);
  }
}

// Every failure shows in both commands while the start-up task stays silent; only the check's text
// carries the UPDATE: prefix.
TEST_F(UpdaterTest, AnUnreachableHostOrBadSettingsFailEveryEntry) {
  struct Case {
    const char* label;
    std::string endpoint;
    std::string key;
    std::string prefix;
  };
  // Plain http is allowed only to loopback, so a closed local port gets as far as the request and
  // fails the check, while an outside http host or an unusable key fails when the updater is set
  // up.
  const Case cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(HttpServer::refused_port()) + "/{{target}}", public_key,
       "Update check failed: "},
      {"plain http elsewhere", "http://example.com/{{target}}", public_key, "Failed to initialize updater: "},
      {"not a key", settings.endpoint, base64_encode("untrusted comment: x\nnot base64\n"),
       "Failed to initialize updater: "},
      {"not base64", settings.endpoint, "###", "Failed to initialize updater: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings.endpoint = c.endpoint;
    settings.public_key = c.key;
    test::TestDesktop d = desktop();
    const Answer check = d.call("check_for_updates");
    EXPECT_TRUE(check.text.starts_with("UPDATE: " + c.prefix)) << check.text;
    const Answer install = d.call("install_update");
    EXPECT_TRUE(install.text.starts_with(c.prefix)) << install.text;
    // events is shared by every case, so its staying empty shows that no case emitted.
    check_updates_on_start(config(), events.emitter(), nullptr);
    EXPECT_TRUE(events.events().empty());
  }
}

TEST_F(UpdaterTest, AGoodPackageReplacesTheFolderAndRestarts) {
  const Package p = package(keys().ours);
  // A hand-written chunked reply sends the whole package as one chunk, its size in hex (1234 bytes
  // would be "4d2"), then the zero chunk that ends the body; having no Content-Length, it makes
  // the progress line show None.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              [&] {
                                char size[32];
                                std::snprintf(size, sizeof size, "%zx", p.bytes.size());
                                return std::string(size);
                              }() +
                              "\r\n" + p.bytes + "\r\n0\r\n\r\n";
  struct Case {
    const char* label;
    std::string version;
    Reply package;
    std::string last_progress;
    unsigned folder_mode;  // the program's folder's, kept by the install
  };
  // The second case announces the running version and still installs, so install_update goes ahead
  // even when the announced version equals the running one.
  const Case cases[] = {
      {"with a length", "3.1.0", Reply::full(200, p.bytes),
       "Update download progress: " + std::to_string(p.bytes.size()) + " / Some(" + std::to_string(p.bytes.size()) +
           ") bytes",
       0755},
      {"chunked, announcing the running version", "3.0.0", Reply::raw(chunked),
       "Update download progress: " + std::to_string(p.bytes.size()) + " / None bytes", 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case replaced the folder with v2, so each case starts from a fresh v1 install
    // with its own mode.
    fs::remove_all(app);
    make_install(app, "v1");
    fs::permissions(app, static_cast<fs::perms>(c.folder_mode));
    // The manifest is pushed first and the package second, matching the order the install asks for
    // them.
    host.push(manifest(c.version, p));
    host.push(c.package);
    test::TestDesktop d = desktop();
    // Restarts are counted across cases, so the check is relative to the count before this call.
    const std::size_t restarts_before = restarts.restarts();
    test::LogCapture capture;
    // Debug level lets the progress lines be captured; the level goes back to Info right after the
    // call.
    log::init(false, log::Level::Debug);
    EXPECT_EQ(d.call("install_update"), Answer::none());
    log::init(false, log::Level::Info);
    EXPECT_EQ(read_file(app / "vyr_desktop"), "#!/bin/sh\necho v2\n");
    EXPECT_EQ(read_file(app / "playwright-sidecar" / "playwright-bridge.js"), "// v2\n");
    // The new folder keeps the old one's mode, 0750 as well as 0755.
    EXPECT_EQ(static_cast<unsigned>(fs::status(app).permissions()), c.folder_mode);
    EXPECT_EQ(restarts.restarts(), restarts_before + 1);
    std::vector<std::string> info;
    std::string last_progress;
    // Only the last DEBUG line is kept, cut after the target's ": ", so the final progress report
    // with the full byte count is what gets compared.
    for (const std::string& line : capture.messages()) {
      if (line.starts_with("INFO ")) info.push_back(line);
      if (line.starts_with("DEBUG ")) last_progress = line.substr(line.find(": ") + 2);
    }
    EXPECT_EQ(info, (std::vector<std::string>{
                        "INFO vyr_desktop::updater: Downloading and installing update " + c.version,
                        "INFO vyr_desktop::updater: Update download completed",
                        "INFO vyr_desktop::updater: Update installed successfully. Version: " + c.version}));
    EXPECT_EQ(last_progress, c.last_progress);
    // No staging or backup folder is left beside the install.
    expect_only_the_install_beside();
  }
}

// Each bad signature is caught after the download completes and before anything is written, so the
// folder and the restarter stay untouched.
TEST_F(UpdaterTest, AnyFaultOfTheSignatureLeavesTheFolderAsItWas) {
  const Package good = package(keys().ours);
  Package tampered = good;
  // Flipping the low bit of one byte in the middle breaks the package but leaves the signature
  // itself well formed.
  tampered.bytes[tampered.bytes.size() / 2] ^= 0x01;
  // The signature file is read before the other packages are made, since each package() call
  // rewrites p.tar.gz.minisig.
  std::string edited_file = read_file(work.path() / "p.tar.gz.minisig");
  // Twelve is the length of "halden 3.1.0", so only the trusted comment's text changes and its own
  // signature no longer matches.
  edited_file.replace(edited_file.find("halden 3.1.0"), 12, "halden 9.9.9");
  const Package edited{good.bytes, base64_encode(edited_file)};
  const Package other = package(keys().other);
  const Package legacy = package(keys().ours, true);
  const Package bad_base64{good.bytes, "%%%%"};
  struct Case {
    const char* label;
    Package p;
    std::string fault;
  };
  const Case cases[] = {
      {"tampered byte", tampered, "the signature does not match the package"},
      {"another key", other, "signed with another key"},
      {"legacy", legacy, "legacy signatures are not accepted"},
      {"edited trusted comment", edited, "the trusted comment's signature does not match"},
      {"bad base64", bad_base64, "the signature is not base64"},
  };
  // One snapshot taken before the loop serves every case because none may change the folder.
  const auto before = snapshot(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host.push(manifest("3.1.0", c.p));
    host.push(Reply::full(200, c.p.bytes));
    test::TestDesktop d = desktop();
    test::LogCapture capture;
    const Answer a = d.call("install_update");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Download and install failed: the signature check failed: ")) << a.text;
    EXPECT_NE(a.text.find(c.fault), std::string::npos) << a.text;
    // The download completes, but the installed-successfully line never appears.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "INFO vyr_desktop::updater: Downloading and installing update 3.1.0",
                                      "INFO vyr_desktop::updater: Update download completed"}));
    EXPECT_EQ(snapshot(app), before);
    expect_only_the_install_beside();
  }
  EXPECT_EQ(restarts.restarts(), 0u);
}

TEST_F(UpdaterTest, APackageThatIsNotThereFailsBeforeAnyProgress) {
  const Package p = package(keys().ours);
  host.push(manifest("3.1.0", p));
  host.push(Reply::full(404, "missing"));
  test::TestDesktop d = desktop();
  test::LogCapture capture;
  log::init(false, log::Level::Debug);
  EXPECT_EQ(d.call("install_update"),
            Answer::rejected("Download and install failed: the package request answered 404 Not Found"));
  log::init(false, log::Level::Info);
  // Only the opening INFO line is logged, so the failure comes before the download completes.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"INFO vyr_desktop::updater: Downloading and installing update 3.1.0"}));
  expect_only_the_install_beside();
}

// A host that sends its head and then nothing is left after the low-speed limit, for the manifest
// and for the package alike; the call answers long before the test's own limit.
TEST_F(UpdaterTest, AStalledHostEndsTheCallWithAnError) {
  // Set before desktop() builds its config, so each request gives up after one second of low
  // speed.
  low_speed_secs = 1;
  const Package p = package(keys().ours);
  struct Case {
    const char* label;
    std::vector<Reply> replies;
    const char* command;
    std::string prefix;
  };
  // A stall on the manifest fails the check and the install alike; a stall on the package fails
  // only the download.
  const Case cases[] = {
      {"manifest", {Reply::head_then_stall(200)}, "check_for_updates", "UPDATE: Update check failed: "},
      {"manifest, installing", {Reply::head_then_stall(200)}, "install_update", "Update check failed: "},
      {"package", {manifest("3.1.0", p), Reply::head_then_stall(200)}, "install_update",
       "Download and install failed: the package download failed: "},
  };
  const auto before = snapshot(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const Reply& r : c.replies) host.push(r);
    test::TestDesktop d = desktop();
    // The 15-second call limit sits well above the one-second low-speed limit, so the error comes
    // from the updater and not from the test's own wait.
    const Answer a = d.call(c.command, json::object(), std::chrono::seconds(15));
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with(c.prefix + "Operation too slow")) << a.text;
    EXPECT_EQ(snapshot(app), before);
    expect_only_the_install_beside();
  }
  EXPECT_EQ(restarts.restarts(), 0u);
}

TEST_F(UpdaterTest, HostileOrIncompleteArchivesAreRefused) {
  const fs::path hostile = work.path() / "hostile.tar.gz";
  const fs::path users_file = work.path() / "notes.txt";  // outside the program's folder
  write_file(users_file, "the user's own");
  // Writes hostile.tar.gz through Python's tarfile: every archive gets the .vyr-install marker
  // first, then the case's entries, each made by add with a name, data, type, mode and link, and
  // the result is signed with our key.
  const auto tar_with = [&](const std::string& entries) {
    run("python3 -c \"import io, tarfile\n"
        "t = tarfile.open('" + hostile.string() + "', 'w:gz')\n"
        "def add(name, data=b'x', kind=tarfile.REGTYPE, mode=0o755, link=''):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.mode = mode; i.linkname = link\n"
        "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
        "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
        "add('.vyr-install')\n" + entries + "t.close()\"");
    return sign(hostile, keys().ours);
  };
  struct Case {
    const char* label;
    std::string entries;
    std::string fault;
  };
  // Every archive carries a good signature from our key, so each refusal must come from checking
  // the archive's entries.
  const Case cases[] = {
      {"a .. entry", "add('vyr_desktop', b'#!/bin/sh')\nadd('../evil')\n", "an entry outside its folder"},
      {"an absolute entry", "add('vyr_desktop', b'#!/bin/sh')\nadd('" + (root.path() / "evil").string() + "')\n",
       "an entry outside its folder"},
      {"a device", "add('vyr_desktop', b'#!/bin/sh')\nadd('dev', b'', tarfile.FIFOTYPE)\n", "a refused type"},
      {"no vyr_desktop", "add('other', b'#!/bin/sh')\n", "no executable vyr_desktop"},
      {"a vyr_desktop that cannot run", "add('vyr_desktop', b'#!/bin/sh', mode=0o644)\n", "no executable vyr_desktop"},
      {"a hard link to a user's file",
       "add('vyr_desktop', b'#!/bin/sh')\nadd('stolen', kind=tarfile.LNKTYPE, link='" + users_file.string() + "')\n",
       "a hard link outside its folder"},
  };
  const auto before = snapshot(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Package p = tar_with(c.entries);
    host.push(manifest("3.1.0", p));
    host.push(Reply::full(200, p.bytes));
    test::TestDesktop d = desktop();
    const Answer a = d.call("install_update");
    EXPECT_TRUE(a.text.starts_with("Download and install failed: ")) << a.text;
    EXPECT_NE(a.text.find(c.fault), std::string::npos) << a.text;
    EXPECT_EQ(snapshot(app), before);
    expect_only_the_install_beside();
    // Neither escape path may have created evil outside the temporary root.
    EXPECT_FALSE(fs::exists(root.path().parent_path() / "evil"));
    // A count of one shows that no second link to the user's file was made.
    EXPECT_EQ(fs::hard_link_count(users_file), 1u);
  }
  EXPECT_EQ(restarts.restarts(), 0u);
}

TEST_F(UpdaterTest, AFolderThatIsNotAUserInstallIsRefusedBeforeTheDownload) {
  const Package p = package(keys().ours);
  struct Case {
    const char* label;
    std::function<void()> make;
    std::function<void()> undo;
    std::string fault;
  };
  const Case cases[] = {
      {"no marker", [&] { fs::remove(app / ".vyr-install"); }, [&] { write_file(app / ".vyr-install", ""); },
       "is not an installed copy of the program (no .vyr-install): update it by hand"},
      {"another user's folder",
       [&] {
         // As root, handing the folder to another owner makes it someone else's; otherwise the
         // folder holding the install loses its write permission.
         if (geteuid() == 0) {
           ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0);
         } else {
           fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
         }
       },
       [&] {
         if (geteuid() == 0) {
           ASSERT_EQ(chown(app.c_str(), 0, 0), 0);
         } else {
           fs::permissions(root.path(), fs::perms::owner_all);
         }
       },
       "is not writable by this user; update through the system's package manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer own;
    own.push(manifest("3.1.0", p));
    // The package is always on offer, so only the folder check can stop the download.
    own.set_default(Reply::full(200, p.bytes));
    settings.endpoint = own.url("/{{target}}/{{arch}}/{{current_version}}");
    c.make();
    test::TestDesktop d = desktop();
    test::LogCapture capture;
    log::init(false, log::Level::Debug);
    const Answer a = d.call("install_update");
    log::init(false, log::Level::Info);
    // Undo runs before the checks so that a failed expectation does not leave the folders
    // unwritable for removal.
    c.undo();
    EXPECT_EQ(a.text, "Download and install failed: " + app.string() + " " + c.fault);
    // One request, the manifest, shows the refusal came before the package was asked for.
    EXPECT_EQ(own.requests().size(), 1u) << "the package was asked for";
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"INFO vyr_desktop::updater: Downloading and installing update 3.1.0"}));
    expect_only_the_install_beside();
  }
}

}  // namespace
}  // namespace vyr
