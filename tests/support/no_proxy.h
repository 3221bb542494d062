// Requests from the tests go straight to the loopback fakes: including this header removes the
// proxy variables from the process environment and sets NO_PROXY, once, before main runs.
#pragma once

#include <cstdlib>

namespace vyr::test {

inline const bool kNoProxyEnvironment = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  return true;
}();

}  // namespace vyr::test
