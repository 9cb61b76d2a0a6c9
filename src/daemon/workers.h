// The threads that run the connections' context: `steady` of them always, and up to
// `spare` more that join it only while store work holds every thread there and none has
// come back for kPatience, so that the sockets never wait longer than that. No more run
// there than needed: an idle thread in the context is woken for work that a running one
// would have picked up, a switch per request; and short store work gives its threads
// back sooner than kPatience. A watcher thread sees to it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::daemon {

class Workers {
 public:
  static constexpr std::chrono::milliseconds kPatience{2};

  // Starts the threads; throws std::system_error when one cannot start.
  Workers(boost::asio::io_context& ctx, unsigned steady, unsigned spare);
  // As join().
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Stops the context and ends the threads.
  void join();

  // A thread of the context starts, or has ended, work that may block it.
  void hold();
  void release();

 private:
  void watch();
  void spare();
  // No thread of the context is free (held ones do not count), and the spares running
  // there are not enough; the number more that would leave one free.
  unsigned short_of() const;

  boost::asio::io_context& ctx_;
  const unsigned steady_;
  std::atomic<unsigned> held_ = 0;
  std::atomic<unsigned> released_ = 0;  // counts every release
  std::atomic<unsigned> running_ = 0;   // spares in the context
  std::atomic<bool> parked_ = false;    // the watcher waits for every thread to be held
  std::mutex mutex_;
  unsigned called_ = 0;  // spares the watcher asked in
  bool stopping_ = false;
  std::condition_variable watch_;  // the parked watcher
  std::condition_variable wake_;   // spares not running
  std::condition_variable stop_;   // timed waits, cut short by join()
  std::vector<std::thread> threads_;
};

}  // namespace quor::daemon
