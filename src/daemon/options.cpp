/*
 * Parses the daemon's argument list into Options: the first argument must be the word daemon, then
 * flag and value pairs follow in any order. The five optional flags are matched through a table of
 * member pointers into Options, so one more flag needs one table row and one field.
 */
#include "daemon/options.h"

#include <array>
#include <string_view>
#include <utility>

#include "models/text.h"
#include "store/target_root.h"

namespace quor::daemon {

namespace {

// Ties a flag's text to the Options field that its value fills.
struct Slot {
  std::string_view name;
  std::optional<std::string> Options::*member;
};

}  // namespace

Result<Options> parse_options(std::span<const std::string> args) {
  if (args.empty()) return fail("usage: quor-control-runtime daemon --metadata-file <path>");
  // Every argument is text from here on; refuse bytes that are not UTF-8 up front.
  for (const std::string& arg : args) {
    if (!is_utf8(arg)) return fail("argument is not valid UTF-8: " + db::lossy_path_text(arg));
  }
  if (args[0] != "daemon") return fail("unsupported runtime command: " + args[0]);

  std::optional<std::string> metadata_file;
  Options options;
  const std::array<Slot, 5> slots{{
      {"--launch-mode", &Options::launch_mode},
      {"--caller-surface", &Options::caller_surface},
      {"--packaging-source-category", &Options::packaging_source_category},
      {"--binary-path", &Options::binary_path},
      {"--target-triple", &Options::target_triple},
  }};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* target = nullptr;
    if (arg == "--metadata-file") {
      target = &metadata_file;
    } else {
      // No flag names repeat in the table, so at most one row matches and no break is needed.
      for (const Slot& slot : slots)
        if (arg == slot.name) target = &(options.*slot.member);
    }
    if (target == nullptr) return fail("unsupported runtime argument: " + arg);
    // A flag as the last argument has no value; a repeated flag is accepted and its last value
    // wins, and a value may itself start with "--".
    if (i + 1 == args.size()) return fail(arg + " requires a value");
    *target = args[++i];
  }
  if (!metadata_file) return fail("daemon requires --metadata-file <path>");
  options.metadata_file = std::move(*metadata_file);
  return options;
}

}  // namespace quor::daemon
