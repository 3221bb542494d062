// The argument rules through the dispatcher, with recording bodies that echo what they received.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ai_config/config_argument.h"
#include "base/json_write.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "ai_brain/chat_message.h"
#include "tools/code/line_edits.h"
#include "tests/support/argument_probes.h"
#include "tests/support/test_desktop.h"

namespace vyr {
namespace {

using nlohmann::json;

// Built on first use and never deleted, so it stays valid across every test. Each body returns
// what it received, so an answer shows how each argument was read. Bodies that take AppState& get
// the dispatcher's state first; the others take only their arguments.
CommandRegistry& echo_registry() {
  static CommandRegistry* registry = [] {
    auto* r = new CommandRegistry;
    r->add<"read_file">([](AppState&, std::string workspace, std::string file) {
      return json{{"workspaceId", workspace}, {"filePath", file}};
    });
    // Every parameter is optional, so absent keys reach the body as empty optionals, and or_null
    // writes them as null.
    r->add<"git_log">([](std::optional<std::string> repo, std::optional<std::uint64_t> max,
                         std::optional<bool> oneline) {
      return json{{"repoPath", or_null(repo)}, {"maxCount", or_null(max)}, {"oneline", or_null(oneline)}};
    });
    // A u16: the table below accepts 0 and 65535 and refuses 65536.
    r->add<"ws_start_server">([](AppState&, std::optional<std::uint16_t> port) { return json{{"port", or_null(port)}}; });
    r->add<"update_config">([](AppState&, json updates) { return json{{"updates", updates}}; });
    r->add<"git_add">([](std::optional<std::string>, std::vector<std::string> files) { return json(files); });
    // Answers with the number of providers, which is enough to show the config was read as an
    // AiBrainConfig.
    r->add<"save_ai_config">([](AppState&, AiBrainConfig config) { return json(config.providers.size()); });
    // An explicit null for data arrives as an empty optional, so the table's null case answers
    // "absent" while [null] comes through as a value.
    r->add<"record_event">([](std::string type, std::optional<json> data) {
      return json{{"eventType", type}, {"data", data ? *data : json("absent")}};
    });
    r->add<"check_runtimes">([] { return std::string("ran"); });
    // Always fails with the provider name as its text, showing that a body's own error is passed
    // on without the argument prefix.
    r->add<"test_ai_connection">([](AppState&, std::string name) { return CommandResult<std::string>(CommandError{name}); });
    // Sealed so that no further body can be added to this shared registry.
    r->seal();
    return r;
  }();
  return *registry;
}

// One state, pool and dispatcher serve the whole suite; the state's root does not exist, which
// suits bodies that never touch files.
class ArgumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    started_ = new StartedState(make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{}));
    pool_ = new WorkerPool(8);
    dispatcher_ = new Dispatcher(echo_registry(), started_->state, *pool_);
  }
  // Deleted in reverse order of creation: the dispatcher goes before the pool and state it was
  // built with.
  static void TearDownTestSuite() {
    delete dispatcher_;
    delete pool_;
    delete started_;
  }
  static Answer call(const char* name, const Payload& payload) { return dispatch(*dispatcher_, name, payload); }

  static StartedState* started_;
  static WorkerPool* pool_;
  static Dispatcher* dispatcher_;
};
StartedState* ArgumentsTest::started_ = nullptr;
WorkerPool* ArgumentsTest::pool_ = nullptr;
Dispatcher* ArgumentsTest::dispatcher_ = nullptr;

// The opening every argument error shares: prefix("filePath", "read_file") gives "invalid args
// `filePath` for command `read_file`: ".
std::string prefix(const char* key, const char* name) {
  return std::string("invalid args `") + key + "` for command `" + name + "`: ";
}

// A payload that is not an object ([], a string, null) reads as having no keys, so the first
// required key is missing. Unknown keys are ignored, arguments are read in order, the first
// failure answers, and an optional null counts as absent. Command names match exactly, case and
// trailing space included. Echoed objects come back with sorted keys.
TEST_F(ArgumentsTest, ErrorTable) {
  struct Case {
    const char* name;
    const char* payload;
    Answer expected;
  };
  const auto ok = [](const char* j) { return Answer::resolved(j); };
  const auto err = [](std::string text) { return Answer::rejected(std::move(text)); };
  const std::string missing_ws = prefix("workspaceId", "read_file") + "command read_file missing required key workspaceId";
  // 18446744073709551616 is one past the u64 maximum; the parser turns it into a floating-point
  // number, written back as 18446744073709552000.0, so the error speaks of a float type and not of
  // range.
  const Case cases[] = {
      {"read_file", R"({})", err(missing_ws)},
      {"read_file", R"([])", err(missing_ws)},
      {"read_file", R"("workspaceId")", err(missing_ws)},
      {"read_file", R"(null)", err(missing_ws)},
      {"read_file", R"({"workspaceId":null,"filePath":"a"})",
       err(prefix("workspaceId", "read_file") + "invalid type: null, expected a string")},
      {"read_file", R"({"workspaceId":5})",  // filePath is never examined
       err(prefix("workspaceId", "read_file") + "invalid type: integer `5`, expected a string")},
      {"read_file", R"({"workspaceId":"w"})",
       err(prefix("filePath", "read_file") + "command read_file missing required key filePath")},
      {"read_file", R"({"workspaceId":"w","filePath":"a","extra":[1,{}]})", ok(R"({"filePath":"a","workspaceId":"w"})")},
      {"git_log", R"({"maxCount":null})", ok(R"({"maxCount":null,"oneline":null,"repoPath":null})")},
      {"git_log", R"({})", ok(R"({"maxCount":null,"oneline":null,"repoPath":null})")},
      {"git_log", R"([1,2])", ok(R"({"maxCount":null,"oneline":null,"repoPath":null})")},
      {"git_log", R"({"maxCount":18446744073709551615,"oneline":true})",
       ok(R"({"maxCount":18446744073709551615,"oneline":true,"repoPath":null})")},
      {"git_log", R"({"maxCount":-1})", err(prefix("maxCount", "git_log") + "invalid value: integer `-1`, expected u64")},
      {"git_log", R"({"maxCount":2.5})", err(prefix("maxCount", "git_log") + "invalid type: floating point `2.5`, expected u64")},
      {"git_log", R"({"maxCount":"5"})", err(prefix("maxCount", "git_log") + "invalid type: string \"5\", expected u64")},
      {"git_log", R"({"maxCount":18446744073709551616})",
       err(prefix("maxCount", "git_log") + "invalid type: floating point `18446744073709552000.0`, expected u64")},
      {"git_log", R"({"repoPath":1,"maxCount":-1})",  // the first failing argument answers
       err(prefix("repoPath", "git_log") + "invalid type: integer `1`, expected a string")},
      {"git_log", R"({"oneline":"yes"})",
       err(prefix("oneline", "git_log") + "invalid type: string \"yes\", expected a boolean")},
      {"ws_start_server", R"({"port":65535})", ok(R"({"port":65535})")},
      {"ws_start_server", R"({"port":0})", ok(R"({"port":0})")},
      {"ws_start_server", R"({"port":65536})",
       err(prefix("port", "ws_start_server") + "invalid value: integer `65536`, expected u16")},
      {"ws_start_server", R"({"port":70000})",
       err(prefix("port", "ws_start_server") + "invalid value: integer `70000`, expected u16")},
      {"update_config", R"({"updates":null})", ok(R"({"updates":null})")},
      {"update_config", R"({})",
       err(prefix("updates", "update_config") + "command update_config missing required key updates")},
      {"git_add", R"({"files":["a",1]})", err(prefix("files", "git_add") + "invalid type: integer `1`, expected a string")},
      {"git_add", R"({"files":"a"})", err(prefix("files", "git_add") + "invalid type: string \"a\", expected a sequence")},
      {"git_add", R"({"files":null})", err(prefix("files", "git_add") + "invalid type: null, expected a sequence")},
      {"git_add", R"({"files":["a","b"]})", ok(R"(["a","b"])")},
      {"save_ai_config", R"({"config":{}})", err(prefix("config", "save_ai_config") + "missing field `providers`")},
      {"save_ai_config", R"({"config":{"providers":"sk-1"}})",
       err(prefix("config", "save_ai_config") + "invalid type: string, expected a sequence")},
      {"save_ai_config", R"({"config":"sk-1"})",
       err(prefix("config", "save_ai_config") + "invalid type: string, expected struct AiBrainConfig")},
      {"record_event", R"({"eventType":"e","data":null})", ok(R"({"data":"absent","eventType":"e"})")},
      {"record_event", R"({"eventType":"e","data":[null]})", ok(R"({"data":[null],"eventType":"e"})")},
      {"check_runtimes", R"("anything")", ok(R"("ran")")},
      {"test_ai_connection", R"({"providerName":"bad \"name\""})", err("bad \"name\"")},  // no prefix, no wrapping
      {"Ai_chat", R"({})", err("Command Ai_chat not found")},
      {"ai_chat ", R"({})", err("Command ai_chat  not found")},
      {"compute_diff", R"({})", err("Command compute_diff not found")},
      {"get_config", R"({})", err("Command get_config not found")},  // a row without a body
  };
  for (const auto& c : cases) {
    const json payload = json::parse(c.payload);
    const Answer got = call(c.name, payload);
    EXPECT_EQ(got, c.expected) << c.name << ' ' << c.payload << "\n  got " << got.text;
    // The pure reader gives the same text whenever the call failed before its body, else nothing.
    const bool before_body =
        !c.expected.ok && (c.expected.text.starts_with("invalid args") || c.expected.text.ends_with(" not found"));
    // Only the name lookup and the argument reader run before a body. test_ai_connection's error
    // neither starts with "invalid args" nor ends in " not found", so the pure reader must give
    // nothing for it.
    const std::optional<std::string> reader_expected =
        before_body ? std::optional<std::string>(c.expected.text) : std::nullopt;
    EXPECT_EQ(echo_registry().argument_error(c.name, payload), reader_expected) << c.name << ' ' << c.payload;
  }
}

// A bytes payload has no keys to read, so the first argument taken fails even when it is optional,
// as git_log's repoPath is; a command with no arguments reads nothing and runs.
TEST_F(ArgumentsTest, BytesPayloadFailsTheFirstArgumentTaken) {
  const Payload bytes = RawBytes{{1, 2, 3}};
  EXPECT_EQ(call("git_log", bytes),  // optional arguments included
            Answer::rejected(prefix("repoPath", "git_log") +
                             "command git_log expected a value for key repoPath but the IPC call used a bytes payload"));
  EXPECT_EQ(call("read_file", bytes).text,
            prefix("workspaceId", "read_file") +
                "command read_file expected a value for key workspaceId but the IPC call used a bytes payload");
  EXPECT_EQ(call("check_runtimes", bytes), Answer::resolved(R"("ran")"));  // no argument: runs
}

// Text is parsed inside the dispatched task. Invalid JSON is charged to the first argument, and
// the error text quotes none of the payload.
TEST_F(ArgumentsTest, TextPayloadIsParsedInTheTask) {
  EXPECT_EQ(call("git_add", PayloadText{R"({"files":["a"]})"}), Answer::resolved(R"(["a"])"));
  const Answer bad = call("git_add", PayloadText{R"({"files":["sk-SECRET")"});
  EXPECT_EQ(bad, Answer::rejected(prefix("repoPath", "git_add") + "the IPC payload is not valid JSON"));
  EXPECT_EQ(echo_registry().argument_error("git_add", PayloadText{"{"}), bad.text);
  // A command without arguments reads nothing, so even an unparseable "{" runs.
  EXPECT_EQ(call("check_runtimes", PayloadText{"{"}), Answer::resolved(R"("ran")"));
  // Nesting is bounded: a level deeper than the payload allows fails the first argument.
  const auto nested_in_object = [](std::size_t depth) {  // the object is the first level
    return PayloadText{R"({"files":["a"],"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"};
  };
  const Answer too_deep =
      Answer::rejected(prefix("repoPath", "git_add") + "the IPC payload nests deeper than 512 levels");
  EXPECT_EQ(call("git_add", nested_in_object(kPayloadMaxDepth)), Answer::resolved(R"(["a"])"));
  EXPECT_EQ(call("git_add", nested_in_object(kPayloadMaxDepth + 1)), too_deep);
  // A value built in code is held to the same depth.
  EXPECT_EQ(call("git_add", json::parse(nested_in_object(kPayloadMaxDepth).text)), Answer::resolved(R"(["a"])"));
  EXPECT_EQ(call("git_add", json::parse(nested_in_object(kPayloadMaxDepth + 1).text)), too_deep);
}

// PayloadText can carry strings beside its text; a string value equal to the mark followed by an
// index is replaced by strings[index]. In the second case the bare mark, M-01, M-1x, xM-1, M-+1
// and m-1 all stay, and so does M-3, since three strings allow only indices 0 to 2.
TEST_F(ArgumentsTest, LongStringsCarriedBesideTheTextTakeThePlacesTheirMarksHold) {
  struct Case {
    const char* label;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"values at any level, in arrays and objects", R"({"eventType":"M-1","data":[{"k":["M-0"]},"M-2"]})",
       R"({"data":[{"k":["zero"]},"two"],"eventType":"one"})"},
      {"only an exact mark and index", R"({"eventType":"M-","data":["M-01","M-3","M-1x","xM-1","M-+1","m-1"]})",
       R"({"data":["M-01","M-3","M-1x","xM-1","M-+1","m-1"],"eventType":"M-"})"},
      {"keys stay as they are", R"({"eventType":"e","data":{"M-0":"M-0"}})", R"({"data":{"M-0":"zero"},"eventType":"e"})"},
      {"the whole payload", R"("M-0")", nullptr},
  };
  for (const auto& c : cases) {
    const Payload payload = PayloadText{.text = c.text, .strings = {"zero", "one", "two"}, .mark = "M-"};
    const Answer got = call("record_event", payload);
    if (c.expected) {
      EXPECT_EQ(got, Answer::resolved(c.expected)) << c.label;
    } else {  // a string has no keys: the required one is missing
      EXPECT_EQ(got.text, prefix("eventType", "record_event") + "command record_event missing required key eventType");
    }
    // The pure reader must agree: nothing when the call answered, the same text when it failed.
    EXPECT_EQ(echo_registry().argument_error("record_event", payload), got.ok ? std::nullopt : std::optional(got.text))
        << c.label;
  }
  // A string takes one place: a second mark of the same index stays as it is.
  const Answer twice = call("record_event", PayloadText{.text = R"({"eventType":"e","data":["M-0","M-0"]})",
                                                        .strings = {"zero"}, .mark = "M-"});
  ASSERT_TRUE(twice.ok) << twice.text;
  const json data = json::parse(twice.text)["data"];
  // Of the two marks, one became "zero" and the other kept its text.
  EXPECT_EQ(std::count(data.begin(), data.end(), "zero"), 1) << data;
  EXPECT_EQ(std::count(data.begin(), data.end(), "M-0"), 1) << data;
}

// Bodies receive the strings and JSON values of the payload itself, never copies.
TEST(ArgumentMoves, StringListAndJsonValuesReachTheBodyWithoutACopy) {
  const std::string big(std::size_t{1} << 20, 'x');
  json event = {{"eventType", big}, {"data", {{"nested", big}}}};
  const char* type_at = event["eventType"].get_ref<const std::string&>().data();
  const char* nested_at = event["data"]["nested"].get_ref<const std::string&>().data();
  json add = {{"files", {big}}};
  const char* file_at = add["files"][0].get_ref<const std::string&>().data();
  test::TestDesktop desktop(
      make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{}),
      [&](CommandRegistry& r) {
        r.add<"record_event">([&](std::string type, std::optional<json> data) {
          return type.data() == type_at && data && (*data)["nested"].get_ref<const std::string&>().data() == nested_at;
        });
        r.add<"git_add">([&](std::optional<std::string>, std::vector<std::string> files) {
          return files.size() == 1 && files[0].data() == file_at;
        });
      },
      2);
  // The payloads are moved into the call; a copy anywhere on the way would give new buffers and
  // the answer false.
  EXPECT_EQ(desktop.call("record_event", std::move(event)), Answer::resolved("true"));
  EXPECT_EQ(desktop.call("git_add", std::move(add)), Answer::resolved("true"));
}

// A payload a million levels deep, as text or as a value, under each key of every command with
// arguments: each call is answered with the depth error for the command's first argument, before
// any argument is read; a command without arguments runs. Nothing on the way recurses per level.
TEST(DeepPayloads, AMillionLevelsAreAnsweredForEveryCommandAndEveryArgument) {
  constexpr std::size_t kLevels = 1'000'000;
  // 2,000,000 characters: a million opening brackets, then a million closing ones.
  const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
  // Builds the nested arrays by walking a pointer down one emplace per level, so building never
  // recurses.
  const auto deep_value = [] {
    json root = json::array();
    json* at = &root;
    for (std::size_t i = 1; i < kLevels; ++i) at = &at->emplace_back(json::array());
    return root;
  };
  const auto refusal = [](const CommandRow& row) {
    return "invalid args `" + std::string(row.args[0].key) + "` for command `" + std::string(row.name) +
           "`: the IPC payload nests deeper than 512 levels";
  };
  test::TestDesktop desktop(
      make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{}),
      [](CommandRegistry& r) {
        // Probes for every row that has one; the three rows added below are the ones the probes
        // leave out.
        register_argument_probes(r);
        // The rows whose readers live in the AI brain and the code tools.
        using registry_detail::RowParams;
        r.add_row<command_index("ai_chat")>(probe_detail::probe<RowParams<command_index("ai_chat")>>::body());
        r.add_row<command_index("ai_chat_stream")>(
            probe_detail::probe<RowParams<command_index("ai_chat_stream")>>::body());
        r.add_row<command_index("apply_edit_command")>(
            probe_detail::probe<RowParams<command_index("apply_edit_command")>>::body());
      },
      4);
  std::set<ArgKind> kinds;
  for (const CommandRow& row : kCommands) {
    if (row.arg_count == 0) {
      // A command without arguments never reads the payload; its probe runs and answers null.
      EXPECT_EQ(dispatch(*desktop.dispatcher, row.name, PayloadText{deep}), Answer::resolved("null")) << row.name;
      continue;
    }
    for (std::size_t a = 0; a < row.arg_count; ++a) {
      kinds.insert(row.args[a].kind);
      // The deep value goes under each key in turn, yet the refusal always names args[0], because
      // depth is checked before any argument is read.
      const Payload payload = PayloadText{"{\"" + std::string(row.args[a].key) + "\":" + deep + "}"};
      EXPECT_EQ(dispatch(*desktop.dispatcher, row.name, payload), Answer::rejected(refusal(row)))
          << row.name << ' ' << row.args[a].key;
      EXPECT_EQ(desktop.registry.argument_error(row.name, payload), refusal(row)) << row.name;
    }
  }
  // Guards the coverage: the rows walked must, between them, take each of these nine kinds of
  // argument.
  for (const ArgKind kind : {ArgKind::String, ArgKind::Bool, ArgKind::Uint, ArgKind::Port, ArgKind::List, ArgKind::Json,
                             ArgKind::Messages, ArgKind::Edits, ArgKind::Config}) {
    EXPECT_TRUE(kinds.contains(kind)) << static_cast<int>(kind);
  }
  // As a value built in code: refused the same way, by a walk that stops at the first level too deep.
  for (const char* name : {"update_config", "ai_chat"}) {
    const CommandRow& row = kCommands[find_command(name)];
    json value = json::object();
    value[std::string(row.args[row.arg_count - 1].key)] = deep_value();  // moved in, as below: a copy would recurse
    Payload payload = std::move(value);
    EXPECT_EQ(desktop.registry.argument_error(name, payload), refusal(row)) << name;
    EXPECT_EQ(dispatch(*desktop.dispatcher, name, std::move(payload)), Answer::rejected(refusal(row))) << name;
  }
}


}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// A body that does not take exactly its row's parameters is refused at compile time.
static_assert(body_fits<"read_file", json (*)(AppState&, std::string, const std::string&)>());
// The form above, with const std::string& for filePath, still fits; each form below breaks one
// rule.
static_assert(!body_fits<"read_file", json (*)(AppState&, std::string)>());                // too few
static_assert(!body_fits<"read_file", json (*)(std::string, std::string)>());              // no state
// One parameter more than the row has.
static_assert(!body_fits<"read_file", json (*)(AppState&, std::string, std::string, int)>());
static_assert(!body_fits<"git_log", json (*)(std::optional<std::string>, std::optional<std::uint32_t>,
                                              std::optional<bool>)>());                     // narrower kind
static_assert(!body_fits<"check_for_updates", json (*)()>());                               // handle missing
static_assert(!body_fits<"compute_diff", json (*)()>());                                    // not a command

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// Checks the probe registry on its own. Each probed row with arguments fails its first key on a
// bytes payload, each probed row without arguments reads nothing, and rows with no probe answer
// not found.
TEST(ArgumentProbes, EveryRowFailsItsFirstArgumentOnABytesPayloadAndRunsWithout) {
  CommandRegistry registry;
  register_argument_probes(registry);
  registry.seal();
  const Payload bytes = RawBytes{{0xff}};
  std::vector<std::string_view> not_probed;
  for (const CommandRow& row : kCommands) {
    const auto error = registry.argument_error(row.name, bytes);
    // not_found_text is what a row without a probe answers; such rows are collected and compared
    // with the expected three at the end.
    if (error == not_found_text(row.name)) {
      not_probed.push_back(row.name);
      continue;
    }
    if (row.arg_count == 0) {
      EXPECT_EQ(error, std::nullopt) << row.name;
    } else {
      const std::string key(row.args[0].key);
      const std::string name(row.name);
      EXPECT_EQ(error, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                           " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
  }
  // Their readers live in other modules.
  EXPECT_EQ(not_probed, (std::vector<std::string_view>{"ai_chat", "ai_chat_stream", "apply_edit_command"}));
}

}  // namespace
}  // namespace vyr
