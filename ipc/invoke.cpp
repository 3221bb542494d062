/*
 * Resolver settles a call at most once by taking the settle function out before calling it, so any
 * later settle finds it empty. Moving transfers the function, and a resolver destroyed or
 * overwritten while still holding one logs and rejects with the internal-error text.
 */
#include "ipc/invoke.h"

#include "base/log.h"
#include "base/text.h"

namespace vyr {

Resolver::Resolver(Resolver&& other) noexcept
    : command_(other.command_), settle_(std::exchange(other.settle_, nullptr)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    // The call this resolver still holds is answered before it is replaced, so it is never dropped
    // silently.
    fail_unsettled();
    command_ = other.command_;
    settle_ = std::exchange(other.settle_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() { fail_unsettled(); }

void Resolver::settle(Answer answer) {
  if (!settle_) return;
  Settle settle = std::exchange(settle_, nullptr);
  // The function is released uncalled, so a promise-backed caller sees a broken future.
  if (answer.unanswered) return;  // settled; the page is not called back
  settle(std::move(answer));
}

void Resolver::fail_unsettled() noexcept {
  if (!settle_) return;
  // Logging or the settle function may throw, and this runs from the noexcept destructor.
  try {
    log::error("vyr_desktop::dispatcher", "Command ended without an answer", {log::str("command", lossy_utf8(command_))});
    settle(Answer::rejected(internal_error_text(command_)));
  } catch (...) {
    // Nothing more can be done for this call; the process goes on.
  }
}

std::string internal_error_text(std::string_view command) {
  return "Command " + lossy_utf8(command) + " failed: internal error";
}

std::string not_found_text(std::string_view command) { return "Command " + lossy_utf8(command) + " not found"; }

}  // namespace vyr
