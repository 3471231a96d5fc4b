/*
 * Runs HTTP transfers against a scripted server on a loopback port and checks the results, errors,
 * timing and connection counts, and tests the public-address check with a table. RunOnLoop drives
 * one coroutine on a new io_context in the test's thread, while the server answers from its own
 * threads. Fetch takes a request through a complete transfer and packs what it saw into an
 * Outcome; tests that must act in mid-transfer use Transfer directly. Tests of reuse or leakage
 * between transfers keep them inside one coroutine, because handles and pooled connections are
 * shared per loop.
 */
#include "upstream/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_server.h"

namespace gw::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestServer;

// Runs a coroutine made from the context to its end and returns its result.
template <class Make>
auto RunOnLoop(Make make) {
  asio::io_context context;
  // The callable stays in this function's parameter until the result is out. That matters for
  // coroutine lambdas: their captures live in the closure, not in the coroutine frame, so a
  // closure that died earlier would leave them dangling.
  auto result = asio::co_spawn(context, make(context), asio::use_future);
  context.run();
  // An exception that escapes the coroutine is stored in the future and thrown again here, so it
  // fails the test.
  return result.get();
}

// Suspends the coroutine without blocking the thread. The loop goes on serving the transfer
// meanwhile, which a thread sleep would prevent.
asio::awaitable<void> Sleep(asio::io_context& context, std::chrono::milliseconds duration) {
  asio::steady_timer timer(context, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// What one Fetch saw. When head holds an error no read was tried, so body is empty and read stays
// clear; a failure after the head shows up in read, with the bytes received before it in body.
struct Outcome {
  std::error_code head;
  int status = 0;
  std::string content_type;
  std::string body;
  std::error_code read;
  std::size_t active_after = 0;
  std::string error_text;
  std::size_t request_body_held = 0;  // once the head has come
};

// Takes the request by value so that the coroutine frame owns it; a reference could dangle, since
// the body starts running only after the call has returned.
asio::awaitable<Outcome> Fetch(asio::io_context& context, Request request) {
  Outcome outcome;
  {
    // The inner scope destroys the transfer before the active transfers are counted below, so a
    // count above zero means that one outlived its owner.
    Transfer transfer(context, std::move(request));
    outcome.head = co_await transfer.WaitHead();
    outcome.request_body_held = transfer.request_body_held();
    outcome.status = transfer.status();
    outcome.content_type = std::string(transfer.header("content-type"));
    outcome.error_text = transfer.error_text();
    std::string piece;
    while (!outcome.head) {
      outcome.read = co_await transfer.Read(piece);
      // An empty piece without an error marks the end of the body. The check comes before the
      // append, so a piece left over from the previous read is not added twice when a read fails.
      if (outcome.read || piece.empty()) break;
      outcome.body += piece;
    }
  }
  outcome.active_after = ActiveTransfers(context);
  co_return outcome;
}

TEST(Transfer, PostWithHeadersAndBody) {
  // The server calls this handler after it has read the entire request, so the client cannot get
  // the 201 before its 2 MiB body has gone out. The check that no request body is still held
  // relies on this.
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, TestServer::Reply(201, "created", "Content-Type: text/plain\r\n"));
    return true;
  });
  Request request;
  request.method = "POST";
  request.url = server.url("/api?x=1");
  request.headers = {"Authorization: Bearer t", "Content-Type: application/json"};
  request.body = std::string(2 << 20, 'b');  // large enough that curl would ask for 100-continue
  const auto outcome =
      RunOnLoop([&](asio::io_context& context) { return Fetch(context, request); });
  EXPECT_FALSE(outcome.head) << outcome.head.message() << ": " << outcome.error_text;
  EXPECT_EQ(outcome.status, 201);
  EXPECT_EQ(outcome.content_type, "text/plain");
  EXPECT_EQ(outcome.body, "created");
  EXPECT_FALSE(outcome.read);
  EXPECT_EQ(outcome.active_after, 0u);
  // The body went out whole before the head came: it is not kept for the rest of the reply.
  EXPECT_EQ(outcome.request_body_held, 0u);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/api?x=1");
  EXPECT_EQ(received[0].headers["Authorization"], "Bearer t");
  // Looking up a field that is absent gives an empty string, so this passes when no Expect header
  // was sent.
  EXPECT_EQ(received[0].headers["Expect"], "");
  EXPECT_EQ(received[0].body.size(), 2u << 20);
}

TEST(Transfer, TimeLimitBeforeAndAfterTheHead) {
  TestServer server([](const TestServer::Received& request, asio::ip::tcp::socket& socket) {
    if (request.target == "/head-only")
      TestServer::Write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    // The stall is longer than both the 300 ms limit and the 1200 ms bound checked below. A client
    // that merely waited for the server to close would therefore fail the test.
    TestServer::Stall(1500ms);
    return false;
  });
  // With /silent nothing arrives, so the limit must end WaitHead. With /head-only the head and 3
  // of the 10 promised bytes arrive, so the limit must end a later Read.
  for (const char* path : {"/silent", "/head-only"}) {
    Request request;
    request.url = server.url(path);
    request.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome =
        RunOnLoop([&](asio::io_context& context) { return Fetch(context, request); });
    const auto took = std::chrono::steady_clock::now() - started;
    const std::error_code error = outcome.head ? outcome.head : outcome.read;
    EXPECT_EQ(error, TransferError::kTimedOut) << path << ": " << error.message();
    EXPECT_LT(took, 1200ms) << path;
    EXPECT_EQ(outcome.active_after, 0u);
  }
}

TEST(Transfer, CancelMidBodyEndsTheTransfer) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    // Sends one complete chunk and no terminating one, so the client gets "first" and still has an
    // unfinished body when it cancels.
    TestServer::Write(socket,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    TestServer::Stall(1000ms);
    return false;
  });
  const auto [error, active_while_reading, active_after] =
      RunOnLoop([&](asio::io_context& context)
                    -> asio::awaitable<std::tuple<std::error_code, std::size_t, std::size_t>> {
        Request request;
        request.url = server.url("/stream");
        Transfer transfer(context, std::move(request));
        // Checks inside a coroutine have to be the EXPECT kind: the ASSERT macros leave by a plain
        // return, which a coroutine may not contain.
        EXPECT_FALSE(co_await transfer.WaitHead());
        std::string piece;
        EXPECT_FALSE(co_await transfer.Read(piece));
        EXPECT_EQ(piece, "first");
        const std::size_t active = ActiveTransfers(context);
        transfer.Cancel();
        auto read = co_await transfer.Read(piece);
        // The count is taken while the transfer object still exists, so the expected zero shows
        // that Cancel ended the transfer and not the destructor.
        co_return std::tuple{read, active, ActiveTransfers(context)};
      });
  EXPECT_EQ(error, TransferError::kCancelled);
  EXPECT_EQ(active_while_reading, 1u);
  EXPECT_EQ(active_after, 0u);
}

TEST(Transfer, SlowReaderPausesTheTransferAndLosesNothing) {
  // Declared before the server because the handler reads it by reference from a server thread; the
  // server's destructor joins those threads before the payload goes away.
  std::string payload(2 << 20, ' ');
  // The repeating alphabet makes lost or reordered bytes visible, where a uniform filler would
  // reveal only a wrong length.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  TestServer server([&](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, TestServer::Reply(200, payload));
    return true;
  });
  const auto [body, peak] = RunOnLoop(
      [&](asio::io_context& context) -> asio::awaitable<std::pair<std::string, std::size_t>> {
        Request request;
        request.url = server.url("/big");
        Transfer transfer(context, std::move(request));
        EXPECT_FALSE(co_await transfer.WaitHead());
        co_await Sleep(context, 300ms);  // the server has written everything; we have read nothing
        std::string body;
        std::string piece;
        // A read error ends this loop just as the end of the body does; the size comparison below
        // is what tells a cut-off transfer from a complete one.
        while (!(co_await transfer.Read(piece)) && !piece.empty()) {
          body += piece;
          // Pauses now and then, so the transfer has to stop and resume repeatedly. With pieces of
          // 16384 bytes, for instance, the total is a multiple of 7 after every seventh piece.
          if (body.size() % 7 == 0) co_await Sleep(context, 1ms);
        }
        co_return std::pair{body, transfer.peak_buffered()};
      });
  EXPECT_EQ(body.size(), payload.size());
  // Compared as a bool so that a mismatch does not print two 2 MiB strings.
  EXPECT_TRUE(body == payload);
  // The limit is 131072 bytes, a sixteenth of the payload, so a transfer that buffered the whole
  // reply during the first pause would fail.
  EXPECT_LT(peak, 128u * 1024) << "the reader's buffer must stay bounded";
}

TEST(Transfer, SequentialRequestsReuseOneConnection) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, TestServer::Reply(200, "ok"));
    return true;
  });
  // The three fetches share one loop and run one after another. Separate RunOnLoop calls would
  // each start with a new context, and overlapping fetches could need more than one connection.
  RunOnLoop([&](asio::io_context& context) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Request request;
      request.url = server.url("/again");
      auto outcome = co_await Fetch(context, std::move(request));
      EXPECT_EQ(outcome.body, "ok");
    }
  });
  EXPECT_EQ(server.connections(), 1);
}

TEST(Transfer, FailuresCarryTheirKind) {
  // Nothing listens on this port once the server is gone.
  unsigned short port = 0;
  {
    // Binding to port 0 lets the system pick a free port; the destructor closes the listener at
    // the end of the scope, and the number is kept for the refused connection.
    TestServer gone([](const TestServer::Received&, asio::ip::tcp::socket&) { return false; });
    port = gone.port();
  }
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto outcome = RunOnLoop([&](asio::io_context& context) { return Fetch(context, refused); });
  EXPECT_EQ(outcome.head, TransferError::kFailed);

  // Same dead port as above, but a different error is expected: the destination rule has to decide
  // the outcome, not the failed connect.
  Request private_target;
  private_target.url = refused.url;
  private_target.allow_private_destinations = false;
  outcome = RunOnLoop([&](asio::io_context& context) { return Fetch(context, private_target); });
  EXPECT_EQ(outcome.head, TransferError::kDestinationRefused);

  Request bad_scheme;
  bad_scheme.url = "file:///etc/passwd";
  outcome = RunOnLoop([&](asio::io_context& context) { return Fetch(context, bad_scheme); });
  EXPECT_EQ(outcome.head, TransferError::kFailed);
}

TEST(IsPublicAddress, Ranges) {
  // One address inside (and, where the edge matters, just outside) each range of IANA's special-
  // purpose registries that is not globally reachable; ranges that carry IPv4 by what they carry.
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.100.100.200", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.0.0.192", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:4860::8888", true},
      {"::", false},
      {"::1", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:100.100.100.200", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::808:808", false},
      {"100::1", false},
      {"2001::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"2002:7f00:1::", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:808:808::1", true},
      {"3fff::1", false},
      {"5f00::1", false},
      {"fc00::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
  };
  for (const auto& [text, expected] : cases) {
    const auto address = asio::ip::make_address(text);
    // The function takes a raw socket address and its length, which the endpoint supplies for both
    // IPv4 and IPv6. Malformed text in the table would already have thrown in make_address.
    asio::ip::tcp::endpoint endpoint(address, 80);
    EXPECT_EQ(IsPublicAddress(endpoint.data(), endpoint.size()), expected) << text;
  }
}

}  // namespace
}  // namespace gw::upstream

namespace gw::upstream {
namespace {

// A reused connection opens no new socket, so a rule applied only when sockets are opened would
// miss the second request. One connection and one received request show that the refused transfer
// neither connected nor sent anything.
TEST(Transfer, PooledConnectionsToPrivateAddressesAreRefusedToo) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, TestServer::Reply(200, "ok"));
    return true;
  });
  const auto [allowed, refused] =
      RunOnLoop([&](asio::io_context& context) -> asio::awaitable<std::pair<Outcome, Outcome>> {
        Request upstream_call;
        upstream_call.url = server.url("/upstream");
        Outcome first = co_await Fetch(context, upstream_call);  // leaves a connection in the pool
        Request image;
        image.url = server.url("/image.png");
        image.allow_private_destinations = false;
        Outcome second = co_await Fetch(context, image);
        co_return std::pair{first, second};
      });
  EXPECT_EQ(allowed.body, "ok");
  EXPECT_EQ(refused.head, TransferError::kDestinationRefused);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.received().size(), 1u);
}

}  // namespace
}  // namespace gw::upstream

namespace gw::upstream {
namespace {

// Transfers on one loop share curl handles and pooled connections: nothing of one transfer (method,
// body, headers, time limit, destination rule) may leak into the next, and connections the server
// closes are replaced cleanly.
TEST(Transfer, EachTransferStartsClean) {
  TestServer server([](const TestServer::Received& request, asio::ip::tcp::socket& socket) {
    // The 400 ms wait is twice the time limit of the preceding POST, so a limit carried over to
    // this request would end it early.
    if (request.target == "/slow") TestServer::Stall(400ms);
    // Echoes the method and target, so a method or URL left from an earlier transfer shows in the
    // reply body.
    TestServer::Write(socket, TestServer::Reply(200, request.method + " " + request.target));
    // The reply does not announce the close, so the client learns of it only from the socket and
    // must not fail the next request on the dead connection.
    return request.target != "/close";
  });
  const auto outcomes =
      RunOnLoop([&](asio::io_context& context) -> asio::awaitable<std::vector<Outcome>> {
        std::vector<Outcome> all;
        Request post;
        post.method = "POST";
        post.url = server.url("/post");
        post.headers = {"X-Only-Once: 1"};
        post.body = "payload";
        post.timeout = 200ms;
        post.reuse_parsed_url = true;
        all.push_back(co_await Fetch(context, post));
        Request slow;  // longer than the last transfer's time limit
        slow.url = server.url("/slow");
        all.push_back(co_await Fetch(context, slow));
        Request refused;
        refused.url = server.url("/refused");
        // The /close requests that follow keep the default rule and must succeed, which shows that
        // this refusal does not carry over.
        refused.allow_private_destinations = false;
        all.push_back(co_await Fetch(context, refused));
        for (int i = 0; i < 3; ++i) {  // a new connection each time
          Request closing;
          closing.url = server.url("/close");
          all.push_back(co_await Fetch(context, closing));
        }
        Request get;  // a parsed URL, then the same one again from the worker's cache
        get.url = server.url("/get");
        get.reuse_parsed_url = true;
        all.push_back(co_await Fetch(context, get));
        all.push_back(co_await Fetch(context, get));
        co_return all;
      });
  ASSERT_EQ(outcomes.size(), 8u);
  EXPECT_EQ(outcomes[0].body, "POST /post");
  EXPECT_FALSE(outcomes[1].head) << outcomes[1].error_text;
  EXPECT_EQ(outcomes[1].body, "GET /slow");
  EXPECT_EQ(outcomes[2].head, TransferError::kDestinationRefused);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(outcomes[i].body, "GET /close") << i;
  EXPECT_EQ(outcomes[6].body, "GET /get");
  EXPECT_EQ(outcomes[7].body, "GET /get");
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.active_after, 0u);

  const auto received = server.received();
  // One fewer than the eight outcomes, because the refused request never reaches the server. From
  // index 2 on, the positions here are therefore one behind those in outcomes: received[2] belongs
  // to outcomes[3].
  ASSERT_EQ(received.size(), 7u);
  EXPECT_EQ(received[0].body, "payload");
  EXPECT_EQ(received[0].headers["X-Only-Once"], "1");
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i].method, "GET") << received[i].target;
    EXPECT_EQ(received[i].body, "") << received[i].target;
    EXPECT_EQ(received[i].headers.count("X-Only-Once"), 0u) << received[i].target;
    EXPECT_EQ(received[i].headers.count("Expect"), 0u) << received[i].target;
  }
  // The first connection serves two transfers and ends with the refused one (curl drops a
  // connection whose transfer it aborted); three more are closed by the server; one for the last
  // two.
  EXPECT_EQ(server.connections(), 5);
}

}  // namespace
}  // namespace gw::upstream
