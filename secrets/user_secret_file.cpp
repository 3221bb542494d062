/*
 * Reads or creates the per-user 32-byte secret file. read_secret sorts the path into read, missing
 * or bad, and only a missing file leads to create_secret. create_secret writes fresh random bytes
 * to a temporary file beside the target and hard-links it into place. When another process linked
 * first, it reads that process's file instead. A bad file is reported and never replaced.
 */
#include "secrets/user_secret_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/io.h"

namespace vyr {
namespace {

constexpr const char* kKeyInitFailed = "Key init failed";

enum class ReadOutcome { Read, Missing, Bad };

ReadOutcome read_secret(const std::filesystem::path& path, CipherSecret& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or device; fstat below then rejects anything
  // that is not a regular file.
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  // Only ENOENT counts as missing; any other open error is Bad, so no creation is tried.
  if (!file) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Bad;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kCipherSecretSize))
    return ReadOutcome::Bad;
  std::size_t got = 0;
  while (got < kCipherSecretSize) {
    const ssize_t n = ::read(file.get(), out.bytes.data() + got, kCipherSecretSize - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before 32 bytes, or a read error, is Bad.
    if (n <= 0) return ReadOutcome::Bad;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  if (::read(file.get(), &extra, 1) != 0) return ReadOutcome::Bad;  // grew meanwhile
  return ReadOutcome::Read;
}

void sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir) ::fsync(dir.get());
}

// Makes a new secret and tries to publish it at `path`. Answers Read when ours or a racer's secret
// now stands there (out holds it), or the error.
AppResult<Done> create_secret(const std::filesystem::path& path, CipherSecret& out) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up as mkostemp failing.
  std::filesystem::create_directories(folder, ec);

  CipherSecret fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return AppError::crypto("RNG error");

  // The temporary file sits in the target's folder so link() stays on one filesystem.
  std::string temp = (folder / (path.filename().string() + ".XXXXXX")).string();
  UniqueFd file{::mkostemp(temp.data(), O_CLOEXEC)};  // mode 0600
  if (!file) return AppError::crypto(kKeyInitFailed);
  const bool written =
      write_all(file.get(), std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size())) &&
      ::fsync(file.get()) == 0;
  if (!written) {
    ::unlink(temp.c_str());
    return AppError::crypto(kKeyInitFailed);
  }
  // link() never replaces: exactly one racer's file becomes the secret, complete before it is seen.
  const int linked = ::link(temp.c_str(), path.c_str());
  // errno is saved because the unlink below may overwrite it.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    // Syncing the folder makes the new link durable, not only the file's bytes.
    sync_folder(folder);
    out = fresh;
    return Done{};
  }
  if (link_errno != EEXIST) return AppError::crypto(kKeyInitFailed);
  // Reading the racer's file fills out with its bytes.
  if (read_secret(path, out) != ReadOutcome::Read) return AppError::crypto(kKeyInitFailed);
  return Done{};
}

}  // namespace

CipherSecret::~CipherSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

AppResult<CipherSecret> load_or_create_cipher_secret(const std::filesystem::path& path) {
  CipherSecret secret;
  switch (read_secret(path, secret)) {
    case ReadOutcome::Read: return secret;
    case ReadOutcome::Bad: return AppError::crypto(kKeyInitFailed);
    case ReadOutcome::Missing: break;
  }
  AppResult<Done> made = create_secret(path, secret);
  if (!made) return made.error();
  return secret;
}

}  // namespace vyr
