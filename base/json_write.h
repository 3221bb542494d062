// Writing JSON answers: the one "optional value or null" conversion. Header-only, on nlohmann-json
// (link vyr_json or nlohmann_json).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace vyr {

// The JSON form of *value, or null when value is empty. Json is nlohmann::json (the default) or
// nlohmann::ordered_json: `j["pid"] = or_null<nlohmann::ordered_json>(s.pid);`. T is anything Json
// can be built from. Pure; any thread.
template <class Json = nlohmann::json, class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace vyr
