// A test fixture whose app-data folder is a fresh temporary folder: XDG_CONFIG_HOME points at
// dir_ for the test and is restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vyr::test {

class TempAppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  TempDir dir_;
  std::optional<std::string> saved_;
};

}  // namespace vyr::test
