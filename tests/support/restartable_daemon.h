// A daemon that is killed with SIGKILL and started again on the same metadata
// file, as a launcher would after a crash. Start-up waits until the file names
// the new process (the dead one's file stays behind until it is overwritten).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "models/json_record.h"
#include "models/json_value.h"
#include "support/daemon_harness.h"
#include "support/temp_dir.h"

namespace quor::testing {

class RestartableDaemon {
 public:
  explicit RestartableDaemon(std::filesystem::path metadata) : metadata_(std::move(metadata)) {}
  ~RestartableDaemon() { kill(); }
  RestartableDaemon(const RestartableDaemon&) = delete;
  RestartableDaemon& operator=(const RestartableDaemon&) = delete;

  void start() {
    kill();
    pid_ = detail::spawn({"daemon", "--metadata-file", metadata_.string()}, logs_ / "stdout",
                         logs_ / "stderr", std::nullopt);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    for (;;) {
      if (auto port = port_named_for(pid_)) {
        port_ = *port;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("daemon exited during start-up: " + read_file(logs_ / "stderr"));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill();
        throw std::runtime_error("daemon never wrote its own metadata file");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // SIGKILL and reap; nothing of the daemon runs afterwards.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& metadata_path() const { return metadata_; }
  HttpResponse get(std::string_view target) const {
    return HttpConnection(port_).request("GET", target);
  }

  // The port of a complete metadata file naming `pid`, if there is one.
  std::optional<uint16_t> port_named_for(pid_t pid) const {
    std::error_code ec;
    if (!std::filesystem::exists(metadata_, ec)) return std::nullopt;
    const std::string text = read_file(metadata_);
    if (!text.ends_with("}\n")) return std::nullopt;
    auto v = json::read_stored<json::Value>(text);
    if (!v) return std::nullopt;
    const json::Value* p = v->find("pid");
    const json::Value* port = v->find("port");
    if (p == nullptr || port == nullptr || !p->is_integer() || !port->is_integer())
      return std::nullopt;
    if (p->as_int() != pid) return std::nullopt;
    return static_cast<uint16_t>(port->as_int());
  }

 private:
  std::filesystem::path metadata_;
  TempDir logs_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quor::testing
