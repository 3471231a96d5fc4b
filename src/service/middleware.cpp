#include "service/middleware.h"

#include <boost/stacktrace.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>

#include "core/duration.h"
#include "runtime/log.h"

namespace gw::service {
namespace {

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

void ReportFault(const http::Exchange& exchange, std::string_view failure) {
  log::Flush();  // the lines before the fault come first
  std::ostringstream report;
  report << "\n\n"
         << LocalTimestamp() << " [Recovery] fault recovered: " << log::Escape(failure)
         << "\nrequest: " << exchange.request().method << ' '
         << log::Escape(exchange.request().path) << '\n'
         << boost::stacktrace::stacktrace() << '\n';
  const std::string text = report.str();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

boost::asio::awaitable<void> RequestLogger(http::Exchange& exchange, const Handler& next) {
  if (!exchange.logged()) {
    co_await next(exchange);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  co_await next(exchange);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto& request = exchange.request();
  const std::string path = log::Escape(request.path);
  const std::string took = FormatDuration(elapsed);
  if (!exchange.errors().empty()) {
    GW_LOG("ERROR in {} {} ({}):", request.method, path, took);
    for (const auto& error : exchange.errors()) GW_LOG("Error: {}", log::Escape(error));
    co_return;
  }
  const int status = exchange.status();
  if (status == 302 || status == 404) co_return;
  GW_LOG("{} {} - {} ({})", request.method, path, status, took);
}

boost::asio::awaitable<void> Recovery(http::Exchange& exchange, const Handler& next) {
  std::string failure;
  try {
    co_await next(exchange);
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  ReportFault(exchange, failure);
  // A reply already on its way cannot be replaced; the server closes that connection instead.
  if (!exchange.reply_started()) co_await exchange.Reply(500, "", "");
}

boost::asio::awaitable<void> Cors(http::Exchange& exchange, const Handler& next) {
  const auto& request = exchange.request();
  const std::string_view origin = request.headers.Get("Origin");
  if (origin.empty()) {
    co_await next(exchange);
    co_return;
  }
  const std::string_view host = request.headers.Get("Host");
  const auto same_origin = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
           origin.substr(scheme.size()) == host;
  };
  if (same_origin("http://") || same_origin("https://")) {
    co_await next(exchange);
    co_return;
  }
  auto& headers = exchange.reply_headers();
  if (request.method == "OPTIONS") {
    headers.Set("Access-Control-Allow-Credentials", "true");
    headers.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    headers.Set("Access-Control-Allow-Headers", "*");
    headers.Set("Access-Control-Max-Age", "43200");
    headers.Set("Access-Control-Allow-Origin", "*");
    co_await exchange.Reply(204, "", "");
    co_return;
  }
  headers.Set("Access-Control-Allow-Credentials", "true");
  headers.Set("Access-Control-Allow-Origin", "*");
  co_await next(exchange);
}

std::vector<Middleware> DefaultMiddleware() { return {RequestLogger, Recovery, Cors}; }

}  // namespace gw::service
