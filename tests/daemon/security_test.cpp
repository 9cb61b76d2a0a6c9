// Requests a web page could make the user's browser send (a foreign Host after DNS
// rebinding, a foreign Origin) are refused with 403 before any route runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/origin_guard.h"
#include "support/daemon_harness.h"
#include "support/shared_daemon.h"
#include "support/temp_dir.h"

namespace quor::daemon {
namespace {

using quor::testing::HttpConnection;
using quor::testing::HttpResponse;
using quor::testing::TempDir;
using quor::testing::url_encode;

TEST(SameSiteRequest, HostAndOriginMustNameThisListener) {
  struct Case {
    const char* name;
    OriginFields fields;
    bool passes;
  };
  // The port is matched as exact decimal text, not as a number. '04321' and '+4321' fail, and so
  // does an empty port after the colon, while no colon at all passes. Other loopback spellings,
  // user info, a trailing dot and a trailing blank are refused too.
  const Case cases[] = {
      {"neither field", {0, "", 0, ""}, true},
      {"loopback address", {1, "127.0.0.1:4321", 0, ""}, true},
      {"localhost", {1, "localhost:4321", 0, ""}, true},
      {"localhost in capitals", {1, "LOCALHOST:4321", 0, ""}, true},
      {"localhost in mixed case", {1, "LocalHost:4321", 0, ""}, true},
      {"address without port", {1, "127.0.0.1", 0, ""}, true},
      {"localhost without port", {1, "LocalHost", 0, ""}, true},
      {"empty port", {1, "127.0.0.1:", 0, ""}, false},
      {"port 80", {1, "127.0.0.1:80", 0, ""}, false},
      {"next port", {1, "127.0.0.1:4322", 0, ""}, false},
      {"port with leading zero", {1, "127.0.0.1:04321", 0, ""}, false},
      {"port with sign", {1, "localhost:+4321", 0, ""}, false},
      {"port only", {1, ":4321", 0, ""}, false},
      {"empty Host", {1, "", 0, ""}, false},
      {"foreign name", {1, "evil.example:4321", 0, ""}, false},
      {"foreign name without port", {1, "evil.example", 0, ""}, false},
      {"localhost with final dot", {1, "localhost.:4321", 0, ""}, false},
      {"loopback as a label", {1, "127.0.0.1.evil.example:4321", 0, ""}, false},
      {"other loopback spelling", {1, "2130706433:4321", 0, ""}, false},
      {"IPv6 loopback", {1, "[::1]:4321", 0, ""}, false},
      {"user info", {1, "user@localhost:4321", 0, ""}, false},
      {"port twice", {1, "localhost:4321:4321", 0, ""}, false},
      {"trailing blank", {1, "localhost:4321 ", 0, ""}, false},
      {"two local Host fields", {2, "127.0.0.1:4321", 0, ""}, false},
      {"local Origin", {1, "127.0.0.1:4321", 1, "http://127.0.0.1:4321"}, true},
      {"localhost Origin", {1, "127.0.0.1:4321", 1, "http://localhost:4321"}, true},
      {"Origin in capitals", {1, "127.0.0.1:4321", 1, "HTTP://LOCALHOST:4321"}, true},
      {"Origin without Host", {0, "", 1, "http://localhost:4321"}, true},
      {"null Origin", {1, "127.0.0.1:4321", 1, "null"}, false},
      {"empty Origin", {1, "127.0.0.1:4321", 1, ""}, false},
      {"https Origin", {1, "127.0.0.1:4321", 1, "https://localhost:4321"}, false},
      {"Origin without port", {1, "127.0.0.1:4321", 1, "http://localhost"}, false},
      {"Origin with path", {1, "127.0.0.1:4321", 1, "http://localhost:4321/"}, false},
      {"Origin of another port", {1, "127.0.0.1:4321", 1, "http://localhost:4322"}, false},
      {"foreign Origin", {1, "127.0.0.1:4321", 1, "http://evil.example"}, false},
      {"foreign Origin on the port", {1, "127.0.0.1:4321", 1, "http://evil.example:4321"}, false},
      {"Origin with a suffix",
       {1, "127.0.0.1:4321", 1, "http://localhost:4321.evil.example"},
       false},
      {"scheme only", {1, "127.0.0.1:4321", 1, "http://"}, false},
      {"two local Origin fields", {1, "127.0.0.1:4321", 2, "http://localhost:4321"}, false},
      {"foreign Origin without Host", {0, "", 1, "http://evil.example"}, false},
  };
  // The case name is streamed into each expectation, so a failure says which row broke.
  for (const Case& c : cases) EXPECT_EQ(is_same_site_request(c.fields, 4321), c.passes) << c.name;
}

// When the listener's port is 0, any Host or Origin that names port 0 is refused. A request
// carrying neither field still passes, as in the first table row.
TEST(SameSiteRequest, AnUnknownPortMatchesNothing) {
  EXPECT_FALSE(is_same_site_request({1, "127.0.0.1:0", 0, ""}, 0));
  EXPECT_FALSE(is_same_site_request({0, "", 1, "http://localhost:0"}, 0));
  EXPECT_TRUE(is_same_site_request({0, "", 0, ""}, 0));
}

// Tests below share one running daemon through SharedDaemonTest, so they read its port instead of
// assuming one.
class SecurityTest : public quor::testing::SharedDaemonTest {
 protected:
  static std::string port() { return std::to_string(daemon().port()); }
  // Returns any port other than the listener's: the next one up, or 1024 when the listener sits at
  // 65535, where adding one would leave the valid range. Example: 4321 gives 4322.
  static std::string other_port() {
    return std::to_string(daemon().port() == 65'535 ? 1024 : daemon().port() + 1);
  }
};

// The heads are built by hand, so field spelling, order and duplicates are under the test's
// control. The cases show the guard runs before routing: an unknown path answers 403 rather than
// not-found, a PUT to /repo-graph answers 403, and so does a POST without Content-Type. Field
// names match in any case. Blanks around the Host value are stripped before the check, since the
// check itself refuses a trailing blank.
TEST_F(SecurityTest, ForeignHostOrOriginIsRefusedBeforeRouting) {
  const std::string local = "Host: 127.0.0.1:" + port() + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // Requests without any Host pass under both HTTP/1.0 and HTTP/1.1, matching the unit table's
  // 'neither field' row.
  const Case cases[] = {
      {"loopback Host", "GET /health HTTP/1.1\r\n" + local, 200},
      {"localhost Host in capitals", "GET /health HTTP/1.1\r\nHost: LOCALHOST:" + port() + "\r\n",
       200},
      {"blanks around the Host value",
       "GET /health HTTP/1.1\r\nHost: \t localhost:" + port() + " \t\r\n", 200},
      {"no Host, HTTP/1.0", "GET /health HTTP/1.0\r\n", 200},
      {"no Host, HTTP/1.1", "GET /health HTTP/1.1\r\n", 200},
      {"same-site Origin",
       "GET /health HTTP/1.1\r\n" + local + "Origin: http://localhost:" + port() + "\r\n", 200},
      {"Host without port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
      {"Host of another port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + other_port() + "\r\n",
       403},
      {"foreign Host on the port", "GET /health HTTP/1.1\r\nHost: evil.example:" + port() + "\r\n",
       403},
      {"empty Host", "GET /health HTTP/1.1\r\nHost:\r\n", 403},
      {"two Host fields", "GET /health HTTP/1.1\r\n" + local + local, 403},
      {"Host name in lower case", "GET /health HTTP/1.1\r\nhost: evil.example\r\n", 403},
      {"null Origin", "GET /health HTTP/1.1\r\n" + local + "Origin: null\r\n", 403},
      {"empty Origin", "GET /health HTTP/1.1\r\n" + local + "Origin:\r\n", 403},
      {"foreign Origin", "GET /health HTTP/1.1\r\n" + local + "ORIGIN: http://evil.example\r\n",
       403},
      {"https Origin",
       "GET /health HTTP/1.1\r\n" + local + "Origin: https://localhost:" + port() + "\r\n", 403},
      {"two Origin fields",
       "GET /health HTTP/1.1\r\n" + local + "Origin: http://localhost:" + port() +
           "\r\nOrigin: http://localhost:" + port() + "\r\n",
       403},
      {"unknown path, foreign Host", "GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n", 403},
      {"wrong method, foreign Origin",
       "PUT /repo-graph HTTP/1.1\r\n" + local + "Origin: http://evil.example\r\n", 403},
      {"HEAD, foreign Host", "HEAD /health HTTP/1.1\r\nHost: evil.example\r\n", 403},
      {"POST without content type, foreign Origin",
       "POST /open-target HTTP/1.1\r\n" + local + "Origin: null\r\nContent-Length: 0\r\n", 403},
  };
  for (const Case& c : cases) {
    // The extra CRLF ends the head; each case text holds only the request line and its fields.
    HttpResponse r = raw(c.head + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only refusals get the stricter checks below; for a 200 the status is all that matters.
    if (c.status != 403) continue;
    // A refusal carries an empty body, Content-Length 0, and no Content-Type or Allow, so nothing
    // about the route or its method list reaches the foreign page.
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(r.header("content-length"), "0") << c.name;
    EXPECT_EQ(r.header("content-type"), std::nullopt) << c.name;
    EXPECT_EQ(r.header("allow"), std::nullopt) << c.name;
  }
}

// Refused requests must leave no trace on disk. The routes that would register a target root
// create its .agent directory, and it must still be missing after four refusals. The closing
// request from the listener's own origin shows the same body would have registered it.
TEST_F(SecurityTest, RefusedRequestsRegisterNoTarget) {
  TempDir root;
  const std::string query = "/runtime-snapshot?targetRoot=" + url_encode(root.path().string());
  const std::string body = R"({"targetRoot":")" + root.path().string() + R"("})";
  EXPECT_EQ(daemon().request("GET", query, "", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(daemon().request("GET", query, "", {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(daemon()
                .request("POST", "/open-target", body,
                         {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}})
                .status,
            403);
  // A foreign name on the right port is the shape of a DNS-rebound request, and it is refused like
  // any other foreign Host.
  EXPECT_EQ(
      daemon()
          .request("POST", "/open-target", body,
                   {{"Content-Type", "application/json"}, {"Host", "rebound.example:" + port()}})
          .status,
      403);
  EXPECT_FALSE(std::filesystem::exists(root / ".agent"));
  // The same requests from the listener's own origin do register it.
  EXPECT_EQ(
      daemon()
          .request("POST", "/open-target", body,
                   {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + port()}})
          .status,
      200);
  // The database file appears once the request is accepted, so its earlier absence came from the
  // refusals and not from a wrong path.
  EXPECT_TRUE(std::filesystem::exists(root / ".agent/state/runtime.sqlite3"));
}

// Each head below also carries a foreign Host and a null Origin, yet the answer is the head's own
// error (400, 414 or 431), not 403. The head is judged before the origin check, and each such
// error ends with the server closing the connection.
TEST_F(SecurityTest, MalformedHeadsAreAnsweredFirst) {
  const std::string foreign = "Host: evil.example\r\nOrigin: null\r\n";
  std::string many = "GET /health HTTP/1.1\r\n" + foreign;
  // These 100 extra fields, on top of Host and Origin, push the head past the field count that
  // yields 431.
  for (int i = 0; i < 100; ++i) many += "X-Field-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"bad field", "GET /health HTTP/1.1\r\n" + foreign + "Bad Header\r\n\r\n", 400},
      {"target too long",
       "GET /health?" + std::string(65'535, 'a') + " HTTP/1.1\r\n" + foreign + "\r\n", 414},
      {"too many fields", many + "\r\n", 431},
  };
  for (const Case& c : cases) {
    HttpConnection conn = daemon().connect();
    conn.send_all(c.bytes);
    HttpResponse r = conn.read_response();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
  }
}

// A refused request with no body leaves nothing unread. The server answers without Connection:
// close, and the same connection then serves the next, accepted request.
TEST_F(SecurityTest, ConnectionStaysOpenAfterARefusalWithoutBody) {
  HttpConnection c = daemon().connect();
  HttpResponse refused = c.request("GET", "/health", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("connection"), std::nullopt);
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

// Content-Length declares 100 bytes but fewer arrive, followed by text shaped like a second
// request. The server refuses, announces Connection: close, and sends nothing more once the client
// ends its side.
TEST_F(SecurityTest, UnreadBodyAfterARefusalClosesTheConnection) {
  HttpConnection c = daemon().connect();
  // Part of the declared body only, then what would be a second request.
  c.send_all(
      "POST /open-target HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"targetRoot\":"
      "GET /health HTTP/1.1\r\n\r\n");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("connection"), "close");
  c.shutdown_write();
  // An empty read until close means the trailing GET was never answered as a request.
  EXPECT_EQ(c.read_until_close(), "");
}

// With Expect: 100-continue, the first answer read is the 403, not an interim 100, so the client
// is never invited to send the body. The connection then closes, because the declared two bytes
// stay unread.
TEST_F(SecurityTest, RefusalComesBeforeTheContinueAnswer) {
  HttpConnection c = daemon().connect();
  c.send_all("POST /open-target HTTP/1.1\r\nHost: 127.0.0.1:" + port() +
             "\r\nOrigin: null\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
             "Content-Length: 2\r\n\r\n");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("connection"), "close");
}

}  // namespace
}  // namespace quor::daemon
