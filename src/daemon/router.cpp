/*
 * Admits and runs HTTP requests against a fixed route table. The constructor indexes routes by
 * path into one GET and one POST slot; admit checks path, method, and for body routes the content
 * type and declared length, in that order, yielding a route or a ready refusal. run calls the
 * handler, which either answers directly or returns a store call that is then run, and each step
 * turns an escaping exception into a 500. dispatch chains target splitting, admit and run for one
 * whole request, clearing the body for HEAD.
 */
#include "daemon/router.h"

#include <exception>

#include "models/text.h"

namespace quor::daemon {

namespace {

// The character set HTTP allows in a token: letters, digits and these fifteen symbols.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Parses a media type: type "/" subtype *( OWS ";" OWS name "=" (token | quoted) ) OWS.
class MediaTypeParser {
 public:
  explicit MediaTypeParser(std::string_view s) : s_(s) {}

  // Example: "application/json; charset=utf-8" gives type "application", subtype "json", then one
  // parameter and the end, so true; "application/json;" fails because the parameter name after the
  // semicolon is empty.
  bool parse(std::string_view& type, std::string_view& subtype) {
    type = token();
    if (type.empty() || !eat('/')) return false;
    subtype = token();
    if (subtype.empty()) return false;
    for (;;) {
      skip_ows();
      if (at_end()) return true;
      if (!eat(';')) return false;
      skip_ows();
      // Parameter names are only checked for form; duplicates and unknown names pass.
      if (token().empty() || !eat('=')) return false;
      if (peek() == '"') {
        if (!quoted()) return false;
      } else if (token().empty()) {
        return false;
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void skip_ows() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  std::string_view token() {
    size_t start = pos_;
    while (!at_end() && is_token_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool quoted() {
    // Only entered when peek saw a quote, so this skips it.
    ++pos_;  // opening quote
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      // A backslash takes the next byte along, so an escaped quote stays inside; a backslash as
      // the last byte leaves the string unterminated, which fails.
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// An exception escaping a handler or a store call becomes a 500.
template <class F>
auto catching(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return text_reply(500, std::string("internal error: ") + e.what());
  } catch (...) {
    return text_reply(500, "internal error");
  }
}

// HEAD is listed wherever GET is, because admit serves HEAD from the GET route.
std::string allow_value(bool get, bool post) {
  if (get && post) return "GET,HEAD,POST";
  return get ? "GET,HEAD" : "POST";
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Any control byte but tab and any non-ASCII byte refuses the value before parsing, e.g. a CR
    // or a UTF-8 letter.
    if (c != '\t' && (u < 0x20 || u >= 0x7f)) return false;
  }
  std::string_view type, subtype;
  if (!MediaTypeParser(value).parse(type, subtype)) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // Suffix form: "application/vnd.x+json" matches on the text after the last '+', while
  // "application/json-seq" does not.
  size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

TargetParts split_target(std::string_view target) {
  // Absolute form ("http://host/path?q"): the path starts after the authority.
  if (!target.starts_with('/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      size_t path_start = target.find_first_of("/?#", scheme_end + 3);
      target =
          path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
      if (target.empty() || target.front() != '/') {
        // "http://host?q" has the path "/".
        static constexpr std::string_view kRoot = "/";
        TargetParts parts{kRoot, {}};
        size_t q = target.find('?');
        if (q != std::string_view::npos) {
          std::string_view rest = target.substr(q + 1);
          parts.query = rest.substr(0, rest.find('#'));
        }
        return parts;
      }
    }
  }
  // The fragment goes first, so "/a?b#c" gives path "/a" and query "b", and a '?' inside a
  // fragment never starts a query.
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

Reply body_refusal(const json::ReadError& e) {
  // A well-formed body of the wrong shape is 422; text that is not JSON at all is 400.
  if (e.cls == json::ErrorClass::kData)
    return text_reply(422,
                      "Failed to deserialize the JSON body into the target type: " + e.to_string());
  return text_reply(400, "Failed to parse the request body as JSON: " + e.to_string());
}

Router::Router(std::vector<Route> routes, AppState state)
    : routes_(std::move(routes)), state_(std::move(state)) {
  for (const Route& r : routes_) {
    // The pointers stored below refer to elements of routes_, which nothing changes after this
    // loop.
    PathEntry& entry = paths_[r.path];
    // The first registration of a (method, path) pair wins.
    const Route*& slot = r.method == Method::kGet ? entry.get : entry.post;
    if (slot == nullptr) slot = &r;
  }
}

Router::Admission Router::admit(std::string_view method, std::string_view path,
                                std::optional<std::string_view> content_type,
                                std::optional<uint64_t> content_length) const {
  Admission out;
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    // 404 with no body and no content type.
    out.refusal = Reply{404, "", "", ""};
    return out;
  }
  const PathEntry& entry = it->second;
  const Route* route = nullptr;
  // Any other method, e.g. PUT, leaves route null and gets a 405.
  if (method == "GET") {
    route = entry.get;
  } else if (method == "HEAD") {
    route = entry.get;
    out.head = true;
  } else if (method == "POST") {
    route = entry.post;
  }
  if (route == nullptr) {
    // A HEAD on a path without GET is a plain 405, not a bodiless answer.
    out.head = false;
    out.refusal = Reply{405, "", "", allow_value(entry.get != nullptr, entry.post != nullptr)};
    return out;
  }
  if (route->input == Input::kBody) {
    if (!content_type || !is_json_content_type(*content_type)) {
      out.refusal = text_reply(415, "Expected request with `Content-Type: application/json`");
      return out;
    }
    // A length equal to kBodyLimit passes; an undeclared length passes this check.
    if (content_length && *content_length > kBodyLimit) {
      out.refusal = text_reply(413, std::string(kBodyTooLarge));
      return out;
    }
  }
  out.route = route;
  return out;
}

Handled Router::handle(const Route& route, std::string_view query, std::string_view body) const {
  // The handler sees state_ by address, valid for the Router's lifetime.
  return catching([&] { return route.handle(RequestInput{query, body, &state_}); });
}

Reply Router::call(StoreCall& call) {
  return catching([&] { return call.run(); });
}

Reply Router::run(const Route& route, std::string_view query, std::string_view body) const {
  Handled handled = handle(route, query, body);
  // A handler's own Reply, a refusal or a route without a store, is returned without any store
  // call.
  if (auto* reply = std::get_if<Reply>(&handled)) return std::move(*reply);
  return call(std::get<StoreCall>(handled));
}

Reply Router::dispatch(std::string_view method, std::string_view target,
                       std::optional<std::string_view> content_type, std::string_view body) const {
  TargetParts parts = split_target(target);
  // The body's actual size stands as the declared length, so an oversized body is refused with 413
  // before any handler runs.
  Admission a = admit(method, parts.path, content_type, body.size());
  if (a.route == nullptr) return a.refusal;
  Reply reply = run(*a.route, parts.query, body);
  // HEAD keeps the status and content type of the GET answer and drops only its body.
  if (a.head) reply.body.clear();
  return reply;
}

}  // namespace quor::daemon
