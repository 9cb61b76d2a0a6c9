// Store work through the real session: at most so many store calls per target and in all,
// the rest started in arrival order, and routes without a record answered while every store
// thread is held. The store calls here block until the test lets each one go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/in_process_server.h"
#include "models/requests.h"
#include "models/text.h"
#include "support/daemon_harness.h"

namespace quor::daemon {
namespace {

using quor::testing::HttpConnection;
using quor::testing::url_encode;
using namespace std::chrono_literals;

// Cuts off a hang; not a bound on speed.
constexpr auto kHangLimit = 30s;

// Calls that stay in their store call until let go, by the root text they were sent with.
class Holds {
 public:
  Result<json::Value> hold(const SnapshotQuery& q) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string key(trim_unicode_whitespace(q.target_root));
    entered_.push_back(q.target_root);
    most_[key] = std::max(most_[key], ++running_[key]);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_ || released_.contains(q.target_root); });
    --running_[key];
    return json::Value(json::Object{});
  }

  void release(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(text);
    changed_.notify_all();
  }
  // So that a failed test still ends.
  void release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(entered_.begin(), entered_.end());
    all_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  int most(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entered_;
  std::set<std::string> released_;
  std::map<std::string, int> running_;
  std::map<std::string, int> most_;
  bool all_ = false;
};

class StoreWorkTest : public ::testing::Test {
 protected:
  ~StoreWorkTest() override {
    holds_->release_all();
    server_.reset();
  }

  void start(StoreLimits limits) {
    std::vector<Route> routes;
    routes.push_back(query_route<SnapshotQuery>(
        "/probe-hold", [h = holds_.get()](const SnapshotQuery& q) { return h->hold(q); }));
    routes.push_back(Route{Method::kGet, "/probe-none", Input::kNone,
                           [](const RequestInput&) { return json_reply("{}"); }});
    server_ = std::make_unique<InProcessServer>(std::move(routes), AppState{}, limits);
  }

  // Sends a held call on a connection of its own and waits until it runs or waits.
  HttpConnection& send(const std::string& root_text) {
    const size_t before = arrived();
    HttpConnection& c = connections_.emplace_back(server_->port());
    EXPECT_TRUE(c.send_all(
        c.format_request("GET", "/probe-hold?targetRoot=" + url_encode(root_text), "", {})));
    wait_until([&] { return arrived() == before + 1; });
    return c;
  }
  size_t arrived() { return holds_->entered().size() + server_->store().waiting(); }
  void wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "hung";
      std::this_thread::sleep_for(1ms);
    }
  }
  void release_and_expect_ok(const std::string& text, HttpConnection& c) {
    holds_->release(text);
    EXPECT_EQ(c.read_response().status, 200) << text;
  }

  std::unique_ptr<Holds> holds_ = std::make_unique<Holds>();
  std::unique_ptr<InProcessServer> server_;
  std::deque<HttpConnection> connections_;
};

TEST_F(StoreWorkTest, OneTargetRunsAtMostItsShareInArrivalOrder) {
  start({.store_threads = 4, .per_target = 2});
  // Five spellings of one root: the bound is per normalised root.
  const std::vector<std::string> a{"a", " a", "a ", "\ta", " a "};
  std::vector<HttpConnection*> conns;
  for (const auto& text : a) conns.push_back(&send(text));
  EXPECT_EQ(holds_->entered(), (std::vector<std::string>{a[0], a[1]}));
  EXPECT_EQ(server_->store().waiting(), 3u);

  // Another target finds a thread while the first has its share.
  HttpConnection& b = send("b");
  EXPECT_EQ(holds_->entered().back(), "b");
  release_and_expect_ok("b", b);

  // Each release passes its slot to the first in line. Wait for it to enter before the next
  // release: two calls given slots one after the other may enter in either order.
  for (size_t i = 0; i < a.size(); ++i) {
    release_and_expect_ok(a[i], *conns[i]);
    wait_until([&] { return holds_->entered().size() == std::min(a.size() + 1, i + 4); });
  }
  EXPECT_EQ(holds_->entered(), (std::vector<std::string>{a[0], a[1], "b", a[2], a[3], a[4]}));
  EXPECT_EQ(holds_->most("a"), 2);
  EXPECT_EQ(server_->store().waiting(), 0u);
}

TEST_F(StoreWorkTest, RoutesWithoutARecordAnswerWhileEveryStoreThreadIsHeld) {
  start({.store_threads = 2, .per_target = 2});
  HttpConnection& a = send("a");
  HttpConnection& b = send("b");
  HttpConnection& c = send("c");  // no thread left: it waits
  EXPECT_EQ(holds_->entered(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server_->store().waiting(), 1u);

  HttpConnection none(server_->port());
  EXPECT_EQ(none.request("GET", "/probe-none").status, 200);
  EXPECT_EQ(none.request("GET", "/probe-none").status, 200);

  release_and_expect_ok("b", b);
  wait_until([&] { return holds_->entered().size() == 3; });
  EXPECT_EQ(holds_->entered().back(), "c");
  release_and_expect_ok("a", a);
  release_and_expect_ok("c", c);
}

}  // namespace
}  // namespace quor::daemon
