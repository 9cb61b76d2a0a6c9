/*
 * Builds the daemon's runtime identity from command-line texts and facts about the process, and
 * writes the metadata record that describes a running daemon. build_runtime_identity reads the
 * clock and the /proc/self/exe link, then passes them to make_runtime_identity, which takes each
 * field from the given text or a fixed fallback and hashes the executable's bytes. make_metadata
 * copies that identity next to the pid, port and a loopback base URL. write_metadata creates the
 * parent directories, then writes the record as pretty JSON with a trailing newline.
 */
#include "daemon/identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "db/digest.h"
#include "models/json_record.h"
#include "models/text.h"
#include "store/target_root.h"

namespace quor::daemon {

namespace {

// The link target is the executable's path as the kernel reports it; an error or an empty target
// gives nullopt, and the caller then falls back to the --binary-path text.
std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// SHA-256 of every byte of the file, fed as it is read; nullopt when any read fails.
std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  // This is OpenSSL's first use: skip reading the system's configuration file, which
  // costs about a millisecond of start-up and has no say in a SHA-256 digest.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  db::Sha256 digest;
  std::vector<char> buf(size_t{1} << 16);
  ssize_t n;
  // read returns 0 only at end of file; an interrupted read is retried, while any other failure
  // breaks out with n still negative.
  while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    digest.update({buf.data(), static_cast<size_t>(n)});
  }
  ::close(fd);
  // After the loop n is 0 only when end of file was reached, so a digest of a partly read file is
  // never returned.
  if (n != 0) return std::nullopt;
  return digest.hex();
}

// stat follows symbolic links, so a link to a directory counts as a directory here.
bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; the error is the first mkdir failure that is not "exists as a directory".
int create_dir_all(const std::filesystem::path& path) {
  // An empty path, such as the parent of a bare file name, needs nothing created.
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  // Any error but a missing parent counts as success only when the path already is a directory,
  // e.g. EEXIST on a regular file is returned as EEXIST.
  if (err != ENOENT) return is_dir(path) ? 0 : err;
  std::filesystem::path parent = path.parent_path();
  // "/" is its own parent and a single relative component has an empty one, so ENOENT there cannot
  // be cured by making parents.
  if (parent == path || parent.empty()) return err;
  // Ancestors are made first: for a/b/c with none present this makes a, then a/b, then a/b/c.
  if (int e = create_dir_all(parent)) return e;
  // Retried once the parents exist; EEXIST from a directory created meanwhile by another process
  // still passes through is_dir.
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_dir(path) ? 0 : err;
}

// Truncates and rewrites the file itself, with no temporary file; write may store fewer bytes than
// asked, hence the loop. Returns 0 or the errno.
int write_in_place(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // An EINTR from close is treated as success, since the descriptor is not closed again.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

RuntimeIdentity make_runtime_identity(
    const std::filesystem::path& metadata_file, std::optional<std::string> launch_mode,
    std::optional<std::string> caller_surface, std::optional<std::string> packaging_source_category,
    std::optional<std::string> binary_path, std::optional<std::string> target_triple,
    const std::optional<std::filesystem::path>& executable, int64_t unix_seconds) {
  // The path the system reports wins over the --binary-path text, and "unknown" is used when
  // neither exists.
  std::filesystem::path exe =
      executable ? *executable : std::filesystem::path(binary_path ? *binary_path : "unknown");
  RuntimeIdentity id;
  id.launch_mode = launch_mode ? std::move(*launch_mode) : "direct-binary";
  id.caller_surface = caller_surface ? std::move(*caller_surface) : "cli";
  id.packaging_source_category =
      packaging_source_category ? std::move(*packaging_source_category) : "env-override";
  id.binary_path = db::lossy_path_text(exe);
  // A path that cannot be opened or read, such as "unknown", gives the text "unavailable" instead
  // of a digest.
  id.binary_sha256 = file_sha256(exe).value_or("unavailable");
  id.runtime_version = std::string(kRuntimeVersion);
  id.target_triple = target_triple ? std::move(*target_triple) : "x86_64-unknown-linux-gnu";
  // A clock before the epoch is clamped, so the field is "0" rather than a negative number.
  id.started_at = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  id.metadata_path = db::lossy_path_text(metadata_file);
  return id;
}

Result<RuntimeIdentity> build_runtime_identity(const std::filesystem::path& metadata_file,
                                               std::optional<std::string> launch_mode,
                                               std::optional<std::string> caller_surface,
                                               std::optional<std::string> packaging_source_category,
                                               std::optional<std::string> binary_path,
                                               std::optional<std::string> target_triple) {
  using namespace std::chrono;
  // Whole seconds since the epoch; the fraction is dropped.
  int64_t seconds =
      duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  // make_runtime_identity returns a plain value, so this Result is always the success case.
  return make_runtime_identity(metadata_file, std::move(launch_mode), std::move(caller_surface),
                               std::move(packaging_source_category), std::move(binary_path),
                               std::move(target_triple), running_executable(), seconds);
}

RuntimeDaemonMetadata make_metadata(const RuntimeIdentity& identity, uint32_t pid, uint16_t port) {
  RuntimeDaemonMetadata m;
  m.pid = pid;
  m.port = port;
  m.base_url = "http://127.0.0.1:" + std::to_string(port);
  m.started_at = identity.started_at;
  m.launch_mode = identity.launch_mode;
  m.caller_surface = identity.caller_surface;
  m.packaging_source_category = identity.packaging_source_category;
  m.binary_path = identity.binary_path;
  m.binary_sha256 = identity.binary_sha256;
  m.runtime_version = identity.runtime_version;
  m.target_triple = identity.target_triple;
  m.metadata_path = identity.metadata_path;
  return m;
}

Status write_metadata(const std::filesystem::path& path, const RuntimeDaemonMetadata& metadata) {
  std::filesystem::path parent = path.parent_path();
  if (int err = create_dir_all(parent))
    return std::unexpected(
        os_error(err).context("failed to create " + db::lossy_path_text(parent)));
  // Direct form keeps the record's declaration order; the second argument asks for the pretty
  // layout.
  std::string text = json::write_direct(metadata, true);
  text += '\n';
  if (int err = write_in_place(path, text))
    return std::unexpected(os_error(err).context("failed to write " + db::lossy_path_text(path)));
  return {};
}

}  // namespace quor::daemon
