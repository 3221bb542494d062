/*
 * Tests loading, saving and serialising the AI config file. load_ai_config_from gives the default
 * config whenever the file is missing, unreadable or unparsable, and logs one warning unless the
 * file is absent; it opens each "enc:" key with the key it is given. Saving seals every non-empty
 * key, writes the file with mode 0600 and leaves the old file and no temporary file behind on
 * failure. The helpers build config text from JSON fragments and seal keys under fixed test keys,
 * so every case can predict its result; the last fixture uses the app-data secret file instead.
 */
#include "ai_config/ai_config_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/app_paths.h"
#include "base/base64.h"
#include "tests/support/fixed_keys.h"
#include "tests/support/log_capture.h"
#include "tests/support/app_data_fixture.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using Lines = std::vector<std::string>;

// Encrypts plain under the test key chosen by key_fill, base64-encodes the result and adds "enc:".
// value() assumes the encryption works. A key_fill other than 1 gives a key that load() cannot
// open.
std::string sealed_key(const std::string& plain, unsigned char key_fill = 1) {
  return "enc:" + base64_encode(encrypt_secret_with(test::fixed_key(key_fill), plain).value());
}

// One provider object as JSON text. The key is pasted in unescaped, so a case can put invalid
// bytes or look-alike prefixes in it.
std::string provider(const std::string& name, const std::string& key) {
  return R"({"name": ")" + name + R"(", "provider": "openai", "api_base": "b", "api_key": ")" + key +
         R"(", "model": "m", "max_tokens": 1, "temperature": 0.5, "timeout_secs": 2})";
}

// Wraps provider objects in a full config. tail takes the place of the max_iterations member, so a
// case can put a bad number there.
std::string config_text(const std::string& providers, const std::string& tail = R"("max_iterations": 50)") {
  return R"({"providers": [)" + providers + R"(], "active": "", "fallback_chain": [], "system_prompt": "p", )" +
         tail + R"(, "auto_approve": true})";
}

class AiConfigLoadTest : public ::testing::Test {
 protected:
  // The "VYR" folder does not exist until a case creates it, so the absent-file case needs no
  // setup.
  std::filesystem::path path() const { return dir_.path() / "VYR" / "ai_config.json"; }
  std::string shown() const { return path().string(); }
  // Always opens keys with fixed key 1, the same key that sealed_key uses by default.
  AiBrainConfig load() { return load_ai_config_from(path(), test::fixed_key(1)); }

  test::TempDir dir_;
};

TEST_F(AiConfigLoadTest, AbsentFileGivesTheDefaultsSilently) {
  test::LogCapture log;
  EXPECT_EQ(load(), AiBrainConfig{});
  EXPECT_EQ(log.messages(), Lines{});
}

// Each bad text must give the defaults and exactly one parse warning with the fixed head and tail.
// The exact cause is checked only for cases that list one.
TEST_F(AiConfigLoadTest, UnparsableFilesGiveTheDefaultsWithAParseWarning) {
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty object", "{}", "missing field `providers` at line 1 column 2"},
      {"byte-order mark", "\xEF\xBB\xBF" + config_text(""), "expected value at line 1 column 1"},
      {"duplicate key", R"({"active": "", "active": ""})", "duplicate field `active` at line 1 column 23"},
      {"fraction", config_text("", R"("max_iterations": 50.0)"), nullptr},
      {"negative", config_text("", R"("max_iterations": -5)"), nullptr},
      {"beyond u32", config_text(R"({"max_tokens": 4294967296})"), nullptr},
      {"trailing text", config_text("") + "x", nullptr},
      {"overflowing temperature", config_text(R"({"temperature": 1e400})"), nullptr},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so no earlier text is left over.
    test::write_file(path(), c.text);
    test::LogCapture log;
    EXPECT_EQ(load(), AiBrainConfig{}) << c.name;
    const Lines lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string head = "WARN vyr_desktop::ai_brain: Failed to parse AI config from " + shown() + ": ";
    EXPECT_EQ(lines[0].substr(0, head.size()), head) << c.name;
    EXPECT_TRUE(lines[0].ends_with(". Using defaults.")) << lines[0];
    if (c.error) {
      EXPECT_EQ(lines[0], head + c.error + ". Using defaults.");
    }
  }
}

// Read failures have their own "Failed to read" wording, apart from parse failures, and each still
// gives the defaults.
TEST_F(AiConfigLoadTest, UnreadableFilesGiveTheDefaultsWithAReadWarning) {
  const auto expect_read_warning = [&](const char* error) {
    test::LogCapture log;
    EXPECT_EQ(load(), AiBrainConfig{});
    EXPECT_EQ(log.messages(), Lines{"WARN vyr_desktop::ai_brain: Failed to read AI config from " + shown() + ": " + error +
                                 ". Using defaults."});
  };
  // The config path itself is made a directory, so opening it as a file fails.
  std::filesystem::create_directories(path());
  expect_read_warning("Is a directory");
  std::filesystem::remove(path());

  // The invalid UTF-8 is caught when the text is read, before parsing, so this counts as a read
  // warning.
  test::write_file(path(), config_text(provider("a", "sk-\xFF")));
  expect_read_warning("file is not valid UTF-8");
  std::filesystem::remove(path());

  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);  // reading it would wait for a writer forever
  expect_read_warning("not a regular file");
}

// Only the exact lower-case "enc:" prefix is opened; "ENC:x" and an empty key load as they are.
// substr(1) drops the provider's opening brace, so the unknown "id" member comes first, and the
// load accepts it.
TEST_F(AiConfigLoadTest, PlainAndLookAlikeKeysLoadAsTheyAre) {
  test::write_file(path(), config_text(provider("a", "sk-PLAIN") + ", " + provider("b", "ENC:x") + ", " +
                                       R"({"id": 9, )" + provider("c", "").substr(1)));
  test::LogCapture log;
  const AiBrainConfig config = load();
  ASSERT_EQ(config.providers.size(), 3u);
  EXPECT_EQ(config.providers[0].api_key, "sk-PLAIN");
  EXPECT_EQ(config.providers[1].api_key, "ENC:x");
  EXPECT_EQ(config.providers[2].api_key, "");
  EXPECT_TRUE(config.auto_approve);
  EXPECT_EQ(log.messages(), Lines{"INFO vyr_desktop::ai_brain: Loaded AI config from " + shown()});
}

// Keys are opened in order, and the first failure ends the pass. Every sealed key after it is
// emptied, plain keys are kept, and the rest of the config still loads. The warning comes before
// the "Loaded" line.
TEST_F(AiConfigLoadTest, AFailedKeyStopsThePassAndEmptiesEverySealedKeyLeft) {
  std::string corrupt = sealed_key("sk-TWO");
  // Changing one base64 character after the "enc:" prefix corrupts the sealed data. The ternary
  // makes sure the character really changes.
  corrupt[10] = corrupt[10] == 'A' ? 'B' : 'A';
  test::write_file(path(), config_text(provider("a", sealed_key("sk-ONE")) + ", " + provider("b", corrupt) + ", " +
                                       provider("c", sealed_key("sk-THREE")) + ", " + provider("d", "sk-PLAIN")));
  test::LogCapture log;
  const AiBrainConfig config = load();
  ASSERT_EQ(config.providers.size(), 4u);
  EXPECT_EQ(config.providers[0].api_key, "sk-ONE");
  EXPECT_EQ(config.providers[1].api_key, "");
  EXPECT_EQ(config.providers[2].api_key, "");
  EXPECT_EQ(config.providers[3].api_key, "sk-PLAIN");
  EXPECT_EQ(config.system_prompt, "p");
  const Lines lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO vyr_desktop::ai_brain: Loaded AI config from " + shown());
  // Only the text before ": CRYPTO: " is fixed; the cause after it depends on how decryption
  // failed.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(": CRYPTO: ")),
            "WARN vyr_desktop::ai_brain: Failed to decrypt API keys from " + shown());
  EXPECT_TRUE(lines[0].ends_with(". Keys may need re-entry."));
}

TEST(OpenSealedKeys, EachKindOfBadKeyHasItsText) {
  const struct {
    const char* name;
    std::string key;
    const char* error;
  } cases[] = {
      {"prefix alone", "enc:", "CRYPTO: Invalid encrypted data"},
      {"not base64", "enc:!!", nullptr},
      {"whitespace inside", "enc:" + sealed_key("x").substr(4, 8) + " " + sealed_key("x").substr(12), nullptr},
      {"sealed under another key", sealed_key("sk-1", 2), "CRYPTO: Decryption failed"},
      {"plaintext not UTF-8", sealed_key("\xC3("), "CRYPTO: UTF-8 decode error: invalid UTF-8 sequence from index 0"},
  };
  // In every case open_sealed_keys returns an error and leaves the key empty. The space case
  // splits the base64 text after eight characters, and that is enough for decoding to refuse it.
  for (const auto& c : cases) {
    AiBrainConfig config;
    // Field order: name, provider, api_base, api_key, model, max_tokens, temperature,
    // timeout_secs.
    config.providers.push_back(AiProviderConfig{"a", "p", "b", c.key, "m", 1, 0, 1});
    std::optional<AppError> error = open_sealed_keys(config, test::fixed_key(1));
    ASSERT_TRUE(error) << c.name;
    if (c.error) {
      EXPECT_EQ(error->text(), c.error) << c.name;
    } else {
      // Base64 failures are checked only by prefix, since the detail comes from the decoder.
      EXPECT_TRUE(error->text().starts_with("CRYPTO: Base64 decode error: ")) << error->text();
    }
    EXPECT_EQ(config.providers[0].api_key, "") << c.name;
  }
}

// The text uses two-space indentation, keys in field order, escaped quotes and newlines, raw
// non-ASCII bytes and no final newline. Any string that is not valid UTF-8 makes it fail with a
// CONFIG error instead.
TEST(AiConfigFileText, IsTheTwoSpaceLayoutWithoutFinalNewline) {
  AiBrainConfig config;
  // "enc:QQ==" is written exactly as given: serialising does not seal keys.
  config.providers.push_back(AiProviderConfig{"n", "google", "https://b", "enc:QQ==", "g\xC3\xA9", 10, 0.25, 30});
  config.system_prompt = "say \"hi\"\n";
  const std::string expected = R"({
  "providers": [
    {
      "name": "n",
      "provider": "google",
      "api_base": "https://b",
      "api_key": "enc:QQ==",
      "model": "g)" "\xC3\xA9" R"(",
      "max_tokens": 10,
      "temperature": 0.25,
      "timeout_secs": 30
    }
  ],
  "active": "",
  "fallback_chain": [],
  "system_prompt": "say \"hi\"\n",
  "max_iterations": 50,
  "auto_approve": false
})";
  EXPECT_EQ(ai_config_file_text(config).value(), expected);
  config.active = "\xFF";
  EXPECT_EQ(ai_config_file_text(config).error().text(), "CONFIG: Serialization error: a text is not valid UTF-8");
}

// After a save, the plain key never appears in the file, the empty key stays an empty string
// instead of being sealed, and the file mode is exactly 0600. Loading then gives a config equal to
// the saved one, down to the largest u64 and a temperature of 1e-300.
TEST_F(AiConfigLoadTest, SaveSealsTheKeysAndTheNextLoadGivesBackWhatWasSaved) {
  AiBrainConfig config;
  config.providers.push_back(AiProviderConfig{"a", "openai", "b", "sk-ONE", "m", 4096, 0.1, 60});
  config.providers.push_back(AiProviderConfig{"b", "google", "b", "", "m", 1, 1e-300, 1});
  config.fallback_chain = {"a", "b"};
  // Largest u64: it must survive writing and reading without passing through a double.
  config.max_iterations = 18446744073709551615u;
  ASSERT_TRUE(save_ai_config_to(path(), config, test::fixed_key(1)).ok());

  const std::string text = test::read_file(path());
  EXPECT_EQ(text.find("sk-ONE"), std::string::npos);
  EXPECT_NE(text.find(R"("api_key": "enc:)"), std::string::npos);
  EXPECT_NE(text.find(R"("api_key": "",)"), std::string::npos);
  // Zero-initialised so that st_mode holds nothing before stat fills it.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  test::LogCapture log;
  EXPECT_EQ(load(), config);
  EXPECT_EQ(log.messages(), Lines{"INFO vyr_desktop::ai_brain: Loaded AI config from " + shown()});
}

TEST_F(AiConfigLoadTest, AFailedSaveLeavesTheOldFileWholeAndNoTemporaryFile) {
  AiBrainConfig config;
  config.providers.push_back(AiProviderConfig{"a", "openai", "b", "sk-ONE", "m", 1, 0, 1});
  // A failing key makes sealing fail before anything is written, so no file appears.
  AppResult<Done> crypto = save_ai_config_to(path(), config, test::failing_key("Key init failed"));
  EXPECT_EQ(crypto.error().text(), "CRYPTO: Key init failed");
  EXPECT_FALSE(std::filesystem::exists(path()));

  std::filesystem::create_directories(path() / "occupied");  // a non-empty folder cannot be replaced
  // The target is a non-empty directory, so the final write fails.
  AppResult<Done> write = save_ai_config_to(path(), config, test::fixed_key(1));
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().text().starts_with("FS: Failed to write config: ")) << write.error().text();
  std::size_t entries = 0;
  // The parent folder must hold only the occupied ai_config.json directory; any temporary file
  // left by the failed write would add an entry.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  test::write_file(dir_.path() / "file", "x");
  // The parent "file" is a regular file, so creating the config directory under it fails.
  AppResult<Done> folder = save_ai_config_to(dir_.path() / "file" / "ai_config.json", config, test::fixed_key(1));
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().text().starts_with("FS: Failed to create config directory: ")) << folder.error().text();
}

// The real key: the app-data folder's secret file.
class AiConfigRealKeyTest : public test::TempAppDataTest {};

// Uses the real key from the app-data secret file; ai_config_path() must point into the fixture's
// app-data folder under "VYR".
TEST_F(AiConfigRealKeyTest, SaveThenStartUpLoadRoundTrips) {
  AiBrainConfig config;
  config.providers.push_back(AiProviderConfig{"a", "openai", "b", "sk-REAL", "m", 1, 0, 1});
  ASSERT_TRUE(save_ai_config_file(config).ok());
  EXPECT_EQ(ai_config_path(), dir_.path() / "VYR" / "ai_config.json");
  test::LogCapture log;
  EXPECT_EQ(load_ai_config_file(), config);
  EXPECT_EQ(log.messages().size(), 1u);
}

// A 31-byte secret is refused as "Key init failed". Loading still gives the config with emptied
// keys and two log lines, and the secret file is not rewritten. Saving then fails with the same
// error, since no key can be built.
TEST_F(AiConfigRealKeyTest, AShortSecretFileEmptiesTheKeysAndStaysUntouched) {
  AiBrainConfig config;
  config.providers.push_back(AiProviderConfig{"a", "openai", "b", "sk-REAL", "m", 1, 0, 1});
  ASSERT_TRUE(save_ai_config_file(config).ok());
  const std::string short_secret(31, 's');
  test::write_file(cipher_secret_path(), short_secret);
  test::LogCapture log;
  const AiBrainConfig loaded = load_ai_config_file();
  EXPECT_EQ(loaded.providers.at(0).api_key, "");
  const std::string shown = ai_config_path().string();
  EXPECT_EQ(log.messages(), (Lines{"WARN vyr_desktop::ai_brain: Failed to decrypt API keys from " + shown +
                                    ": CRYPTO: Key init failed. Keys may need re-entry.",
                                "INFO vyr_desktop::ai_brain: Loaded AI config from " + shown}));
  EXPECT_EQ(test::read_file(cipher_secret_path()), short_secret);
  EXPECT_EQ(save_ai_config_file(config).error().text(), "CRYPTO: Key init failed");
}

}  // namespace
}  // namespace vyr
