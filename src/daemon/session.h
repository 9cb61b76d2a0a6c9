// One HTTP/1.1 connection: requests read and answered in turn until either side
// closes. Never throws; a failure ends only this connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "daemon/router.h"

namespace quor::daemon {

inline constexpr size_t kTargetLimit = 65'534;  // longer targets: 414
inline constexpr size_t kFieldLimit = 100;      // more fields: 431
inline constexpr size_t kHeadLimit = 417'792;   // longer heads: 431

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

}  // namespace quor::daemon
