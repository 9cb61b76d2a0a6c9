#include "daemon/options.h"

#include <array>
#include <string_view>
#include <utility>

#include "db/primitives.h"

namespace quor::daemon {

namespace {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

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
      for (const Slot& slot : slots)
        if (arg == slot.name) target = &(options.*slot.member);
    }
    if (target == nullptr) return fail("unsupported runtime argument: " + arg);
    if (i + 1 == args.size()) return fail(arg + " requires a value");
    *target = args[++i];
  }
  if (!metadata_file) return fail("daemon requires --metadata-file <path>");
  options.metadata_file = std::move(*metadata_file);
  return options;
}

}  // namespace quor::daemon
