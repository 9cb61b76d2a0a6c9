// End-to-end helper: starts the real daemon executable and talks HTTP/1.1 to it
// over plain POSIX sockets. Header-only, no dependencies beyond the C++ and POSIX
// libraries. Every wait is bounded (kIoTimeoutMs) so a broken daemon fails the
// test instead of hanging it; the process is killed and reaped on destruction.
//
//   quor::testing::DaemonHarness d;               // daemon --metadata-file <tmp>/daemon.json
//   auto r = d.get("/health");                     // r.status, r.header("content-type"), r.body
//   auto s = d.post_json("/open-target", R"({"targetRoot":"/x"})");
//   auto c = d.connect();                          // one keep-alive connection
//   c.request("GET", "/health"); c.request("GET", "/runtime-identity");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

#ifndef QUOR_DAEMON_PATH
#error "QUOR_DAEMON_PATH must name the daemon executable"
#endif

namespace quor::testing {

// A cap that catches a hang, not a bound on speed: on a slow disk one write may wait out
// the store's five-second busy timeout several times (each output's write is one more).
inline constexpr int kIoTimeoutMs = 120'000;
inline constexpr const char* kDaemonPath = QUOR_DAEMON_PATH;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Percent-encodes a query value: unreserved bytes stay, everything else is %XX.
inline std::string url_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct HttpResponse {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::string reason;
  Headers headers;  // in the order received
  std::string body;

  // First value of a header, looked up without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequals(k, name)) return v;
    return std::nullopt;
  }
  size_t header_count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
    return n;
  }
};

// One client connection. Failures throw std::runtime_error (a test failure).
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                               std::strerror(err));
    }
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(HttpConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), port_(o.port_), buf_(std::move(o.buf_)), eof_(o.eof_) {}
  HttpConnection& operator=(HttpConnection&&) = delete;

  // Sends a request and reads its answer. Adds Host, and Content-Length when the
  // body is not empty or the method is POST, unless `headers` names them itself.
  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = "",
                       const Headers& headers = {}) {
    send_all(format_request(method, target, body, headers));
    return read_response(method == "HEAD");
  }

  std::string format_request(std::string_view method, std::string_view target,
                             std::string_view body, const Headers& headers) const {
    bool has_host = false, has_length = false, chunked = false;
    for (const auto& [k, v] : headers) {
      has_host |= iequals(k, "host");
      has_length |= iequals(k, "content-length");
      chunked |= iequals(k, "transfer-encoding");
    }
    std::string out;
    out.reserve(target.size() + body.size() + 256);
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    if (!has_length && !chunked && (!body.empty() || method == "POST"))
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
  }

  // Writes raw bytes. Returns false when the peer stopped accepting them (closed
  // or reset): the answer it sent before may still be read.
  bool send_all(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, kIoTimeoutMs);
      if (r == 0) throw std::runtime_error("timed out writing to the daemon");
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
      }
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EPIPE || errno == ECONNRESET) return false;
        throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer: Content-Length, chunked, or (neither) up to the end of the
  // connection. `head_request`: the answer carries no body whatever it declares.
  HttpResponse read_response(bool head_request = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        throw std::runtime_error(buf_.empty() ? "connection closed before an answer"
                                              : "connection closed inside an answer head");
      }
    }
    HttpResponse res;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    size_t sp1 = status_line.find(' ');
    if (sp1 == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
    res.version = status_line.substr(0, sp1);
    size_t sp2 = status_line.find(' ', sp1 + 1);
    res.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (sp2 != std::string::npos) res.reason = status_line.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        size_t l = value.find_last_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b, l - b + 1);
        res.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    if (head_request || res.status / 100 == 1 || res.status == 204 || res.status == 304) return res;
    auto te = res.header("transfer-encoding");
    if (te && te->find("chunked") != std::string::npos) {
      read_chunked(res.body);
    } else if (auto cl = res.header("content-length")) {
      size_t n = std::stoull(*cl);
      while (buf_.size() < n)
        if (!fill()) throw std::runtime_error("connection closed inside an answer body");
      res.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      res.body = std::move(buf_);
      buf_.clear();
    }
    return res;
  }

  // True when the daemon closed the connection (nothing further arrives). Bytes
  // that do arrive instead are kept for the next read and give false.
  bool closed_by_peer() {
    if (!buf_.empty()) return false;
    return !fill();
  }

  // Everything that arrives until the daemon closes the connection.
  std::string read_until_close() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // Half-closes our side: the daemon sees the end of the input.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  // Appends what arrives to buf_; false at the end of the stream (or a reset).
  bool fill() {
    if (eof_) return false;
    char chunk[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, kIoTimeoutMs);
      if (r == 0) throw std::runtime_error("timed out waiting for the daemon");
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET) {
          eof_ = true;
          return false;
        }
        throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  std::string read_line() {
    size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) throw std::runtime_error("connection closed inside a chunked body");
    std::string line = buf_.substr(0, e);
    buf_.erase(0, e + 2);
    return line;
  }

  void read_chunked(std::string& body) {
    for (;;) {
      std::string size_line = read_line();
      size_t n = std::stoull(size_line, nullptr, 16);
      if (n == 0) break;
      while (buf_.size() < n + 2)
        if (!fill()) throw std::runtime_error("connection closed inside a chunk");
      body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
    }
    while (!read_line().empty()) {  // trailers
    }
  }

  int fd_ = -1;
  uint16_t port_;
  std::string buf_;
  bool eof_ = false;
};

// What a daemon that ran to its end left behind.
struct ProcessOutcome {
  int exit_status = -1;  // -1: ended by a signal (or killed after the time limit)
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

namespace detail {

// fork + exec of the daemon with `args` (after the program name) and the test's environment
// with `env` ("NAME=value") over it; stdout and stderr go to the given files. Returns the
// child's pid.
inline pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out_file,
                   const std::filesystem::path& err_file,
                   const std::optional<std::filesystem::path>& cwd,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> all;
  all.emplace_back(kDaemonPath);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child of a threaded test may not allocate.
  std::vector<std::string> vars(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('=') + 1);
    if (std::ranges::none_of(env, [&](const std::string& v) { return v.starts_with(name); }))
      vars.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string out_s = out_file.string(), err_s = err_file.string();
  std::string cwd_s = cwd ? cwd->string() : "";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (devnull < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd_s.empty() && ::chdir(cwd_s.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace detail

// Runs the daemon with `args` and waits for it to exit (for start-ups that fail).
// A daemon still running after the time limit is killed: exit_status stays -1.
inline ProcessOutcome run_daemon_to_exit(const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& cwd = {}) {
  TempDir dir;
  pid_t pid = detail::spawn(args, dir / "stdout", dir / "stderr", cwd);
  ProcessOutcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = read_file(dir / "stdout");
  outcome.err = read_file(dir / "stderr");
  return outcome;
}

// How to start a daemon beyond the defaults.
struct DaemonLaunch {
  std::vector<std::string> extra_args;       // after the metadata option
  std::optional<std::filesystem::path> cwd;  // working directory (default: inherited)
  std::optional<std::string> metadata_arg;   // the --metadata-file value, as given
  std::vector<std::string> env = {};         // "NAME=value", over the test's environment
};

// A running daemon: `daemon --metadata-file <dir>/daemon.json` plus `extra_args`.
class DaemonHarness {
 public:
  explicit DaemonHarness(std::vector<std::string> extra_args = {},
                         std::optional<std::filesystem::path> cwd = {})
      : DaemonHarness(DaemonLaunch{std::move(extra_args), std::move(cwd), std::nullopt}) {}

  // A relative metadata_arg is looked for under cwd (or the current directory).
  explicit DaemonHarness(DaemonLaunch launch) {
    std::string arg = launch.metadata_arg ? *launch.metadata_arg : (dir_ / "daemon.json").string();
    metadata_path_ = arg;
    if (metadata_path_.is_relative())
      metadata_path_ = (launch.cwd ? *launch.cwd : std::filesystem::current_path()) / arg;
    std::vector<std::string> args{"daemon", "--metadata-file", arg};
    args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
    pid_ = detail::spawn(args, dir_ / "stdout", dir_ / "stderr", launch.cwd, launch.env);
    try {
      wait_for_metadata();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~DaemonHarness() { stop(); }
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Where the metadata file lies (absolute unless the cwd was relative).
  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  const std::string& metadata_text() const { return metadata_text_; }
  // A scratch directory that lives as long as the daemon (e.g. for target roots).
  const TempDir& dir() const { return dir_; }
  std::string stdout_text() const { return read_file(dir_ / "stdout"); }
  std::string stderr_text() const { return read_file(dir_ / "stderr"); }

  HttpConnection connect() const { return HttpConnection(port_); }

  // SIGKILL and reap; the destructor does it too.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // One request on a fresh connection.
  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = "",
                       const Headers& headers = {}) const {
    return connect().request(method, target, body, headers);
  }
  HttpResponse get(std::string_view target) const { return request("GET", target); }
  HttpResponse post_json(std::string_view target, std::string_view body) const {
    return request("POST", target, body, {{"Content-Type", "application/json"}});
  }

 private:
  // The file is written in place at start-up: complete once it ends in "}\n".
  void wait_for_metadata() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    for (;;) {
      std::error_code ec;
      if (std::filesystem::exists(metadata_path_, ec)) {
        std::string text = read_file(metadata_path_);
        if (text.size() >= 2 && text.ends_with("}\n")) {
          auto pid = number_after(text, "\"pid\":");
          auto port = number_after(text, "\"port\":");
          if (pid && port) {
            metadata_text_ = std::move(text);
            port_ = static_cast<uint16_t>(*port);
            return;
          }
        }
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("daemon exited during start-up: " + stderr_text());
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("daemon wrote no complete metadata file");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static std::optional<uint64_t> number_after(const std::string& text, std::string_view key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    uint64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') v = v * 10 + (text[at++] - '0');
    return v;
  }

  TempDir dir_;
  std::filesystem::path metadata_path_;
  std::string metadata_text_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quor::testing
