/*
 * Sends the cloud account's HTTP requests and turns their replies into command results. Every
 * request starts from request_for, which applies the caller's time-outs, the reply cap and no
 * redirects. cloud_login stores the new session in AppState. The sync and telemetry calls first
 * copy the session's token and the API base through take_target, so no AppState lock is held while
 * a request is in flight. Login and sync judge a reply in a fixed order: an unsuccessful status,
 * then a missing reply, then a body the client could not read, then the JSON parse.
 */
#include "services/cloud/cloud.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "app/app_state.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "net/http_client.h"

namespace vyr {
namespace {

constexpr std::string_view kTarget = "vyr_desktop::cloud";
// One hour in milliseconds: a sign-in at 1,000,000 ms gives expires_at 4,600,000.
constexpr std::uint64_t kSessionLifetimeMs = 3'600'000;
// The most of a sign-in or settings reply that is read.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

http::Request request_for(const CloudSettings& settings, http::Method method, std::string url) {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.timeout_secs = settings.total_timeout_secs;
  r.connect_timeout_secs = settings.connect_timeout_secs;
  // Kept off so that neither the password nor the bearer token is sent on to another host.
  r.follow_redirects = false;
  // 4 * 1024 * 1024 = 4,194,304 bytes, applied to every cloud reply since every request is built
  // here.
  r.max_body_bytes = kMaxReplyBytes;
  return r;
}

std::string json_body(const nlohmann::json& body) {
  // Compact output (indent -1). With error_handler_t::replace, invalid UTF-8 inside a string
  // becomes U+FFFD instead of throwing, so a badly encoded email or event type still yields a
  // body.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The sign-in key: FIREBASE_API_KEY now, "" when unset or not UTF-8.
std::string api_key() {
  const char* value = std::getenv("FIREBASE_API_KEY");
  if (!value || !is_valid_utf8(value)) return "";
  return value;
}

// Under cloud_session, then config, held only for the copy: the session's token and the API base.
struct CloudTarget {
  std::string token;
  std::string base;
};
// Takes cloud_session's lock, then config's while still holding the first. The session check comes
// first, so an empty session answers "Not logged in" without locking config. Both locks are
// released on return, once the two strings are copied.
CommandResult<CloudTarget> take_target(AppState& state) {
  auto session = state.cloud_session->lock();
  if (!*session) return CommandError{"Not logged in"};
  auto config = state.config->lock();
  return CloudTarget{(*session)->token, config->cloud_api_url};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CloudSession& s) {
  j = nlohmann::ordered_json::object();
  j["uid"] = s.uid;
  j["email"] = s.email;
  j["token"] = s.token;
  j["workspace_id"] = s.workspace_id;
  j["expires_at"] = s.expires_at;
}

CloudSettings default_cloud_settings() { return CloudSettings{.identity_url = VYR_GOOGLE_IDENTITY_URL}; }

CommandResult<CloudSession> cloud_login(AppState& state, const CloudSettings& settings, const std::string& email,
                                        const std::string& password) {
  http::Request request = request_for(settings, http::Method::Post,
                                      settings.identity_url + "/v1/accounts:signInWithPassword?key=" + api_key());
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_body({{"email", email}, {"password", password}, {"returnSecureToken", true}});
  const http::Response response = http::perform(request);

  // The status is checked before the body's outcome, so a 401 whose body was cut short still
  // answers "Authentication failed: …" rather than the body error.
  if (response.has_status() && !http::is_success(response.status)) {
    return CommandError{"Authentication failed: " + http::status_text(response.status)};
  }
  // No status means no reply arrived at all, for example a time-out or a refused connection.
  if (!response.has_status()) return CommandError{"Login failed: " + response.error};
  if (response.outcome == http::Outcome::BodyFailure) return CommandError{response.error};
  // The shared parse: its fault texts never quote the reply, which holds the token.
  const Result<nlohmann::json> reply = json_read::parse_json_text(response.body);
  if (!reply) return CommandError{reply.error()};

  CloudSession session;
  // A reply without a string localId still signs in: uid becomes "unknown" and workspace_id
  // "user_unknown". A missing idToken leaves token empty.
  session.uid = json_read::lenient_member<std::string>(reply.value(), "localId").value_or("unknown");
  session.email = email;
  session.token = json_read::lenient_member<std::string>(reply.value(), "idToken").value_or("");
  // For example, uid "abc" gives "user_abc".
  session.workspace_id = "user_" + session.uid;
  session.expires_at = now_unix_ms() + kSessionLifetimeMs;
  {
    // Replacing the pointer, rather than editing the previous session, leaves any existing
    // shared_ptr to the old session unchanged.
    auto slot = state.cloud_session->lock();
    *slot = std::make_shared<CloudSession>(session);
    log::info(kTarget, "Cloud login successful for " + email);
  }
  return session;
}

std::string cloud_logout(AppState& state) {
  // reset() on an empty slot does nothing, so logout answers "Logged out" whether or not anyone
  // was signed in.
  auto slot = state.cloud_session->lock();
  slot->reset();
  log::info(kTarget, "Cloud logout");
  return "Logged out";
}

CommandResult<nlohmann::json> cloud_sync_settings(AppState& state, const CloudSettings& settings) {
  CommandResult<CloudTarget> target = take_target(state);
  // The "Not logged in" error from take_target passes through unchanged.
  if (!target.ok()) return target.error();
  http::Request request = request_for(settings, http::Method::Get, target.value().base + "/api/user/settings");
  request.headers = {{"Authorization", "Bearer " + target.value().token}};
  const http::Response response = http::perform(request);

  // Same status-first order as cloud_login, so a non-2xx reply is reported by its status text.
  if (response.has_status() && !http::is_success(response.status)) {
    return CommandError{"Settings sync failed: " + http::status_text(response.status)};
  }
  // Any outcome other than Reply answers the client's text: either no reply at all, or a 2xx body
  // the client could not read.
  if (response.outcome != http::Outcome::Reply) return CommandError{response.error};
  Result<nlohmann::json> reply = json_read::parse_json_text(response.body);
  if (!reply) return CommandError{reply.error()};
  // Moving out of the parsed result avoids copying a reply that may be up to 4 MiB.
  return std::move(reply).value();
}

CommandResult<std::string> cloud_send_telemetry(AppState& state, const CloudSettings& settings,
                                                const std::string& event_type, const nlohmann::json& data) {
  CommandResult<CloudTarget> target = take_target(state);
  if (!target.ok()) return target.error();
  // Wall-clock time, written into the event's timestamp field.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  http::Request request = request_for(settings, http::Method::Post, target.value().base + "/api/telemetry");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_body({{"data", data}, {"event_type", event_type}, {"timestamp", rfc3339_utc(now)}});
  // Only the status is needed, so the body is not read.
  request.headers_only = true;
  const http::Response response = http::perform(request);

  // Here the missing reply is checked first, so the status is read only when one exists.
  if (!response.has_status()) return CommandError{response.error};
  if (!http::is_success(response.status)) {
    return CommandError{"Telemetry upload failed: " + http::status_text(response.status)};
  }
  return "Telemetry sent: " + http::status_text(response.status);
}

}  // namespace vyr
