#include "upstream/connection_gate.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "upstream/curl_loop.h"

namespace gw::upstream {
namespace {

using namespace std::chrono_literals;
using Gate = ConnectionGate;
constexpr auto kPerConnection = Gate::kStreamsPerConnection;
const std::string kOrigin = "https://acme.snowflakecomputing.com";

// Plays curl's part: transfers are numbered; the gate sees their addresses.
class GateTest : public ::testing::Test {
 protected:
  Gate::Transfer T(std::size_t n) { return &ids_[n]; }
  bool Admit(std::size_t n) { return gate_.Admit(kOrigin, T(n), now_); }
  std::vector<std::size_t> Release() {
    std::vector<std::size_t> released;
    for (Gate::Transfer transfer :
         gate_.Release(now_, [this](Gate::Transfer t) { return ready_.contains(t); })) {
      released.push_back(static_cast<const int*>(transfer) - ids_.data());
    }
    return released;
  }
  bool Left(std::size_t n) {
    return gate_.Left(kOrigin, T(n), [this](Gate::Transfer t) { return ready_.contains(t); });
  }
  void Open(std::size_t n) { gate_.Opened(kOrigin, T(n), next_socket_++, now_); }
  void Ready(std::size_t n) { ready_.insert(T(n)); }

  Gate gate_;
  Gate::Clock::time_point now_ = Gate::Clock::now();
  std::vector<int> ids_ = std::vector<int>(2000);
  std::set<Gate::Transfer> ready_;
  int next_socket_ = 10;
};

TEST_F(GateTest, ColdBurstOpensOneConnectionPerHundredStreams) {
  constexpr std::size_t kBurst = 250;
  ASSERT_TRUE(Admit(0));  // the first opens the connection
  for (std::size_t n = 1; n < kBurst; ++n) EXPECT_FALSE(Admit(n)) << n;
  EXPECT_EQ(gate_.waiting(), kBurst - 1);

  Open(0);
  EXPECT_TRUE(Release().empty());  // the handshake is still running
  Ready(0);
  // What fits on the first connection, and one more that opens the second.
  std::vector<std::size_t> released = Release();
  ASSERT_EQ(released.size(), kPerConnection);
  EXPECT_EQ(released.front(), 1u);
  EXPECT_EQ(released.back(), kPerConnection);
  EXPECT_TRUE(Release().empty());

  Open(kPerConnection);
  Ready(kPerConnection);
  released = Release();
  ASSERT_EQ(released.size(), kPerConnection);
  Open(2 * kPerConnection);
  Ready(2 * kPerConnection);
  released = Release();
  EXPECT_EQ(released.size(), kBurst - 1 - 2 * kPerConnection);
  EXPECT_EQ(released.back(), kBurst - 1);
  EXPECT_FALSE(gate_.pending());

  // With room on the three connections, a newcomer goes straight through.
  for (std::size_t n = 0; n < 10; ++n) Left(n);
  EXPECT_TRUE(Admit(kBurst));
}

TEST_F(GateTest, WhoLeavesWhileWaitingIsNeverHandedOut) {
  ASSERT_TRUE(Admit(0));
  ASSERT_FALSE(Admit(1));
  ASSERT_FALSE(Admit(2));
  EXPECT_TRUE(Left(1));  // curl never had it
  Open(0);
  Ready(0);
  EXPECT_EQ(Release(), std::vector<std::size_t>{2});
  EXPECT_FALSE(Left(2));
}

TEST_F(GateTest, FailingToConnectLetsAllWaitingGoAtOnce) {
  ASSERT_TRUE(Admit(0));
  for (std::size_t n = 1; n <= 3; ++n) ASSERT_FALSE(Admit(n));
  Open(0);
  Left(0);  // the handshake failed
  gate_.Closed(10);
  EXPECT_EQ(Release(), (std::vector<std::size_t>{1, 2, 3}));
  // The gate holds again for the next burst: a newcomer opens a connection, and the next waits.
  EXPECT_TRUE(Admit(4));
  EXPECT_FALSE(Admit(5));
  Open(4);
  Ready(4);
  EXPECT_EQ(Release(), std::vector<std::size_t>{5});
}

TEST_F(GateTest, OpenerThatEndsAfterConnectingHandsOverByRoom) {
  ASSERT_TRUE(Admit(0));
  for (std::size_t n = 1; n <= kPerConnection + 5; ++n) ASSERT_FALSE(Admit(n));
  Open(0);
  Ready(0);
  Left(0);  // a short reply, done before the gate looked again
  // The connection stays: what fits goes, and one more opens the next connection.
  EXPECT_EQ(Release().size(), kPerConnection + 1);
  EXPECT_EQ(gate_.waiting(), 4u);
}

TEST_F(GateTest, NoTransferWaitsPastTheLimit) {
  ASSERT_TRUE(Admit(0));
  ASSERT_FALSE(Admit(1));
  ASSERT_FALSE(Admit(2));
  Open(0);
  now_ += Gate::kMaxWait - 1ms;
  EXPECT_TRUE(Release().empty());
  now_ += 1ms;
  EXPECT_EQ(Release(), (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(gate_.pending());

  // A newcomer that finds the limit passed before any Release did lines up, and all go.
  ASSERT_TRUE(gate_.Admit("https://slow.example", T(3), now_));
  ASSERT_FALSE(gate_.Admit("https://slow.example", T(4), now_));
  now_ += Gate::kMaxWait;
  EXPECT_FALSE(gate_.Admit("https://slow.example", T(5), now_));
  EXPECT_EQ(Release(), (std::vector<std::size_t>{4, 5}));
}

TEST_F(GateTest, OriginThatDoesNotMultiplexIsLetThrough) {
  ASSERT_TRUE(Admit(0));
  for (std::size_t n = 1; n <= 5; ++n) ASSERT_FALSE(Admit(n));
  Open(0);
  Ready(0);  // HTTP/1.1 was negotiated, which the gate cannot see
  EXPECT_EQ(Release().size(), 5u);
  Open(1);  // curl opened a connection where the count said there was room
  EXPECT_TRUE(Admit(6));
  Open(6);
  EXPECT_TRUE(Admit(7));
  EXPECT_FALSE(gate_.pending());
  // Tried again later.
  now_ += Gate::kUngatedFor;
  for (std::size_t n = 0; n <= 7; ++n) Left(n);
  for (int socket = 10; socket < next_socket_; ++socket) gate_.Closed(socket);
  EXPECT_TRUE(Admit(8));
  EXPECT_FALSE(Admit(9));
}

TEST_F(GateTest, OriginsAreGatedApart) {
  ASSERT_TRUE(Admit(0));
  ASSERT_FALSE(Admit(1));
  EXPECT_TRUE(gate_.Admit("https://other.example", T(2), now_));
}

TEST(MultiplexOrigin, NamesTheHttpsOriginAndProxy) {
  const struct {
    const char* url;
    const char* proxy;
    const char* origin;
  } cases[] = {
      {"https://acme.snowflakecomputing.com/api/v2/cortex/inference:complete", "",
       "https://acme.snowflakecomputing.com"},
      {"HTTPS://acme.example:8443?x=1", "", "HTTPS://acme.example:8443"},
      {"https://acme.example", "", "https://acme.example"},
      {"https://acme.example/a", "http://proxy:3128", "https://acme.example http://proxy:3128"},
      {"http://127.0.0.1:8080/api", "", ""},  // plain HTTP never multiplexes
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiplexOrigin(c.url, c.proxy), c.origin) << c.url;
}

}  // namespace
}  // namespace gw::upstream
