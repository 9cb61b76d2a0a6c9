// Many clients at once against a running daemon: each client thread keeps one
// keep-alive connection and sends its calls in turn, bounded by a count and a
// deadline. Every answer (or transport failure, status 0) is kept for checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/daemon_harness.h"

namespace quor::testing {

struct Call {
  std::string kind;  // what the checks group by, e.g. "transition"
  std::string tag;   // unique per call; stored as actor / summary / id
  std::string root;
  std::string method;
  std::string target;
  std::string body;
};

struct Outcome {
  Call call;
  int status = 0;    // 0: no answer (connection failed or was cut)
  std::string body;  // the answer's body, or the transport failure
};

// client index, call index -> the call, or nullopt to stop this client early.
using CallMaker = std::function<std::optional<Call>(int client, int index)>;

inline std::vector<Outcome> run_clients(uint16_t port, int clients, int calls_per_client,
                                        std::chrono::milliseconds budget, const CallMaker& make,
                                        const std::atomic<bool>* stop = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::mutex mu;
  std::vector<Outcome> all;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<Outcome> mine;
      std::optional<HttpConnection> conn;
      for (int i = 0; i < calls_per_client; ++i) {
        if (std::chrono::steady_clock::now() > deadline) break;
        if (stop && stop->load()) break;
        std::optional<Call> call = make(c, i);
        if (!call) break;
        Outcome out{*call, 0, ""};
        try {
          if (!conn) conn.emplace(port);
          Headers headers;
          if (call->method == "POST") headers.emplace_back("Content-Type", "application/json");
          HttpResponse r = conn->request(call->method, call->target, call->body, headers);
          out.status = r.status;
          out.body = std::move(r.body);
          if (r.header("connection") == "close") conn.reset();
        } catch (const std::exception& e) {
          out.body = e.what();
          conn.reset();
        }
        mine.push_back(std::move(out));
      }
      std::lock_guard<std::mutex> lock(mu);
      for (auto& o : mine) all.push_back(std::move(o));
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

}  // namespace quor::testing
