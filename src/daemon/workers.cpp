#include "daemon/workers.h"

#include <algorithm>
#include <system_error>

namespace quor::daemon {

Workers::Workers(boost::asio::io_context& ctx, unsigned steady, unsigned spare)
    : ctx_(ctx), steady_(steady), spare_(spare) {
  try {
    for (unsigned i = 0; i < steady; ++i) steady_threads_.emplace_back([this] { ctx_.run(); });
    if (spare > 0) watcher_ = std::thread([this] { watch(); });
  } catch (...) {
    join();
    throw;
  }
}

Workers::~Workers() { join(); }

void Workers::join() {
  ctx_.stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  watch_.notify_all();
  wake_.notify_all();
  stop_.notify_all();
  // The watcher first: it starts the spares.
  if (watcher_.joinable()) watcher_.join();
  for (auto* threads : {&steady_threads_, &spares_}) {
    for (auto& t : *threads)
      if (t.joinable()) t.join();
    threads->clear();
  }
}

unsigned Workers::short_of() const {
  const unsigned held = held_;
  const unsigned there = steady_ + running_;
  return held + 1 > there ? held + 1 - there : 0;
}

void Workers::hold() {
  ++held_;
  if (parked_ && short_of() > 0) {
    // Under the mutex: the watcher is either waiting or will see the count.
    std::lock_guard<std::mutex> lock(mutex_);
    watch_.notify_one();
  }
}

void Workers::release() {
  --held_;
  ++released_;
}

// Once every thread is held, looks every kPatience whether one came back; if none did,
// asks spares in.
void Workers::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    parked_ = true;
    watch_.wait(lock, [this] { return stopping_ || short_of() > 0; });
    parked_ = false;
    while (!stopping_ && short_of() > 0) {
      const unsigned seen = released_;
      stop_.wait_for(lock, kPatience, [this] { return stopping_; });
      const unsigned more = short_of();
      if (stopping_ || more <= called_ || released_ != seen) continue;
      unsigned can_come = idle_spares_;
      while (can_come < more && spares_.size() < spare_) {
        try {
          spares_.emplace_back([this] { spare(); });
        } catch (const std::system_error&) {
          break;  // the sockets wait for a thread to come back, as with no spares
        }
        ++can_come;
      }
      called_ = std::min(more, can_come);
      wake_.notify_all();
    }
  }
}

// Runs the context one handler at a time from when it is asked in for as long as it is
// needed there.
void Workers::spare() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_spares_;
    wake_.wait(lock, [this] { return stopping_ || called_ > 0; });
    --idle_spares_;
    if (stopping_) return;
    --called_;
    do {
      ++running_;
      lock.unlock();
      const size_t ran = ctx_.run_one();
      lock.lock();
      --running_;
      if (ran == 0 && ctx_.stopped()) {
        stop_.wait(lock, [this] { return stopping_; });
        return;
      }
    } while (!stopping_ && short_of() > 0);
  }
}

}  // namespace quor::daemon
