// How GoogleTest prints an Answer when a comparison of two fails: its kind and its text, as
// resolved "{\"a\":1}", rejected "Command x not found" or unanswered, in place of the object's
// bytes. Include it in every test file that compares answers (test_desktop.h does), so that all
// of a program's files print them alike.
#pragma once

#include <cstddef>
#include <ostream>

#include <gtest/gtest.h>

#include "ipc/invoke.h"

namespace vyr {

// Writes the answer's kind ("resolved", "rejected" or "unanswered") and its text, quoted and
// escaped as GoogleTest prints a string; an unanswered answer's text only when it has one. A text
// longer than 1000 bytes (a file, a screenshot) is cut there and followed by its length.
inline void PrintTo(const Answer& answer, std::ostream* os) {
  if (answer.unanswered) {
    *os << (answer.ok ? "unanswered (ok)" : "unanswered");
    if (answer.text.empty()) return;
  } else {
    *os << (answer.ok ? "resolved" : "rejected");
  }
  constexpr std::size_t kShown = 1000;
  if (answer.text.size() <= kShown) {
    *os << ' ' << ::testing::PrintToString(answer.text);
  } else {
    *os << ' ' << ::testing::PrintToString(answer.text.substr(0, kShown)) << "... (" << answer.text.size()
        << " bytes)";
  }
}

}  // namespace vyr
