// The HTTP client wrapper against a local server: which head counts as the reply, where redirects
// may go, and the time-out range.
#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "tests/support/no_proxy.h"
#include "tests/support/http_server.h"

namespace vyr {
namespace {

using test::HttpServer;
using test::Reply;

// Every request carries a 5 s time-out and an Authorization header, so the redirect tests can
// check where the key is sent.
http::Request get(std::string url, bool headers_only = false) {
  http::Request r;
  r.url = std::move(url);
  r.timeout_secs = 5;
  r.headers_only = headers_only;
  r.headers = {{"Authorization", "Bearer secret"}};
  return r;
}

// The first server sends a 100 Continue and then a 302 in one raw reply; the response must be the
// final target's 201, with its body or, with headers only, an empty one.
TEST(HttpClient, InterimAndFollowedHeadsAreNotTheReply) {
  HttpServer target;
  target.set_default(Reply::full(201, "final"));
  for (const bool headers_only : {false, true}) {
    SCOPED_TRACE(headers_only ? "headers only" : "whole reply");
    HttpServer first;
    first.set_default(Reply::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: " + target.url("/next") +
                                 "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nmove"));
    const http::Response r = http::perform(get(first.url("/start"), headers_only));
    EXPECT_EQ(r.outcome, http::Outcome::Reply) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, headers_only ? "" : "final");
  }
}

// Following a redirect to another host name must drop the Authorization header, and a redirect to
// a file URL must fail; neither error text may repeat the file path.
TEST(HttpClient, RedirectsStayOnHttpAndKeepTheKeyOffOtherHosts) {
  HttpServer other;  // reached as "localhost", a different host name from 127.0.0.1
  other.set_default(Reply::full(200, "there"));
  struct Case {
    const char* label;
    std::string location;
    http::Outcome outcome;
  };
  const Case cases[] = {
      {"to another host", "http://localhost:" + std::to_string(other.port()) + "/x", http::Outcome::Reply},
      {"to a file", "file:///etc/hostname", http::Outcome::NetworkFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer first;
    first.set_default(Reply::full(302, "", {{"Location", c.location}}));
    const http::Response r = http::perform(get(first.url("/a")));
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    EXPECT_EQ(r.error.find("hostname"), std::string::npos) << r.error;
  }
  // Only the first case reaches the other server, and its one request has no Authorization header.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

  HttpServer loop;
  // A relative Location back to the same path loops; the client gives up after the first request
  // plus ten redirects, eleven in all.
  loop.set_default(Reply::full(302, "", {{"Location", "/again"}}));
  const http::Response r = http::perform(get(loop.url("/again")));
  EXPECT_EQ(r.outcome, http::Outcome::NetworkFailure);
  EXPECT_EQ(loop.requests().size(), 11u) << "the first request and 10 redirects";
}

// The largest 32-bit value, one second and no time-out all complete normally, while zero ends as
// TimedOut; three connections in all show the zero case never connected.
TEST(HttpClient, EveryTimeOutValueIsHonouredOrElapsesAtOnce) {
  HttpServer fake;
  fake.set_default(Reply::full(200, "ok"));
  for (const std::optional<std::uint32_t> timeout : {std::optional<std::uint32_t>(4294967295u),
                                                     std::optional<std::uint32_t>(1), std::optional<std::uint32_t>()}) {
    http::Request r = get(fake.url("/"));
    r.timeout_secs = timeout;
    const http::Response response = http::perform(r);
    EXPECT_EQ(response.outcome, http::Outcome::Reply) << response.error;
    EXPECT_EQ(response.body, "ok");
  }
  http::Request zero = get(fake.url("/"));
  zero.timeout_secs = 0;
  EXPECT_EQ(http::perform(zero).outcome, http::Outcome::TimedOut);
  EXPECT_EQ(fake.connections(), 3u);
}

// With following turned off, 302, 307 and 308 are each the reply itself, and the second server is
// never contacted.
TEST(HttpClient, WithoutFollowingAThreeHundredIsTheReplyAndGoesNowhere) {
  HttpServer second;
  for (const int status : {302, 307, 308}) {
    HttpServer first;
    first.set_default(Reply::full(status, "moved", {{"Location", second.url("/next")}}));
    http::Request r = get(first.url("/a"));
    r.follow_redirects = false;
    const http::Response response = http::perform(r);
    EXPECT_EQ(response.outcome, http::Outcome::Reply) << response.error;
    EXPECT_EQ(response.status, status);
  }
  EXPECT_EQ(second.connections(), 0u);
}

// https_only rejects an http URL as a network failure with no connection made.
TEST(HttpClient, HttpsOnlyRefusesPlainHttpBeforeConnecting) {
  HttpServer fake;
  http::Request r = get(fake.url("/"));
  r.https_only = true;
  const http::Response response = http::perform(r);
  EXPECT_EQ(response.outcome, http::Outcome::NetworkFailure);
  EXPECT_EQ(fake.connections(), 0u);
}

// Only a 200 body reaches the sink, with its Content-Length as the announced length or -1 when
// chunked; for 404 or 302 the sink is never called, so announced stays 0. In every case
// response.body stays empty.
TEST(HttpClient, TheSinkGetsTwoHundredBodiesOnlyWithTheirAnnouncedLength) {
  const std::string body(100000, 'x');
  struct Case {
    const char* label;
    Reply reply;
    long status;
    std::string received;
    std::int64_t announced;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  Case cases[] = {
      {"with a length", Reply::full(200, body), 200, body, 100000},
      {"chunked", Reply::raw(chunked), 200, "hello world", -1},
      {"not found", Reply::full(404, "missing page"), 404, "", 0},
      {"a redirect not followed", Reply::full(302, "elsewhere", {{"Location", "/b"}}), 302, "", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer fake;
    fake.set_default(c.reply);
    http::Request r = get(fake.url("/"));
    r.follow_redirects = false;
    std::string received;
    std::int64_t announced = 0;
    r.body_sink = [&](std::string_view chunk, std::int64_t length) {
      received += chunk;
      announced = length;
      return true;
    };
    const http::Response response = http::perform(r);
    EXPECT_EQ(response.outcome, http::Outcome::Reply) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(announced, c.announced);
    EXPECT_EQ(response.body, "");
  }

  HttpServer fake;
  fake.set_default(Reply::full(200, body));
  http::Request r = get(fake.url("/"));
  // A sink returning false aborts the transfer as BodyFailure, while the status already read is
  // kept.
  r.body_sink = [](std::string_view, std::int64_t) { return false; };
  const http::Response stopped = http::perform(r);
  EXPECT_EQ(stopped.outcome, http::Outcome::BodyFailure);
  EXPECT_EQ(stopped.status, 200);
}

// With a 10-byte bound, exactly 10 bytes pass; 11 bytes, whatever the status, or an endless body
// fail as too long with an emptied body and a fixed error. A body cut short fails without being
// marked too long.
TEST(HttpClient, ABodyPastItsBoundStopsTheTransfer) {
  struct Case {
    const char* label;
    Reply reply;
    http::Outcome outcome;
    long status;
    std::string body;
    bool too_long;
  };
  const Case cases[] = {
      {"at the bound", Reply::full(200, std::string(10, 'x')), http::Outcome::Reply, 200, std::string(10, 'x'), false},
      {"one byte past it", Reply::full(200, std::string(11, 'x')), http::Outcome::BodyFailure, 200, "", true},
      {"an error status past it", Reply::full(500, std::string(11, 'x')), http::Outcome::BodyFailure, 500, "", true},
      {"no length, never ending", Reply::endless_body(200), http::Outcome::BodyFailure, 200, "", true},
      {"short, then closed", Reply::short_body_then_close(200, 8, "xx"), http::Outcome::BodyFailure, 200, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer fake;
    fake.set_default(c.reply);
    http::Request r = get(fake.url("/"));
    r.max_body_bytes = 10;
    const http::Response response = http::perform(r);
    EXPECT_EQ(response.outcome, c.outcome) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.body_too_long, c.too_long);
    if (c.too_long) {
      EXPECT_EQ(response.error, "reply body larger than 10 bytes");
    }
  }
}

// With no overall time-out, a limit of at least 1 byte per 1 s ends a body that stalls after its
// head, keeping the 200 already read.
TEST(HttpClient, ALowSpeedAbortEndsAStalledBody) {
  HttpServer fake;
  fake.set_default(Reply::head_then_stall(200));
  http::Request r = get(fake.url("/"));
  r.timeout_secs.reset();
  r.low_speed_bytes = 1;
  r.low_speed_secs = 1;
  const http::Response response = http::perform(r);
  EXPECT_EQ(response.outcome, http::Outcome::BodyFailure);
  EXPECT_EQ(response.status, 200);
}

// Known codes get their reason phrase; an unknown one gets a placeholder after the number.
TEST(HttpClient, StatusTexts) {
  const std::pair<long, const char*> cases[] = {{200, "200 OK"},
                                                {202, "202 Accepted"},
                                                {302, "302 Found"},
                                                {307, "307 Temporary Redirect"},
                                                {401, "401 Unauthorized"},
                                                {500, "500 Internal Server Error"},
                                                {599, "599 <unknown status code>"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(http::status_text(code), text);
}

// Tab and UTF-8 bytes are allowed in header values; CR, LF, NUL, ESC and DEL are not. Escaping
// leaves letters, digits, '-', '.', '_' and '~' alone and percent-encodes the rest, so '&' becomes
// %26 and a space %20.
TEST(HttpClient, HeaderValuesAndEscapes) {
  for (const auto& [value, valid] : std::vector<std::pair<std::string, bool>>{
           {"Bearer k", true}, {"a\tb", true}, {"caf\xC3\xA9", true}, {"a\rb", false}, {"a\nb", false},
           {std::string("a\0b", 3), false}, {"a\x1b", false}, {"a\x7f", false}}) {
    EXPECT_EQ(http::valid_header_value(value), valid) << value;
  }
  EXPECT_EQ(http::escape("gemini-1.5-pro_x~"), "gemini-1.5-pro_x~");
  EXPECT_EQ(http::escape("a&b#c /?"), "a%26b%23c%20%2F%3F");
}

}  // namespace
}  // namespace vyr
