// The application context: the fixed description of the desktop program that the window needs
// before it opens (identity, the one window, the content security policy, the program-spawning and
// updater settings, the embedded page and the window icon). Built once at start-up, read-only
// afterwards, never destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "services/updater/updater_settings.h"
#include "ui/assets.h"

namespace vyr {

struct AppIdentity {
  std::string_view product_name;
  SemVer version;
  std::string_view version_text;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
};

struct WindowSettings {
  std::string_view label;    // "main"
  std::string_view content;  // the embedded asset the window opens
  std::string_view title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Permission data of the program-spawning facility. Nothing in the program or the page starts a
// program through it: child processes are started directly. Kept as data only.
struct SpawnEntry {
  std::string_view name;
  std::string_view command;
  std::size_t argument_position;     // the argument the validator applies to
  std::string_view argument_validator;  // a regular expression the whole argument must match
};

struct SpawnScope {
  std::string_view open_rule;  // what may be opened with the system's default application
  std::array<SpawnEntry, 8> programs;
};

// The embedded page as the asset server needs it.
struct EmbeddedPage {
  std::span<const ui::EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;  // for "/index.html"'s script-src
  std::string_view nonce_placeholder;
};

inline constexpr int kIconSide = 16;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // RGBA, rows top to bottom

struct AppContext {
  AppIdentity identity;
  WindowSettings window;
  std::string content_security_policy;  // without nonce and hashes; HTML responses extend it
  SpawnScope spawn_scope;
  UpdaterSettings updater;  // the public key is 152 characters of base64
  EmbeddedPage page;
  IconPixels icon;  // 1,024 bytes: a filled disc on a transparent ground
  std::array<std::string_view, 5> packaging_icons;
  std::optional<std::string_view> development_url;  // development builds only: the page's dev server
};

// The content security policy, directives in their fixed order, sources from the build's host
// settings. Pure.
std::string content_security_policy();

// Builds the whole record. Throws std::runtime_error when a fixed value does not hold (the version
// does not parse); start-up treats that as fatal.
AppContext build_app_context();

// Runs build on a new thread with an 8 MiB stack and waits for it. When the thread cannot be made,
// writes "unable to create thread with 8MiB stack" to standard error and ends the process with 101;
// when build throws, writes one line saying that building the application context failed and ends
// the process at once with 101 (no destructor, no atexit handler runs). Call from the main thread.
// The record is heap-allocated and never freed.
const AppContext& build_app_context_on_own_thread(AppContext (*build)());

}  // namespace vyr
