// The real executable: start-up, metadata file, base routes and the HTTP server's
// own refusals at their exact boundaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/digest.h"
#include "models/json_record.h"
#include "models/json_writer.h"
#include "support/daemon_harness.h"
#include "support/shared_daemon.h"
#include "support/temp_dir.h"

namespace quor::daemon {
namespace {

using quor::testing::DaemonHarness;
using quor::testing::HttpConnection;
using quor::testing::HttpResponse;
using quor::testing::ProcessOutcome;
using quor::testing::read_file;
using quor::testing::run_daemon_to_exit;
using quor::testing::TempDir;
using quor::testing::write_file;

// The nine keys /runtime-identity answers, in the order it must write them; the metadata file
// holds these plus pid, port and baseUrl, which makes the twelve counted below.
constexpr const char* kIdentityKeys[] = {"launchMode",   "callerSurface", "packagingSourceCategory",
                                         "binaryPath",   "binarySha256",  "runtimeVersion",
                                         "targetTriple", "startedAt",     "metadataPath"};

// On text that does not parse, this records a failed expectation showing the text and gives a
// default Value.
json::Value parse(const std::string& text) {
  auto v = json::read_stored<json::Value>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// One daemon for the tests that only talk to it.
class DaemonTest : public quor::testing::SharedDaemonTest {};

// The file must start with pid, port and baseUrl in that order, with two-space indentation,
// followed by startedAt.
TEST_F(DaemonTest, MetadataFileNamesTheRunningDaemon) {
  const std::string& text = daemon().metadata_text();
  EXPECT_TRUE(text.starts_with("{\n  \"pid\": " + std::to_string(daemon().pid()) +
                               ",\n  \"port\": " + std::to_string(daemon().port()) +
                               ",\n  \"baseUrl\": \"" + daemon().base_url() +
                               "\",\n  \"startedAt\": \""))
      << text;
  // The last field is a string, and the file ends with a closing brace and a final newline.
  EXPECT_TRUE(text.ends_with("\"\n}\n")) << text;
  json::Value m = parse(text);
  EXPECT_EQ(m.find("metadataPath")->as_string(), daemon().metadata_path().string());
  EXPECT_EQ(m.find("runtimeVersion")->as_string(), "0.1.0");
  // Twelve keys means no field beyond pid, port, baseUrl and the nine identity keys.
  EXPECT_EQ(m.as_object().size(), 12u);
}

TEST_F(DaemonTest, HealthAnswersOkAndThePid) {
  HttpResponse r = daemon().get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The body is compact JSON with no spaces, and the pid is written as a bare number.
  EXPECT_EQ(r.body, R"({"ok":true,"pid":)" + std::to_string(daemon().pid()) + "}");
}

// The expected body is built from the metadata file's own values, written in kIdentityKeys order
// with the same writer. The route must therefore match those values, that key order and the
// compact form byte for byte.
TEST_F(DaemonTest, RuntimeIdentityEqualsTheMetadataFileInDeclarationOrder) {
  json::Value m = parse(daemon().metadata_text());
  json::Writer w;
  w.begin_object();
  for (const char* key : kIdentityKeys) {
    w.key(key);
    w.string(m.find(key)->as_string());
  }
  w.end_object();
  HttpResponse r = daemon().get("/runtime-identity");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, w.text());
}

// Paths match exactly and case-sensitively. A trailing slash, a different case, an encoded space,
// an extra segment and the bare root are all unknown, and each answers an explicit zero length.
TEST_F(DaemonTest, UnknownPathsAnswer404WithoutBody) {
  for (const char* target :
       {"/health/", "/HEALTH", "/Health", "/health%20", "/runtime-identity/x", "/"}) {
    HttpResponse r = daemon().get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(r.header("content-length"), "0") << target;
  }
}

// A content type is sent with an empty body so that only the method differs. The Allow header
// lists the two methods the path takes, with no space between them.
TEST_F(DaemonTest, OtherMethodsAnswer405WithAllow) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    HttpResponse r =
        daemon().request(method, "/health", "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("allow"), "GET,HEAD") << method;
    EXPECT_EQ(r.body, "") << method;
  }
}

TEST_F(DaemonTest, HeadAnswersTheGetHeadersWithoutBody) {
  // Both requests share one connection, so the GET first gives the body length that HEAD must
  // announce.
  HttpConnection c = daemon().connect();
  HttpResponse get = c.request("GET", "/health");
  HttpResponse head = c.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  // Had the body been sent, it would be read here as the next answer's head.
  EXPECT_EQ(c.request("GET", "/health").body, get.body);
}

// The loop alternates between the two routes (i = 0 asks for /runtime-identity, i = 1 for /health,
// and so on). A kept-open HTTP/1.1 answer carries no Connection header. Only the request that asks
// for close gets "close" echoed, and the daemon then shuts the socket.
TEST_F(DaemonTest, ConnectionsStayOpenForManyRequests) {
  HttpConnection c = daemon().connect();
  for (int i = 0; i < 5; ++i) {
    HttpResponse r = c.request("GET", i % 2 ? "/health" : "/runtime-identity");
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.header("connection"), std::nullopt) << i;
  }
  HttpResponse last = c.request("GET", "/health", "", {{"Connection", "close"}});
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

// The answer repeats the request's HTTP/1.0 version. Without keep-alive the daemon closes after
// one answer.
TEST_F(DaemonTest, Http10ClosesUnlessAskedToKeepAlive) {
  HttpConnection once = daemon().connect();
  once.send_all("GET /health HTTP/1.0\r\n\r\n");
  HttpResponse r = once.read_response();
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(once.closed_by_peer());

  // With keep-alive the answer says so and the socket stays open, so a second request on it is
  // still served.
  HttpConnection kept = daemon().connect();
  kept.send_all("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  HttpResponse first = kept.read_response();
  EXPECT_EQ(first.header("connection"), "keep-alive");
  kept.send_all("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(kept.read_response().status, 200);
}

// An HTTP/2 prior-knowledge preface gets no bytes back at all, just a close.
TEST_F(DaemonTest, Http2PrefaceIsClosedWithoutAnswer) {
  HttpConnection c = daemon().connect();
  c.send_all(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(c.read_until_close(), "");
}

// Each case uses a fresh connection because the daemon closes after every 400. Version errors,
// duplicate or non-numeric Content-Length, and a field line without a colon are all refused the
// same way.
TEST_F(DaemonTest, MalformedHeadsAnswer400AndClose) {
  const std::pair<const char*, std::string> cases[] = {
      {"field without colon", "GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"},
      {"unknown version", "GET /health HTTP/1.2\r\nHost: x\r\n\r\n"},
      {"HTTP/2 without preface", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"no version", "GET /health\r\n\r\n"},
      {"garbage", "hello there\r\n\r\n"},
      {"two lengths", "GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"bad length", "GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    HttpConnection c = daemon().connect();
    c.send_all(bytes);
    HttpResponse r = c.read_response();
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "") << name;
    EXPECT_TRUE(c.closed_by_peer()) << name;
  }
}

TEST_F(DaemonTest, TargetLengthLimit) {
  // "/health?" is 8 characters, so target(n) is exactly n characters long: 65,534 is the longest
  // target accepted, and one more character gets 414 and a close.
  auto target = [](size_t n) { return "/health?" + std::string(n - 8, 'a'); };
  EXPECT_EQ(raw("GET " + target(65'534) + " HTTP/1.1\r\n" + host() + "\r\n").status, 200);
  HttpConnection c = daemon().connect();
  c.send_all("GET " + target(65'535) + " HTTP/1.1\r\n" + host() + "\r\n");
  HttpResponse r = c.read_response();
  EXPECT_EQ(r.status, 414);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(DaemonTest, HeaderFieldCountLimit) {
  // The line from host() counts as the first field, so head(100) has 100 fields, which is
  // accepted, and head(101) gets 431.
  auto head = [](int fields) {
    std::string h = "GET /health HTTP/1.1\r\n" + host();
    for (int i = 1; i < fields; ++i) h += "X-Field-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  EXPECT_EQ(raw(head(100)).status, 200);
  HttpResponse r = raw(head(101));
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "");
}

TEST_F(DaemonTest, HeadSizeLimitCountsTheWholeHead) {
  // One field carries almost all of it: far past 64 KiB in a single value.
  auto head = [](size_t total) {
    std::string start = "GET /health HTTP/1.1\r\n" + host() + "X-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  // Checks the padding arithmetic before the size is used as a boundary.
  ASSERT_EQ(head(417'792).size(), 417'792u);
  EXPECT_EQ(raw(head(417'792)).status, 200);
  EXPECT_EQ(raw(head(417'793)).status, 431);
  // Spread over many lines the count is the same.
  auto lines = [](size_t total) {
    std::string h = "GET /health HTTP/1.1\r\n" + host();
    for (int i = 0; i < 90; ++i)
      h += "X-Line-" + std::to_string(i) + ": " + std::string(4000, 'l') + "\r\n";
    std::string tail = "X-Last: ";
    return h + tail + std::string(total - h.size() - tail.size() - 4, 't') + "\r\n\r\n";
  };
  EXPECT_EQ(raw(lines(417'792)).status, 200);
  EXPECT_EQ(raw(lines(417'793)).status, 431);
}

// A served request, a 404 and a malformed head together still leave both streams empty.
TEST_F(DaemonTest, NothingIsWrittenToStandardStreams) {
  daemon().get("/health");
  daemon().get("/nowhere");
  raw("bad\r\n\r\n");
  EXPECT_EQ(daemon().stdout_text(), "");
  EXPECT_EQ(daemon().stderr_text(), "");
}

// --binary-path is ignored when the running executable's path is known: binaryPath is the
// canonical daemon path, and the digest is taken over its bytes. An empty --launch-mode stays
// empty rather than falling back to a default.
TEST(DaemonStart, OptionsShapeTheIdentityButNotTheBinaryPath) {
  DaemonHarness d({"--binary-path", "/nowhere/else", "--launch-mode", "", "--caller-surface", "ide",
                   "--target-triple", "aarch64-apple-darwin"});
  json::Value id = parse(d.get("/runtime-identity").body);
  std::filesystem::path exe = std::filesystem::canonical(quor::testing::kDaemonPath);
  EXPECT_EQ(id.find("binaryPath")->as_string(), exe.string());
  EXPECT_EQ(id.find("binarySha256")->as_string(), db::sha256_hex(read_file(exe)));
  EXPECT_EQ(id.find("launchMode")->as_string(), "");
  EXPECT_EQ(id.find("callerSurface")->as_string(), "ide");
  EXPECT_EQ(id.find("packagingSourceCategory")->as_string(), "env-override");
  EXPECT_EQ(id.find("targetTriple")->as_string(), "aarch64-apple-darwin");
  // The identity's start time is the same one written to the metadata file.
  EXPECT_EQ(id.find("startedAt")->as_string(),
            parse(d.metadata_text()).find("startedAt")->as_string());
}

// Each daemon binds its own port. Stopping one leaves its metadata file in place with the text it
// wrote, and the other keeps serving.
TEST(DaemonStart, TwoDaemonsGetTwoPortsAndTheFileOutlivesTheProcess) {
  DaemonHarness a;
  DaemonHarness b;
  EXPECT_NE(a.port(), b.port());
  a.stop();
  EXPECT_EQ(read_file(a.metadata_path()), a.metadata_text());
  EXPECT_EQ(b.get("/health").status, 200);
}

// Every failure exits with status 1, writes nothing to stdout, and prints "Error: " with the
// message. An OS error adds a "Caused by:" block giving the system text and errno.
TEST(DaemonStart, FailuresReportOnStandardErrorWithExitStatus1) {
  TempDir dir;
  write_file(dir / "plain", "x");
  std::filesystem::create_directories(dir / "dir.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"no arguments", {}, "Error: usage: quor-control-runtime daemon --metadata-file <path>\n"},
      {"unknown command", {"serve"}, "Error: unsupported runtime command: serve\n"},
      {"missing metadata option", {"daemon"}, "Error: daemon requires --metadata-file <path>\n"},
      {"option without value",
       {"daemon", "--metadata-file", (dir / "m.json").string(), "--target-triple"},
       "Error: --target-triple requires a value\n"},
      {"metadata path is a directory",
       {"daemon", "--metadata-file", (dir / "dir.json").string()},
       "Error: failed to write " + (dir / "dir.json").string() +
           "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"parent is a regular file",
       {"daemon", "--metadata-file", (dir / "plain/daemon.json").string()},
       "Error: failed to create " + (dir / "plain").string() +
           "\n\nCaused by:\n    File exists (os error 17)\n"},
  };
  for (const Case& c : cases) {
    ProcessOutcome o = run_daemon_to_exit(c.args);
    EXPECT_EQ(o.exit_status, 1) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
  // The option that lacks a value fails before any metadata file is written.
  EXPECT_FALSE(std::filesystem::exists(dir / "m.json"));
}

// The relative path is resolved against the launch directory when the file is written, but both
// the file and /runtime-identity report it exactly as given.
TEST(DaemonStart, RelativeMetadataPathIsKeptAndCreatedUnderTheWorkingDirectory) {
  TempDir dir;
  DaemonHarness d(quor::testing::DaemonLaunch{{}, dir.path(), "nested/deeper/daemon.json"});
  EXPECT_EQ(d.metadata_path(), dir / "nested/deeper/daemon.json");
  EXPECT_TRUE(d.metadata_text().ends_with("  \"metadataPath\": \"nested/deeper/daemon.json\"\n}\n"))
      << d.metadata_text();
  EXPECT_EQ(parse(d.get("/runtime-identity").body).find("metadataPath")->as_string(),
            "nested/deeper/daemon.json");
}

}  // namespace
}  // namespace quor::daemon
