// The package tools against stub `npm`, `pip3` and `pip` scripts on a per-test PATH (they log their
// arguments and print what they are told; nothing is installed), and the real `npm ls` on a folder
// made by the test.
#include "tools/code/package_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/sigchld_ignored.h"
#include "tests/support/temp_dir.h"

namespace vyr::code {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Each test gets a fresh folder holding the stub bin directory and the call log.
class PackageToolsTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "calls.log"; }
  // The whole child environment is this one PATH entry, so only stubs in bin() can be found and
  // nothing from the real PATH runs.
  Environment env() const { return std::vector<std::string>{"PATH=" + bin().string()}; }

  // A stub that logs "name args..." and prints body's output; exits with code.
  void stub(const std::string& name, const std::string& body = "", int code = 0) {
    // Each call appends one line: the stub's name, then its arguments joined by single spaces. The
    // log therefore shows call order but not where an argument holding a space ends. body is
    // pasted in as shell code before the exit.
    write_file(bin() / name,
               "#!/bin/sh\necho \"" + name + " $*\" >> \"" + log().string() + "\"\n" + body + "\nexit " + std::to_string(code) + "\n",
               true);
  }

  test::TempDir dir_;
};

TEST(PackageBlockList, BaseNameBeforeTheFirstAtIsLowerCased) {
  // Only the text before the first '@' is lowercased and compared. "VM@1" and "Vm" match "vm";
  // "@scope/vm" has an empty part before '@' and is kept; "vm2" is a different name. For pip,
  // "fabric==2.0" is compared whole, so it stays while "FABRIC@1" goes.
  EXPECT_EQ(filter_blocked_packages({"vm", "VM@1", "lodash", "@scope/vm", "Vm", "vm2"}, kNpmBlockedModules),
            (std::vector<std::string>{"lodash", "@scope/vm", "vm2"}));
  EXPECT_EQ(filter_blocked_packages({"fabric==2.0", "FABRIC@1", "child_process"}, kPipBlockedModules),
            (std::vector<std::string>{"fabric==2.0", "child_process"}));
}

TEST_F(PackageToolsTest, InstallRunsTheManagerWithOptionsEndedBeforeThePackages) {
  stub("npm", "echo installed");
  // The blocked names are dropped before npm runs, and the third argument given here does not
  // appear in the logged call.
  auto r = install_packages("npm", {"vm", "VM@1", "lodash", "@scope/vm"}, std::string("ignored"), env());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The options come before "--", so a package name cannot be read as an npm option.
  EXPECT_EQ(read_file(log()), "npm install --no-audit --no-fund -- lodash @scope/vm\n");
  EXPECT_TRUE(r.value().success);
  EXPECT_EQ(r.value().packages, (std::vector<std::string>{"lodash", "@scope/vm"}));
  EXPECT_EQ(r.value().stdout_text, "installed\n");
  // ordered_json keeps the field order the result's conversion writes. Only the prefix is compared
  // because execution_time_ms varies from run to run.
  const std::string json = nlohmann::ordered_json(r.value()).dump();
  EXPECT_EQ(json.find(R"({"success":true,"manager":"npm","packages":["lodash","@scope/vm"],"stdout":"installed\n","stderr":"","execution_time_ms":)"),
            0u)
      << json;
}

TEST_F(PackageToolsTest, RefusalsStartNoChild) {
  stub("npm");
  stub("pip3");
  struct Case {
    const char* manager;
    std::vector<std::string> packages;
    const char* error;
  };
  // An empty list and a list made only of blocked names give the same refusal. "NPM" with only
  // "fabric" is refused as blocked, while "NPM" with "x" is an unknown manager, so the block
  // filter runs before the manager name is checked. Names that are empty or start with '-' are
  // refused too.
  for (const Case& c : std::vector<Case>{
           {"npm", {}, "All requested packages are blocked for safety"},
           {"npm", {"Child_Process", "cluster@2"}, "All requested packages are blocked for safety"},
           {"NPM", {"fabric"}, "All requested packages are blocked for safety"},
           {"NPM", {"x"}, "Unknown package manager: NPM"},
           {"npm", {"ok", "-r"}, "Invalid package name: '-r'"},
           {"pip", {""}, "Invalid package name: ''"},
           {"pip", {"--index-url=http://x"}, "Invalid package name: '--index-url=http://x'"},
       }) {
    auto r = install_packages(c.manager, c.packages, std::nullopt, env());
    ASSERT_FALSE(r.ok()) << c.manager;
    EXPECT_EQ(r.error().message, c.error);
  }
  // No stub wrote a log line, so none of the refusals started a process.
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(PackageToolsTest, PipPrefersPip3ThenPipAndNamesTheManagerAsGiven) {
  stub("pip");
  // With only pip present, "pip" falls back to it; "child_process" is allowed because it is not on
  // the pip list.
  auto via_pip = install_packages("pip", {"child_process"}, std::nullopt, env());
  ASSERT_TRUE(via_pip.ok());
  EXPECT_EQ(read_file(log()), "pip install --quiet -- child_process\n");
  stub("pip3");
  ASSERT_TRUE(install_packages("pip", {"requests==2.0"}, std::nullopt, env()).ok());
  // Once pip3 exists it is the one that runs, and the log keeps both calls in order.
  EXPECT_EQ(read_file(log()), "pip install --quiet -- child_process\npip3 install --quiet -- requests==2.0\n");

  fs::remove_all(bin());
  // With the bin folder gone neither program is found. The spawn error comes back as an error
  // prefixed with the manager name, not as a failed result.
  auto neither = install_packages("pip", {"x"}, std::nullopt, env());
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message, "pip failed: No such file or directory (os error 2)");
}

TEST_F(PackageToolsTest, FailingManagerIsAResultWithLossyOutput) {
  // The stub writes byte 0xFF to stderr and exits 3.
  stub("npm", "printf 'bad \\377 byte' >&2", 3);
  auto r = install_packages("npm", {"nope"}, std::nullopt, env());
  // A manager that runs and fails is still a result, with success false. The invalid byte appears
  // as U+FFFD in the text.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().success);
  EXPECT_EQ(r.value().stderr_text, "bad \uFFFD byte");
}

TEST_F(PackageToolsTest, ListingReadsOnlyAnNpmDependencyObject) {
  EXPECT_EQ(list_installed_packages("pip", env()).error().message, "pip list not yet implemented");
  EXPECT_EQ(list_installed_packages("yarn", env()).error().message, "Unknown manager: yarn");
  // Without a stub, npm's spawn error comes back as the bare OS text.
  EXPECT_EQ(list_installed_packages("npm", env()).error().message, "No such file or directory (os error 2)");
  // Output that is not JSON, not an object, or lacks a "dependencies" object yields an empty list
  // rather than an error. npm's exit code 1 is ignored.
  for (const char* output : {"not json", "[1]", R"({"dependencies":[]})", R"({"name":"x"})"}) {
    stub("npm", std::string("printf '%s' '") + output + "'", 1);
    auto r = list_installed_packages("npm", env());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty()) << output;
  }
  stub("npm", R"(printf '%s' '{"dependencies":{"zz":{"version":"2.0.0"},"aa":{"version":1},"b":"x"}}')", 1);
  // Entries come back sorted by name as name@version. A version that is not a string, or an entry
  // that is not an object, gives "unknown".
  EXPECT_EQ(list_installed_packages("npm", env()).value(), (std::vector<std::string>{"aa@unknown", "b@unknown", "zz@2.0.0"}));
  // The log also holds the calls from the loop above, so only the text from the last "npm ls"
  // onward is compared.
  EXPECT_EQ(read_file(log()).substr(read_file(log()).rfind("npm ls")), "npm ls --depth=0 --json\n");
}

// Uses the npm found on the process PATH, since no environment is passed. The listing runs in the
// current folder, which is switched to the test folder and back.
TEST(PackageListing, RealNpmListsTheFolderItRunsIn) {
  test::TempDir dir;
  write_file(dir.path() / "package.json",
             R"({"name":"probe","version":"1.0.0","dependencies":{"zz":"2.0.0","aa":"*","missing-one":"^1.0.0"}})");
  write_file(dir.path() / "node_modules" / "zz" / "package.json", R"({"name":"zz","version":"2.0.0"})");
  write_file(dir.path() / "node_modules" / "aa" / "package.json", R"({"name":"aa"})");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto r = list_installed_packages("npm");
  fs::current_path(old);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // aa has no version and missing-one is declared but not installed, so both read as unknown; only
  // zz has an installed version.
  EXPECT_EQ(r.value(), (std::vector<std::string>{"aa@unknown", "missing-one@unknown", "zz@2.0.0"}));
}

TEST_F(PackageToolsTest, ManagerCheckTrimsVersionsAndSeparatesFoundFromRunnable) {
  auto nothing = check_package_managers(env());
  // With no stubs, both managers are unavailable with a null version, and npm is listed before
  // pip.
  EXPECT_EQ(nlohmann::ordered_json(nothing).dump(),
            R"([{"name":"npm","available":false,"version":null},{"name":"pip","available":false,"version":null}])");
  // npm prints a padded version and exits 1. The version is trimmed to "10.1.0" and kept despite
  // the exit code.
  stub("npm", "printf ' 10.1.0 \\n'", 1);
  // pip3 is found on PATH, but its interpreter does not exist, so it cannot run. pip beside it
  // would print "never", yet pip is reported available with a null version, so finding pip3 is
  // enough and pip is not tried.
  write_file(bin() / "pip3", "#!/nonexistent/python3\n", true);
  write_file(bin() / "pip", "#!/bin/sh\necho never\n", true);
  auto found = check_package_managers(env());
  EXPECT_EQ(nlohmann::ordered_json(found).dump(),
            R"([{"name":"npm","available":true,"version":"10.1.0"},{"name":"pip","available":true,"version":null}])");
}

// A manager run whose end cannot be learnt (SIGCHLD ignored: the system reaps it) is answered as a
// manager that could not start.
TEST_F(PackageToolsTest, ManagerThatCannotBeWaitedForIsAFailure) {
  // The stubs print a version and JSON, so any failure below comes from the lost wait, not from
  // the output.
  stub("npm", "echo '{}'; echo 10.1.0");
  stub("pip3", "echo 23.0");
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string answer;
  };
  const Case cases[] = {
      {"install",
       [&] {
         auto r = install_packages("npm", {"lodash"}, std::nullopt, env());
         return r.ok() ? nlohmann::ordered_json(r.value()).dump() : r.error().message;
       },
       "npm failed: No child processes (os error 10)"},
      {"list",
       [&] {
         auto r = list_installed_packages("npm", env());
         return r.ok() ? std::string("listed") : r.error().message;
       },
       "No child processes (os error 10)"},
      {"check", [&] { return nlohmann::ordered_json(check_package_managers(env())).dump(); },
       R"([{"name":"npm","available":true,"version":null},{"name":"pip","available":true,"version":null}])"},
  };
  // With SIGCHLD ignored, install and list report ECHILD, code 10, as errors. The check still
  // reports both programs available, but with no version.
  for (const Case& c : cases) EXPECT_EQ(test::run_with_sigchld_ignored(c.call), c.answer) << c.what;
}

}  // namespace
}  // namespace vyr::code
