#include "store/repo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quor::db {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports a failed write-back; the error is the caller's to keep.
  int release_close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool is_link(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// 0 for a regular file, else the error that refuses it.
int regular_file_error(int fd, off_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (size != nullptr) *size = st.st_size;
  return 0;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status create_state_dir(const std::filesystem::path& dir) {
  // The system calls would stop at a NUL and create a truncated path.
  if (dir.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  // A linked ".agent" or "state" would put the database and the outputs wherever
  // the repository points, say another project's state directory.
  if (is_link(dir.parent_path()) || is_link(dir)) return std::unexpected(os_error(ELOOP));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 less umask
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

Result<std::string> read_repo_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  off_t size = 0;
  if (int err = regular_file_error(fd.get(), &size)) return std::unexpected(os_error(err));
  if (static_cast<uint64_t>(size) > kRepoFileLimit) return std::unexpected(os_error(EFBIG));
  std::string text;
  text.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > kRepoFileLimit) {
      return std::unexpected(os_error(EFBIG));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Status write_repo_file(const std::filesystem::path& path, std::string_view text,
                       bool* file_changed) {
  if (file_changed != nullptr) *file_changed = false;
  // The system calls would stop at the NUL and write some other file (the database,
  // for a client-chosen output name "runtime.sqlite3\0").
  if (path.native().find('\0') != std::string::npos) {
    return fail("file name contained an unexpected NUL byte");
  }
  if (path.has_parent_path()) QUOR_CHECK(create_state_dir(path.parent_path()));
  // Truncated only once known to be a regular file: a FIFO opened for writing would
  // wait for a reader, a device would take the text.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
               0666));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (int err = regular_file_error(fd.get(), nullptr)) return std::unexpected(os_error(err));
  if (file_changed != nullptr) *file_changed = true;
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(os_error(errno));
  QUOR_CHECK(write_all(fd.get(), text));
  if (fd.release_close() != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace quor::db
