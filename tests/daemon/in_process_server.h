// The real session and accept loop on an ephemeral port, in this process, with a
// route table of the test's choosing and its store work bounded as given. As in the
// daemon, the accept loop has a thread of its own, and the sessions two steady threads
// and the spare ones that keep one free while store work holds the others. Stopped and
// joined on destruction.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon/router.h"
#include "daemon/server.h"
#include "daemon/workers.h"

namespace quor::daemon {

struct StoreLimits {
  size_t store_threads = 2;
  size_t per_target = 2;
};

class InProcessServer {
 public:
  explicit InProcessServer(std::vector<Route> routes, AppState state = {}, StoreLimits limits = {})
      : workers_(ctx_, 2, static_cast<unsigned>(limits.store_threads) - 1),
        store_(std::make_shared<StoreWork>(limits.store_threads, limits.per_target, &workers_)) {
    auto acceptor = bind_listener(main_);
    if (!acceptor) throw std::runtime_error(acceptor.error().report());
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    auto router = std::make_shared<const Router>(std::move(routes), std::move(state));
    boost::asio::co_spawn(main_, accept_loop(*acceptor_, ctx_, router, store_),
                          [](std::exception_ptr) {});
    main_thread_ = std::thread([this] { main_.run(); });
  }
  ~InProcessServer() {
    main_.stop();
    main_thread_.join();
    workers_.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  uint16_t port() const { return port_; }
  const StoreWork& store() const { return *store_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(ctx_);
  Workers workers_;
  std::shared_ptr<StoreWork> store_;
  // After ctx_, so that it goes first: its pending accept holds a socket of ctx_.
  boost::asio::io_context main_{1};
  std::thread main_thread_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

}  // namespace quor::daemon
