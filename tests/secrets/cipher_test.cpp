/*
 * Checks the at-rest secret cipher from outside: sealing and opening with a given key source, the
 * error texts for tampered, short or key-failed input, the pinned key derivation, known
 * AES-256-GCM answers, strict base64, and the per-user secret file the machine key derives from.
 * Sealed text is read as a 12-byte nonce followed by ciphertext and a 16-byte GCM tag, which is
 * where the 28-byte overhead and the 12-byte prefix checks come from. The file tests run in a
 * temporary app-data folder, so derive_machine_key, encrypt_secret and decrypt_secret create and
 * read the secret there, and one test forks eight processes to race its creation.
 */
#include "secrets/at_rest_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/app_paths.h"
#include "base/base64.h"
#include "base/text.h"
#include "secrets/user_secret_file.h"
#include "tests/support/fixed_keys.h"
#include "tests/support/app_data_fixture.h"
#include "tests/support/temp_dir.h"

namespace vyr {
namespace {

using test::fixed_key;

// Turns a key's raw bytes into lowercase hex so two keys compare as strings and a failing check
// prints readable text.
std::string hex(const MachineKey& key) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

TEST(SecretCipher, RoundTripsEmptyAndLargeInputs) {
  const KeySource key = fixed_key(7);
  // The three inputs are empty, one mebibyte, and six bytes ending in a two-byte UTF-8 letter and
  // a NUL; the explicit length 6 keeps that NUL and drops the trailing x.
  for (const std::string& plain : {std::string(), std::string(1 << 20, 'k'), std::string("sk-\xC3\xA9\0x", 6)}) {
    AppResult<std::string> sealed = encrypt_secret_with(key, plain);
    ASSERT_TRUE(sealed.ok());
    // Overhead is fixed at 12 bytes of nonce plus a 16-byte tag, so the empty input seals to 28
    // bytes and the 1 MiB one to 1048576 + 28 = 1048604.
    EXPECT_EQ(sealed.value().size(), plain.size() + 28);
    AppResult<std::string> opened = decrypt_secret_with(key, sealed.value());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened.value(), plain);
  }
}

TEST(SecretCipher, EachSealDrawsAFreshNonce) {
  const KeySource key = fixed_key(7);
  const std::string a = encrypt_secret_with(key, "same").value();
  const std::string b = encrypt_secret_with(key, "same").value();
  // Two seals of the same text under the same key must differ in the 12-byte nonce prefix and,
  // since GCM output depends on the nonce, in the ciphertext-and-tag part as well.
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));
}

TEST(SecretCipher, AnyChangedByteOrAnotherKeyFailsToOpen) {
  const KeySource key = fixed_key(7);
  const std::string sealed = encrypt_secret_with(key, "sk-secret").value();
  // Flips the lowest and then the highest bit of every byte in turn, covering nonce, ciphertext
  // and tag; every single change must be refused with one and the same text.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string changed = sealed;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      AppResult<std::string> opened = decrypt_secret_with(key, changed);
      ASSERT_FALSE(opened.ok()) << "byte " << i;
      EXPECT_EQ(opened.error().text(), "CRYPTO: Decryption failed");
    }
  }
  // A different key source fails with the same message as tampering; text() adds the CRYPTO:
  // prefix to message, as the two forms of check show.
  AppResult<std::string> wrong = decrypt_secret_with(fixed_key(8), sealed);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "Decryption failed");
}

TEST(SecretCipher, ShortInputsHaveTheirOwnTexts) {
  const KeySource key = fixed_key(7);
  // Every length below the 28-byte minimum fails: below 12 there is no whole nonce, so n = 11
  // gives Invalid encrypted data, while n = 12 up to 27 reaches the open step and gives Decryption
  // failed.
  for (std::size_t n = 0; n < 28; ++n) {
    AppResult<std::string> opened = decrypt_secret_with(key, std::string(n, '\0'));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, n < 12 ? "Invalid encrypted data" : "Decryption failed") << n;
  }
}

TEST(SecretCipher, AKeyFailureComesFirstAndUnchanged) {
  // The key source's own message comes back with the CRYPTO prefix; with an empty input this shows
  // the key is asked for before the length check, which would otherwise answer Invalid encrypted
  // data.
  AppResult<std::string> opened = decrypt_secret_with(test::failing_key("Key init failed"), "");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text(), "CRYPTO: Key init failed");
  AppResult<std::string> sealed = encrypt_secret_with(test::failing_key("RNG error"), "x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().text(), "CRYPTO: RNG error");
}

// AES-256-GCM with an all-zero key and nonce (the cross-check with Python's cryptography module
// runs these and more as a separate test).
TEST(SecretCipher, KnownAnswers) {
  // seal_with_nonce takes the nonce from the caller so the output is reproducible; each expected
  // value starts with the 24 zero hex digits of the 12-byte nonce, then ciphertext and tag.
  const MachineKey zero = test::key_of(0);
  const std::string nonce(12, '\0');
  EXPECT_EQ(hex_lower(seal_with_nonce(zero, nonce, "").value()), std::string(24, '0') + "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hex_lower(seal_with_nonce(zero, nonce, std::string(16, '\0')).value()),
            std::string(24, '0') + "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(SecretCipher, DerivedKeyIsPinned) {
  // Fills the secret with the bytes 0, 1, 2 and so on, so the expected key depends only on host,
  // user and these bytes.
  CipherSecret secret;
  for (std::size_t i = 0; i < secret.bytes.size(); ++i) secret.bytes[i] = static_cast<unsigned char>(i);
  // Any change to the material's layout or label changes this, and old keys would no longer open.
  EXPECT_EQ(hex(derive_key_from("host", "user", secret)),
            "aa80c2dc50653e8412bf1460c8d6a3bcaa18725b08cf2b91a0fed1e2abb4c699");
  // Ties the label to its length constant, so changing one without the other fails here.
  EXPECT_EQ(machine_key_label().size(), kMachineKeyLabelLength);
  // The secret takes part: another secret, another key.
  secret.bytes[0] ^= 1;
  EXPECT_NE(hex(derive_key_from("host", "user", secret)),
            "aa80c2dc50653e8412bf1460c8d6a3bcaa18725b08cf2b91a0fed1e2abb4c699");
}

TEST(SecretCipher, IdentityNamesHaveTheirFallbacks) {
  // The values depend on the machine, so only their shape is checked: a user name that is not
  // empty and a host name with no NUL byte.
  const std::string user = key_user_name();
  EXPECT_FALSE(user.empty());
  const std::string host = key_host_name();
  EXPECT_EQ(host.find('\0'), std::string::npos);
}

TEST(Base64, DecodesOnlyExactlyWhatTheEncoderWrites) {
  // Encoding then strict decoding must give back each input, covering inputs that need two, one
  // and no padding characters, and bytes above 0x7F.
  for (const std::string& bytes : {std::string(), std::string("A"), std::string("AB"), std::string("ABC"),
                                   std::string("\0\xFF\x10\x80", 4)}) {
    std::string error;
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes), &error), bytes) << error;
  }
  EXPECT_EQ(base64_encode("A"), "QQ==");
  // Each refused text breaks one rule: missing or extra padding, leftover bits that are not zero
  // (QR==), data after padding, whitespace or line breaks anywhere, and characters outside the
  // standard alphabet such as - and !.
  const char* refused[] = {"QQ", "QQ=", "Q===", "QR==", "QQ==QQ==", "QQ=A", " QQ=", "QQ\n==", "QUJD\n", "QUJ-", "!!"};
  for (const char* text : refused) {
    std::string error;
    EXPECT_EQ(base64_decode_strict(text, &error), std::nullopt) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Points the app-data folder at a temporary folder for one test.
class AppDataFolder : public test::TempAppDataTest {};

using CipherSecretFile = AppDataFolder;

// The first derive creates the secret file; it must then have owner-only 0600 permissions and
// exactly 32 bytes, and a second derive must read the same file and give the same key.
TEST_F(CipherSecretFile, MadeOnceWithMode0600AndReusedByEveryCall) {
  const std::filesystem::path path = cipher_secret_path();
  ASSERT_FALSE(std::filesystem::exists(path));
  AppResult<MachineKey> first = derive_machine_key();
  ASSERT_TRUE(first.ok()) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  AppResult<MachineKey> second = derive_machine_key();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(hex(first.value()), hex(second.value()));

  AppResult<std::string> sealed = encrypt_secret("sk-live");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(decrypt_secret(sealed.value()).value(), "sk-live");
  // Another user's secret file (here: a replaced one) cannot open it.
  std::filesystem::remove(path);
  AppResult<std::string> other = decrypt_secret(sealed.value());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "Decryption failed");
}

TEST_F(CipherSecretFile, ABadSecretFileIsKeyInitFailedAndLeftUntouched) {
  const std::filesystem::path path = cipher_secret_path();
  // One byte short of the 32 a secret must have, written before any call so the file already
  // exists.
  const std::string short_secret(31, 's');
  test::write_file(path, short_secret);
  // Two rounds show the failure repeats: the first failing call neither replaces nor repairs the
  // file, and the content check after the loop confirms it is unchanged.
  for (int round = 0; round < 2; ++round) {
    AppResult<std::string> sealed = encrypt_secret("x");
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().text(), "CRYPTO: Key init failed");
    AppResult<std::string> opened = decrypt_secret(std::string(40, 'x'));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "CRYPTO: Key init failed");
  }
  EXPECT_EQ(test::read_file(path), short_secret);

  std::filesystem::remove(path);
  // A directory standing where the secret should be must also give Key init failed and still be a
  // directory afterwards.
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_or_create_cipher_secret(path).error().message, "Key init failed");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(CipherSecretFile, EightRacingProcessesEndWithOneSecretAndNoTemporaryFile) {
  // The race folder does not exist yet, so the processes must also create it for the final checks
  // on the file and the folder to pass.
  const std::filesystem::path path = dir_.path() / "race" / "cipher.key";
  // start acts as a gate: children block reading it until the parent closes its write end; results
  // collects one fixed-width line from each child.
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  constexpr int kProcesses = 8;
  pid_t pids[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ::close(start[1]);
      char go;
      (void)!::read(start[0], &go, 1);  // all wait here until the parent closes the pipe
      AppResult<CipherSecret> secret = load_or_create_cipher_secret(path);
      std::string line = secret.ok() ? hex_lower(std::string_view(reinterpret_cast<const char*>(secret.value().bytes.data()), 32))
                                     : "error " + secret.error().message;
      // Padding to 64 characters, the hex width of a 32-byte secret, lets the parent split the
      // pipe by offset; a 64-byte write is below PIPE_BUF, so lines from different children do not
      // interleave.
      line.resize(64, ' ');
      (void)!::write(results[1], line.data(), line.size());
      ::_exit(0);
    }
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  // Every child has exited and written its line before the read below, and with the parent's write
  // end closed that read loop ends at end-of-file.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(results[0]);
  // Eight full lines, all equal to the first and to the file's content in hex, mean every process
  // ended up with the one secret that is on disk.
  ASSERT_EQ(all.size(), 64u * kProcesses);
  for (int i = 1; i < kProcesses; ++i) EXPECT_EQ(all.substr(i * 64, 64), all.substr(0, 64));
  EXPECT_EQ(all.substr(0, 64), hex_lower(test::read_file(path)));
  // The secret must be the only entry left in the folder, so no temporary file may survive any of
  // the processes.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vyr
