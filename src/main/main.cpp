#include <cstdio>
#include <exception>

#include "daemon/run.h"

int main(int argc, char** argv) {
  try {
    return quor::daemon::run_main(argc, argv);
  } catch (const std::exception& e) {
    // A fault of our own, not a start-up error: exit like a crash, not with 1.
    std::fprintf(stderr, "quor-control-runtime: unexpected failure: %s\n", e.what());
    return 101;
  } catch (...) {
    std::fputs("quor-control-runtime: unexpected failure\n", stderr);
    return 101;
  }
}
