// The updater tests' stand-ins: real minisign keys, an install folder, signed packages and a local
// server standing in for the update host.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/base64.h"
#include "services/updater/updater.h"
#include "services/updater/updater_commands.h"
#include "tests/support/http_server.h"
#include "tests/support/recording_hooks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kNoUpdateInfo =
    R"({"available":false,"current_version":"3.0.0","latest_version":null,"release_notes":null,"download_url":null})";
inline constexpr const char* kNoUpdateRecord =
    R"({"success":false,"message":"No updates available","restarted":false,"installed_version":null})";

inline void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A minisign key pair made by minisign itself, without a password.
struct KeyPair {
  explicit KeyPair(const fs::path& dir) : pub(dir / "k.pub"), key(dir / "k.key") {
    fs::create_directories(dir);
    run("minisign -G -W -p " + pub.string() + " -s " + key.string() + " >/dev/null");
  }
  std::string public_base64() const { return base64_encode(read_file(pub)); }
  fs::path pub;
  fs::path key;
};

struct Keys {
  test::TempDir dir;
  KeyPair ours{dir.path() / "ours"};
  KeyPair other{dir.path() / "other"};
};
// Made once for the whole program (key generation is the slow part); removed with it.
inline Keys& keys() {
  static Keys k;
  return k;
}

// The program's folder: marker, a vyr_desktop that prints its version, a sidecar.
inline void make_install(const fs::path& folder, const std::string& version) {
  write_file(folder / ".vyr-install", "");
  write_file(folder / "vyr_desktop", "#!/bin/sh\necho " + version + "\n", true);
  write_file(folder / "playwright-sidecar" / "playwright-bridge.js", "// " + version + "\n");
}

// Every file under folder with its content, for comparing trees.
inline std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out.emplace_back(fs::relative(e.path(), folder).string(), e.is_regular_file() ? read_file(e.path()) : "<dir>");
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Package {
  std::string bytes;
  std::string signature;  // base64 of the .minisig file
};

struct UpdaterTest : testing::Test {
  UpdaterTest() {
    make_install(app, "v1");
    public_key = keys().ours.public_base64();
    settings.endpoint = host.url("/{{target}}/{{arch}}/{{current_version}}");
    settings.public_key = public_key;
    settings.install_mode = "passive";
    slot->set(&settings);
  }

  UpdaterConfig config() const {
    return UpdaterConfig{.settings = slot,
                         .program_path = (app / "vyr_desktop").string(),
                         .allow_loopback_http = true,
                         .connect_timeout_secs = 2,
                         .low_speed_bytes = 1,
                         .low_speed_secs = low_speed_secs};
  }

  test::TestDesktop desktop() {
    return test::TestDesktop(
        make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{}),
        [this](CommandRegistry& r) { register_updater_commands(r, config(), restarts.restarter()); }, 4);
  }

  // A package of a tree holding vyr_desktop printing "v2", signed by key (legacy: the old form).
  Package package(const KeyPair& key, bool legacy = false, const std::string& comment = "halden 3.1.0") {
    const fs::path tree = work.path() / "tree";
    make_install(tree, "v2");
    run("tar czf " + (work.path() / "p.tar.gz").string() + " -C " + tree.string() + " .");
    return sign(work.path() / "p.tar.gz", key, legacy, comment);
  }

  Package sign(const fs::path& file, const KeyPair& key, bool legacy = false,
               const std::string& comment = "halden 3.1.0") {
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    run("minisign -S -s " + key.key.string() + " -m " + file.string() + " -x " + sig.string() + " -t '" + comment +
        "'" + (legacy ? " -l" : "") + " >/dev/null");
    return Package{read_file(file), base64_encode(read_file(sig))};
  }

  // The manifest announcing version, with the package at /pkg.
  Reply manifest(const std::string& version, const Package& p) {
    return Reply::full(200, json{{"version", version}, {"notes", "n"}, {"url", host.url("/pkg")}, {"signature", p.signature}}.dump());
  }

  // Nothing but the install folder in the folder that holds it: no staging left, nothing outside.
  void expect_only_the_install_beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"app"});
  }

  test::TempDir root;
  test::TempDir work;
  fs::path app = root.path() / "app";
  HttpServer host;
  std::uint32_t low_speed_secs = 20;
  std::string public_key;
  UpdaterSettings settings;
  std::shared_ptr<UpdaterSettingsSlot> slot = std::make_shared<UpdaterSettingsSlot>();
  test::RecordingRestarter restarts;
  test::RecordingEmitter events;
};

}  // namespace vyr::test
