// The listener and the accept loop. The loop runs on the caller's executor; each
// connection gets a coroutine of its own on `workers`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "daemon/router.h"
#include "daemon/store_work.h"
#include "models/error.h"

namespace quor::daemon {

// 127.0.0.1 on a port the system chooses: non-blocking, close-on-exec, address
// reuse, backlog 128. Error context "failed to bind quor-runtime daemon".
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& ioc);

// Accepts for ever: errors of one connection are skipped at once, any other
// accept error pauses accepting for a second. Store routes run through `store`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         boost::asio::io_context& workers,
                                         std::shared_ptr<const Router> router,
                                         std::shared_ptr<StoreWork> store);

}  // namespace quor::daemon
