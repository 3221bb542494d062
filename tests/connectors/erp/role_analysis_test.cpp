// erp_role_analysis against the fake sidecar (the schema) and a local HTTP server standing for an
// OpenAI-style provider (the model).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/oracle_fixture.h"
#include "tests/support/ai_config_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_proxy.h"

namespace vyr {
namespace {

using nlohmann::json;
using test::FakeSidecar;
using test::HttpServer;
using test::Reply;

// These constants must match, byte for byte, the queries discovery sends for schema APPS.
const std::string kTables = "SELECT table_name, owner, num_rows FROM all_tables WHERE owner = 'APPS' ORDER BY table_name";
const std::string kForeign =
    "SELECT c.constraint_name, a.table_name, a.column_name, r.table_name AS r_table_name, r.column_name AS r_column_name "
    "FROM all_constraints c JOIN all_cons_columns a ON a.owner = c.owner AND a.constraint_name = c.constraint_name JOIN "
    "all_cons_columns r ON r.owner = c.r_owner AND r.constraint_name = c.r_constraint_name AND r.position = a.position "
    "WHERE c.constraint_type = 'R' AND c.owner = 'APPS' ORDER BY c.constraint_name, a.position";
const std::string kPrimary =
    "SELECT a.table_name, a.column_name FROM all_cons_columns a JOIN all_constraints c ON a.constraint_name = "
    "c.constraint_name AND a.owner = c.owner WHERE c.constraint_type = 'P' AND a.owner = 'APPS'";

json rows(json list) { return {{"reply", {{"success", true}, {"rows", std::move(list)}}}}; }

// Two tables (one with three columns, the first its key), one composite foreign key.
json small_schema() {
  json d;
  d[kTables] = rows(json::parse(R"([{"TABLE_NAME":"AP_INV","NUM_ROWS":120},{"TABLE_NAME":"GL_X"}])"));
  // Only AP_INV has a column entry. GL_X's column query finds none, so GL_X is summarised with an
  // empty list.
  d["SELECT column_name, data_type, data_length, nullable FROM all_tab_columns WHERE owner = 'APPS' AND table_name = "
    "'AP_INV' ORDER BY column_id"] = rows(json::parse(
      R"([{"COLUMN_NAME":"ID","DATA_TYPE":"NUMBER"},{"COLUMN_NAME":"VID","DATA_TYPE":"NUMBER"},{"COLUMN_NAME":"SITE","DATA_TYPE":"NUMBER"}])"));
  // The two AP_FK rows merge into one relationship, which the summary writes as AP_FK.AP_INV(VID,
  // SITE) -> AP_VEND(ID, SITE).
  d[kForeign] = rows(json::parse(R"([
    {"CONSTRAINT_NAME":"AP_FK","TABLE_NAME":"AP_INV","COLUMN_NAME":"VID","R_TABLE_NAME":"AP_VEND","R_COLUMN_NAME":"ID"},
    {"CONSTRAINT_NAME":"AP_FK","TABLE_NAME":"AP_INV","COLUMN_NAME":"SITE","R_TABLE_NAME":"AP_VEND","R_COLUMN_NAME":"SITE"}])"));
  d[kPrimary] = rows(json::parse(R"([{"TABLE_NAME":"AP_INV","COLUMN_NAME":"ID"}])"));
  return d;
}

// Each table line ends with a space: AP_INV's after its row estimate, and GL_X's after its empty
// list because it has no NUM_ROWS. PK marks the column flagged by the primary key query.
const std::string kSmallSummary =
    "ERP Type: oracle\n"
    "Schema: APPS\n"
    "Total Tables: 2\n"
    "\n"
    "Tables:\n"
    "  AP_INV: [ID(NUMBER) (PK), VID(NUMBER), SITE(NUMBER)] (~120 rows) \n"
    "  GL_X: [] \n"
    "\n"
    "Relationships (1):\n"
    "  AP_FK.AP_INV(VID, SITE) -> AP_VEND(ID, SITE)\n";

// n tables T00.. without columns (their column queries are refused by the fake, which leaves them
// empty) and no keys.
json many_tables(int n) {
  json list = json::array();
  // Names below 10 get a leading zero, so T49 is the 50th table and T50 the 51st.
  for (int i = 0; i < n; ++i) list.push_back({{"TABLE_NAME", "T" + std::string(i < 10 ? "0" : "") + std::to_string(i)}});
  json d;
  d[kTables] = rows(list);
  d[kForeign] = rows(json::array());
  d[kPrimary] = rows(json::array());
  return d;
}

std::string openai_reply(const std::string& content) {
  // This is the chat-completion shape the provider answers with: the text sits in
  // choices[0].message.content.
  return json({{"choices", {{{"message", {{"content", content}}}}}}}).dump();
}

struct Analysis {
  // Members are built in declaration order, and config needs the URL of model, which is declared
  // before desk.
  explicit Analysis(bool active = true) : desk(true, config(active)) {}
  AiBrainConfig config(bool active) {
    AiBrainConfig c = test::config_with(test::test_provider("P", "openai", model.url("/v1")));
    // Clearing the active selection leaves a provider configured but none of them active.
    if (!active) c.active.clear();
    return c;
  }
  Answer run(const json& schema, const std::string& role = "DBA") {
    // A numbered file per run lets one fixture run several analyses.
    const auto file = desk.path() / ("schema" + std::to_string(++files) + ".json");
    test::write_file(file, schema.dump());
    return desk.call("erp_role_analysis",
                     {{"connection", FakeSidecar::steer({{"dictionary", file.string()}})}, {"role", role}});
  }
  // The two messages of the last request to the model.
  std::vector<std::string> messages() const {
    const auto requests = model.requests();
    std::vector<std::string> out;
    // The list is empty when the model was never asked, as when the role or the provider is
    // refused.
    if (requests.empty()) return out;
    const json body = json::parse(requests.back().body);
    for (const json& m : body["messages"]) out.push_back(m["role"].get<std::string>() + ": " + m["content"].get<std::string>());
    return out;
  }

  // Declared first, so it is destroyed last, after desk.
  HttpServer model;  // outlives the desktop's tasks
  test::OracleDesktop desk;
  int files = 0;
};

TEST(ErpRoleAnalysis, AsksTheModelWithTheSummaryAndAnswersTheReport) {
  Analysis a;
  // risks holds a number, and the report keeps only the string "x".
  a.model.set_default(Reply::full(200, openai_reply(R"({"summary":"s","relevant_tables":["AP_INV"],"recommendations":["r1","r2"],"risks":["x",1]})")));
  test::LogCapture log;
  // The lower-case role is accepted and answered as DBA.
  const Answer answer = a.run(small_schema(), "dba");
  ASSERT_TRUE(answer.ok) << answer.text;
  auto report = nlohmann::ordered_json::parse(answer.text);
  EXPECT_GT(report["generated_at"].get<std::uint64_t>(), 0u);
  report.erase("generated_at");
  EXPECT_EQ(report.dump(),
            R"({"role":"DBA","erp_type":"oracle","summary":"s","relevant_tables":["AP_INV"],"recommendations":["r1","r2"],"risks":["x"]})");
  const std::string system =
      "You are an Oracle ERP expert AI. As a Database Administrator (DBA), analyze this schema focusing on: data "
      "integrity, indexing strategy, storage optimization, backup considerations, partitioning opportunities, and "
      "performance tuning. Return your analysis in JSON format with these fields:\n"
      "- summary: A concise summary paragraph\n"
      "- relevant_tables: Array of table names most relevant to DBA role\n"
      "- recommendations: Array of actionable recommendations\n"
      "- risks: Array of potential risks or concerns\n"
      "Respond ONLY with the JSON object, no other text.";
  // The user message is a fixed line naming the role, a blank line, then the schema summary
  // exactly as kSmallSummary.
  EXPECT_EQ(a.messages(), (std::vector<std::string>{"system: " + system,
                                                    "user: Analyze this ERP schema for the DBA role:\n\n" + kSmallSummary}));
  std::vector<std::string> ours;
  for (const std::string& line : log.messages()) {
    if (line.find("erp_connector") != std::string::npos) ours.push_back(line);
  }
  // "1 tables" counts relevant_tables and "2 recommendations" counts the recommendations of the
  // model's reply, not the schema.
  EXPECT_EQ(ours, (std::vector<std::string>{
                                "INFO vyr_desktop::erp_connector: erp_role_analysis: analyzing oracle schema for role 'DBA'",
                                "INFO vyr_desktop::erp_connector: erp_role_analysis: generated report for role 'DBA' (1 "
                                "tables, 2 recommendations)"}));
}

TEST(ErpRoleAnalysis, SummaryCapsTablesButCountsThemAll) {
  Analysis a;
  // An empty object is a valid reply, so every run succeeds whatever the summary holds.
  a.model.set_default(Reply::full(200, openai_reply("{}")));
  for (const int n : {50, 51}) {
    ASSERT_TRUE(a.run(many_tables(n), "Functional").ok);
    const auto m = a.messages();
    ASSERT_EQ(m.size(), 2u);
    // The role description uses the long title, while the relevant_tables line upper-cases the
    // role as given.
    EXPECT_NE(m[0].find("As a Functional Consultant"), std::string::npos);
    EXPECT_NE(m[0].find("most relevant to FUNCTIONAL role"), std::string::npos);
    const std::string& user = m[1];
    // The total counts every table, but the list stops after 50 entries: with 51 tables, T50 is
    // left out.
    EXPECT_NE(user.find("Total Tables: " + std::to_string(n) + "\n"), std::string::npos);
    EXPECT_NE(user.find("  T49: [] \n"), std::string::npos);
    EXPECT_EQ(user.find("  T50: "), std::string::npos);
    EXPECT_EQ(user.find("more tables") != std::string::npos, n == 51);
    if (n == 51) {
      // The more-tables line stands where the 51st table would be. It is followed by a blank line
      // and the relationship header with count 0 and nothing under it.
      EXPECT_TRUE(user.ends_with("  T49: [] \n  ... and 1 more tables\n\nRelationships (0):\n")) << user;
    }
  }
}

TEST(ErpRoleAnalysis, ReplyParsing) {
  struct Case {
    const char* name;
    std::string content;
    std::string summary_or_error;
    bool ok;
  };
  // The error echoes the response cut to at most 200 bytes. Byte 200 would split the é, so the cut
  // keeps only the 199 a's.
  const std::string cut = std::string(199, 'a') + "\u00E9" + std::string(49, 'b');  // the é holds bytes 200 and 201
  // A json-tagged block wins over an earlier untagged one, and an empty tagged block falls back to
  // the untagged one. Unfenced text is parsed whole, and valid JSON that is no object still
  // succeeds with the summary Analysis unavailable.
  const Case cases[] = {
      {"json block after an untagged one", "```\n{\"summary\":\"untagged\"}\n```\n```json\n{\"summary\":\"tagged\"}\n```", "tagged", true},
      {"empty json block, then an untagged one", "```json\n```\n```\n{\"summary\":\"u\"}\n```", "u", true},
      {"no fence", R"({"summary":"whole"})", "whole", true},
      {"not an object", "[1]", "Analysis unavailable", true},
      {"unparsable", cut, "Failed to parse AI response as JSON: expected value at line 1 column 1. Response was: " + std::string(199, 'a'), false},
  };
  Analysis a;
  for (const Case& c : cases) {
    a.model.push(Reply::full(200, openai_reply(c.content)));
    const Answer answer = a.run(small_schema());
    ASSERT_EQ(answer.ok, c.ok) << c.name << ": " << answer.text;
    EXPECT_EQ(c.ok ? json::parse(answer.text)["summary"].get<std::string>() : answer.text, c.summary_or_error) << c.name;
  }
  // An HTTP 500 is reported as a NETWORK error of the AI brain.
  a.model.push(Reply::full(500, "down"));
  const Answer failed = a.run(small_schema());
  EXPECT_TRUE(failed.text.starts_with("AI brain error: NETWORK: ")) << failed.text;
}

TEST(ErpRoleAnalysis, RoleIsCheckedFirstAndTheProviderAfterDiscovery) {
  Analysis a;
  // dbx fails the role check before any sidecar request.
  Answer answer = a.run(small_schema(), "dbx");
  EXPECT_EQ(answer.text, "Invalid role 'dbx'. Must be one of: DBA, Functional, Developer, Support");
  EXPECT_TRUE(a.desk.requests().empty());

  Analysis inactive(false);
  answer = inactive.run(small_schema());
  EXPECT_EQ(answer.text, "No active AI provider configured. Set one in AI Brain settings.");
  // The five requests are tables, the two column queries, foreign keys and primary keys, all made
  // before the provider is looked for.
  EXPECT_EQ(inactive.desk.requests().size(), 5u);  // the whole discovery ran first
  EXPECT_TRUE(inactive.model.requests().empty());
}

}  // namespace
}  // namespace vyr
