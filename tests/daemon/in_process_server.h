// The real session and accept loop on an ephemeral port, in this process, with a
// route table of the test's choosing and its store work bounded as given. As in the
// daemon, the accept loop has a thread of its own, and the sessions two threads besides
// those that may be doing store work. Stopped and joined on destruction.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon/router.h"
#include "daemon/server.h"

namespace quor::daemon {

struct StoreLimits {
  size_t store_threads = 2;
  size_t per_target = 2;
};

class InProcessServer {
 public:
  explicit InProcessServer(std::vector<Route> routes, AppState state = {}, StoreLimits limits = {})
      : ctx_(static_cast<int>(2 + limits.store_threads)),
        store_(std::make_shared<StoreWork>(limits.store_threads, limits.per_target)) {
    auto acceptor = bind_listener(main_);
    if (!acceptor) throw std::runtime_error(acceptor.error().report());
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    auto router = std::make_shared<const Router>(std::move(routes), std::move(state));
    boost::asio::co_spawn(main_, accept_loop(*acceptor_, ctx_, router, store_),
                          [](std::exception_ptr) {});
    threads_.emplace_back([this] { main_.run(); });
    for (size_t i = 0; i < 2 + limits.store_threads; ++i)
      threads_.emplace_back([this] { ctx_.run(); });
  }
  ~InProcessServer() {
    main_.stop();
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  uint16_t port() const { return port_; }
  const StoreWork& store() const { return *store_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(ctx_);
  std::shared_ptr<StoreWork> store_;
  // After ctx_, so that it goes first: its pending accept holds a socket of ctx_.
  boost::asio::io_context main_{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace quor::daemon
