#include "service/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/supervise.h"
#include "support/memory_sink.h"

namespace gw::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends one request on a fresh connection and reads until the server closes it or 2 s pass.
std::string Exchange(unsigned short port, const std::string& request) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string received;
  char buffer[4096];
  socket.non_blocking(false);
  const struct timeval wait { 2, 0 };
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (;;) {
    const ssize_t read = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (read <= 0) break;
    received.append(buffer, static_cast<std::size_t>(read));
  }
  return received;
}

// A fault that escapes every handler step (no recovery step here) while the client is watched:
// the connection ends, the watch does not outlive it (ASan would see the sink used after it is
// gone), the request no longer counts as in flight, and other connections are served.
TEST(Server, AFaultEscapingTheHandlersEndsOnlyItsConnection) {
  Settings settings;
  settings.shutdown_grace = std::chrono::seconds(20);
  Router router;
  router.Add("POST", "/boom", [](http::Exchange& exchange) -> asio::awaitable<void> {
    const auto hook = exchange.OnClientGone([] {});
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    throw std::runtime_error("escaped");
  });
  router.Add("GET", "/fine", [](http::Exchange& exchange) -> asio::awaitable<void> {
    co_await exchange.Reply(200, "text/plain", "ok");
  });
  router.Seal();
  Server server(settings, router, {}, 2);
  ASSERT_TRUE(server.Listen("0"));
  std::thread serving([&] { server.Run(); });

  for (int i = 0; i < 4; ++i) {
    const std::string boom = Exchange(server.port(), "POST /boom HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(boom, "") << "no reply can be made up for a fault outside recovery";
  }
  EXPECT_TRUE(Exchange(server.port(), "GET /fine HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                  .ends_with("ok"));

  // Nothing is in flight any more: the drain ends at once instead of waiting out its grace.
  const auto started = std::chrono::steady_clock::now();
  std::raise(SIGTERM);
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// What a spawned task throws is never dropped: the acceptor's or the drain's failure is logged and
// stops the process, a connection's is logged; a task that ends well stops nothing.
TEST(Supervise, AFailingTaskIsLoggedAndAVitalOneStopsTheProcess) {
  testing::CapturedLog log;
  asio::io_context context;
  int stops = 0;
  const auto stop = [&stops] { ++stops; };
  const auto throwing = []() -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("no descriptors");
  };
  const auto fine = []() -> asio::awaitable<void> { co_return; };
  asio::co_spawn(context, throwing(), StopOnFailure("Accepting connections", stop));
  asio::co_spawn(context, fine(), StopOnFailure("The shutdown drain", stop));
  asio::co_spawn(context, throwing(), LogFailure("Connection"));
  context.run();
  EXPECT_EQ(stops, 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Accepting connections failed: no descriptors; the process stops"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Connection ended by an unexpected error: no descriptors"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("drain"), std::string::npos) << text;
}

}  // namespace
}  // namespace gw::service
