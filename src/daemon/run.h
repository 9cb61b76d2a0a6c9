// The executable's entry: runtime, command line, start-up; returns the exit status.
#pragma once

namespace quor::daemon {

int run_main(int argc, char** argv);

}  // namespace quor::daemon
