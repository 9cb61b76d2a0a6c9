// Refusal of requests that a web page may have made the user's browser send: the
// listener is reachable by any local sender, so a Host or Origin that does not
// name this listener is answered 403 before any route runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::daemon {

// The Host and Origin fields of one request head: how many, and the first value
// (without the surrounding blanks, which the parser drops); and whether any
// Sec-Fetch-Site field names a request that a browser sent for another site.
struct OriginFields {
  size_t host_count = 0;
  std::string host;
  size_t origin_count = 0;
  std::string origin;
  bool foreign_fetch_site = false;
};

// A browser's Sec-Fetch-Site value other than "same-origin" or "none" (a page of
// another site, even one on this machine, or a "same-site" neighbour).
bool is_foreign_fetch_site(std::string_view value);

// "127.0.0.1:{port}" or "localhost:{port}": the name in any letter case, the port
// in decimal exactly as `port` writes it (no leading zeros, never left out). Port 0
// (not known) matches nothing.
bool is_local_host(std::string_view host, uint16_t port);

// "http://" followed by a value that is_local_host accepts, the scheme in any case;
// nothing after the port. "null" and the empty value are foreign.
bool is_local_origin(std::string_view origin, uint16_t port);

// True when the request may be routed: at most one Host field, and that one local
// (none at all is an HTTP/1.0-style request, which passes), and no Origin field or
// exactly one local one, and no foreign Sec-Fetch-Site (a GET from an <img> of
// another page carries a local Host and no Origin).
bool is_same_site_request(const OriginFields& fields, uint16_t port);

}  // namespace quor::daemon
