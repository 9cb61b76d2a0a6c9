#include "daemon/workers.h"

namespace quor::daemon {

Workers::Workers(boost::asio::io_context& ctx, unsigned steady, unsigned spare)
    : ctx_(ctx), steady_(steady) {
  try {
    for (unsigned i = 0; i < steady; ++i) threads_.emplace_back([this] { ctx_.run(); });
    if (spare > 0) threads_.emplace_back([this] { watch(); });
    for (unsigned i = 0; i < spare; ++i) threads_.emplace_back([this] { this->spare(); });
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
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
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
      if (!stopping_ && more > called_ && released_ == seen) {
        called_ = more;
        wake_.notify_all();
      }
    }
  }
}

// Runs the context one handler at a time from when it is asked in for as long as it is
// needed there.
void Workers::spare() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || called_ > 0; });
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
