// What a directory tree holds, for checking that a request wrote nothing where it
// must not, and the special files that hostile repositories plant.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace quor::testing {

// Everything under `top` except `skip`, without following links: kind, link target
// and the bytes of files.
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& top,
                                                    const std::filesystem::path& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (!skip.empty() && p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = fs::symlink_status(p);
    std::string what;
    if (fs::is_symlink(st)) {
      what = "link to " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(st)) {
      what = "file " + read_file(p);
    } else if (fs::is_directory(st)) {
      what = "dir";
    } else {
      what = "other";
    }
    out[fs::relative(p, top).string()] = what;
  }
  return out;
}

// A file of `size` bytes that takes no disk space.
inline void make_sparse_file(const std::filesystem::path& p, off_t size) {
  std::filesystem::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("sparse " + p.string());
  ::close(fd);
}

inline void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string());
}

}  // namespace quor::testing
