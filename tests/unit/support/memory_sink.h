// An in-memory client for exchanges, and a way to run a handler to completion in a test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "http/exchange.h"
#include "runtime/log.h"

namespace gw::testing {

struct MemorySink final : http::ReplySink {
  int status = 0;
  http::Fields headers;
  std::string body;
  bool ended = false;
  std::error_code fail_with;  // every write fails with this when set

  boost::asio::awaitable<std::error_code> SendWhole(int status_code, const http::Fields& fields,
                                                    std::string text) override {
    status = status_code;
    headers = fields;
    body = std::move(text);
    co_return fail_with;
  }
  boost::asio::awaitable<std::error_code> SendHead(int status_code,
                                                   const http::Fields& fields) override {
    status = status_code;
    headers = fields;
    co_return fail_with;
  }
  boost::asio::awaitable<std::error_code> SendChunk(std::string_view data) override {
    body += data;
    co_return fail_with;
  }
  boost::asio::awaitable<std::error_code> SendEnd(std::string_view last_frame) override {
    body += last_frame;
    ended = true;
    co_return fail_with;
  }
  void WatchClient(std::function<void()> on_gone) override { client_gone = std::move(on_gone); }
  std::function<void()> client_gone;  // a test calls it to play a client that went away
};

template <class Awaitable>
void RunToEnd(Awaitable awaitable) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(context, std::move(awaitable), boost::asio::use_future);
  context.run();
  done.get();
}

// Collects what the process logger writes while it lives (message text only).
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%v");
    log::Logger().sinks().push_back(sink_);
  }
  ~CapturedLog() { log::Logger().sinks().pop_back(); }
  std::string Text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace gw::testing
