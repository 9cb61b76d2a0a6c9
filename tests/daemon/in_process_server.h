// The real session and accept loop on an ephemeral port, in this process, with a
// route table of the test's choosing. Stopped and joined on destruction.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon/router.h"
#include "daemon/server.h"

namespace quor::daemon {

class InProcessServer {
 public:
  explicit InProcessServer(std::vector<Route> routes, AppState state = {}) : ctx_(2) {
    auto acceptor = bind_listener(ctx_);
    if (!acceptor) throw std::runtime_error(acceptor.error().report());
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    auto router = std::make_shared<const Router>(std::move(routes), std::move(state));
    boost::asio::co_spawn(ctx_, accept_loop(*acceptor_, ctx_, router), [](std::exception_ptr) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~InProcessServer() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  boost::asio::io_context ctx_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace quor::daemon
