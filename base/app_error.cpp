/*
 * Maps each AppErrorKind to its printed prefix and joins prefix and message for AppError::text.
 */
#include "base/app_error.h"

namespace vyr {

std::string_view app_error_prefix(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::Crypto: return "CRYPTO: ";
    case AppErrorKind::Update: return "UPDATE: ";
    case AppErrorKind::Network: return "NETWORK: ";
    case AppErrorKind::Fs: return "FS: ";
    case AppErrorKind::Validation: return "VALID: ";
    // The Shell kind prints "WEBVIEW: ", not "SHELL: ".
    case AppErrorKind::Shell: return "WEBVIEW: ";
    case AppErrorKind::Config: return "CONFIG: ";
    case AppErrorKind::Telemetry: return "TELEMETRY: ";
    case AppErrorKind::Agent: return "AGENT: ";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; text()
  // then gives the bare message.
  return "";
}

std::string AppError::text() const {
  std::string out(app_error_prefix(kind));
  out += message;
  return out;
}

}  // namespace vyr
