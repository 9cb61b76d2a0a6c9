// The input is everything a client sends on one connection, served by the real
// session over loopback TCP on one thread, so each run is deterministic and ends
// when both sides have closed. "{port}" in the input stands for the listener's
// port, so that inputs naming this listener (Host, Origin) stay valid from run
// to run. Handlers only echo their input: no store and no files. Beyond "no
// crash": the session ends, a complete head is answered, and the answer starts
// with a status line this server may give.
#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/router.h"
#include "daemon/session.h"
#include "daemon/store_work.h"
#include "fuzz_check.h"
#include "models/graph_records.h"
#include "models/requests.h"

namespace quor::fuzz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using daemon::Form;
using daemon::Input;
using daemon::Method;
using daemon::RequestInput;
using daemon::Route;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

template <class T>
Result<T> echo(const T& v) {
  return v;
}

// The daemon's paths and input kinds, with echoing handlers.
std::vector<Route> routes() {
  std::vector<Route> r;
  r.push_back(Route{Method::kGet, "/health", Input::kNone,
                    [](const RequestInput&) { return daemon::json_reply("{\"ok\":true}"); }});
  r.push_back(Route{Method::kGet, "/runtime-identity", Input::kState, [](const RequestInput& in) {
                      return daemon::json_reply(json::write_direct(in.state->identity));
                    }});
  r.push_back(daemon::body_route<OpenTargetRequest>("/open-target", echo<OpenTargetRequest>));
  r.push_back(daemon::query_route<SnapshotQuery>("/runtime-snapshot", echo<SnapshotQuery>));
  r.push_back(daemon::query_route<ListExecutionEventsQuery>("/execution-events",
                                                            echo<ListExecutionEventsQuery>));
  r.push_back(daemon::query_route<SnapshotQuery>("/repo-graph", echo<SnapshotQuery>));
  r.push_back(
      daemon::body_route<PersistRepoGraphRequest>("/repo-graph", echo<PersistRepoGraphRequest>));
  r.push_back(
      daemon::query_route<SnapshotQuery>("/repo-pack/status", echo<SnapshotQuery>, Form::kDirect));
  r.push_back(daemon::body_route<PersistDerivedOutputRequest>("/persist-derived-output",
                                                              echo<PersistDerivedOutputRequest>));
  return r;
}

bool allowed_status(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"100", "200", "400", "403", "404", "405",
                                                "413", "414", "415", "422", "431"};
  for (auto c : kCodes)
    if (code == c) return true;
  return false;
}

// A complete head gets an answer; only an HTTP/2 preface, or a head cut short,
// is closed without one.
bool expects_answer(std::string_view input) {
  return !input.starts_with("PRI * HTTP/2.0") && input.find("\r\n\r\n") != std::string_view::npos;
}

asio::awaitable<void> send_all(tcp::socket& s, std::string_view input) {
  // A server that closed early fails the write; what it answered is still read.
  co_await asio::async_write(s, asio::buffer(input.data(), input.size()), kUse);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads until the server closes; reading runs beside the writer so that neither
// side can stall the other on a full socket buffer.
asio::awaitable<void> receive_all(tcp::socket& s, std::string& out) {
  std::array<char, 1 << 16> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    out.append(buf.data(), n);
    if (ec) break;
  }
}

struct Fixture {
  Fixture()
      : acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port_number(acceptor.local_endpoint().port()),
        port(std::to_string(port_number)),
        router(std::make_shared<const daemon::Router>(routes(), daemon::AppState{})),
        store(std::make_shared<daemon::StoreWork>(1, 1)) {
    // Writes to a peer that closed must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  asio::io_context ctx{1};
  tcp::acceptor acceptor;
  uint16_t port_number;
  std::string port;
  std::shared_ptr<const daemon::Router> router;
  std::shared_ptr<daemon::StoreWork> store;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

std::string with_port(std::string_view input, const std::string& port) {
  constexpr std::string_view kMark = "{port}";
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = input.find(kMark, at)) != std::string_view::npos; at = hit + kMark.size())
    out.append(input.substr(at, hit - at)).append(port);
  out.append(input.substr(at));
  return out;
}

}  // namespace
}  // namespace quor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::fuzz;
  Fixture& f = fixture();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string request = with_port(input, f.port);

  // Connecting and accepting run on the loop too: a blocking call would be cut
  // short (EINTR) by libFuzzer's timer signal.
  tcp::socket client(f.ctx), server(f.ctx);
  boost::system::error_code connect_ec, accept_ec, ec;
  std::string received;
  f.ctx.restart();
  f.acceptor.async_accept(server, [&](boost::system::error_code e) {
    accept_ec = e;
    if (!e)
      asio::co_spawn(
          f.ctx,
          quor::daemon::serve_connection(std::move(server), f.router, f.store, f.port_number),
          asio::detached);
  });
  client.async_connect(f.acceptor.local_endpoint(), [&](boost::system::error_code e) {
    connect_ec = e;
    if (e) return;
    asio::co_spawn(f.ctx, send_all(client, request), asio::detached);
    asio::co_spawn(f.ctx, receive_all(client, received), asio::detached);
  });
  f.ctx.run();
  check(!accept_ec && !connect_ec, "connection failed", accept_ec.message() + connect_ec.message());
  // A reset instead of an orderly close leaves no TIME_WAIT behind, so a long
  // run does not run out of ports.
  client.set_option(asio::socket_base::linger(true, 0), ec);
  client.close(ec);

  check(!received.empty() || !expects_answer(request), "complete head left unanswered");
  if (!received.empty()) {
    std::string_view r = received;
    bool status_line = (r.starts_with("HTTP/1.1 ") || r.starts_with("HTTP/1.0 ")) &&
                       r.size() >= 13 && r[12] == ' ' && allowed_status(r.substr(9, 3));
    check(status_line, "unexpected first answer", r.substr(0, 200));
  }
  return 0;
}
