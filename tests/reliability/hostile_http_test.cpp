// Hostile bytes on the wire: a malformed head is refused with its status and an
// empty body and the connection is closed; what the server does accept never
// lets bytes of one request be read as another; the daemon keeps serving, and
// idle connections do not keep new clients out.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/client_load.h"
#include "support/daemon_harness.h"
#include "support/runtime_calls.h"
#include "support/shared_daemon.h"
#include "support/state_digest.h"

namespace quor::testing {
namespace {

using namespace std::string_literals;

class HostileHttpTest : public SharedDaemonTest {
 protected:
  static std::string get_head(const std::string& fields = "",
                              const std::string& target = "/health") {
    return "GET " + target + " HTTP/1.1\r\n" + host() + fields + "\r\n";
  }
  static std::string post_head(const std::string& fields) {
    return "POST /open-target HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n" +
           fields + "\r\n";
  }
  static std::string head_of_size(size_t total) {
    const std::string start = "GET /health HTTP/1.1\r\n" + host() + "X-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  }
  static std::string head_with_fields(int fields) {
    std::string extra;
    for (int i = 1; i < fields; ++i) extra += "X-F" + std::to_string(i) + ": v\r\n";
    return get_head(extra);
  }
  static std::string target_of_size(size_t n) { return "/health?" + std::string(n - 8, 't'); }
};

struct Refusal {
  const char* name;
  std::string bytes;
  int status;
  std::string body;  // empty for the server's own refusals
};

TEST_F(HostileHttpTest, MalformedHeadsAreRefusedAndTheConnectionClosed) {
  const std::string kBadChunk = "Failed to buffer the request body: bad chunk";
  const std::string kTooLong = "Failed to buffer the request body: length limit exceeded";
  const Refusal cases[] = {
      {"two spaces in the request line", "GET  /health HTTP/1.1\r\n" + host() + "\r\n", 400, ""},
      {"no target", "GET HTTP/1.1\r\n" + host() + "\r\n", 400, ""},
      {"lowercase version", "GET /health http/1.1\r\n" + host() + "\r\n", 400, ""},
      {"space before the colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", 400, ""},
      {"separator in a field name", get_head("X(a): b\r\n"), 400, ""},
      {"bare LF line ends", "GET /health HTTP/1.1\n" + host() + "\n", 400, ""},
      {"bare LF ending one field", get_head("X-A: b\n"), 400, ""},
      {"CR inside a field value", get_head("X-A: a\rb\r\n"), 400, ""},
      {"control byte in a field value", get_head("X-A: a\x01z\r\n"), 400, ""},
      {"NUL in the target", "GET /hea\0lth HTTP/1.1\r\n"s + host() + "\r\n", 400, ""},
      {"NUL in a field value", get_head("X-A: a\0b\r\n"s), 400, ""},
      {"NUL in a field name", get_head("X\0A: b\r\n"s), 400, ""},
      {"conflicting Content-Length", post_head("Content-Length: 2\r\nContent-Length: 3\r\n") + "{}",
       400, ""},
      {"conflicting Content-Length list", post_head("Content-Length: 2, 3\r\n") + "{}", 400, ""},
      {"negative Content-Length", post_head("Content-Length: -1\r\n"), 400, ""},
      {"Content-Length past 64 bits", post_head("Content-Length: 18446744073709551616\r\n"), 400,
       ""},
      {"Content-Length with Transfer-Encoding",
       post_head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n",
       400, ""},
      {"chunk size past 64 bits",
       post_head("Transfer-Encoding: chunked\r\n") + "10000000000000000\r\n{}\r\n", 400, kBadChunk},
      {"chunk size past the body limit",
       post_head("Transfer-Encoding: chunked\r\n") + "FFFFFFFFFFFFFFFF\r\n{}\r\n", 413, kTooLong},
      {"head of 417,793 bytes", head_of_size(417'793), 431, ""},
      {"101 fields", head_with_fields(101), 431, ""},
      {"target of 65,535 bytes", get_head("", target_of_size(65'535)), 414, ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn = daemon().connect();
    conn.send_all(c.bytes);
    HttpResponse r;
    try {
      r = conn.read_response();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_EQ(daemon().get("/health").status, 200);
  }
}

struct Accepted {
  const char* name;
  std::string bytes;
  int status;
};

// Heads that the server may accept: the limits themselves, and forms that HTTP
// lets a server either refuse or read in one agreed way (a folded field read
// as one value, a repeated equal length read as that length). Either way a
// request sent after it on the same connection must be the next one answered.
TEST_F(HostileHttpTest, AcceptedHeadsNeverRunIntoTheNextRequest) {
  const Accepted cases[] = {
      {"head of 417,792 bytes", head_of_size(417'792), 200},
      {"100 fields", head_with_fields(100), 200},
      {"target of 65,534 bytes", get_head("", target_of_size(65'534)), 200},
      {"obs-fold", get_head("X-A: a\r\n b\r\n"), 200},
      {"duplicate equal Content-Length",
       post_head("Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", 422},
      {"equal Content-Length list", post_head("Content-Length: 2, 2\r\n") + "{}", 422},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn = daemon().connect();
    conn.send_all(c.bytes + get_head("X-Next: 1\r\n", "/runtime-identity"));
    HttpResponse first;
    try {
      first = conn.read_response();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
      continue;
    }
    if (first.status == 400 || first.status == 431) {
      // Refused after all: then nothing may follow on this connection.
      EXPECT_EQ(first.body, "");
      EXPECT_TRUE(conn.closed_by_peer());
      continue;
    }
    EXPECT_EQ(first.status, c.status);
    HttpResponse next = conn.read_response();
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(next.body.starts_with(R"({"launchMode":)")) << next.body;
  }
}

// A request whose transfer coding does not end in chunked has no length the
// server can know: it must be refused and the connection closed, or the body
// is read as the next request (here one that would open a target).
TEST_F(HostileHttpTest, TransferCodingWithoutChunkedIsRefused) {
  const auto root = daemon().dir() / "smuggled";
  const std::string inner = R"({"targetRoot":)" + quoted_json(root.string()) + "}";
  const std::string smuggled =
      "POST /open-target HTTP/1.1\r\n" + host() +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(inner.size()) +
      "\r\n\r\n" + inner;
  for (const char* coding : {"gzip", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    HttpConnection conn = daemon().connect();
    conn.send_all(post_head("Transfer-Encoding: "s + coding + "\r\n") + smuggled);
    HttpResponse r = conn.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_FALSE(std::filesystem::exists(root)) << "the body ran as a request";
  }
}

// Many clients that connect and then say nothing (or nothing more) hold one
// descriptor each; a new client must still be served, also by routes that open
// the database. The daemon starts under the common default soft limit of 1024
// open files, so it cannot rely on a generous limit inherited from its parent.
TEST(IdleConnectionsTest, ThousandIdleConnectionsLeaveRoomForANewClient) {
  constexpr int kIdle = 1000;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const rlim_t needed = kIdle + 200;
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < needed)
    GTEST_SKIP() << "the hard open-files limit " << original.rlim_max << " is below " << needed;
  rlimit daemon_limit = original;
  daemon_limit.rlim_cur = std::min<rlim_t>(1024, original.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &daemon_limit), 0);
  std::optional<DaemonHarness> daemon;
  try {
    daemon.emplace();
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &original);
    throw;
  }
  rlimit mine = original;
  mine.rlim_cur = std::max(original.rlim_cur, needed);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  std::vector<HttpConnection> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(daemon->connect());
    // Half of them were served once and stay open; the others never send a
    // byte.
    if (i % 2 == 0) {
      ASSERT_EQ(idle.back().request("GET", "/health").status, 200) << i;
    }
  }
  EXPECT_EQ(daemon->get("/health").status, 200);
  // New clients at once, each on a target of its own: each request holds up to
  // three database connections of three files each.
  std::vector<std::string> roots;
  for (int t = 0; t < 8; ++t) {
    roots.push_back((daemon->dir() / ("repo" + std::to_string(t))).string());
    std::filesystem::create_directories(roots.back());
  }
  const auto outcomes =
      run_clients(daemon->port(), 8, 3, std::chrono::seconds(60), [&](int c, int i) {
        return std::optional<Call>(
            transition_call(roots[c], "c" + std::to_string(c) + "-" + std::to_string(i)));
      });
  ASSERT_EQ(outcomes.size(), 24u);
  for (const Outcome& o : outcomes) EXPECT_EQ(o.status, 200) << o.call.tag << ": " << o.body;
  // The first idle connections are still served, the others still open.
  EXPECT_EQ(idle.front().request("GET", "/health").status, 200);
  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace quor::testing
