#include "daemon/run.h"

int main(int argc, char** argv) { return quor::daemon::run_main(argc, argv); }
