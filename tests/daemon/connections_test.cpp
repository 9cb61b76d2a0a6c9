// Idle connections hold a descriptor each: a thousand of them must leave room for a
// new client and the store's files, whatever soft open-files limit the daemon
// inherits.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/temp_dir.h"

namespace quor::daemon {
namespace {

using quor::testing::DaemonHarness;
using quor::testing::HttpConnection;
using quor::testing::HttpResponse;
using quor::testing::TempDir;
using quor::testing::url_encode;

constexpr size_t kIdle = 1000;
constexpr rlim_t kCommonSoftLimit = 1024;
// Below what a thousand connections need, so that only the daemon's own raise lets
// them in (at 1024 they fit with about eight descriptors to spare).
constexpr rlim_t kLowSoftLimit = 512;

rlimit file_limit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  return l;
}

// Sets this process's soft open-files limit for a scope; a daemon started inside
// the scope inherits it.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) : saved_(file_limit()) { set(soft); }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;

  void set(rlim_t soft) {
    rlimit l = saved_;
    l.rlim_cur = std::min(soft, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }

 private:
  rlimit saved_;
};

// "Max open files" soft and hard values of a process, as /proc shows them.
std::optional<std::pair<std::string, std::string>> open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> out;
    fields >> out.first >> out.second;
    return out;
  }
  return std::nullopt;
}

TEST(Connections, DaemonRaisesItsSoftOpenFilesLimitToTheHardLimit) {
  std::optional<DaemonHarness> d;
  {
    SoftFileLimit low(kCommonSoftLimit);
    d.emplace();
  }
  auto limits = open_files_limits(d->pid());
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->first, limits->second);
}

TEST(Connections, AThousandIdleConnectionsLeaveRoomForANewClient) {
  if (file_limit().rlim_max < kIdle + 200)
    GTEST_SKIP() << "the hard open-files limit is below " << kIdle + 200;
  SoftFileLimit limit(kLowSoftLimit);
  DaemonHarness d;
  limit.set(RLIM_INFINITY);  // our own side holds a thousand sockets too

  std::vector<HttpConnection> idle;
  idle.reserve(kIdle);
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(d.connect());
    // Half of them idle after a served request, half never send anything.
    if (i % 2 == 0) {
      ASSERT_EQ(idle.back().request("GET", "/health").status, 200) << i;
    }
  }

  TempDir root;
  HttpResponse opened =
      d.post_json("/open-target", R"({"targetRoot":")" + root.path().string() + R"("})");
  EXPECT_EQ(opened.status, 200) << opened.body;
  HttpResponse snapshot = d.get("/runtime-snapshot?targetRoot=" + url_encode(root.path().string()));
  EXPECT_EQ(snapshot.status, 200) << snapshot.body;

  // Every idle connection was accepted and is still served.
  for (size_t i = 0; i < kIdle; ++i) {
    HttpResponse r = idle[i].request("GET", "/health");
    ASSERT_EQ(r.status, 200) << i;
  }
}

}  // namespace
}  // namespace quor::daemon
