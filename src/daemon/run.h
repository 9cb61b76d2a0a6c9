// The executable's entry: runtime, command line, start-up; returns the exit status.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "daemon/options.h"
#include "daemon/store_work.h"
#include "models/error.h"

namespace quor::daemon {

// Exit status: 1 when start-up fails ("Error: " and the report on stderr), 101
// when the runtime (contexts, reactors, worker threads) cannot be built. While serving it does not
// return.
int run_main(int argc, char** argv);

// Binds, writes the metadata file and serves: the accept loop on `main_ctx`, run by
// the calling thread, connections on `workers`, store routes through `store`. Returns
// only when start-up fails (the accept loop never ends by itself).
Status run_daemon(Options options, boost::asio::io_context& main_ctx,
                  boost::asio::io_context& workers, std::shared_ptr<StoreWork> store);

}  // namespace quor::daemon
