/*
 * Exercises the telemetry commands through a test desktop. record_event adds one event and answers
 * with the running total, and get_telemetry_summary counts events by exact type. The tests also
 * record straight into telemetry and poison its lock, and the desktop's commands see both.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/telemetry/telemetry_store.h"
#include "tests/support/services_fixture.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::keys_of;
using test::ServicesDesktop;

TEST(Telemetry, TheFirstCommandMayBeASummary) {
  ServicesDesktop d;
  const auto summary = d.ok("get_telemetry_summary");
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"total_events", "sandbox_executions", "terminal_sessions",
                                                        "git_commits", "browser_navigations", "oracle_queries",
                                                        "package_installs", "uptime_secs", "errors"}));
  // Before anything is recorded, every one of the nine fields, uptime included, reads zero.
  for (const auto& [key, value] : summary.items()) EXPECT_EQ(value, 0) << key;
  EXPECT_EQ(d.ok("record_event", {{"eventType", "git:commit"}}), "Event recorded: git:commit (total: 1)");
  EXPECT_EQ(d.ok("get_telemetry_summary")["git_commits"], 1);
  // A call without eventType is refused, and the message names the missing field in backticks.
  EXPECT_NE(d.error("record_event", {{"data", 1}}).find("`eventType`"), std::string::npos);
  // Recording events writes nothing to the telemetry log target.
  EXPECT_EQ(d.lines_of("vyr_desktop::telemetry"), std::vector<std::string>{});
}

TEST(Telemetry, CountsAreExactAndCaseSensitive) {
  ServicesDesktop d;
  // Near misses of each counted type, differing by case, a trailing space or a prefix, show that
  // only exact matches count; the extra data member changes nothing.
  for (const char* type : {"Sandbox:Execute", "sandbox:execute ", "sandbox:execute", "terminal:start",
                           "browser:navigate", "oracle:query", "package:install", "package:install", "error", "errors",
                           "error:git", "ERROR", "git:error", "err", ""}) {
    d.ok("record_event", {{"eventType", type}, {"data", {{"any", {1, 2}}}}});
  }
  const auto s = d.ok("get_telemetry_summary");
  // All fifteen events count toward the total, the empty type among them.
  EXPECT_EQ(s["total_events"], 15);
  EXPECT_EQ(s["sandbox_executions"], 1);
  EXPECT_EQ(s["terminal_sessions"], 1);
  EXPECT_EQ(s["git_commits"], 0);
  EXPECT_EQ(s["browser_navigations"], 1);
  EXPECT_EQ(s["oracle_queries"], 1);
  EXPECT_EQ(s["package_installs"], 2);
  EXPECT_EQ(s["errors"], 3);
}

TEST(Telemetry, PastTheBoundTheOldestThousandGo) {
  ServicesDesktop d;
  // The first 1,000 are commits and the 1,001st a query, so the counts show which ones went.
  for (int i = 1; i <= 10'000; ++i) {
    const char* type = i <= 1000 ? "git:commit" : i == 1001 ? "oracle:query" : "e";
    ASSERT_TRUE(telemetry::record_event(type, std::nullopt).ok());
  }
  // The reply counts the new event before the trim: it says 10,001, while the summary right after
  // shows 9,001 once the oldest 1,000 commits are gone.
  EXPECT_EQ(d.ok("record_event", {{"eventType", "last"}, {"data", nullptr}}), "Event recorded: last (total: 10001)");
  const auto s = d.ok("get_telemetry_summary");
  EXPECT_EQ(s["total_events"], 9001);
  EXPECT_EQ(s["git_commits"], 0);
  EXPECT_EQ(s["oracle_queries"], 1);
  EXPECT_EQ(d.ok("record_event", {{"eventType", "next"}}), "Event recorded: next (total: 9002)");
}

TEST(Telemetry, APoisonedLockFailsBothCommands) {
  ServicesDesktop d;
  d.ok("record_event", {{"eventType", "x"}});
  telemetry::poison_for_test();
  EXPECT_EQ(d.error("record_event", {{"eventType", "y"}}), "Telemetry lock poisoned");
  EXPECT_EQ(d.error("get_telemetry_summary"), "Telemetry lock poisoned");
}

}  // namespace
}  // namespace vyr
