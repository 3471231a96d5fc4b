#include "service/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/memory_sink.h"

namespace gw::service {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::MemorySink;
using testing::RunToEnd;

http::Request MakeRequest(std::string method, std::string path, http::Fields headers = {}) {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.target = request.path;
  request.headers = std::move(headers);
  return request;
}

struct Outcome {
  MemorySink sink;
  std::string log;
  bool handler_ran = false;
};

Outcome RunChain(http::Request request, Handler handler) {
  Outcome outcome;
  CapturedLog log;
  Handler inner = [&outcome, handler](http::Exchange& exchange) {
    outcome.handler_ran = true;
    return handler(exchange);
  };
  Handler chain = Compose(DefaultMiddleware(), inner);
  http::Exchange exchange(std::move(request), outcome.sink);
  RunToEnd(chain(exchange));
  outcome.log = log.Text();
  return outcome;
}

boost::asio::awaitable<void> ReplyOk(http::Exchange& exchange) {
  co_await exchange.Reply(200, "text/plain", "ok");
}

TEST(RequestLogger, LogsMethodPathStatusAndElapsedTime) {
  const auto outcome = RunChain(MakeRequest("GET", "/v1/models"), ReplyOk);
  EXPECT_THAT(outcome.log, MatchesRegex("GET /v1/models - 200 \\([0-9.]+(ns|µs|ms|s)\\)\n"));
}

TEST(RequestLogger, SkipsRedirectsAndNotFound) {
  for (int status : {302, 404}) {
    const auto outcome = RunChain(MakeRequest("GET", "/x"), [status](http::Exchange& exchange) {
      return exchange.Reply(status, "", "");
    });
    EXPECT_THAT(outcome.log, IsEmpty()) << status;
  }
  const auto not_found = RunChain(MakeRequest("GET", "/nope"), NotFound);
  EXPECT_EQ(not_found.sink.status, 404);
  EXPECT_EQ(not_found.sink.body, "404 page not found");
  EXPECT_EQ(not_found.sink.headers.Get("Content-Type"), "text/plain");
  EXPECT_THAT(not_found.log, IsEmpty());
}

TEST(RequestLogger, EscapesControlCharactersInThePath) {
  const auto outcome = RunChain(MakeRequest("GET", "/a\nGET /forged - 200"), ReplyOk);
  EXPECT_THAT(outcome.log, HasSubstr("GET /a\\nGET /forged - 200 - 200 ("));
  EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), '\n'), 1);
}

TEST(RequestLogger, ReportsWriteFailuresInsteadOfStatus) {
  Outcome outcome;
  outcome.sink.fail_with = std::make_error_code(std::errc::broken_pipe);
  CapturedLog log;
  http::Exchange exchange(MakeRequest("POST", "/v1/chat/completions"), outcome.sink);
  RunToEnd(Compose(DefaultMiddleware(), [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.StartStream(200, "text/event-stream");
    co_await ex.SendFrame("data: 1\n\n");
  })(exchange));
  EXPECT_TRUE(exchange.broken());
  EXPECT_THAT(
      log.Text(),
      MatchesRegex("ERROR in POST /v1/chat/completions \\([^)]+\\):\nError: Broken pipe\n"));
}

TEST(Recovery, FaultBecomesEmpty500AndIsLogged) {
  const auto outcome =
      RunChain(MakeRequest("POST", "/boom"), [](http::Exchange&) -> boost::asio::awaitable<void> {
        throw std::runtime_error("handler bug");
        co_return;
      });
  EXPECT_EQ(outcome.sink.status, 500);
  EXPECT_EQ(outcome.sink.body, "");
  EXPECT_THAT(outcome.log, HasSubstr("POST /boom - 500 ("));
}

TEST(Recovery, FaultAfterTheStreamStartedLeavesTheStreamOpen) {
  MemorySink sink;
  http::Exchange exchange(MakeRequest("POST", "/s"), sink);
  CapturedLog log;
  RunToEnd(Compose(DefaultMiddleware(), [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.StartStream(200, "text/event-stream");
    co_await ex.SendFrame("data: 1\n\n");
    throw std::runtime_error("mid-stream bug");
  })(exchange));
  // The server sees the open stream and closes the connection without the last chunk.
  EXPECT_TRUE(exchange.stream_open());
  EXPECT_FALSE(sink.ended);
  EXPECT_EQ(sink.status, 200);
}

struct CorsCase {
  const char* name;
  const char* method;
  const char* origin;  // nullptr: no Origin header
  const char* host;
  bool handler_runs;
  int status;
  bool cors_headers;
  bool logged;
};

TEST(Cors, Table) {
  const CorsCase cases[] = {
      {"no origin", "GET", nullptr, "gw:8001", true, 200, false, true},
      {"same origin http", "GET", "http://gw:8001", "gw:8001", true, 200, false, true},
      {"same origin https", "POST", "https://gw:8001", "gw:8001", true, 200, false, true},
      {"other origin", "POST", "http://app.example", "gw:8001", true, 200, true, true},
      {"origin differs by port", "GET", "http://gw", "gw:8001", true, 200, true, true},
      {"preflight", "OPTIONS", "http://app.example", "gw:8001", false, 204, true, true},
      {"options without origin", "OPTIONS", nullptr, "gw:8001", true, 200, false, true},
  };
  for (const auto& c : cases) {
    http::Fields headers;
    headers.Add("Host", c.host);
    if (c.origin != nullptr) headers.Add("Origin", c.origin);
    const auto outcome = RunChain(MakeRequest(c.method, "/v1/chat/completions", headers), ReplyOk);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome.handler_ran, c.handler_runs);
    EXPECT_EQ(outcome.sink.status, c.status);
    const auto& reply = outcome.sink.headers;
    EXPECT_EQ(reply.Has("Access-Control-Allow-Origin"), c.cors_headers);
    if (c.cors_headers) {
      EXPECT_EQ(reply.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(reply.Get("Access-Control-Allow-Credentials"), "true");
    }
    EXPECT_EQ(!outcome.log.empty(), c.logged);
  }
}

TEST(Cors, PreflightCarriesFiveHeadersAndNoBody) {
  http::Fields headers;
  headers.Add("Origin", "http://app.example");
  headers.Add("Host", "gw");
  const auto outcome = RunChain(MakeRequest("OPTIONS", "/anything", headers), ReplyOk);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& field : outcome.sink.headers.all()) got.emplace_back(field.name, field.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Max-Age", "43200"},
      {"Access-Control-Allow-Origin", "*"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(outcome.sink.body, "");
  EXPECT_THAT(outcome.log, HasSubstr("OPTIONS /anything - 204 ("));
}

}  // namespace
}  // namespace gw::service
