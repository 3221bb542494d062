// The reader of the `config` argument (save_ai_config): the AI configuration read from the parsed
// payload value with the configuration file's rules, but without line or column, and with every
// found string named plain `string` (it may be an API key). Include it where a body taking the
// argument is registered.
#pragma once

#include <utility>

#include "ai_config/ai_brain_config.h"
#include "ai_config/ai_config_reader.h"
#include "ipc/command_args.h"

namespace vyr {

template <>
struct ArgReader<ArgKind::Config> {
  using type = AiBrainConfig;
  static type read(const nlohmann::json& value) {
    AiConfigRead read = read_ai_config_value(value);
    if (!read.config) throw json_read::ReadError(read.error);
    return std::move(*read.config);
  }
};

}  // namespace vyr
