// The daemon's command line: `daemon --metadata-file <path>` plus five optional texts.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "models/error.h"

namespace quor::daemon {

struct Options {
  std::string metadata_file;
  std::optional<std::string> launch_mode;
  std::optional<std::string> caller_surface;
  std::optional<std::string> packaging_source_category;
  std::optional<std::string> binary_path;
  std::optional<std::string> target_triple;
};

// Pure: `args` are the arguments after the program name. The first problem found
// ends parsing; its message is the whole error (no causes).
Result<Options> parse_options(std::span<const std::string> args);

}  // namespace quor::daemon
