// Routes that only tests register: every input kind, both writing forms, a store
// failure with context, a handler that throws. Paths start with "/probe".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/router.h"
#include "models/json_record.h"
#include "models/requests.h"

namespace quor::daemon::probe {

struct ProbeBody {
  std::string target_root;
  std::optional<int64_t> count;
};

}  // namespace quor::daemon::probe

template <>
struct quor::json::Record<quor::daemon::probe::ProbeBody> {
  using R = quor::daemon::probe::ProbeBody;
  static constexpr std::string_view kName = "ProbeBody";
  static constexpr std::array kFields{json::field<&R::target_root>("targetRoot"),
                                      json::field<&R::count>("count")};
};

namespace quor::daemon::probe {

// "fail" as the root fails like a store operation with an inner cause.
inline Result<json::Value> probe_query(const SnapshotQuery& q) {
  if (q.target_root == "fail") {
    Error e("inner cause");
    e.context("outer message");
    return std::unexpected(e);
  }
  json::Object o;
  o["root"] = q.target_root;
  o["b"] = 1;
  o["a"] = json::Object{{"z", true}, {"y", nullptr}};
  return json::Value(std::move(o));
}

// Echoes the record; the text's length is reported through "count".
inline Result<ProbeBody> probe_body(const ProbeBody& b) { return b; }

inline std::vector<Route> probe_routes() {
  std::vector<Route> routes;
  routes.push_back(query_route<SnapshotQuery>("/probe-query", probe_query));
  routes.push_back(body_route<ProbeBody>("/probe-body", probe_body, Form::kDirect));
  routes.push_back(query_route<SnapshotQuery>("/probe-both", probe_query));
  routes.push_back(body_route<ProbeBody>("/probe-both", probe_body));
  routes.push_back(Route{Method::kGet, "/probe-throws", Input::kNone,
                         [](const RequestInput&) -> Reply { throw std::runtime_error("boom"); }});
  // The size of whatever body arrived, so limits can be tested without JSON.
  routes.push_back(Route{Method::kPost, "/probe-size", Input::kBody, [](const RequestInput& in) {
                           return json_reply(std::to_string(in.body.size()));
                         }});
  routes.push_back(Route{
      Method::kGet, "/probe-identity", Input::kState,
      [](const RequestInput& in) { return json_reply(json::write_direct(in.state->identity)); }});
  return routes;
}

}  // namespace quor::daemon::probe
