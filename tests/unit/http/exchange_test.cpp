#include "http/exchange.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/memory_sink.h"

namespace gw::http {
namespace {

using testing::MemorySink;
using testing::RunToEnd;

TEST(Exchange, OneReplyOnly) {
  MemorySink sink;
  Exchange exchange(Request{}, sink);
  RunToEnd([&]() -> boost::asio::awaitable<void> {
    co_await exchange.ReplyJson(201, "{}");
    co_await exchange.Reply(500, "text/plain", "late");  // a reply is already on its way
    EXPECT_FALSE(co_await exchange.StartStream(200, "text/event-stream"));
  }());
  EXPECT_EQ(sink.status, 201);
  EXPECT_EQ(sink.body, "{}");
  EXPECT_EQ(sink.headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(exchange.status(), 201);
}

TEST(Exchange, AStreamEndsOnceAndAFailedWriteBreaksIt) {
  MemorySink sink;
  Exchange exchange(Request{}, sink);
  RunToEnd([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await exchange.StartStream(200, "text/event-stream"));
    EXPECT_TRUE(co_await exchange.SendFrame("a"));
    EXPECT_TRUE(exchange.stream_open());
    co_await exchange.EndStream("b");
    co_await exchange.EndStream("c");
    EXPECT_FALSE(co_await exchange.SendFrame("d"));
  }());
  EXPECT_EQ(sink.body, "ab");
  EXPECT_TRUE(sink.ended);
  EXPECT_FALSE(exchange.stream_open());

  MemorySink failing;
  failing.fail_with = std::make_error_code(std::errc::broken_pipe);
  Exchange broken(Request{}, failing);
  RunToEnd([&]() -> boost::asio::awaitable<void> {
    co_await broken.StartStream(200, "");
    EXPECT_FALSE(co_await broken.SendFrame("a"));
    co_await broken.EndStream("b");
  }());
  EXPECT_TRUE(broken.broken());
  EXPECT_FALSE(failing.ended);  // no end is written on a broken connection
  EXPECT_EQ(broken.errors().size(), 1u);
}

TEST(Exchange, ClientGoneReachesTheCurrentHookAndALateOne) {
  MemorySink sink;
  Exchange exchange(Request{}, sink);
  int first = 0;
  int second = 0;
  {
    const auto hook = exchange.OnClientGone([&] { ++first; });
    sink.client_gone();
  }
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(exchange.client_gone());
  // A hook set once the client has left runs at once: nothing may wait for a client that is gone.
  const auto hook = exchange.OnClientGone([&] { ++second; });
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 1);
}

TEST(Exchange, ACutRequestEndsWhatItWaitsForLaterToo) {
  MemorySink sink;
  Exchange exchange(Request{}, sink);
  EXPECT_FALSE(exchange.Cut());  // nothing waits yet
  int images = 0;
  int upstream = 0;
  {
    const auto hook = exchange.OnClientGone([&] { ++images; });
    EXPECT_TRUE(exchange.Cut());
  }
  const auto hook = exchange.OnClientGone([&] { ++upstream; });
  EXPECT_EQ(images, 1);
  EXPECT_EQ(upstream, 1);
  EXPECT_FALSE(exchange.client_gone());
}

// A wait nested in another (images fetched while a transfer is open): the client leaving or a
// cut reaches both, and the inner one ending leaves the outer one reachable.
TEST(Exchange, NestedWaitsAreAllReachedAndOneEndingLeavesTheOther) {
  MemorySink sink;
  Exchange exchange(Request{}, sink);
  int transfer = 0;
  int images = 0;
  const auto outer = exchange.OnClientGone([&] { ++transfer; });
  {
    const auto inner = exchange.OnClientGone([&] { ++images; });
    EXPECT_TRUE(exchange.Cut());
    EXPECT_EQ(images, 1);
    EXPECT_EQ(transfer, 1);
  }
  sink.client_gone();
  EXPECT_EQ(transfer, 2);
  EXPECT_EQ(images, 1);  // its wait is over: never called again
  EXPECT_TRUE(exchange.Cut());
  EXPECT_EQ(transfer, 3);
}

TEST(BudgetShare, HoldsWithinThePoolAndGivesBack) {
  BudgetShare::Pool pool;
  pool.limit = 100;
  {
    BudgetShare a(pool);
    BudgetShare b(pool);
    EXPECT_TRUE(a.GrowTo(60));
    EXPECT_FALSE(b.GrowTo(50));  // would pass the limit: nothing taken
    EXPECT_EQ(b.held(), 0);
    EXPECT_TRUE(b.GrowTo(40));
    EXPECT_TRUE(a.GrowTo(60));  // the same or less: nothing more taken
    EXPECT_EQ(pool.used, 100);
    BudgetShare moved = std::move(a);
    EXPECT_EQ(pool.used, 100);
    moved.Release();
    EXPECT_EQ(pool.used, 40);
  }
  EXPECT_EQ(pool.used, 0);
}

TEST(BudgetShare, SharesTakenAtOnceNeverPassTheLimitTogether) {
  BudgetShare::Pool pool;
  pool.limit = 1000;
  std::vector<BudgetShare> shares;
  for (int t = 0; t < 8; ++t) shares.emplace_back(pool);
  std::vector<std::thread> threads;
  for (auto& share : shares) {
    threads.emplace_back([&share] {
      for (int bytes = 1; bytes <= 1000; ++bytes) share.GrowTo(bytes);
    });
  }
  for (auto& thread : threads) thread.join();
  std::int64_t held = 0;
  for (const auto& share : shares) held += share.held();
  EXPECT_EQ(pool.used, 1000);  // filled to the limit, one byte at a time, and no further
  EXPECT_EQ(held, pool.used);
}

}  // namespace
}  // namespace gw::http
