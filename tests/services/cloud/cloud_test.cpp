// The cloud commands against local servers standing in for the identity service and the cloud API:
// the exact requests, the session, every failure text, no redirect, no lock held in flight, and no
// secret in any answer or log line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "base/log.h"
#include "base/time.h"
#include "services/cloud/cloud.h"
#include "services/cloud/cloud_commands.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_proxy.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::HttpServer;
using test::Reply;
using namespace std::chrono_literals;

// Each secret is a distinct marker, so expect_no_secret can find it in answers and log lines by
// plain substring search.
constexpr const char* kKey = "KEY-SECRET";
constexpr const char* kPassword = "PW-SECRET";
constexpr const char* kToken = "TOKEN-SECRET";

// The sign-in payload used by every login call; the password marker must reach only the identity
// request body.
const json kLogin = {{"email", "ann@example.com"}, {"password", kPassword}};

// The cloud and core commands over a state whose cloud API is `api`.
struct Cloud {
  // Builds a test desktop over an app state whose config holds the API URL, with the app and cloud
  // commands registered; the identity URL goes to the cloud settings instead, and both timeouts
  // are short so a stalled server ends a call in about a second.
  Cloud(std::string identity_url, std::string api_url, std::uint32_t total_secs = 1)
      : desktop(make_app_state("/nonexistent", config_for(std::move(api_url)), AiBrainConfig{}),
                [&](CommandRegistry& r) {
                  register_app_commands(r, "");
                  register_cloud_commands(r, CloudSettings{.identity_url = std::move(identity_url),
                                                           .connect_timeout_secs = 1,
                                                           .total_timeout_secs = total_secs});
                },
                8) {}
  static AppConfig config_for(std::string api_url) {
    AppConfig c;
    c.cloud_api_url = std::move(api_url);
    return c;
  }
  Answer call(std::string_view name, json payload = json::object()) { return desktop.call(name, std::move(payload)); }
  // Returns a copy of the shared session pointer taken under the session lock; the guard is gone
  // by the time the caller uses it.
  std::shared_ptr<CloudSession> session() { return *desktop.started.state.cloud_session->lock(); }
  // Signs in through identity with a session token of kToken.
  void sign_in(HttpServer& identity) {
    // Queues the single identity reply that the login consumes; its token is kToken, so later
    // requests and logs can be searched for it.
    identity.push(Reply::full(200, std::string(R"({"localId":"u1","idToken":")") + kToken + "\"}"));
    ASSERT_TRUE(call("cloud_login", kLogin).ok);
  }
  test::TestDesktop desktop;
};

// Fails the test, printing the text, if any of the three markers appears anywhere in it.
void expect_no_secret(std::string_view text) {
  for (const char* secret : {kKey, kPassword, kToken}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

struct CloudTest : testing::Test {
  // Sets the API key marker before each test; the login test then expects it in the identity
  // request's query string.
  void SetUp() override { setenv("FIREBASE_API_KEY", kKey, 1); }
  HttpServer identity;
  HttpServer api;
};

TEST_F(CloudTest, SignInSendsTheExactRequestAndStoresTheSessionInOrder) {
  Cloud cloud(identity.url(), api.url());
  identity.push(Reply::full(200, R"({"localId":"u1","idToken":"t1","refreshToken":"r"})"));
  test::LogCapture capture;
  // before and after bracket the call, so expires_at must lie between login time plus one hour
  // (3600000 ms) at the earliest and at the latest.
  const std::uint64_t before = now_unix_ms();
  const Answer a = cloud.call("cloud_login", kLogin);
  const std::uint64_t after = now_unix_ms();
  ASSERT_TRUE(a.ok) << a.text;
  // ordered_json keeps the keys in the order of the answer text, which the key list check depends
  // on; plain json would sort them.
  const auto session = nlohmann::ordered_json::parse(a.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : session.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "email", "token", "workspace_id", "expires_at"}));
  EXPECT_EQ(session["uid"], "u1");
  EXPECT_EQ(session["email"], "ann@example.com");
  EXPECT_EQ(session["token"], "t1");
  EXPECT_EQ(session["workspace_id"], "user_u1");
  EXPECT_GE(session["expires_at"].get<std::uint64_t>(), before + 3600000);
  EXPECT_LE(session["expires_at"].get<std::uint64_t>(), after + 3600000);

  ASSERT_EQ(identity.requests().size(), 1u);
  const test::RecordedRequest r = identity.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/accounts:signInWithPassword");
  // The API key travels only in the query string and the password only in the JSON body, whose
  // field order is checked byte for byte.
  EXPECT_EQ(r.query, "key=KEY-SECRET");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"email":"ann@example.com","password":"PW-SECRET","returnSecureToken":true})");
  const std::vector<std::string> lines = capture.messages();
  // The one log line names the email and carries neither password nor token.
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO vyr_desktop::cloud: Cloud login successful for ann@example.com"}));
  ASSERT_TRUE(cloud.session());
  EXPECT_EQ(cloud.session()->token, "t1");
}

TEST_F(CloudTest, RepliesWithoutTheTextsGiveUnknownAndEmpty) {
  Cloud cloud(identity.url(), api.url());
  // Replies with missing fields, fields of the wrong type, or no object at all still sign in; uid
  // falls back to unknown, the token to empty, and the workspace is built from the uid.
  for (const char* body : {"{}", R"({"localId":5,"idToken":null})", "[]"}) {
    identity.push(Reply::full(200, body));
    const Answer a = cloud.call("cloud_login", kLogin);
    ASSERT_TRUE(a.ok) << a.text;
    const json session = json::parse(a.text);
    EXPECT_EQ(session["uid"], "unknown") << body;
    EXPECT_EQ(session["token"], "") << body;
    EXPECT_EQ(session["workspace_id"], "user_unknown") << body;
  }
}

TEST_F(CloudTest, AnUnsetOrNonUtf8KeyIsSentEmpty) {
  Cloud cloud(identity.url(), api.url());
  // With the variable removed, and then holding a byte that is not valid UTF-8, the request still
  // goes out with an empty key parameter.
  unsetenv("FIREBASE_API_KEY");
  identity.push(Reply::full(400, R"({"error":"API key not valid"})"));
  // A failing status answers Authentication failed followed by the status code and its reason
  // phrase.
  EXPECT_EQ(cloud.call("cloud_login", kLogin), Answer::rejected("Authentication failed: 400 Bad Request"));
  setenv("FIREBASE_API_KEY", "\xff", 1);
  cloud.call("cloud_login", kLogin);
  ASSERT_EQ(identity.requests().size(), 2u);
  EXPECT_EQ(identity.requests()[0].query, "key=");
  EXPECT_EQ(identity.requests()[1].query, "key=");
}

TEST_F(CloudTest, FailedSignInsAnswerTheirTextsKeepTheSessionAndLogNothing) {
  HttpServer elsewhere;
  Cloud cloud(identity.url(), api.url());
  cloud.sign_in(identity);
  // A copy of the session before the failures; every case below must leave the stored session
  // equal to it.
  const CloudSession kept = *cloud.session();
  test::LogCapture capture;
  struct Case {
    Reply reply;
    std::string expected_prefix;
    bool exact;
  };
  // Exact cases give the whole answer; the others only a fragment of a transport or parse error.
  // The redirect points at a second server, and the truncated and malformed bodies hold kToken so
  // its absence from the answer is checked.
  const Case cases[] = {
      {Reply::full(400, R"({"error":{"message":"INVALID_PASSWORD"}})"), "Authentication failed: 400 Bad Request", true},
      {Reply::full(599, "{}"), "Authentication failed: 599 <unknown status code>", true},
      {Reply::full(307, "", {{"Location", elsewhere.url("/v1/accounts:signInWithPassword")}}),
       "Authentication failed: 307 Temporary Redirect", true},
      {Reply::short_body_then_close(200, 200, std::string(R"({"idToken":")") + kToken), "transfer closed", false},
      {Reply::full(200, std::string(R"({"idToken":")") + kToken), " at line 1 column ", false},
      {Reply::stall_after(""), "Login failed: Operation timed out", false},
  };
  for (const Case& c : cases) {
    identity.push(c.reply);
    const Answer a = cloud.call("cloud_login", kLogin);
    EXPECT_FALSE(a.ok);
    if (c.exact) {
      EXPECT_EQ(a.text, c.expected_prefix);
    } else {
      EXPECT_NE(a.text.find(c.expected_prefix), std::string::npos) << a.text;
    }
    expect_no_secret(a.text);
  }
  // No connection reached the redirect target, so the 307 was answered as a failure and not
  // followed.
  EXPECT_EQ(elsewhere.connections(), 0u);

  // A port with nothing listening gives a connection error, which only has to start with the Login
  // failed prefix.
  Cloud refused("http://127.0.0.1:" + std::to_string(HttpServer::refused_port()), api.url());
  const Answer a = refused.call("cloud_login", kLogin);
  EXPECT_TRUE(a.text.starts_with("Login failed: ")) << a.text;
  expect_no_secret(a.text);

  // The failures changed nothing: the session equals the copy and nothing was logged while they
  // ran.
  EXPECT_EQ(*cloud.session(), kept);
  const std::string logged = capture.take();
  EXPECT_EQ(logged, "");
}

TEST_F(CloudTest, SettingsSyncAnswersOnlyTwoHundredJson) {
  HttpServer elsewhere;
  Cloud cloud(identity.url(), api.url());
  cloud.sign_in(identity);
  test::LogCapture capture;
  api.push(Reply::full(200, R"({"theme":"dark","b":[1,2]})"));
  // The settings body is parsed and written out again, so keys come back sorted and without
  // spaces.
  EXPECT_EQ(cloud.call("cloud_sync_settings"), Answer::resolved(R"({"b":[1,2],"theme":"dark"})"));
  api.push(Reply::full(401, R"({"error":"expired"})"));
  EXPECT_EQ(cloud.call("cloud_sync_settings"), Answer::rejected("Settings sync failed: 401 Unauthorized"));
  api.push(Reply::full(302, "", {{"Location", elsewhere.url("/api/user/settings")}}));
  EXPECT_EQ(cloud.call("cloud_sync_settings"), Answer::rejected("Settings sync failed: 302 Found"));
  api.push(Reply::full(200, "x"));
  // A 200 with a body that is not JSON answers the parser's own message, without the Settings sync
  // prefix.
  EXPECT_EQ(cloud.call("cloud_sync_settings"), Answer::rejected("expected value at line 1 column 1"));
  EXPECT_EQ(elsewhere.connections(), 0u);
  // All four calls reached the API, failing ones included; the first is checked for its GET target
  // and bearer token.
  ASSERT_EQ(api.requests().size(), 4u);
  EXPECT_EQ(api.requests()[0].method, "GET");
  EXPECT_EQ(api.requests()[0].target, "/api/user/settings");
  EXPECT_EQ(api.requests()[0].header("Authorization"), std::string("Bearer ") + kToken);
  // Whatever was logged during the syncs must hold none of the markers.
  for (const std::string& line : capture.messages()) expect_no_secret(line);
}

TEST_F(CloudTest, AnEmptyTokenAndASlashEndedBaseGoOutUnchanged) {
  // The API base ends in a slash and is joined to the path as it is, giving the double slash
  // checked below.
  Cloud cloud(identity.url(), api.url("/"));
  // A reply without idToken signs in with an empty token.
  identity.push(Reply::full(200, R"({"localId":"u1"})"));
  ASSERT_TRUE(cloud.call("cloud_login", kLogin).ok);
  api.push(Reply::full(200, "{}"));
  EXPECT_EQ(cloud.call("cloud_sync_settings"), Answer::resolved("{}"));
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].target, "//api/user/settings");
  const std::optional<std::string> header = api.requests()[0].header("Authorization");
  ASSERT_TRUE(header);
  // The Authorization header is still sent for the empty token; trailing spaces are trimmed before
  // comparing, so Bearer passes whether or not its trailing space arrives.
  EXPECT_EQ(header->substr(0, header->find_last_not_of(' ') + 1), "Bearer");
}

TEST_F(CloudTest, TelemetryAnswersItsStatusAndSendsNoToken) {
  Cloud cloud(identity.url(), api.url());
  cloud.sign_in(identity);
  api.push(Reply::full(202, "ignored"));
  // Any success status answers the status line as a JSON string, ignoring the reply body.
  EXPECT_EQ(cloud.call("cloud_send_telemetry", {{"eventType", "opened"}, {"data", {{"b", 1}, {"a", "x"}}}}),
            Answer::resolved(R"("Telemetry sent: 202 Accepted")"));
  api.push(Reply::full(500, "{}"));
  EXPECT_EQ(cloud.call("cloud_send_telemetry", {{"eventType", "opened"}, {"data", nullptr}}),
            Answer::rejected("Telemetry upload failed: 500 Internal Server Error"));
  // A missing data key is refused before any request, which is why only two API requests are
  // recorded below.
  EXPECT_EQ(cloud.call("cloud_send_telemetry", {{"eventType", "opened"}}),
            Answer::rejected("invalid args `data` for command `cloud_send_telemetry`: command cloud_send_telemetry "
                             "missing required key data"));
  ASSERT_EQ(api.requests().size(), 2u);
  const test::RecordedRequest sent = api.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/telemetry");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  const auto body = nlohmann::ordered_json::parse(sent.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Body keys come out sorted, eventType is sent as event_type, and the keys inside data are
  // sorted too.
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "event_type", "timestamp"}));
  EXPECT_EQ(body["data"], (json{{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(body["event_type"], "opened");
  const std::string stamp = body["timestamp"];
  // The timestamp is UTC with an explicit +00:00 offset and a T right after the ten-character
  // date.
  EXPECT_TRUE(stamp.ends_with("+00:00") && stamp[10] == 'T') << stamp;
  // A null data value is still sent, as JSON null.
  EXPECT_NE(api.requests()[1].body.find(R"("data":null)"), std::string::npos) << api.requests()[1].body;
}

TEST_F(CloudTest, AfterLogoutNothingIsSent) {
  Cloud cloud(identity.url(), api.url());
  cloud.sign_in(identity);
  test::LogCapture capture;
  // Logging out twice succeeds both times, and each call writes its own log line.
  EXPECT_EQ(cloud.call("cloud_logout"), Answer::resolved(R"("Logged out")"));
  EXPECT_EQ(cloud.call("cloud_logout"), Answer::resolved(R"("Logged out")"));
  EXPECT_EQ(cloud.call("cloud_sync_settings"), Answer::rejected("Not logged in"));
  EXPECT_EQ(cloud.call("cloud_send_telemetry", {{"eventType", "e"}, {"data", 1}}), Answer::rejected("Not logged in"));
  // No connection was made to the API, so the not-logged-in check comes before any request.
  EXPECT_EQ(api.connections(), 0u);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"INFO vyr_desktop::cloud: Cloud logout",
                                                          "INFO vyr_desktop::cloud: Cloud logout"}));
}

TEST_F(CloudTest, ASyncInFlightHoldsNoLock) {
  // A five-second total timeout keeps the stalled sync open while the calls below run.
  Cloud cloud(identity.url(), api.url(), 5);
  cloud.sign_in(identity);
  api.push(Reply::stall_after(""));
  auto done = std::make_shared<std::promise<Answer>>();
  std::future<Answer> sync = done->get_future();
  InvokeRequest request{.command = "cloud_sync_settings", .payload = json::object()};
  request.settle = [done](Answer a) { done->set_value(std::move(a)); };
  // Dispatched without waiting: the settle callback hands the answer to the promise when the sync
  // ends.
  ASSERT_TRUE(cloud.desktop.dispatcher->dispatch_command(std::move(request)));
  // Once the server has seen the request, the sync is in flight.
  ASSERT_TRUE(api.wait_for_requests(1, 60s));
  // Both calls answer while the sync waits on the network, so it holds no lock they need; the
  // logout also changes the session under it.
  EXPECT_TRUE(cloud.call("get_config").ok);
  EXPECT_EQ(cloud.call("cloud_logout"), Answer::resolved(R"("Logged out")"));
  // The sync still had no answer after the other two, so they did not wait for it to end.
  EXPECT_EQ(sync.wait_for(0s), std::future_status::timeout) << "the sync ended before the others answered";
  const Answer a = sync.get();
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("timed out"), std::string::npos) << a.text;
}

}  // namespace
}  // namespace vyr
