// The Oracle query runner and connection test, called as the page calls them, against the fake
// sidecar: the exact request bytes, the read-only guard, how exits and replies are read, the
// capture bound, a sidecar that leaves without reading, and where the script is looked for.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/text.h"
#include "tests/support/oracle_fixture.h"
#include "tests/support/child_watch.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::FakeSidecar;
using test::OracleDesktop;

json query(const std::string& sql, json connection = nullptr) { return {{"sql", sql}, {"connection", connection}}; }

TEST(OracleQuery, RequestBytesAreExact) {
  OracleDesktop d;
  const Answer a = d.call("oracle_query", {{"sql", " select 1 "}});
  ASSERT_TRUE(a.ok) << a.text;
  const std::string sent = R"({"action":"query","connection":null,"readOnly":true,"sql":" select 1 "})";
  const json answer = json::parse(a.text);
  EXPECT_EQ(answer["rows"][0]["RAW"], sent);  // the fake read it to its end
  EXPECT_EQ(answer["columns"], json::array({"RAW"}));
  EXPECT_EQ(d.requests(), std::vector<std::string>{sent});

  // Keys of the connection are written sorted, numbers and strings as given; null and a missing
  // connection are the same; readOnly false passes any text.
  ASSERT_TRUE(d.call("oracle_query", query("select 2", json::parse(R"({"b":1,"a":[1.5,"x"]})"))).ok);
  ASSERT_TRUE(d.call("oracle_query", query("select 3")).ok);
  ASSERT_TRUE(d.call("oracle_query", {{"sql", ""}, {"isReadOnly", false}}).ok);
  const auto sent_all = d.requests();
  ASSERT_EQ(sent_all.size(), 4u);
  EXPECT_EQ(sent_all[1], R"({"action":"query","connection":{"a":[1.5,"x"],"b":1},"readOnly":true,"sql":"select 2"})");
  EXPECT_EQ(sent_all[2], R"({"action":"query","connection":null,"readOnly":true,"sql":"select 3"})");
  EXPECT_EQ(sent_all[3], R"({"action":"query","connection":null,"readOnly":false,"sql":""})");
}

// The guard looks at the first characters of the trimmed, upper-cased text, before the script is
// looked for: a refused text never starts anything, even where the script is missing.
TEST(OracleQuery, ReadOnlyGuard) {
  const std::vector<std::string> pass = {" select 1 ", "WITHOUT", "SELECTED", "\u00A0select", "\u017Felect 1"};
  const std::vector<std::string> fail = {"sel", "", " ", "(select", "/*x*/select", "\u200Bselect", "\u001Fselect"};
  for (const bool with_script : {true, false}) {
    OracleDesktop d(with_script);
    for (const auto& sql : fail) {
      const Answer a = d.call("oracle_query", query(sql));
      EXPECT_FALSE(a.ok) << sql;
      EXPECT_EQ(a.text, "Only SELECT/WITH queries allowed in read-only mode") << debug_quote(sql);
    }
    EXPECT_FALSE(std::filesystem::exists(d.sidecar() / "runs.jsonl"));
    for (const auto& sql : pass) {
      const Answer a = d.call("oracle_query", query(sql));
      EXPECT_EQ(a.ok, with_script) << debug_quote(sql) << ": " << a.text;
      if (!with_script) {
        EXPECT_EQ(a.text, "Oracle sidecar not found. Install Oracle Instant Client and oracledb.");
      }
    }
    EXPECT_EQ(d.requests().size(), with_script ? pass.size() : 0u);
  }
}

TEST(OracleQuery, NonZeroExitIsAnUnsuccessfulResult) {
  struct Case {
    json steering;
    std::string error;
  };
  const Case cases[] = {
      {{{"exit", 1}, {"stderrHex", hex_lower("ORA-1\n")}}, "ORA-1\n"},
      {{{"exit", 1}}, ""},
      {{{"exit", 1}, {"stderrHex", "fffe41e282"}}, "\uFFFD\uFFFDA\uFFFD"},
      // Standard output is drained but not read.
      {{{"kill", true}, {"reply", {{"success", true}}}, {"stderrHex", hex_lower("dying")}}, "dying"},
  };
  OracleDesktop d;
  for (const Case& c : cases) {
    const Answer a = d.call("oracle_query", query("select 1", FakeSidecar::steer(c.steering)));
    ASSERT_TRUE(a.ok) << a.text;
    const json r = json::parse(a.text);
    EXPECT_EQ(r["success"], false) << c.steering;
    EXPECT_EQ(r["rows"], json::array());
    EXPECT_EQ(r["columns"], json::array());
    EXPECT_EQ(r["row_count"], 0);
    EXPECT_EQ(r["error"], c.error) << c.steering;
  }
}

// The answer text with its execution time set to 0.
std::string timeless(const std::string& answer) {
  const std::string key = R"("execution_time_ms":)";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return answer;
  const std::size_t digits = answer.find_first_not_of("0123456789", at + key.size());
  return answer.substr(0, at + key.size()) + "0" + answer.substr(digits);
}

// The answer for a reply holding these rows and no other member but success and rowCount.
std::string answer_with_rows(const std::string& rows, bool success = true, int row_count = 1) {
  return std::string(R"({"success":)") + (success ? "true" : "false") + R"(,"rows":)" + rows + R"(,"columns":[],"row_count":)" +
         std::to_string(row_count) + R"(,"execution_time_ms":0,"error":null})";
}

TEST(OracleQuery, RepliesAreReadMemberByMember) {
  struct Case {
    std::string reply;  // the sidecar's whole standard output
    std::string answer_or_error;
  };
  const Case cases[] = {
      {R"({"success":true,"columns":["A",1,null],"rowCount":-1,"extra":5})",
       R"({"success":true,"rows":[],"columns":["A"],"row_count":0,"execution_time_ms":0,"error":null})"},
      {R"({"success":true,"rowCount":2.0,"rows":[{"B":1,"A":2},3],"error":"w"})",
       R"({"success":true,"rows":[{"B":1,"A":2},3],"columns":[],"row_count":0,"execution_time_ms":0,"error":"w"})"},
      {R"({"success":"true","rowCount":18446744073709551615})",
       R"({"success":false,"rows":[],"columns":[],"row_count":18446744073709551615,"execution_time_ms":0,"error":null})"},
      {"[]", answer_with_rows("[]", false, 0)},
      {R"([{"success":true,"rows":[1],"columns":["A"],"rowCount":1,"error":"e"}])", answer_with_rows("[]", false, 0)},
      // A member given twice counts with its last value; members of members are not the reply's.
      {R"({"success":true,"success":"x","rows":[1],"rows":{"a":[2]},"columns":["A"],"columns":["B",["C"]],)"
       R"("rowCount":5,"rowCount":-5,"error":"e","error":null})",
       R"({"success":false,"rows":[],"columns":["B"],"row_count":0,"execution_time_ms":0,"error":null})"},
      {R"({"rows":5,"rows":[{"B":1}],"extra":{"rows":[9],"success":true,"columns":["X"],"rowCount":3}})",
       answer_with_rows(R"([{"B":1}])", false, 0)},
      {"", "Invalid sidecar output: EOF while parsing a value at line 1 column 1"},
      {"{} x", "Invalid sidecar output: trailing characters at line 1 column 4"},
      {R"({"rowCount":1e400})", "Invalid sidecar output: number out of range at line 1 column 17"},
      {R"({"rows":[{"A":"\ud800"}]})", "Invalid sidecar output: invalid string at line 1 column 22"},
      {"{\"rows\":[\"\xFF\"]}", "Invalid sidecar output: invalid string at line 1 column 11"},
  };
  OracleDesktop d;
  for (const Case& c : cases) {
    const Answer a = d.call("oracle_query", query("select 1", FakeSidecar::steer({{"stdoutHex", hex_lower(c.reply)}})));
    EXPECT_EQ(a.ok ? timeless(a.text) : a.text, c.answer_or_error) << c.reply;
  }
}

// The rows reach the answer as the sidecar sent them, in the text the answer always had: compact,
// strings and numbers as the JSON library writes them, a key given twice in its first place with
// its last value; only the keys keep the sidecar's order (the select order) in place of sorted.
TEST(OracleQuery, RowsAreAnsweredAsTheSidecarSentThem) {
  struct Case {
    std::string rows;      // as the sidecar sends them
    std::string answered;  // as the answer holds them
  };
  const Case cases[] = {
      {R"([{"TABLE_NAME":"T","OWNER":"APPS","NUM_ROWS":null}])", R"([{"TABLE_NAME":"T","OWNER":"APPS","NUM_ROWS":null}])"},
      {" [ { \"b\" : 1 ,\n \"a\" : [ true , { \"z\" : 0 , \"y\" : false } ] } , [ ] , { } ] ",
       R"([{"b":1,"a":[true,{"z":0,"y":false}]},[],{}])"},
      {R"([{"A":1,"B":2,"A":3},{"K":{"x":1,"x":2},"J":0}])", R"([{"A":3,"B":2},{"K":{"x":2},"J":0}])"},
      {R"([{"S":"\u00e9\/\"\\\b\f\n\r\t\u0001\u007f\ud83d\ude00"}])",
       "[{\"S\":\"\xC3\xA9/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7F\xF0\x9F\x98\x80\"}]"},
      {"[-0,1.0,1e2,1.5e-7,-12,0.1,123456789012345678901,18446744073709551615,-9223372036854775808,1E+21]",
       "[0,1.0,100.0,1.5e-07,-12,0.1,1.2345678901234568e+20,18446744073709551615,-9223372036854775808,1e+21]"},
  };
  OracleDesktop d;
  for (const Case& c : cases) {
    const std::string reply = R"({"success":true,"rows":)" + c.rows + R"(,"columns":[],"rowCount":1})";
    const Answer a = d.call("oracle_query", query("select 1", FakeSidecar::steer({{"stdoutHex", hex_lower(reply)}})));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(timeless(a.text), answer_with_rows(c.answered)) << c.rows;
  }

  // Nesting is bounded as the reply's parse always bounded it: 128 levels, the reply object included.
  for (const std::size_t depth : {127u, 128u}) {
    const std::string rows = std::string(depth, '[') + std::string(depth, ']');
    const std::string reply = R"({"success":true,"rows":)" + rows + R"(,"rowCount":1})";
    const Answer a = d.call("oracle_query", query("select 1", FakeSidecar::steer({{"stdoutHex", hex_lower(reply)}})));
    if (depth == 127) {
      EXPECT_EQ(timeless(a.text), answer_with_rows(rows));
    } else {
      EXPECT_EQ(a.text, "Invalid sidecar output: nesting deeper than 128 levels at line 1 column 151");
    }
  }
}

// Each output is kept up to the bound: exactly the bound is read in full (and here is no JSON),
// one byte more is refused whole; standard error is only cut.
TEST(OracleQuery, OutputIsBounded) {
  OracleDesktop d;
  const auto steer = [](std::size_t out, std::size_t err, int exit) {
    return FakeSidecar::steer({{"stdoutFill", out}, {"stderrFill", err}, {"exit", exit}});
  };
  Answer a = d.call("oracle_query", query("select 1", steer(test::kTestCapture, test::kTestCapture, 0)));
  EXPECT_EQ(a.text, "Invalid sidecar output: expected value at line 1 column 1");
  a = d.call("oracle_query", query("select 1", steer(test::kTestCapture + 1, 0, 0)));
  EXPECT_EQ(a.text, "Invalid sidecar output: reply larger than 1 MiB");
  a = d.call("oracle_query", query("select 1", steer(0, test::kTestCapture + 5, 1)));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.text)["error"].get<std::string>().size(), test::kTestCapture);
  a = d.call("oracle_test_connection",
             {{"host", json({{"stdoutFill", test::kTestCapture + 1}}).dump()}, {"service", "s"}, {"user", "u"}, {"password", "p"}});
  EXPECT_EQ(a.text, "reply larger than 1 MiB");
}

// A sidecar that exits without reading its request: the call answers the write's failure at once,
// and the sidecar is reaped in the background (no zombie stays).
TEST(OracleQuery, SidecarThatLeavesUnreadIsReaped) {
  OracleDesktop d;
  const std::string sql(200 * 1024, 'q');
  const Answer a = d.call("oracle_query", {{"sql", sql}, {"isReadOnly", false},
                                           {"connection", FakeSidecar::steer({{"exitUnread", true}})}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Broken pipe");
  const std::string pid_text = test::read_file(d.sidecar() / "unread.pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(test::reaped(static_cast<pid_t>(std::stol(pid_text))));
}

// Two queries run side by side, each with its own sidecar: each of the two fakes answers only once
// the other has started.
TEST(OracleQuery, QueriesRunSideBySide) {
  OracleDesktop d;
  const auto a = d.path() / "a", b = d.path() / "b";
  std::vector<Answer> answers(2);
  std::thread first([&] {
    answers[0] = d.call("oracle_query", query("select 1", FakeSidecar::steer({{"rendezvous", {{"mine", a}, {"other", b}}}})));
  });
  answers[1] = d.call("oracle_query", query("select 2", FakeSidecar::steer({{"rendezvous", {{"mine", b}, {"other", a}}}})));
  first.join();
  for (const Answer& x : answers) {
    ASSERT_TRUE(x.ok) << x.text;
    EXPECT_EQ(json::parse(x.text)["success"], true);
  }
}

// Where the script and Node are looked for: only the executable's folder (never the current one),
// Node by the program given.
TEST(OracleSidecarLookup, OnlyBesideTheExecutable) {
  test::TempDir elsewhere;
  FakeSidecar::install(elsewhere.path());  // a script in what will be the current folder
  const auto old_cwd = std::filesystem::current_path();
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> exe;  // of the launch; the fixture's empty folder when none
    std::optional<std::string> program;
    std::string query_error, test_error;
  };
  const std::string missing_long = "Oracle sidecar not found. Install Oracle Instant Client and oracledb.";
  const Case cases[] = {
      {"empty folder", std::nullopt, std::nullopt, missing_long, "Oracle sidecar not found"},
      {"no folder known", std::filesystem::path(), std::nullopt, missing_long, "Oracle sidecar not found"},
      {"no node", elsewhere.path(), "/nonexistent/node", "Failed to execute Oracle sidecar: No such file or directory",
       "No such file or directory"},
      {"no node on PATH", elsewhere.path(), "vyr-no-such-node", "Failed to execute Oracle sidecar: No such file or directory",
       "No such file or directory"},
  };
  std::filesystem::current_path(elsewhere.path());
  for (const Case& c : cases) {
    FakeSidecar f(false);
    OracleLaunch launch = f.launch;
    if (c.exe) launch.executable_dir = *c.exe;
    launch.program = c.program;
    auto q = run_oracle_query("select 1", std::nullopt, std::nullopt, launch);
    ASSERT_FALSE(q.ok()) << c.name;
    EXPECT_EQ(q.error().message, c.query_error) << c.name;
    auto t = test_oracle_connection("h", std::nullopt, "s", "u", "p", launch);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().message, c.test_error) << c.name;
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "oracle-sidecar" / "runs.jsonl"));
}

TEST(OracleTestConnection, RequestAndReply) {
  OracleDesktop d;
  const auto test = [&](json host, std::optional<int> port = std::nullopt) {
    json p = {{"host", host.is_string() ? host : json(host.dump())}, {"service", "svc"}, {"user", "u"}, {"password", "pw"}};
    if (port) p["port"] = *port;
    return d.call("oracle_test_connection", p);
  };
  // No port: 1521 in the request and the answer; the fake echoes the request as the version.
  Answer a = test("db.example");
  ASSERT_TRUE(a.ok) << a.text;
  const std::string sent = R"({"action":"test","host":"db.example","password":"pw","port":1521,"service":"svc","user":"u"})";
  EXPECT_EQ(a.text, R"({"host":"db.example","port":1521,"service":"svc","user":"u","connected":true,"version":)" +
                        json(sent).dump() + "}");
  EXPECT_EQ(d.requests().back(), sent);
  // The exit code is not consulted; members of another kind read as absent.
  a = test(json{{"exit", 1}, {"reply", {{"connected", false}}}}, 1600);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text)["port"], 1600);
  EXPECT_EQ(json::parse(a.text)["connected"], false);
  a = test(json{{"reply", {{"connected", true}, {"version", 5}}}});
  EXPECT_EQ(json::parse(a.text)["version"], nullptr);
  a = test(json{{"stdoutHex", hex_lower("[nope")}});
  EXPECT_EQ(a.text, "expected value at line 1 column 3");
}

}  // namespace
}  // namespace vyr
