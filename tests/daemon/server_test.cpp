// The HTTP session over real sockets, with test-only routes: bodies, limits,
// continuation and what is left of a request after its answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "daemon/in_process_server.h"
#include "daemon/probe_routes.h"
#include "support/daemon_harness.h"

namespace quor::daemon {
namespace {

using quor::testing::HttpConnection;
using quor::testing::HttpResponse;

// This is the exact plain-text body of a 413. Its prefix also opens other body-read failures, as
// the malformed-chunk test checks.
constexpr const char* kLimitText = "Failed to buffer the request body: length limit exceeded";

// Formats n as lowercase hexadecimal without a prefix, the form of a chunk-size line; hex(17)
// gives '11'. 32 bytes hold any size_t in hex plus the terminator.
std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Each test gets its own in-process server with the probe routes, so limits and closed connections
// never carry over between tests.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(probe::probe_routes()) {}
  HttpConnection connect() { return HttpConnection(server_.port()); }
  // The Host field of a request to this listener.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"; }

  // Head of a POST to /probe-size (which answers the body's size).
  std::string size_head(std::string_view framing) const {
    // framing holds one or more field lines without their last CRLF; the two appended CRLFs end
    // that line and then the head. Example: 'Expect: 100-continue', CRLF, 'Content-Length: 3'
    // gives two fields.
    return "POST /probe-size HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n" +
           std::string(framing) + "\r\n\r\n";
  }
  std::string length_head(size_t n) const {
    return size_head("Content-Length: " + std::to_string(n));
  }

  InProcessServer server_;
};

// /probe-size answers the body's byte count. A body of exactly kBodyLimit is read in full, and the
// follow-up request shows the connection stays usable.
TEST_F(ServerTest, BodyOfExactlyTheLimitIsRead) {
  HttpConnection c = connect();
  ASSERT_TRUE(c.send_all(length_head(kBodyLimit)));
  ASSERT_TRUE(c.send_all(std::string(kBodyLimit, 'x')));
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kBodyLimit));
  EXPECT_EQ(c.request("GET", "/probe-query?targetRoot=a").status, 200);
}

// Only the head is sent, so the 413 can only come from the declared length. The connection closes
// because the body stays unread.
TEST_F(ServerTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  HttpConnection c = connect();
  ASSERT_TRUE(c.send_all(length_head(kBodyLimit + 1)));
  HttpResponse r = c.read_response();  // no body byte was sent
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, kLimitText);
  EXPECT_EQ(r.header("connection"), "close");
}

// The whole oversized body is already on the wire when the answer comes. The client still reads
// the 413, and after it stops sending, the server closes.
TEST_F(ServerTest, ClientStillSendingARefusedBodyGetsTheAnswer) {
  HttpConnection c = connect();
  c.send_all(length_head(kBodyLimit + 1) + std::string(kBodyLimit + 1, 'x'));
  EXPECT_EQ(c.read_response().status, 413);
  c.shutdown_write();
  EXPECT_TRUE(c.closed_by_peer());
}

// Chunks of 5 and 6 bytes are joined into 11 bytes and ended by the zero-size chunk; the
// connection is then reused.
TEST_F(ServerTest, ChunkedBodyIsAssembled) {
  HttpConnection c = connect();
  c.send_all(size_head("Transfer-Encoding: chunked") + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "11");
  EXPECT_EQ(c.request("GET", "/probe-query?targetRoot=a").status, 200);
}

// The total is checked against kBodyLimit when a chunk size is read, not after its data arrives.
// The second block shows that one size line over the limit is enough for a 413.
TEST_F(ServerTest, ChunkedBodyIsRefusedWhenTheExcessIsAnnounced) {
  {
    HttpConnection c = connect();
    // A full body's worth, then one more byte announced: refused before it is sent.
    c.send_all(size_head("Transfer-Encoding: chunked") + hex(kBodyLimit) + "\r\n");
    c.send_all(std::string(kBodyLimit, 'x') + "\r\n1\r\n");
    HttpResponse r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, kLimitText);
  }
  {
    HttpConnection c = connect();
    c.send_all(size_head("Transfer-Encoding: chunked") + hex(kBodyLimit + 1) + "\r\n");
    EXPECT_EQ(c.read_response().status, 413);
  }
}

// 'zz' is not a hex size, so reading the body fails with a 400 whose body starts with the
// body-failure prefix, and the connection closes.
TEST_F(ServerTest, MalformedChunkIsABodyReadFailure) {
  HttpConnection c = connect();
  c.send_all(size_head("Transfer-Encoding: chunked") + "zz\r\n");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
  EXPECT_TRUE(c.closed_by_peer());
}

// With application/json, the server first sends the interim 100 and only then reads the three
// bytes. Without Content-Type, the 415 arrives in place of the 100, so the content type is judged
// before the client is asked for the body.
TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyWillBeRead) {
  HttpConnection c = connect();
  c.send_all(size_head("Expect: 100-continue\r\nContent-Length: 3"));
  EXPECT_EQ(c.read_response().status, 100);
  c.send_all("abc");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3");

  HttpConnection refused = connect();
  refused.send_all("POST /probe-size HTTP/1.1\r\n" + host() +
                   "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(refused.read_response().status, 415);
}

// The whole two-byte body went with the request, so the 415 leaves nothing unread and the
// connection stays open without Connection: close.
TEST_F(ServerTest, RefusalWithTheWholeBodyReceivedKeepsTheConnection) {
  HttpConnection c = connect();
  HttpResponse r = c.request("POST", "/probe-body", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.header("connection"), std::nullopt);
  EXPECT_EQ(c.request("GET", "/probe-query?targetRoot=a").status, 200);
}

// /probe-query answers 200 from its query, but the 100 declared bytes are not all there, so the
// server closes. The bytes shaped like a /probe-throws request lie inside the declared body and
// get no answer.
TEST_F(ServerTest, UnreadBodyBytesAreNeverParsedAsARequest) {
  HttpConnection c = connect();
  // The declared body is not all there; what follows must not be answered.
  c.send_all("GET /probe-query?targetRoot=a HTTP/1.1\r\n" + host() +
             "Content-Length: 100\r\n\r\nGET /probe-throws HTTP/1.1\r\n" + host() + "\r\n");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  c.shutdown_write();
  EXPECT_EQ(c.read_until_close(), "");
}

// Three requests go out in one write. The POST's 4-byte body must be consumed exactly so the third
// head starts at the right byte, and the answers come back in sending order.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpConnection c = connect();
  c.send_all("GET /probe-query?targetRoot=one HTTP/1.1\r\n" + host() + "\r\n" +
             "POST /probe-size HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n" +
             "Content-Length: 4\r\n\r\nabcd" + "GET /probe-query?targetRoot=two HTTP/1.1\r\n" +
             host() + "\r\n");
  EXPECT_NE(c.read_response().body.find("\"one\""), std::string::npos);
  EXPECT_EQ(c.read_response().body, "4");
  EXPECT_NE(c.read_response().body.find("\"two\""), std::string::npos);
}

// An exception in a handler becomes a plain-text 500 without dropping the connection.
TEST_F(ServerTest, HandlerExceptionIsA500AndTheConnectionLives) {
  HttpConnection c = connect();
  HttpResponse r = c.request("GET", "/probe-throws");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(c.request("GET", "/probe-query?targetRoot=a").status, 200);
}

// targetRoot=fail makes the probe fail. The body is only the outer message text, and
// Content-Length matches its 13 bytes.
TEST_F(ServerTest, StoreFailureTextIsPlain) {
  HttpResponse r = connect().request("GET", "/probe-query?targetRoot=fail");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "outer message");
  EXPECT_EQ(r.header("content-length"), "13");
}

// The AppState passed to the server is what handlers read: the launch mode set here comes back in
// the body, and callerSurface is still empty.
TEST(ServerState, HandlersSeeTheSharedIdentity) {
  AppState state;
  state.identity.launch_mode = "probe-mode";
  InProcessServer server(probe::probe_routes(), state);
  HttpResponse r = HttpConnection(server.port()).request("GET", "/probe-identity");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"launchMode":"probe-mode","callerSurface":"")")) << r.body;
}

}  // namespace
}  // namespace quor::daemon
