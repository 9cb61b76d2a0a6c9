#include "daemon/run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/identity.h"
#include "daemon/router.h"
#include "daemon/server.h"
#include "daemon/store_work.h"
#include "daemon/workers.h"
#include "store/sqlite.h"

namespace quor::daemon {

namespace {

namespace asio = boost::asio;

void make_std_fds_valid() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// Every connection holds a descriptor, idle ones too: the usual soft limit of 1024
// would leave a thousand idle clients no room for a new one and the store's files.
// Best effort; the hard limit stays as it is.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// How many threads do what, by the CPUs of the affinity mask.
struct ThreadPlan {
  explicit ThreadPlan(unsigned cpus)
      : steady(cpus), per_target(cpus), store(2 * cpus), spare(store - steady + 1) {}
  unsigned steady;      // always in the workers' context: one per CPU
  unsigned per_target;  // store operations one target may run at once, as many as before
  unsigned store;       // requests in store work at once: a busy target's share and as much
                        // again for the others; a thread waiting on a lock costs no CPU
  unsigned spare;       // so that one is free for the sockets when all those are held
};

void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The asynchronous runtime: the main task's context, the workers' context kept busy
// by a work guard and its threads. Everything that needs a descriptor is made here,
// the reactors included (Asio creates them lazily, on the first socket or timer),
// so that a low open-files limit fails the build, not a daemon that already wrote
// its metadata file.
class Runtime {
 public:
  explicit Runtime(const ThreadPlan& plan) : guard_(asio::make_work_guard(workers_)) {
    try {
      asio::steady_timer main_reactor(main_);
      asio::steady_timer worker_reactor(workers_);
      reserve_startup_descriptors();
      threads_.emplace(workers_, plan.steady, plan.spare);
    } catch (...) {
      shutdown();
      throw;
    }
  }
  ~Runtime() { shutdown(); }
  asio::io_context& main() { return main_; }
  asio::io_context& workers() { return workers_; }
  Workers& worker_threads() { return *threads_; }

  // Hands the reserved descriptors to start-up, right before the listener is bound.
  void release_startup_descriptors() {
    for (int& fd : reserved_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  // Start-up opens the listener, the executable (for its digest) and the metadata
  // file; held here, they cannot be missing once the runtime stands.
  void reserve_startup_descriptors() {
    for (int& fd : reserved_) {
      fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "reserve descriptors");
    }
  }

  void shutdown() {
    release_startup_descriptors();
    guard_.reset();
    workers_.stop();
    threads_.reset();
  }

  asio::io_context main_{1};
  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<Workers> threads_;
  int reserved_[3] = {-1, -1, -1};
};

}  // namespace

Status run_daemon(Options options, asio::io_context& main_ctx, asio::io_context& workers,
                  std::shared_ptr<StoreWork> store) {
  QUOR_TRY(auto acceptor, bind_listener(main_ctx));
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  const std::filesystem::path metadata_file(options.metadata_file);
  QUOR_TRY(RuntimeIdentity identity,
           build_runtime_identity(
               metadata_file, std::move(options.launch_mode), std::move(options.caller_surface),
               std::move(options.packaging_source_category), std::move(options.binary_path),
               std::move(options.target_triple)));
  auto pid = static_cast<uint32_t>(::getpid());
  QUOR_CHECK(write_metadata(metadata_file, make_metadata(identity, pid, local.port())));
  auto router = std::make_shared<const Router>(build_routes(), AppState{std::move(identity)});

  std::exception_ptr failure;
  asio::co_spawn(main_ctx, accept_loop(acceptor, workers, router, std::move(store)),
                 [&failure](std::exception_ptr e) { failure = e; });
  main_ctx.run();
  if (failure) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    return std::unexpected(Error(what).context("quor-runtime daemon stopped unexpectedly"));
  }
  return {};
}

int run_main(int argc, char** argv) {
  // First, before any thread exists; failing leaves only the statistics on.
  (void)db::configure_sqlite();
  make_std_fds_valid();
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  const ThreadPlan plan(cpu_count());
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(plan);
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 101;
  }

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status status = [&]() -> Status {
    QUOR_TRY(Options options, parse_options(args));
    runtime->release_startup_descriptors();
    auto store =
        std::make_shared<StoreWork>(plan.store, plan.per_target, &runtime->worker_threads());
    return run_daemon(std::move(options), runtime->main(), runtime->workers(), std::move(store));
  }();
  if (!status) {
    write_stderr("Error: " + status.error().report() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace quor::daemon
