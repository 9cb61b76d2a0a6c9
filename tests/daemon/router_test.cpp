/*
 * Unit tests of the router pieces, called directly with no socket. They cover content-type
 * recognition, target splitting, and dispatch against the probe routes: 404, 405 with Allow, HEAD,
 * success writing, refusals, the body limit and failures. They also check the order and uniqueness
 * of the daemon's real route table. admit decides from the method, path, content type and declared
 * length; run then executes the chosen route with the query and body.
 */
#include "daemon/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon/probe_routes.h"

namespace quor::daemon {
namespace {

TEST(JsonContentType, AcceptsJsonAndJsonSuffixMediaTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ;\tcharset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/json+xml", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/", false},
      {"application", false},
      {"/json", false},
      {"", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=\"open", false},
      {"application/json garbage", false},
      {"application/json, text/plain", false},
      {"application/json; charset=\xC3\xA9", false},
      {"application/json\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(SplitTarget, SeparatesPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // The query is everything after the first "?" (so "/a?b?c" keeps "b?c") and any fragment is
  // dropped. An absolute-form target keeps only its path, which becomes "/" when there is none.
  // "*" passes through unchanged.
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/health?", "/health", ""},
      {"/runtime-snapshot?targetRoot=%2Fr&x=1", "/runtime-snapshot", "targetRoot=%2Fr&x=1"},
      {"/a?b?c", "/a", "b?c"},
      {"/a#frag", "/a", ""},
      {"/a?q=1#frag", "/a", "q=1"},
      {"http://127.0.0.1:9/health?x=1", "/health", "x=1"},
      {"http://127.0.0.1:9", "/", ""},
      {"http://127.0.0.1:9?x=1", "/", "x=1"},
      {"*", "*", ""},
  };
  for (const Case& c : cases) {
    TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  // GET sends no content type and an empty body. POST defaults to application/json so that each
  // test changes only what it is probing.
  RouterTest() : router_(probe::probe_routes(), AppState{}) {}
  Reply get(std::string_view target) { return router_.dispatch("GET", target, std::nullopt, ""); }
  Reply post(std::string_view target, std::string_view body,
             std::optional<std::string_view> type = "application/json") {
    return router_.dispatch("POST", target, type, body);
  }
  Router router_;
};

TEST_F(RouterTest, UnknownPathsAnswer404WithoutBody) {
  // Paths match exactly: a trailing slash, a different case, an encoded slash and a doubled slash
  // are not normalized. A 404 carries no body and no content type.
  for (const char* target : {"/probe-query/", "/PROBE-QUERY", "/probe-quer", "/", "",
                             "/probe-query%2F", "//probe-query"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(r.content_type, "") << target;
  }
}

TEST_F(RouterTest, WrongMethodsAnswer405WithTheAllowList) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // Methods match case-sensitively, so "get" is refused. The Allow list covers every method
  // registered on the path, with HEAD added wherever GET is; /probe-both has both routes, so it
  // lists "GET,HEAD,POST".
  const Case cases[] = {
      {"POST", "/probe-query", "GET,HEAD"},
      {"PUT", "/probe-query", "GET,HEAD"},
      {"OPTIONS", "/probe-query", "GET,HEAD"},
      {"get", "/probe-query", "GET,HEAD"},
      {"GET", "/probe-body", "POST"},
      {"HEAD", "/probe-body", "POST"},
      {"DELETE", "/probe-both", "GET,HEAD,POST"},
  };
  for (const Case& c : cases) {
    Reply r = router_.dispatch(c.method, c.path, "application/json", "{}");
    EXPECT_EQ(r.status, 405u) << c.method << " " << c.path;
    EXPECT_EQ(r.allow, c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "") << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, HeadRunsTheGetRouteAndFlagsTheAnswer) {
  // With no content type and no declared length, HEAD is admitted to the GET route and only
  // flagged. run then gives a normal 200, and dropping the body is left to the caller.
  auto a = router_.admit("HEAD", "/probe-both", std::nullopt, std::nullopt);
  ASSERT_NE(a.route, nullptr);
  EXPECT_TRUE(a.head);
  EXPECT_EQ(a.route->method, Method::kGet);
  EXPECT_EQ(router_.run(*a.route, "targetRoot=x", "").status, 200u);
}

TEST_F(RouterTest, SuccessWritesSortedOrDirectCompactJson) {
  // probe_query inserts root, b and a in that order, but the reply sorts keys at every level.
  // "%2F" decodes to "/" and "+" to a space.
  Reply sorted = get("/probe-query?targetRoot=%2Fr+x&other=1");
  EXPECT_EQ(sorted.status, 200u);
  EXPECT_EQ(sorted.content_type, "application/json");
  EXPECT_EQ(sorted.body, R"({"a":{"y":null,"z":true},"b":1,"root":"/r x"})");
  // The direct form writes fields in the record's declared order (targetRoot before count), and
  // bytes after the JSON value are ignored.
  Reply direct = post("/probe-body", R"({"count":3,"targetRoot":"/r"} trailing bytes)");
  EXPECT_EQ(direct.status, 200u);
  EXPECT_EQ(direct.body, R"({"targetRoot":"/r","count":3})");
  // Without Form::kDirect the same record is written sorted, and an absent count is written as
  // null.
  Reply sorted_body = post("/probe-both", R"({"targetRoot":"/r"})");
  EXPECT_EQ(sorted_body.body, R"({"count":null,"targetRoot":"/r"})");
}

TEST_F(RouterTest, RefusalsOfQueriesAndBodies) {
  struct Case {
    const char* name;
    Reply reply;
    unsigned status;
    const char* body;
  };
  // Parse failures answer 400, type mismatches 422 and a wrong content type 415. Each column is
  // 1-based: 0 for an empty body, 2 for the "}" of "{}", and 15 for the offending 5. Each reply is
  // computed while the array is built, before any check runs.
  const Case cases[] = {
      {"no query", get("/probe-query"), 400,
       "Failed to deserialize query string: missing field `targetRoot`"},
      {"repeated key", get("/probe-query?targetRoot=a&targetRoot=b"), 400,
       "Failed to deserialize query string: duplicate field `targetRoot`"},
      {"empty body", post("/probe-body", ""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"malformed body", post("/probe-body", "x"), 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"missing member", post("/probe-body", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `targetRoot` at "
       "line 1 column 2"},
      {"wrong type", post("/probe-body", R"({"targetRoot":5})"), 422,
       "Failed to deserialize the JSON body into the target type: targetRoot: invalid type: "
       "integer `5`, expected a string at line 1 column 15"},
      {"no content type", post("/probe-body", "{}", std::nullopt), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", post("/probe-body", "{}", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_EQ(c.reply.body, c.body) << c.name;
    EXPECT_EQ(c.reply.content_type, "text/plain; charset=utf-8") << c.name;
  }
}

// 52'428'800 is 50 × 1024 × 1024. Padding a valid object with spaces to exactly that length is
// accepted, and one more byte turns the answer into 413.
TEST_F(RouterTest, BodyLimitIsInclusive) {
  // Every other body-limit test counts from kBodyLimit; this pins the number itself.
  ASSERT_EQ(kBodyLimit, 52'428'800u);
  std::string at_limit = R"({"targetRoot":"/r"})";
  at_limit.resize(kBodyLimit, ' ');
  EXPECT_EQ(post("/probe-body", at_limit).status, 200u);
  at_limit.push_back(' ');
  Reply over = post("/probe-body", at_limit);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(RouterTest, ContentTypeIsCheckedBeforeTheDeclaredLength) {
  // The same oversized declared length gives 415 with a text type and 413 with JSON, so the
  // content type is checked first.
  auto a = router_.admit("POST", "/probe-body", "text/plain", kBodyLimit + 1);
  EXPECT_EQ(a.refusal.status, 415u);
  a = router_.admit("POST", "/probe-body", "application/json", kBodyLimit + 1);
  EXPECT_EQ(a.refusal.status, 413u);
  // GET routes never read a body, whatever its declared length.
  a = router_.admit("GET", "/probe-query", std::nullopt, kBodyLimit + 1);
  EXPECT_NE(a.route, nullptr);
}

TEST_F(RouterTest, FailuresAnswer500WithTheOutermostMessageOnly) {
  // probe_query's error wraps "inner cause" in "outer message", and only the outer text reaches
  // the body. A thrown exception also becomes a plain-text 500.
  Reply failed = get("/probe-query?targetRoot=fail");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body, "outer message");
  Reply thrown = get("/probe-throws");
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.content_type, "text/plain; charset=utf-8");
}

TEST(BuildRoutes, BaseRoutesComeFirstAndNoPairRepeats) {
  // The first two routes must be /health and /runtime-identity. One path may appear under several
  // methods, but no path and method pair may appear twice.
  auto routes = build_routes();
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes[0].path, "/health");
  EXPECT_EQ(routes[1].path, "/runtime-identity");
  for (size_t i = 0; i < routes.size(); ++i)
    for (size_t j = i + 1; j < routes.size(); ++j)
      EXPECT_FALSE(routes[i].path == routes[j].path && routes[i].method == routes[j].method)
          << routes[i].path;
}

}  // namespace
}  // namespace quor::daemon
