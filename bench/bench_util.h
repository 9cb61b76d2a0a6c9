// Small helpers shared by the benchmark tools: flags, text escaping, files, latencies.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quor::bench {

// Removes every "--name=value" flag from argv and returns its value ("" when absent),
// so the rest can go to benchmark::Initialize.
inline std::string take_flag(int& argc, char** argv, std::string_view name) {
  std::string prefix = "--" + std::string(name) + "=";
  std::string value;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) {
      value = std::string(arg.substr(prefix.size()));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return value;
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

// The text as the inside of a JSON string.
inline std::string json_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of one benchmark transition; the HTTP scenario posts the same text.
inline std::string transition_body(std::string_view root) {
  return R"({"targetRoot":")" + json_escape(root) +
         R"(","eventType":"bench-step","lifecycle":"running","task":"benchmark task",)"
         R"("sourceCommand":"quor bench","reason":"load test","nextCommand":"quor status",)"
         R"("actor":"bench"})";
}

// The body of one pack selection; the HTTP scenario posts the same text.
inline std::string pack_set_body(std::string_view root, std::string_view pack_id) {
  return R"({"targetRoot":")" + json_escape(root) + R"(","packId":")" + json_escape(pack_id) +
         R"(","triggerCommand":"quor pack use","actor":"bench"})";
}

// The body of one materialisation: the two outputs a transition writes plus the workflow
// document, as a client refreshing its state files asks. The HTTP scenario posts the same.
inline std::string materialize_body(std::string_view root) {
  return R"({"targetRoot":")" + json_escape(root) +
         R"(","outputs":["execution-state","execution-events","workflow"]})";
}

// Per-thread latency samples in microseconds; percentiles by nearest rank.
class Latencies {
 public:
  void reserve(size_t n) { us_.reserve(n); }
  void add(double us) { us_.push_back(us); }
  double percentile(double p) {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(us_.size()));
    return us_[std::min(rank, us_.size() - 1)];
  }

 private:
  std::vector<double> us_;
};

}  // namespace quor::bench
