#include "daemon/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/origin_guard.h"
#include "models/text.h"

namespace quor::daemon {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Bytes discarded before closing, so that a client still sending receives our
// answer instead of a reset; past this much it gets the reset.
constexpr size_t kLingerLimit = size_t{64} << 20;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n";
constexpr int kServedBeforeYield = 16;

// Keeps the head in plain strings: Beast's basic_fields cannot hold a value past
// 64 KiB, and the head may be 408 KiB. Counts fields as they arrive.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kHeadLimit);
    body_limit(boost::none);  // the declared length is checked by the router
  }

  std::string method;
  std::string target;
  int version = 11;
  std::optional<std::string> content_type;  // the first Content-Type field
  bool expect_continue = false;
  bool h2_preface = false;
  bool target_too_long = false;
  bool too_many_fields = false;
  bool keep_body = false;  // false: body bytes are parsed and dropped
  std::string body;
  OriginFields origin_fields;

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code& ec) override {
    if (v != 10 && v != 11) {
      ec = http::error::bad_version;
      return;
    }
    version = v;
    if (t.size() > kTargetLimit) {
      target_too_long = true;
      ec = http::error::bad_target;
      return;
    }
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  static std::string_view name_of(beast::string_view s) { return {s.data(), s.size()}; }
  void on_field_impl(http::field f, beast::string_view, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kFieldLimit) {
      too_many_fields = true;
      ec = http::error::header_limit;
      return;
    }
    if (f == http::field::transfer_encoding) transfer_encoding_ = true;
    if (f == http::field::content_type) {
      if (!content_type) content_type.emplace(value.data(), value.size());
    } else if (f == http::field::expect) {
      expect_continue =
          expect_continue || iequals(std::string_view(value.data(), value.size()), "100-continue");
    } else if (f == http::field::host) {
      if (origin_fields.host_count++ == 0) origin_fields.host.assign(value.data(), value.size());
    } else if (f == http::field::origin) {
      if (origin_fields.origin_count++ == 0)
        origin_fields.origin.assign(value.data(), value.size());
    } else if (f == http::field::sec_fetch_site) {
      origin_fields.foreign_fetch_site =
          origin_fields.foreign_fetch_site || is_foreign_fetch_site(name_of(value));
    }
  }
  // A body framed by a coding other than chunked has no length we could trust:
  // reading on would parse its bytes as the next request.
  void on_header_impl(beast::error_code& ec) override {
    if (transfer_encoding_ && !chunked()) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // A declared length is a promise, not bytes: reserve only part of it up front.
    constexpr uint64_t kReserveLimit = uint64_t{8} << 20;
    if (keep_body && length) body.reserve(static_cast<size_t>(std::min(*length, kReserveLimit)));
  }
  size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    if (keep_body) body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    if (keep_body) body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t fields_ = 0;
  bool transfer_encoding_ = false;
};

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category();
}

// The status line and fields; the body is written from the reply itself, not copied.
std::string format_head(const Reply& reply, int version, bool keep_alive) {
  std::string out;
  out.reserve(160);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out.append(http::obsolete_reason(http::int_to_status(reply.status)));
  out += "\r\n";
  if (!reply.content_type.empty())
    out.append("Content-Type: ").append(reply.content_type) += "\r\n";
  if (!reply.allow.empty()) out.append("Allow: ").append(reply.allow) += "\r\n";
  out.append("Content-Length: ").append(std::to_string(reply.body.size())) += "\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

class Session {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Router> router,
          std::shared_ptr<StoreWork> store, uint16_t port)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        store_(std::move(store)),
        port_(port) {}

  asio::awaitable<void> run() {
    beast::error_code nb;
    socket_.non_blocking(true, nb);
    if (nb) {
      co_await close();
      co_return;
    }
    for (;;) {
      RequestParser parser;
      auto [ec, head_bytes] = co_await read_head(parser);
      if (ec) {
        if (!is_http_error(ec) || ec == http::error::end_of_stream ||
            ec == http::error::partial_message || (first_ && parser.h2_preface)) {
          co_await close();
          co_return;
        }
        unsigned status = 400;
        if (parser.target_too_long) status = 414;
        if (parser.too_many_fields || ec == http::error::header_limit) status = 431;
        co_await refuse(status, parser.version);
        co_return;
      }
      if (head_bytes > kHeadLimit) {
        co_await refuse(431, parser.version);
        co_return;
      }
      first_ = false;
      if (!co_await serve_one(parser)) co_return;
      // A client that keeps requests queued would otherwise never give this worker
      // back: now and then let the other connections waiting for it run.
      if (++served_without_wait_ >= kServedBeforeYield) {
        served_without_wait_ = 0;
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      }
    }
  }

 private:
  // async_read_header, except that a head already complete in the buffer which
  // Beast still wants more bytes for (a version token shorter than 8 bytes at the
  // end of the data, "GET / x\r\n\r\n") is refused as malformed instead of
  // waiting for bytes that never come.
  asio::awaitable<std::tuple<beast::error_code, size_t>> read_head(RequestParser& parser) {
    size_t used = 0;
    for (;;) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        auto before = buffer_.data();
        // Judged on the connection's first bytes: Beast consumes part of a head
        // that it refuses, and what is left may itself read "PRI * HTTP/2.0".
        parser.h2_preface =
            first_ && std::string_view(static_cast<const char*>(before.data()), before.size())
                          .starts_with(kH2Preface);
        size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        used += n;
        if (!ec) {
          if (parser.is_header_done()) co_return std::tuple{ec, used};
          if (n > 0) continue;
        } else if (ec != http::error::need_more) {
          co_return std::tuple{ec, used};
        } else {
          auto data = buffer_.data();
          std::string_view seen(static_cast<const char*>(data.data()), data.size());
          if (seen.find("\r\n\r\n") != std::string_view::npos)
            co_return std::tuple{beast::error_code(http::error::bad_version), used};
        }
      }
      auto [rec, n] = co_await read_some(buffer_.prepare(beast::read_size(buffer_, 65536)));
      if (rec == asio::error::eof) {
        if (!parser.got_some())
          co_return std::tuple{beast::error_code(http::error::end_of_stream), used};
        parser.put_eof(ec);
        co_return std::tuple{ec ? ec : beast::error_code(http::error::partial_message), used};
      }
      if (rec) co_return std::tuple{rec, used};
      buffer_.commit(n);
    }
  }

  // The socket is non-blocking and these try the call first, awaiting readiness only
  // when it would block. Asio 1.81 posts an operation that completes at once to the
  // shared queue, where another worker picks it up: a wake-up and a cold thread on
  // every request. Readiness from the reactor resumes on the thread that saw it.
  asio::awaitable<std::tuple<beast::error_code, size_t>> read_some(asio::mutable_buffer into) {
    for (;;) {
      beast::error_code ec;
      size_t n = socket_.read_some(into, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return std::tuple{ec, n};
      }
      served_without_wait_ = 0;
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kUse);
      if (wec) co_return std::tuple{wec, size_t{0}};
    }
  }

  // Head and body go out in one gathered write, so a small answer is one segment.
  asio::awaitable<std::tuple<beast::error_code, size_t>> write_all(std::string_view head,
                                                                   std::string_view body = {}) {
    const size_t total = head.size() + body.size();
    size_t done = 0;
    while (done < total) {
      beast::error_code ec;
      if (done < head.size()) {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head.substr(done)),
                                                      asio::buffer(body)};
        done += socket_.write_some(parts, ec);
      } else {
        done += socket_.write_some(asio::buffer(body.substr(done - head.size())), ec);
      }
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return std::tuple{ec, done};
      }
      served_without_wait_ = 0;
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, kUse);
      if (wec) co_return std::tuple{wec, done};
    }
    co_return std::tuple{beast::error_code{}, done};
  }

  // http::async_read without its posted completion when the body is already buffered.
  asio::awaitable<beast::error_code> read_body(RequestParser& parser) {
    while (!parser.is_done()) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        size_t n = parser.put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && n > 0) continue;
      }
      auto [rec, n] = co_await read_some(buffer_.prepare(beast::read_size(buffer_, 65536)));
      if (rec == asio::error::eof) {
        ec = {};
        parser.put_eof(ec);
        co_return ec;
      }
      if (rec) co_return rec;
      buffer_.commit(n);
    }
    co_return beast::error_code{};
  }

  // Answers one request whose head is read; false when the connection is done.
  asio::awaitable<bool> serve_one(RequestParser& parser) {
    TargetParts parts = split_target(parser.target);
    std::optional<std::string_view> content_type;
    if (parser.content_type) content_type = *parser.content_type;
    std::optional<uint64_t> declared;
    if (auto n = parser.content_length()) declared = *n;
    // Refused before path matching, so a foreign page learns nothing of the paths.
    Router::Admission admission;
    if (!is_same_site_request(parser.origin_fields, port_)) {
      admission.refusal = Reply{403, "", "", ""};
    } else {
      admission = router_->admit(parser.method, parts.path, content_type, declared);
    }

    std::optional<Reply> reply;
    if (admission.route == nullptr) {
      reply = std::move(admission.refusal);
    } else if (admission.route->input == Input::kBody && !parser.is_done()) {
      if (parser.expect_continue && parser.version == 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await write_all(kContinue);
        if (wec) {
          co_await close();
          co_return false;
        }
      }
      parser.keep_body = true;
      parser.body_limit(kBodyLimit);
      beast::error_code rec = co_await read_body(parser);
      if (rec == http::error::body_limit) {
        reply = text_reply(413, std::string(kBodyTooLarge));
      } else if (rec) {
        reply = text_reply(400, "Failed to buffer the request body: " + rec.message());
      }
    }
    if (!reply) {
      const Route& route = *admission.route;
      // Neither touches a store: a busy target never delays them.
      if (route.input == Input::kNone || route.input == Input::kState) {
        reply = router_->run(route, parts.query, parser.body);
      } else {
        reply = co_await store_->serve(*router_, route, parts.query, parser.body);
      }
    }

    // Leftover body bytes must never be read as the next request.
    bool keep_alive = parser.keep_alive() && finish_from_buffer(parser);
    std::string head = format_head(*reply, parser.version, keep_alive);
    auto [wec, wn] = co_await write_all(
        head, admission.head ? std::string_view() : std::string_view(reply->body));
    if (wec || !keep_alive) {
      co_await close();
      co_return false;
    }
    co_return true;
  }

  // Completes an unread body from bytes already received, never from the socket.
  bool finish_from_buffer(RequestParser& parser) {
    if (parser.is_done()) return true;
    parser.keep_body = false;
    parser.body_limit(boost::none);
    while (!parser.is_done()) {
      if (buffer_.size() == 0) return false;
      beast::error_code ec;
      size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec || n == 0) return false;
    }
    return true;
  }

  asio::awaitable<void> refuse(unsigned status, int version) {
    const std::string head = format_head(Reply{status, "", "", ""}, version, false);
    co_await write_all(head);
    co_await close();
  }

  // Half-closes, then drops what the client still sends until it closes too. The
  // kernel discards the bytes (MSG_TRUNC on TCP), so a lingering connection costs
  // no buffer of its own, and the request buffer is given back first.
  asio::awaitable<void> close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_ = beast::flat_buffer();
    size_t dropped = 0;
    while (dropped < kLingerLimit) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kUse);
      if (ec) break;
      const ssize_t n = ::recv(socket_.native_handle(), nullptr, kLingerLimit - dropped,
                               MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<StoreWork> store_;
  beast::flat_buffer buffer_;
  uint16_t port_;
  bool first_ = true;            // no request read yet: only now may the HTTP/2 preface come
  int served_without_wait_ = 0;  // requests answered since this connection last waited
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<StoreWork> store, uint16_t port) {
  try {
    Session session(std::move(socket), std::move(router), std::move(store), port);
    co_await session.run();
  } catch (...) {
    // A fault in one connection must not reach the other connections.
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<StoreWork> store) {
  beast::error_code ec;
  auto local = socket.local_endpoint(ec);
  uint16_t port = !ec && local.address().is_v4() ? local.port() : 0;
  return serve_connection(std::move(socket), std::move(router), std::move(store), port);
}

}  // namespace quor::daemon
