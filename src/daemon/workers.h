// The threads that run the connections' context: `steady` of them always, and up to
// `spare` more that join it only while store work holds every thread there and none has
// come back for kPatience, so that the sockets never wait much longer than that. No more
// run there than needed: an idle thread in the context is woken for work that a running
// one would have picked up, a switch per request; and short store work gives its threads
// back sooner than kPatience. A watcher thread sees to it, and starts the spares the first
// time they are needed.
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
  static constexpr std::chrono::milliseconds kPatience{5};

  // Starts the steady threads and the watcher; throws std::system_error when one cannot
  // start. A spare that cannot start later is done without.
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
  // How many more threads the context needs for one to be free: held ones do not count.
  unsigned short_of() const;

  boost::asio::io_context& ctx_;
  const unsigned steady_;
  const unsigned spare_;
  std::atomic<unsigned> held_ = 0;
  std::atomic<unsigned> released_ = 0;  // counts every release
  std::atomic<unsigned> running_ = 0;   // spares in the context
  std::atomic<bool> parked_ = false;    // the watcher waits for every thread to be held
  std::mutex mutex_;
  unsigned called_ = 0;       // spares the watcher asked in
  unsigned idle_spares_ = 0;  // spares waiting to be asked
  bool stopping_ = false;
  std::condition_variable watch_;  // the parked watcher
  std::condition_variable wake_;   // spares not running
  std::condition_variable stop_;   // timed waits, cut short by join()
  std::vector<std::thread> steady_threads_;
  std::thread watcher_;
  std::vector<std::thread> spares_;  // the watcher's, under mutex_
};

}  // namespace quor::daemon
