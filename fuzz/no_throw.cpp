// Linked into every fuzz target. Nothing on the paths under test throws by
// design (failures travel as values), while the session and the router turn an
// exception into a closed connection or a 500 that would hide the fault. So
// any throw is reported as a crash where it starts. The sanitizer runtimes
// define __cxa_throw weakly, which lets this definition take its place.
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

extern "C" [[noreturn]] void __cxa_throw(void*, std::type_info* type, void (*)(void*)) {
  std::fprintf(stderr, "exception thrown: %s\n", type != nullptr ? type->name() : "?");
  std::abort();
}
