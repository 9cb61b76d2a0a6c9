// A fixture base for suites that only talk to the daemon: one real daemon started
// before the suite's first test and stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/daemon_harness.h"

namespace quor::testing {

class SharedDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new DaemonHarness(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static DaemonHarness& daemon() { return *daemon_; }
  // The Host field that names the daemon under test.
  static std::string host() {
    return "Host: 127.0.0.1:" + std::to_string(daemon().port()) + "\r\n";
  }
  // `bytes` on a new connection, then one answer (bodiless when they ask HEAD).
  static HttpResponse raw(const std::string& bytes) {
    HttpConnection c = daemon().connect();
    c.send_all(bytes);
    return c.read_response(bytes.starts_with("HEAD "));
  }

 private:
  static inline DaemonHarness* daemon_ = nullptr;
};

}  // namespace quor::testing
