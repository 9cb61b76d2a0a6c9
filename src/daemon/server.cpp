/*
 * Opens the daemon's loopback listener and runs its accept loop. bind_listener builds the socket
 * with system calls and hands the descriptor to an Asio acceptor. accept_loop gives each accepted
 * socket its own serve_connection coroutine on the workers context, passing along the listener's
 * port.
 */
#include "daemon/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "daemon/session.h"

namespace quor::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> bind_listener(asio::io_context& ioc) {
  auto failed = [](int err) {
    return std::unexpected(os_error(err).context("failed to bind quor-runtime daemon"));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 makes the kernel pick a free port; callers read it back through local_endpoint.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  // When assign fails, the acceptor does not own fd, so it is closed here.
  if (ec) {
    ::close(fd);
    return failed(ec.value());
  }
  return acceptor;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& workers,
                                  std::shared_ptr<const Router> router,
                                  std::shared_ptr<StoreWork> store) {
  constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code port_ec;
  const uint16_t port = acceptor.local_endpoint(port_ec).port();  // 0 on failure: no Host passes
  for (;;) {
    // Accepting into workers creates each socket on the workers' context, not the main one that
    // runs this loop.
    auto [ec, socket] = co_await acceptor.async_accept(workers, kUse);
    if (!ec) {
      asio::co_spawn(workers, serve_connection(std::move(socket), router, store, port),
                     [](std::exception_ptr) {});
      continue;
    }
    if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
        ec == asio::error::connection_reset)
      continue;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await pause.async_wait(kUse);
  }
}

}  // namespace quor::daemon
