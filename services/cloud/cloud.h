// The cloud account: password sign-in at the identity service, the session kept in AppState
// (never stored), the user's settings fetched from the cloud API and single telemetry events sent
// to it. Log target vyr_desktop::cloud.
//
// Every request has a connect and a total time-out, follows no redirect (the password and the
// bearer token never travel to another host) and holds no lock of AppState while in flight. The
// password, the token and the API key reach no log line and no error text.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// The signed-in session. Fields in declaration order, their order in the JSON form.
struct CloudSession {
  std::string uid;           // the identity service's "localId", else "unknown"
  std::string email;         // as the user entered it
  std::string token;         // the identity service's "idToken", else ""
  std::string workspace_id;  // "user_" + uid
  std::uint64_t expires_at = 0;  // Unix ms: the sign-in time + one hour; informative only

  bool operator==(const CloudSession&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CloudSession& s);

// Where the cloud requests go besides cloud_api_url, and how long they may take.
struct CloudSettings {
  std::string identity_url;  // "https://host": the identity service's password sign-in host
  std::uint32_t connect_timeout_secs = 10;
  std::uint32_t total_timeout_secs = 30;
};

// The program's settings: the identity host of the build (VYR_GOOGLE_IDENTITY_URL), 10 s to
// connect, 30 s in all.
CloudSettings default_cloud_settings();

// Signs in with the key of FIREBASE_API_KEY (read now; "" when unset or not UTF-8). On success
// replaces the session, logs INFO "Cloud login successful for {email}" and answers the session.
// Fails, keeping the old session and logging nothing, with "Authentication failed: {status text}"
// for a status outside 200-299, "Login failed: {client text}" when no reply came (time-out
// included), or the client's or the JSON parse's text for a 2xx body cut short or not JSON.
CommandResult<CloudSession> cloud_login(AppState& state, const CloudSettings& settings, const std::string& email,
                                        const std::string& password);

// Empties the session (also when empty), logs INFO "Cloud logout", answers "Logged out".
std::string cloud_logout(AppState& state);

// GET {cloud_api_url}/api/user/settings with the session's bearer token; answers the reply's JSON.
// Fails with "Not logged in", "Settings sync failed: {status text}" for a status outside 200-299,
// the client's text when no reply came, or the client's or the parse's text for a bad 2xx body.
CommandResult<nlohmann::json> cloud_sync_settings(AppState& state, const CloudSettings& settings);

// POST {cloud_api_url}/api/telemetry {"data","event_type","timestamp"} (no Authorization; the
// session is required). Answers "Telemetry sent: {status text}" for 200-299; fails with "Not logged
// in", "Telemetry upload failed: {status text}", or the client's text when no reply came. The
// reply's body is never read.
CommandResult<std::string> cloud_send_telemetry(AppState& state, const CloudSettings& settings,
                                                const std::string& event_type, const nlohmann::json& data);

}  // namespace vyr
