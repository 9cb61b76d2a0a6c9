#include "daemon/store_work.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "store/target_root.h"
#include "store/wait_budget.h"

namespace quor::daemon {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Suspends the calling coroutine. `park` gets its executor and the function that resumes it
// there, once, with a value; whoever `park` hands that function to calls it later.
template <class Park>
asio::awaitable<bool> suspend(Park park) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [](auto handler, Park park) {
        auto ex = asio::get_associated_executor(handler);
        park(ex, [handler = std::move(handler), ex](bool value) mutable {
          asio::post(
              ex, [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
        });
      },
      asio::use_awaitable, std::move(park));
}

}  // namespace

struct StoreWork::Waiter {
  Resume resume;  // empty once it has had its turn or given up
  std::optional<asio::steady_timer> timer;
};

// Holds a store thread while alive, unless given back.
class StoreWork::ThreadSlot {
 public:
  explicit ThreadSlot(StoreWork& work) : work_(work) {}
  ~ThreadSlot() {
    if (held_) work_.give_thread();
  }
  void give() {
    work_.give_thread();
    held_ = false;
  }
  void retaken() { held_ = true; }

 private:
  StoreWork& work_;
  bool held_ = true;
};

class StoreWork::TargetSlot {
 public:
  TargetSlot(StoreWork& work, std::string key) : work_(work), key_(std::move(key)) {}
  ~TargetSlot() { work_.give_target(key_); }

 private:
  StoreWork& work_;
  std::string key_;
};

StoreWork::StoreWork(size_t threads, size_t per_target, Workers* workers)
    : threads_(std::max<size_t>(threads, 1)),
      per_target_(std::max<size_t>(per_target, 1)),
      workers_(workers) {}

asio::awaitable<Reply> StoreWork::serve(const Router& router, const Route& route,
                                        std::string_view query, std::string_view body) {
  const Clock::time_point handed = Clock::now();
  if (!try_take_thread()) co_await take_thread();
  ThreadSlot thread(*this);
  // A big body is read into its record here, on a store thread.
  const Clock::time_point began = Clock::now();
  Handled handled = router.handle(route, query, body);
  if (auto* reply = std::get_if<Reply>(&handled)) co_return std::move(*reply);
  StoreCall& call = std::get<StoreCall>(handled);
  // The operation normalises the root the same way: one key per store file. A root that
  // does not normalise fails the operation before it opens anything.
  std::string key;
  if (auto root = db::normalize_target_root(call.target_root)) key = root->native();
  // Reading the record is work, not waiting: it is not taken from the budget.
  const Clock::duration working = Clock::now() - began;
  std::optional<TargetSlot> target;
  if (!key.empty()) {
    if (try_take_target(key)) {
      target.emplace(*this, std::move(key));
    } else {
      thread.give();
      if (!co_await take_target(key, handed + working + db::kBusyTimeout)) {
        // What SQLite answers a statement that waited out the busy timeout.
        co_return text_reply(500, sqlite3_errstr(SQLITE_BUSY));
      }
      target.emplace(*this, std::move(key));
      if (!try_take_thread()) co_await take_thread();
      thread.retaken();
    }
  }
  const Clock::duration waited = Clock::now() - handed - working;
  db::WaitBudget budget(std::chrono::ceil<std::chrono::milliseconds>(db::kBusyTimeout - waited));
  co_return Router::call(call);
}

size_t StoreWork::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = thread_waiting_.size();
  for (const auto& [key, target] : targets_) n += target.waiting.size();
  return n;
}

bool StoreWork::try_take_thread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (working_ == threads_) return false;
  ++working_;
  if (workers_) workers_->hold();
  return true;
}

asio::awaitable<void> StoreWork::take_thread() {
  co_await suspend([this](const auto&, Resume resume) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (working_ < threads_) {
      ++working_;
      if (workers_) workers_->hold();
      resume(true);
    } else {
      thread_waiting_.push_back(std::move(resume));
    }
  });
}

void StoreWork::give_thread() {
  Resume next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_waiting_.empty()) {
      --working_;
      if (workers_) workers_->release();
      return;
    }
    // The thread passes to the first in line.
    next = std::move(thread_waiting_.front());
    thread_waiting_.pop_front();
  }
  next(true);
}

bool StoreWork::try_take_target(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Target& target = targets_[key];
  if (target.running == per_target_) return false;
  ++target.running;
  return true;
}

asio::awaitable<bool> StoreWork::take_target(const std::string& key, Clock::time_point deadline) {
  return suspend([this, &key, deadline](const auto& ex, Resume resume) {
    std::lock_guard<std::mutex> lock(mutex_);
    Target& target = targets_[key];
    if (target.running < per_target_) {
      ++target.running;
      resume(true);
      return;
    }
    auto waiter = std::make_shared<Waiter>(std::move(resume));
    waiter->timer.emplace(ex, deadline);
    waiter->timer->async_wait(
        [this, key, waiter](boost::system::error_code) { give_up(key, waiter); });
    target.waiting.push_back(std::move(waiter));
  });
}

void StoreWork::give_target(const std::string& key) {
  std::shared_ptr<Waiter> next;
  Resume resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = targets_.find(key);
    Target& target = it->second;
    if (target.waiting.empty()) {
      if (--target.running == 0) targets_.erase(it);
      return;
    }
    // The slot passes to the first in line.
    next = std::move(target.waiting.front());
    target.waiting.pop_front();
    resume = std::exchange(next->resume, nullptr);
  }
  // On the timer's executor: its wait may be completing there right now.
  asio::post(next->timer->get_executor(), [next] { next->timer->cancel(); });
  resume(true);
}

// The waiter's deadline passed, or its timer was cancelled once it had its turn.
void StoreWork::give_up(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  Resume resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiter->resume) return;
    resume = std::exchange(waiter->resume, nullptr);
    auto& waiting = targets_.at(key).waiting;
    waiting.erase(std::find(waiting.begin(), waiting.end(), waiter));
  }
  resume(false);
}

}  // namespace quor::daemon
