// One HTTP/1.1 connection: requests read and answered in turn until either side
// closes. Never throws; a failure ends only this connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "daemon/router.h"
#include "daemon/store_work.h"

namespace quor::daemon {

inline constexpr size_t kTargetLimit = 65'534;  // longer targets: 414
inline constexpr size_t kFieldLimit = 100;      // more fields: 431
inline constexpr size_t kHeadLimit = 417'792;   // longer heads: 431

// `port`: the listener's port, which a request's Host and Origin must name (else 403).
// Routes without a record are answered on the session's own thread, the others through
// `store`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              std::shared_ptr<StoreWork> store, uint16_t port);
// The same with the port the socket is bound to (0, which no Host matches, when the
// socket is not a TCP one).
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              std::shared_ptr<StoreWork> store);

}  // namespace quor::daemon
