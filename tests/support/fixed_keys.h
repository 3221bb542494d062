// Fixed keys for cipher tests: no file, no host or user name involved.
#pragma once

#include "secrets/at_rest_cipher.h"

namespace vyr::test {

inline MachineKey key_of(unsigned char fill) {
  MachineKey key;
  key.bytes.fill(fill);
  return key;
}

inline KeySource fixed_key(unsigned char fill) {
  return [fill]() -> AppResult<MachineKey> { return key_of(fill); };
}

inline KeySource failing_key(const char* message) {
  return [message]() -> AppResult<MachineKey> { return AppError::crypto(message); };
}

}  // namespace vyr::test
