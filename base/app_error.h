// The program's error type: a kind and one message, printed as the kind's upper-case prefix
// followed by the message. Commands that fail with an AppError answer exactly text().
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vyr {

enum class AppErrorKind { Crypto, Update, Network, Fs, Validation, Shell, Config, Telemetry, Agent };

struct AppError {
  AppErrorKind kind;
  std::string message;

  static AppError crypto(std::string m) { return {AppErrorKind::Crypto, std::move(m)}; }
  static AppError update(std::string m) { return {AppErrorKind::Update, std::move(m)}; }
  static AppError network(std::string m) { return {AppErrorKind::Network, std::move(m)}; }
  static AppError fs(std::string m) { return {AppErrorKind::Fs, std::move(m)}; }
  static AppError validation(std::string m) { return {AppErrorKind::Validation, std::move(m)}; }
  static AppError shell(std::string m) { return {AppErrorKind::Shell, std::move(m)}; }
  static AppError config(std::string m) { return {AppErrorKind::Config, std::move(m)}; }
  static AppError telemetry(std::string m) { return {AppErrorKind::Telemetry, std::move(m)}; }
  static AppError agent(std::string m) { return {AppErrorKind::Agent, std::move(m)}; }

  // The prefix followed by the message, nothing added or removed: an empty Network message gives
  // "NETWORK: ". Never fails.
  std::string text() const;

  bool operator==(const AppError&) const = default;
};

// The prefix of a kind: "CRYPTO: ", "UPDATE: ", "NETWORK: ", "FS: ", "VALID: ", "WEBVIEW: ",
// "CONFIG: ", "TELEMETRY: ", "AGENT: ".
std::string_view app_error_prefix(AppErrorKind kind);

// Same as error.text(); the name the other modules use.
inline std::string format_app_error(const AppError& error) { return error.text(); }

// A value of T or the AppError that stopped its making. Failures are returned, never thrown.
template <class T>
using AppResult = BasicResult<T, AppError>;

}  // namespace vyr
