// The state digest rebuilt from an answered snapshot by the text rule alone: the
// ten keys in their fixed order, compact, SHA-256 as lowercase hex.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <string>

#include "models/answers.h"

namespace quor::testing {

// Rebuilds a snapshot's digest text and hashes it, so tests can check the daemon's digest on their
// own. quoted_json escapes only quotes, backslashes and control bytes. expected_digest_text joins
// the keys with no whitespace, using optional_json for nullable fields. sha256_of hashes the
// result.
inline std::string quoted_json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string optional_json(const std::optional<std::string>& s) {
  // An absent value becomes the bare literal null, never an empty string.
  return s ? quoted_json(*s) : "null";
}

inline std::string expected_digest_text(const RuntimeSnapshot& s) {
  std::string t = "{\"revision\":" + std::to_string(s.revision);
  t += ",\"operation_id\":" + optional_json(s.operation_id);
  t += ",\"task\":" + optional_json(s.task);
  t += ",\"source_command\":" + optional_json(s.source_command);
  t += ",\"lifecycle\":" + quoted_json(std::string(s.lifecycle.api_name()));
  t += ",\"reason\":" + optional_json(s.reason);
  t += ",\"next_command\":" + optional_json(s.next_command);
  t += ",\"blocked_by\":[";
  // Separators are appended on their own: GCC 12 misreads `"," + text` as an overlapping copy.
  for (size_t i = 0; i < s.blocked_by.size(); ++i) {
    if (i) t += ',';
    t += quoted_json(s.blocked_by[i]);
  }
  t += "],\"artifacts\":{";
  bool first = true;
  // Keys appear in the order the artifacts container yields them; an empty one gives {}.
  for (const auto& [key, list] : s.artifacts) {
    if (!first) t += ',';
    t += quoted_json(key);
    t += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) t += ',';
      t += quoted_json(list[i]);
    }
    t += "]";
    first = false;
  }
  t += "},\"last_updated_at\":" + optional_json(s.last_updated_at) + "}";
  return t;
}

inline std::string sha256_of(const std::string& text) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), hash, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Each byte becomes two lowercase hex digits, so SHA-256's 32 bytes give 64 characters; buf
  // holds two digits and the terminator.
  for (unsigned int i = 0; i < len; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", hash[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace quor::testing
