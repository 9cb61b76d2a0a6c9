#include "daemon/origin_guard.h"

namespace quor::daemon {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool is_local_host(std::string_view host, uint16_t port) {
  if (port == 0) return false;  // no listener has it: the port was not known
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || iequals_ascii(name, "localhost");
}

bool is_local_origin(std::string_view origin, uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !iequals_ascii(origin.substr(0, kScheme.size()), kScheme))
    return false;
  return is_local_host(origin.substr(kScheme.size()), port);
}

bool is_same_site_request(const OriginFields& fields, uint16_t port) {
  if (fields.host_count > 1 || fields.origin_count > 1) return false;
  if (fields.host_count == 1 && !is_local_host(fields.host, port)) return false;
  if (fields.origin_count == 1 && !is_local_origin(fields.origin, port)) return false;
  return true;
}

}  // namespace quor::daemon
