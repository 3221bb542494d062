// The updater's settings as the application context holds them (built in, not secret).
#pragma once

#include <string>
#include <string_view>

namespace vyr {

struct UpdaterSettings {
  std::string endpoint;           // https://{update host}/{{target}}/{{arch}}/{{current_version}}
  std::string_view public_key;    // base64 of a two-line minisign public key file
  std::string_view install_mode;  // "passive": kept as data, unused on Linux
};

}  // namespace vyr
