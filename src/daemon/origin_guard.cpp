#include "daemon/origin_guard.h"

#include "models/text.h"

namespace quor::daemon {

namespace {

bool is_local_name(std::string_view name) {
  return name == "127.0.0.1" || iequals(name, "localhost");
}

}  // namespace

bool is_local_host(std::string_view host, uint16_t port) {
  if (port == 0) return false;  // no listener has it: the port was not known
  size_t colon = host.rfind(':');
  // A browser leaves the port out only for port 80, which an ephemeral listener never
  // has: a bare local name cannot come from a page, and plain clients send it.
  if (colon == std::string_view::npos) return is_local_name(host);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return is_local_name(host.substr(0, colon));
}

bool is_local_origin(std::string_view origin, uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme))
    return false;
  // An origin always names a non-default port; without one it is another server.
  std::string_view authority = origin.substr(kScheme.size());
  if (authority.find(':') == std::string_view::npos) return false;
  return is_local_host(authority, port);
}

bool is_foreign_fetch_site(std::string_view value) {
  return value != "same-origin" && value != "none";
}

bool is_same_site_request(const OriginFields& fields, uint16_t port) {
  if (fields.foreign_fetch_site) return false;
  if (fields.host_count > 1 || fields.origin_count > 1) return false;
  if (fields.host_count == 1 && !is_local_host(fields.host, port)) return false;
  if (fields.origin_count == 1 && !is_local_origin(fields.origin, port)) return false;
  return true;
}

}  // namespace quor::daemon
