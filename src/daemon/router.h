// The route table: one row per (method, path); a handler is a one-line store call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/error.h"
#include "models/identity.h"
#include "models/json_record.h"
#include "models/json_sorted_writer.h"
#include "models/json_writer.h"

namespace quor::daemon {

// Shared, immutable state of the router.
struct AppState {
  RuntimeIdentity identity;
};

enum class Method { kGet, kPost };
// What a route extracts before its handler runs; kBody routes get the
// content-type check and the body limit.
enum class Input { kNone, kState, kQuery, kBody };
// kSorted: keys ascending, as the dynamic value orders them; kDirect: declaration order.
enum class Form { kSorted, kDirect };

inline constexpr size_t kBodyLimit = 52'428'800;
// The 413 text, whether the declared length or the bytes read pass kBodyLimit.
inline constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: no body, no content type
  std::string body;
  std::string allow;  // 405 only: the path's methods
};

struct RequestInput {
  std::string_view query;  // after "?", "" when none
  std::string_view body;   // kBody routes only
  const AppState* state = nullptr;
};

// A store route's work once its record is read: the root the record names, and the
// operation with the writing of its answer. Runs start to end on one thread.
struct StoreCall {
  std::string target_root;
  std::move_only_function<Reply()> run;
};

// What a handler gives: the answer itself (a refusal, or a route that touches no store),
// or the store call to make.
using Handled = std::variant<Reply, StoreCall>;

struct Route {
  Method method;
  std::string path;
  Input input;
  std::function<Handled(const RequestInput&)> handle;
};

inline Reply json_reply(std::string body) {
  return Reply{200, std::string(kJsonType), std::move(body), {}};
}
inline Reply text_reply(unsigned status, std::string body) {
  return Reply{status, std::string(kTextType), std::move(body), {}};
}
// A failed store operation: 500 with the outermost message only.
inline Reply internal_error(const Error& e) { return text_reply(500, e.message()); }

template <class T>
Reply answer(const Result<T>& result, Form form) {
  if (!result) return internal_error(result.error());
  if (form == Form::kDirect) return json_reply(json::write_direct(*result));
  return json_reply(json::write_sorted(*result));
}

// The refusal of a body that did not read into its record: 400 or 422 by class.
Reply body_refusal(const json::ReadError& e);
inline Reply query_refusal(const Error& e) {
  return text_reply(400, "Failed to deserialize query string: " + e.message());
}

// GET route whose input is query record Q; op: Result<T>(const Q&).
template <class Q, class F>
Route query_route(std::string path, F op, Form form = Form::kSorted) {
  return Route{Method::kGet, std::move(path), Input::kQuery,
               [op, form](const RequestInput& in) -> Handled {
                 auto q = json::read_query<Q>(in.query);
                 if (!q) return query_refusal(q.error());
                 std::string root = q->target_root;
                 return StoreCall{std::move(root),
                                  [op, form, q = std::move(*q)] { return answer(op(q), form); }};
               }};
}

// POST route whose input is the JSON body record B; op: Result<T>(const B&).
template <class B, class F>
Route body_route(std::string path, F op, Form form = Form::kSorted) {
  return Route{Method::kPost, std::move(path), Input::kBody,
               [op, form](const RequestInput& in) -> Handled {
                 auto b = json::read_body<B>(in.body);
                 if (!b) return body_refusal(b.error());
                 std::string root = b->target_root;
                 return StoreCall{std::move(root),
                                  [op, form, b = std::move(*b)] { return answer(op(b), form); }};
               }};
}

// The whole API, in one table (routes.cpp).
std::vector<Route> build_routes();

// True for an application/json or application/*+json media type (any case,
// parameters allowed); the value must be visible ASCII, blanks and tabs.
bool is_json_content_type(std::string_view value);

// Path and query of a request target ("" when there is no query).
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts split_target(std::string_view target);

// The route table with its path index. Built once, then read by every session
// thread at the same time; it holds nothing mutable.
class Router {
 public:
  Router(std::vector<Route> routes, AppState state);

  // What a request head leads to: a route to run, or the answer to give at once.
  struct Admission {
    const Route* route = nullptr;  // nullptr: answer with `refusal`
    Reply refusal;
    bool head = false;  // HEAD on a GET path: answer without the body
  };
  // Path (404), method (405), then for body routes the content type (415) and the
  // declared length (413). `content_length` is nullopt when none was declared.
  Admission admit(std::string_view method, std::string_view path,
                  std::optional<std::string_view> content_type,
                  std::optional<uint64_t> content_length) const;

  // Runs the handler; an exception escaping it becomes a 500.
  Handled handle(const Route& route, std::string_view query, std::string_view body) const;
  // Runs a store call; an exception escaping it becomes a 500.
  static Reply call(StoreCall& call);
  // Both in turn, on the calling thread.
  Reply run(const Route& route, std::string_view query, std::string_view body) const;

  // A complete request in one call: admit, the body limit, run.
  Reply dispatch(std::string_view method, std::string_view target,
                 std::optional<std::string_view> content_type, std::string_view body) const;

  const AppState& state() const { return state_; }

 private:
  struct PathEntry {
    const Route* get = nullptr;
    const Route* post = nullptr;
  };
  std::vector<Route> routes_;
  std::map<std::string, PathEntry, std::less<>> paths_;
  AppState state_;
};

}  // namespace quor::daemon
