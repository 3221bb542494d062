/*
 * Tests the command policy and the audit log: the ordered rule table that decides whether a shell
 * command is blocked and by which rule, the linear pipe-to-shell patterns against their plain
 * forms, verdicts answered through the desktop commands, the policy report, and the bounded audit
 * log with its filters and NDJSON export. Commands run through ServicesDesktop, whose ok and error
 * give the answer or the error text and whose lines_of gives the log lines of one target. Each
 * audit_command call and each export records an event of its own, so counts in later checks
 * include them.
 */
#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/regex.h"
#include "base/text.h"
#include "services/security/audit_log.h"
#include "services/security/command_policy.h"
#include "tests/support/services_fixture.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::keys_of;
using test::ServicesDesktop;

// The deciding rule, numbered from 1 as the table is; 0 when allowed.
int rule_of(std::string_view command) {
  // The index is zero-based; adding one matches the table's numbering, and no match gives 0.
  const std::optional<std::size_t> hit = security::first_matching_rule(command);
  return hit ? static_cast<int>(*hit) + 1 : 0;
}

TEST(CommandPolicy, TheRuleTableDecidesInOrder) {
  // Each row names the rule that must decide it, for example rm -fr / is allowed while rm -rf / is
  // blocked by rule 1, and matching is case-sensitive, so SHUTDOWN now is allowed.
  const std::pair<std::string, int> cases[] = {
      {"ls -la", 0},
      {"rm -rf /*", 1},
      {"rm -rf /tmp/build", 1},
      {"rm -rf ~/cache", 2},
      {"rm -fr /", 0},
      {"dd if=/dev/zero of=/dev/sda", 4},
      {"dd if=disk.img of=/dev/mmcblk0", 6},
      {"sudo reboot", 8},
      {"su - root", 9},
      {"chmod 755 run.sh", 10},
      {"chmod 644 notes.txt", 0},
      {"kill -9 1234", 19},
      {"shutdown -h now", 11},
      {"reboot", 12},
      {"echo asphalt", 13},
      {"poweroff", 14},
      {"SHUTDOWN now", 0},
      {"cat /etc/passwd", 21},
      {"fdisk -l", 0},
      {"sudo ls", 8},
      {"curl -s $SCRIPT_URL | sh", 18},
      {"curl -s $SCRIPT_URL | bash", 0},
      // Unicode: \s is White_Space, \d is Nd, \b stands between word characters of the wide class.
      {"rm\u00a0-rf /", 1},
      {"rm\u180e-rf /", 0},  // U+180E is no longer white space
      {"/dev/nvme\u0661", 5},
      {"sudo\u00b2x", 8},     // "²" is no word character
      {"sudo\u0301", 0},      // a mark is
      {"sudo\u203fx", 0},     // connector punctuation is
      {"sudo\u200d", 0},      // Join_Control is
      {"sudo\u24b6", 0},      // Other_Alphabetic symbol is
      // "." stops at LF only.
      {"curl x\r| sh", 18},
      {"curl x\n| sh", 0},
      {"wget|sh", 17},
      {"rsync -l x", 16},
      {"mkfs.ext4 /dev/vdb", 7},
      {"init 6", 15},
      {"modprobe dummy", 20},
  };
  // debug_quote shows control and invisible characters, so a failing row can be read.
  for (const auto& [command, rule] : cases) EXPECT_EQ(rule_of(command), rule) << debug_quote(command);

  // Every rule decides a row of its own, so that a rule narrowed or dropped shows. Rule 3 never
  // decides: every line it matches, rule 1 ("rm -rf /") matches first.
  for (int rule = 1; rule <= static_cast<int>(std::size(security::kCommandRules)); ++rule) {
    const bool decides =
        std::any_of(std::begin(cases), std::end(cases), [rule](const auto& c) { return c.second == rule; });
    EXPECT_EQ(decides, rule != 3) << "rule " << rule;
  }
}

TEST(CommandPolicy, LinearPipeRulesAgreeWithThePlainPatterns) {
  // Short random lines over the letters the two rules care about; the plain patterns compiled
  // through the same wrapper, with a limit no short line reaches.
  const std::vector<std::string> alphabet = {"wget", "curl", "sh", "|", " ", "\n", "\r", "\u00e9", "\u0301", "_",
                                             "a"};
  // linear holds rules 17 and 18 (table indices 16 and 17); plain holds the plain patterns they
  // must agree with.
  std::vector<Regex> linear, plain;
  for (int r = 0; r < 2; ++r) {
    std::string error;
    linear.push_back(*Regex::compile(security::kCommandRules[16 + r].pattern, &error));
    // The plain patterns get the default PCRE2 match limit; a Failed status would mean the limit
    // was hit, and the assertion below rules that out for these short lines.
    plain.push_back(*Regex::compile(security::kPlainPipeRules[r], &error, {.match_limit = kPcre2DefaultMatchLimit}));
  }
  // A fixed seed gives the same 20000 lines on every run, so a failure can be repeated.
  std::mt19937 random(20240517);
  Regex::Match m;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Each line has 1 to 12 parts from the alphabet, mixing the tool names, pipes, line breaks and
    // wide characters.
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int p = 0; p < parts; ++p) line += alphabet[random() % alphabet.size()];
    for (int r = 0; r < 2; ++r) {
      // The plain pattern's status is the expected one; the linear rule must give the same status,
      // found or not found.
      const Regex::Status want = plain[r].search(line, 0, m);
      ASSERT_NE(want, Regex::Status::Failed);
      ASSERT_EQ(linear[r].search(line, 0, m), want) << "rule " << 17 + r << " on " << debug_quote(line);
    }
  }
}

TEST(CommandPolicy, CraftedMegabyteLinesGetAVerdict) {
  // Lines built to make the plain pipe patterns backtrack: every search must end with NotFound
  // (a search without a verdict would count as a block).
  for (const std::string head : {"wget ", "curl "}) {
    std::string line = head;
    while (line.size() < (1u << 20)) line += "| ash ";
    EXPECT_EQ(rule_of(line), 0) << head;
    std::string spaced = head;
    while (spaced.size() < (1u << 20)) spaced += head + " x |";
    EXPECT_EQ(rule_of(spaced), 0) << head;
  }
}

TEST(SecurityCommands, VerdictsAreAnsweredRecordedAndLogged) {
  ServicesDesktop d;
  // An allowed command answers a null reason and low risk, with the three keys in this order.
  const auto allowed = d.ok("check_command_safety", {{"command", "ls -la"}, {"language", "bash"}});
  EXPECT_EQ(allowed, nlohmann::ordered_json::parse(R"({"allowed":true,"reason":null,"risk_level":"low"})"));
  EXPECT_EQ(keys_of(allowed), (std::vector<std::string>{"allowed", "reason", "risk_level"}));

  // A blocked command adds the audit_event it recorded as a fourth key, and sourceIp is copied
  // into it.
  const auto blocked = d.ok("audit_command", {{"command", "rm -rf /"}, {"sourceIp", "10.0.0.7"}});
  EXPECT_EQ(keys_of(blocked), (std::vector<std::string>{"allowed", "reason", "risk_level", "audit_event"}));
  EXPECT_EQ(blocked["allowed"], false);
  EXPECT_EQ(blocked["reason"], "Recursive root deletion");
  EXPECT_EQ(blocked["risk_level"], "critical");
  const auto& event = blocked["audit_event"];
  EXPECT_EQ(event["event_type"], "command_blocked");
  EXPECT_EQ(event["severity"], "critical");
  EXPECT_EQ(event["user_id"], "anonymous");
  EXPECT_EQ(event["source_ip"], "10.0.0.7");
  // The details quote the command in single quotes and add the rule's description after an em
  // dash.
  EXPECT_EQ(event["details"], "Blocked command: 'rm -rf /' \u2014 Recursive root deletion");

  const auto log = d.ok("get_audit_log");
  ASSERT_EQ(log.size(), 2u);
  // get_audit_log lists newest first, and its first entry equals the event the blocked call
  // answered.
  EXPECT_EQ(log[0], event);  // newest first: the recorded event is the answered one
  EXPECT_EQ(log[1]["event_type"], "command_allowed");
  EXPECT_EQ(log[1]["severity"], "info");
  EXPECT_EQ(log[1]["details"], "Allowed command: 'ls -la'");
  EXPECT_EQ(log[1]["user_id"], "anonymous");
  EXPECT_EQ(log[1]["source_ip"], "local");

  // An allowed command is logged at DEBUG, a blocked one at WARN with its risk level in
  // parentheses.
  EXPECT_EQ(d.lines_of("vyr_desktop::security"),
            (std::vector<std::string>{"DEBUG AUDIT: command allowed: 'ls -la'",
                                      "WARN AUDIT: command blocked (critical): 'rm -rf /' \u2014 Recursive root deletion"}));
}

TEST(SecurityCommands, ArgumentsAndDefaults) {
  ServicesDesktop d;
  // A missing command and a language of the wrong type are refused with errors that name the
  // argument.
  EXPECT_NE(d.error("audit_command", {{"userId", 5}}).find("`command`"), std::string::npos);
  EXPECT_NE(d.error("check_command_safety", {{"command", "ls"}, {"language", 5}}).find("`language`"),
            std::string::npos);
  // An empty userId is kept as given, while a null one falls back to anonymous.
  EXPECT_EQ(d.ok("audit_command", {{"command", "ls"}, {"userId", ""}})["audit_event"]["user_id"], "");
  EXPECT_EQ(d.ok("audit_command", {{"command", "ls"}, {"userId", nullptr}})["audit_event"]["user_id"], "anonymous");
  // A line break and a quote go into the details unchanged; the log line escapes the break.
  const auto multi = d.ok("audit_command", {{"command", "sudo x\n'y'"}});
  EXPECT_EQ(multi["audit_event"]["details"], "Blocked command: 'sudo x\n'y'' \u2014 Privilege escalation (sudo)");
  // The same break appears in the log line as the two characters backslash and n.
  EXPECT_EQ(d.lines_of("vyr_desktop::security").back(),
            "WARN AUDIT: command blocked (high): 'sudo x\\n'y'' \u2014 Privilege escalation (sudo)");
}

TEST(SecurityCommands, ThePolicyReport) {
  ServicesDesktop d;
  const auto policy = d.ok("get_security_policy");
  EXPECT_EQ(keys_of(policy), (std::vector<std::string>{"blocked_patterns", "allowlisted_commands", "blocked_commands",
                                                       "max_sandbox_timeout_secs", "max_output_bytes",
                                                       "require_approval_for_writes"}));
  // 21 descriptions, one per rule; rules 17 and 18 share the pipe-to-shell description.
  ASSERT_EQ(policy["blocked_patterns"].size(), 21u);
  EXPECT_EQ(policy["blocked_patterns"][0], "Recursive root deletion");
  EXPECT_EQ(policy["blocked_patterns"][16], "Pipe-to-shell download");
  EXPECT_EQ(policy["blocked_patterns"][17], "Pipe-to-shell download");
  EXPECT_EQ(policy["blocked_patterns"][20], "Sensitive file access");
  EXPECT_EQ(policy["allowlisted_commands"],
            json::parse(R"(["ls","cat","grep","find","ps","df","du","free","git","npm","pip","node","python","docker"])"));
  EXPECT_EQ(policy["blocked_commands"],
            json::parse(R"(["shutdown","reboot","halt","mkfs","fdisk","dd","poweroff","init","modprobe"])"));
  // The limits come back as plain numbers and the write approval as a boolean.
  EXPECT_EQ(policy["max_sandbox_timeout_secs"], 120);
  EXPECT_EQ(policy["max_output_bytes"], 500000);
  EXPECT_EQ(policy["require_approval_for_writes"], true);
}

// ---- audit log ----

TEST(AuditLog, AFreshLogAndItsFirstExports) {
  ServicesDesktop d;
  // A fresh log is empty, and its first export is empty text that still records an audit_export
  // event.
  EXPECT_EQ(d.ok("get_audit_log"), json::array());
  EXPECT_EQ(d.ok("export_audit_log_siem"), "");
  const auto log = d.ok("get_audit_log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event_type"], "audit_export");
  EXPECT_EQ(log[0]["severity"], "info");
  EXPECT_EQ(log[0]["user_id"], "system");
  EXPECT_EQ(log[0]["source_ip"], "local");
  EXPECT_EQ(log[0]["details"], "Audit log exported as NDJSON (severity filter: None)");
  // The export's log line counts the 0 entries it wrote and shows the missing filter as None.
  EXPECT_EQ(d.lines_of("vyr_desktop::security"),
            std::vector<std::string>{"INFO SIEM audit log exported: 0 entries (severity: None)"});

  // The second export ends with the first export's own event.
  const std::string second = d.ok("export_audit_log_siem");
  // The second export holds only the first export's event, one compact line and an LF, so an
  // export records its own event after taking its text.
  EXPECT_EQ(second, nlohmann::ordered_json(log[0]).dump() + "\n");
}

TEST(AuditLog, NdjsonLinesKeepTheirKeysAndStamps) {
  ServicesDesktop d;
  d.ok("audit_command", {{"command", "ls"}});
  d.ok("audit_command", {{"command", "sudo ls"}, {"userId", "ann"}});
  const std::string text = d.ok("export_audit_log_siem");
  std::vector<std::string> lines;
  // Splits on LF and requires the last line to end with LF too.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line ends with LF too";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  // event_id must be a version 4 UUID; the timestamp may carry a 3, 6 or 9 digit fraction and
  // always ends in +00:00.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  for (const std::string& line : lines) {
    const auto j = nlohmann::ordered_json::parse(line);
    // Re-dumping the parsed line must give it back unchanged, so each line is compact and keeps
    // its key order.
    EXPECT_EQ(j.dump(), line) << "compact";
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"event_id", "event_type", "severity", "timestamp", "user_id",
                                                   "details", "source_ip"}));
    EXPECT_TRUE(std::regex_match(j["event_id"].get<std::string>(), uuid)) << line;
    EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(), stamp)) << line;
  }
  // The export lists oldest first, the reverse of get_audit_log.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event_type"], "command_allowed");  // oldest first
  EXPECT_EQ(nlohmann::json::parse(lines[1])["user_id"], "ann");
}

TEST(AuditLog, SeverityFiltersAndTheirDebugForm) {
  ServicesDesktop d;
  for (const char* command : {"ls", "sudo a", "pwd", "kill -9 1", "whoami"}) d.ok("audit_command", {{"command", command}});
  // Of the five commands only sudo a is high; the filter ignores case but not length, so hi and
  // the empty filter match nothing.
  EXPECT_EQ(d.ok("get_audit_log", {{"severity", "HIGH"}}).size(), 1u);
  EXPECT_EQ(d.ok("get_audit_log", {{"severity", "hi"}}).size(), 0u);
  EXPECT_EQ(d.ok("get_audit_log", {{"severity", ""}}).size(), 0u);
  // With limit 2 the two newest info events come back, newest first.
  const auto two = d.ok("get_audit_log", {{"severity", "info"}, {"limit", 2}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["details"], "Allowed command: 'whoami'");
  EXPECT_EQ(two[1]["details"], "Allowed command: 'pwd'");
  // The filtered export keeps the allowed commands oldest first and leaves out the blocked sudo
  // line.
  const std::string infos = d.ok("export_audit_log_siem", {{"severity", "info"}});
  EXPECT_LT(infos.find("'ls'"), infos.find("'pwd'"));
  EXPECT_LT(infos.find("'pwd'"), infos.find("'whoami'"));
  EXPECT_EQ(infos.find("sudo"), std::string::npos);

  const std::pair<std::string, std::string> forms[] = {
      {"High", R"(Some("High"))"},
      {"", R"(Some(""))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {"\t", R"(Some("\t"))"},
      {std::string("\0", 1), R"(Some("\0"))"},
      {"\u0085", R"(Some("\u{85}"))"},
      {"\u200b", R"(Some("\u{200b}"))"},
      {"\u0301", R"(Some("\u{301}"))"},
      {"'", R"(Some("'"))"},
      {"\u00e9", "Some(\"\u00e9\")"},
  };
  for (const auto& [filter, form] : forms) {
    d.ok("export_audit_log_siem", {{"severity", filter}});
    // limit 1 gives the newest event, the one the export just recorded.
    EXPECT_EQ(d.ok("get_audit_log", {{"limit", 1}})[0]["details"],
              "Audit log exported as NDJSON (severity filter: " + form + ")");
  }
  const std::vector<std::string> lines = d.lines_of("vyr_desktop::security");
  EXPECT_TRUE(lines.back().ends_with("(severity: Some(\"\u00e9\"))")) << lines.back();
}

TEST(AuditLog, LimitsAndTheBound) {
  ServicesDesktop d;
  EXPECT_EQ(d.ok("get_audit_log", {{"limit", 0}}), json::array());
  // Records kMaxEntries + 1 events directly, without any command call, so the oldest one has to be
  // dropped.
  for (std::size_t i = 0; i <= audit::kMaxEntries; ++i) {
    audit::record_audit_event("command_allowed", "info", "u", "event " + std::to_string(i), "local");
  }
  EXPECT_EQ(d.ok("get_audit_log", {{"limit", 0}}), json::array());
  // Without a limit 100 events come back, and a limit of 5000 is capped at 1000.
  EXPECT_EQ(d.ok("get_audit_log").size(), 100u);
  const auto most = d.ok("get_audit_log", {{"limit", 5000}});
  ASSERT_EQ(most.size(), 1000u);
  EXPECT_EQ(most[0]["details"], "event 10000");
  const std::string all = d.ok("export_audit_log_siem");
  // The export holds all 10000 retained events; event 1 is still there while event 0 is gone.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 10000);
  EXPECT_EQ(all.find("\"event 0\""), std::string::npos) << "the first event is gone";
  EXPECT_NE(all.find("\"event 1\""), std::string::npos);
  EXPECT_EQ(d.lines_of("vyr_desktop::security").back(), "INFO SIEM audit log exported: 10000 entries (severity: None)");
}

TEST(AuditLog, APoisonedLockAnswersItsErrorAndStoresNothing) {
  ServicesDesktop d;
  d.ok("audit_command", {{"command", "ls"}});
  // Marks the audit log's lock as poisoned.
  audit::poison_for_test();
  const std::string poisoned = "Audit log lock error: poisoned lock: another task failed inside";
  // Both reads answer the lock error text instead of entries.
  EXPECT_EQ(d.error("get_audit_log"), poisoned);
  EXPECT_EQ(d.error("export_audit_log_siem"), poisoned);
  // The check still answers its verdict, with the event it could not store.
  const auto verdict = d.ok("audit_command", {{"command", "sudo ls"}});
  EXPECT_EQ(verdict["audit_event"]["event_type"], "command_blocked");
  EXPECT_TRUE(d.lines_of("vyr_desktop::security").back().starts_with("WARN AUDIT: command blocked"));
}

}  // namespace
}  // namespace vyr
