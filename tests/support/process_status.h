// What /proc tells about a process the tests started, and how many workers it runs.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace quor::testing {

// A "Key: N kB" line of /proc/<pid>/status (VmRSS, VmHWM), in KiB; -1 when absent.
inline long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The daemon runs one worker per CPU of its affinity mask, which it inherits.
inline int worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace quor::testing
