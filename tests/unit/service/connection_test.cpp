#include "service/connection.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gw::service {
namespace {

using tcp = asio::ip::tcp;

// The bytes a sink writes on a real connection, as the server sets it up (non-blocking): `write`
// drives the sink while the client side reads everything, until the server side closes.
template <class Write>
std::string Written(bool keep_alive, bool head_only, Write write) {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket stream(acceptor.accept());
  stream.non_blocking(true);
  // Its timer stays armed until the connection ends, as the deadline's owner does.
  std::optional<ConnectionDeadline> deadline(std::in_place, stream);
  ClientReads reads(stream);
  ConnectionSink sink(stream, *deadline, reads, 11, keep_alive, head_only,
                      std::chrono::seconds(60));
  http::Fields fields;
  fields.Add("Content-Type", "text/event-stream");
  asio::co_spawn(context, write(sink, fields), [&](std::exception_ptr) {
    deadline.reset();
    stream.shutdown(tcp::socket::shutdown_send);
  });
  std::string received;
  asio::async_read(client, asio::dynamic_buffer(received), [](boost::system::error_code, auto) {});
  context.run();
  return received;
}

TEST(ConnectionSink, ChunkedFraming) {
  const std::string stream = Written(
      true, false, [](ConnectionSink& sink, const http::Fields& fields) -> asio::awaitable<void> {
        co_await sink.SendHead(200, fields);
        co_await sink.SendChunk("");  // nothing: an empty chunk would end the body
        co_await sink.SendChunk("data: a\n\n");
        co_await sink.SendChunk(std::string(300, 'x'));
        co_await sink.SendEnd("data: [DONE]\n\n");
      });
  EXPECT_EQ(
      stream,
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "9\r\ndata: a\n\n\r\n" +
          ("12c\r\n" + std::string(300, 'x') + "\r\n") + "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");

  // A stream whose connection closes after it, ended with no last frame; the head goes out with
  // the end when no frame came before.
  const std::string closing = Written(
      false, false, [](ConnectionSink& sink, const http::Fields& fields) -> asio::awaitable<void> {
        co_await sink.SendHead(499, fields);
        co_await sink.SendEnd("");
      });
  EXPECT_EQ(closing,
            "HTTP/1.1 499 Client Closed Request\r\nContent-Type: text/event-stream\r\n"
            "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
}

// A frame far larger than the socket's buffers goes out in part at once and the rest as the client
// takes it, whole and in order.
TEST(ConnectionSink, FramesLargerThanTheSocketBuffers) {
  std::string frame(8 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < frame.size(); i += 4096) frame[i] = static_cast<char>('a' + i % 26);
  const std::string stream =
      Written(true, false,
              [&frame](ConnectionSink& sink, const http::Fields& fields) -> asio::awaitable<void> {
                co_await sink.SendHead(200, fields);
                co_await sink.SendChunk(frame);
                co_await sink.SendEnd("");
              });
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "800000\r\n";
  ASSERT_EQ(stream.size(), head.size() + frame.size() + 2 + 5);
  EXPECT_EQ(stream.substr(0, head.size()), head);
  EXPECT_TRUE(stream.compare(head.size(), frame.size(), frame) == 0);
  EXPECT_EQ(stream.substr(head.size() + frame.size()), "\r\n0\r\n\r\n");
}

// The client watch reports a client that closes or resets its side while a reply is under way; a
// request sent early is not a departure, and the connection's next read has its bytes; a stopped
// watch reports nothing, and its read still serves the connection.
TEST(ConnectionSink, ClientWatch) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(tcp::socket& client)> client_does;
    bool stop_first;
    bool gone;
    std::string next;  // what the connection's next read has
  };
  const auto close = [](tcp::socket& client) { client.shutdown(tcp::socket::shutdown_send); };
  const std::vector<Case> cases = {
      {"closes", close, false, true, ""},
      {"resets",
       [](tcp::socket& client) {
         client.set_option(asio::socket_base::linger(true, 0));
         client.close();
       },
       false, true, ""},
      {"sends its next request",
       [](tcp::socket& client) { asio::write(client, asio::buffer("GET / ", 6)); }, false, false,
       "GET / "},
      {"closes after the watch stopped", close, true, false, ""},
      {"stays", [](tcp::socket&) {}, false, false, "POST /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket stream(acceptor.accept());
    stream.non_blocking(true);
    ConnectionDeadline deadline(stream);
    ClientReads reads(stream);
    int gone = 0;
    {
      ConnectionSink sink(stream, deadline, reads, 11, true, false, std::chrono::seconds(60));
      sink.WatchClient([&gone] { ++gone; });
      if (c.stop_first) sink.StopWatching();
      c.client_does(client);
      context.run_for(100ms);
      context.restart();
    }
    EXPECT_EQ(gone, c.gone ? 1 : 0);
    // The connection's next read ends with the watch's read: the bytes sent, or the end; when
    // nothing came yet, it waits on that read for what comes.
    beast::error_code next_error;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { next_error = co_await reads.Next(); },
        asio::detached);
    context.run_for(20ms);
    if (c.name == std::string_view("stays")) asio::write(client, asio::buffer("POST /", 6));
    context.run_for(100ms);
    const auto& buffer = reads.buffer();
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.data().data()), buffer.size()), c.next);
    EXPECT_EQ(!next_error, !c.next.empty()) << next_error.message();
  }
}

TEST(ConnectionSink, WholeRepliesWithAndWithoutABody) {
  const auto whole = [](int status) {
    return [status](ConnectionSink& sink, const http::Fields& fields) -> asio::awaitable<void> {
      co_await sink.SendWhole(status, fields, "{}");
    };
  };
  EXPECT_EQ(Written(true, false, whole(200)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 2\r\n\r\n{}");
  // HEAD: the head a GET would get, without its body.
  EXPECT_EQ(Written(true, true, whole(200)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 2\r\n\r\n");
  // These statuses carry no body at all.
  EXPECT_EQ(Written(true, false, whole(204)),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/event-stream\r\n\r\n");
  EXPECT_EQ(
      Written(false, false, whole(304)),
      "HTTP/1.1 304 Not Modified\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
}

// When the deadline closes a connection, judged by a read that waits on it: a deadline moved later
// before the armed time passes keeps the connection, an earlier one cuts it at once, and none at
// all leaves it open.
TEST(ConnectionDeadline, ClosesOnlyWhenTheLatestDeadlinePasses) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(ConnectionDeadline&, asio::steady_timer&)> schedule;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"passes", [](ConnectionDeadline& d, asio::steady_timer&) { d.ExpiresAfter(20ms); }, true},
      {"moved later, past the test's end",
       [](ConnectionDeadline& d, asio::steady_timer& later) {
         d.ExpiresAfter(20ms);
         later.expires_after(10ms);
         later.async_wait([&d](auto) { d.ExpiresAfter(1h); });
       },
       false},
      {"earlier than the armed time",
       [](ConnectionDeadline& d, asio::steady_timer&) {
         d.ExpiresAfter(1h);
         d.ExpiresAfter(20ms);
       },
       true},
      {"cleared",
       [](ConnectionDeadline& d, asio::steady_timer&) {
         d.ExpiresAfter(20ms);
         d.ExpiresNever();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket stream(acceptor.accept());
    ConnectionDeadline deadline(stream);
    asio::steady_timer later(context);
    c.schedule(deadline, later);
    char byte = 0;
    boost::system::error_code read_error;
    bool read_ended = false;
    stream.async_read_some(asio::buffer(&byte, 1),
                           [&](boost::system::error_code error, std::size_t) {
                             read_error = error;
                             read_ended = true;
                           });
    context.run_for(200ms);
    EXPECT_EQ(read_ended, c.closed);
    EXPECT_EQ(deadline.passed(), c.closed);
    if (c.closed) {
      EXPECT_EQ(read_error, asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace gw::service
