// Where store routes run. A store operation may wait seconds (SQLite's busy wait, a replaced
// file's old connections) on the thread it runs on, so sockets must never need that thread.
// Store work (reading the record, running the operation) runs on the thread that read the
// request, with no hop to another, but at most `threads` requests do it at once and at most
// `per_target` of them per target root; while it holds threads, `workers` lets spare ones
// serve the sockets. A request that finds no room waits in arrival order holding no thread;
// one that has waited for its target as long as the busy timeout answers "database is
// locked", as SQLite does once it has waited that long, and the time it waited is taken
// from the busy timeout of its operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/router.h"
#include "daemon/workers.h"

namespace quor::daemon {

class StoreWork {
 public:
  StoreWork(size_t threads, size_t per_target, Workers* workers = nullptr);
  StoreWork(const StoreWork&) = delete;
  StoreWork& operator=(const StoreWork&) = delete;

  // Reads the request's record and runs its store call, each start to end on the calling
  // coroutine's thread, once there is room; `query` and `body` must live until it returns.
  boost::asio::awaitable<Reply> serve(const Router& router, const Route& route,
                                      std::string_view query, std::string_view body);

  // Requests waiting for a thread or for their target, for tests.
  size_t waiting() const;

 private:
  using Resume = std::move_only_function<void(bool)>;
  struct Waiter;
  struct Target {
    size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;  // non-empty only while `running` is full
  };
  class ThreadSlot;
  class TargetSlot;

  bool try_take_thread();
  boost::asio::awaitable<void> take_thread();
  void give_thread();
  bool try_take_target(const std::string& key);
  boost::asio::awaitable<bool> take_target(const std::string& key,
                                           std::chrono::steady_clock::time_point deadline);
  void give_target(const std::string& key);
  void give_up(const std::string& key, const std::shared_ptr<Waiter>& waiter);

  const size_t threads_;
  const size_t per_target_;
  Workers* const workers_;
  mutable std::mutex mutex_;
  size_t working_ = 0;                               // requests doing store work
  std::deque<Resume> thread_waiting_;                // non-empty only while working_ is full
  std::unordered_map<std::string, Target> targets_;  // roots with work running
};

}  // namespace quor::daemon
