// The JSON form of the browser commands' answer record.
#include "connectors/browser/browser_result.h"

#include "base/json_write.h"

namespace vyr {

void to_json(nlohmann::ordered_json& j, const BrowserResult& r) {
  // Reassigned as an empty object first, so nothing held in j before survives.
  j = nlohmann::ordered_json::object();
  j["success"] = r.success;
  j["title"] = or_null<nlohmann::ordered_json>(r.title);
  j["url"] = or_null<nlohmann::ordered_json>(r.url);
  // Written in snake_case, unlike the bridge's own bodyPreview and screenshotBase64 keys.
  j["body_preview"] = or_null<nlohmann::ordered_json>(r.body_preview);
  j["screenshot_base64"] = or_null<nlohmann::ordered_json>(r.screenshot_base64);
  j["error"] = or_null<nlohmann::ordered_json>(r.error);
}

}  // namespace vyr
