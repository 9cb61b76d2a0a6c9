// A daemon of the test's own and a sandbox beside it for the repositories it is sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/daemon_harness.h"

namespace quor::testing {

class DaemonSandboxTest : public ::testing::Test {
 protected:
  DaemonSandboxTest() : sandbox_(daemon_.dir() / "sandbox") {
    std::filesystem::create_directories(sandbox_);
  }

  // A fresh directory `name` in the sandbox.
  std::filesystem::path repo(const std::string& name) const {
    std::filesystem::create_directories(sandbox_ / name);
    return sandbox_ / name;
  }

  DaemonHarness daemon_;
  std::filesystem::path sandbox_;
};

}  // namespace quor::testing
