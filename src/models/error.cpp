/*
 * Formats an Error's chain as a multi-line report and turns an errno value into an Error.
 */
#include "models/error.h"

#include <cstdio>
#include <cstring>

namespace quor {

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    for (char c : chain_[1]) {
      out += c;
      if (c == '\n') out += "    ";
    }
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    char num[32];
    // With two or more causes, each is numbered from 0 in a five-wide field and its later lines
    // are indented seven spaces, e.g. "    0: b" then "    1: c".
    std::snprintf(num, sizeof num, "\n%5zu: ", i - 1);
    out += num;
    for (char c : chain_[i]) {
      out += c;
      if (c == '\n') out += "       ";
    }
  }
  return out;
}

Error os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

}  // namespace quor
