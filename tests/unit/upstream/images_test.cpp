#include "upstream/images.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_server.h"

namespace gw::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestServer;

Result<ImageData> Download(const std::string& url, ImageLimits limits = {.allow_private = true}) {
  asio::io_context context;
  auto result =
      asio::co_spawn(context, DownloadImageToBase64(context, url, limits), asio::use_future);
  context.run();
  return result.get();
}

TEST(GuessContentTypeFromURL, Endings) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://x/a.png", "image/png"},   {"http://x/a.JPEG", "image/jpeg"},
      {"http://x/a.jpg", "image/jpeg"},  {"http://x/a.gif", "image/gif"},
      {"http://x/a.webp", "image/webp"}, {"http://x/a.bmp", "image/bmp"},
      {"http://x/a.svg", "image/png"},   {"http://x/a.jpg?s=1", "image/png"},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(guessContentTypeFromURL(url), expected) << url;
}

TEST(DownloadImageToBase64, RepliesOfTheServer) {
  TestServer server([](const TestServer::Received& request, asio::ip::tcp::socket& socket) {
    const std::string& path = request.target;
    if (path == "/typed.png") {
      TestServer::Write(
          socket, TestServer::Reply(200, "ABC", "Content-Type: image/jpeg; charset=binary\r\n"));
    } else if (path == "/untyped.JPEG" || path == "/untyped.svg") {
      TestServer::Write(socket, TestServer::Reply(200, "ABC"));
    } else if (path == "/empty.png") {
      TestServer::Write(socket, TestServer::Reply(200, ""));
    } else if (path == "/moved") {
      TestServer::Write(socket, TestServer::Reply(302, "", "Location: /typed.png\r\n"));
    } else if (path == "/nothing") {
      TestServer::Write(socket, "HTTP/1.1 204 No Content\r\n\r\n");
    } else if (path == "/huge") {
      TestServer::Write(socket, TestServer::Reply(200, std::string(300 * 1024, 'x')));
    } else {
      TestServer::Write(socket, TestServer::Reply(404, "missing"));
    }
    return true;
  });

  auto typed = Download(server.url("/typed.png"));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->base64, "QUJD");
  EXPECT_EQ(typed->content_type, "image/jpeg; charset=binary");

  EXPECT_EQ(Download(server.url("/untyped.JPEG"))->content_type, "image/jpeg");
  EXPECT_EQ(Download(server.url("/untyped.svg"))->content_type, "image/png");

  auto empty = Download(server.url("/empty.png"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->base64, "");

  auto moved = Download(server.url("/moved"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->base64, "QUJD");

  EXPECT_EQ(Download(server.url("/missing.png")).error(),
            "failed to download image: status code 404");
  EXPECT_EQ(Download(server.url("/nothing")).error(), "failed to download image: status code 204");

  ImageLimits small{.max_bytes = 100 * 1024, .allow_private = true};
  EXPECT_EQ(Download(server.url("/huge"), small).error(),
            "failed to download image: image exceeds 102400 bytes");
  EXPECT_TRUE(Download(server.url("/huge")));
}

TEST(DownloadImageToBase64, PrivateDestinationsNeedTheSetting) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, TestServer::Reply(200, "ABC"));
    return true;
  });
  EXPECT_EQ(Download(server.url("/a.png"), ImageLimits{.allow_private = false}).error(),
            "failed to download image: destination not allowed");
  EXPECT_TRUE(Download(server.url("/a.png"), ImageLimits{.allow_private = true}));
  // The refused download never reached the server.
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(DownloadImageToBase64, TimeLimit) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    std::this_thread::sleep_for(1000ms);
    return false;
  });
  const auto result =
      Download(server.url("/slow.png"), ImageLimits{.allow_private = true, .timeout = 200ms});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to download image: ")) << result.error();
}

TEST(FetchImages, AtMostFourAtATime) {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  TestServer server([&](const TestServer::Received& request, asio::ip::tcp::socket& socket) {
    const int now = ++in_flight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(100ms);
    --in_flight;
    TestServer::Write(socket, TestServer::Reply(request.target == "/6.png" ? 404 : 200, "ABC"));
    return true;
  });
  std::vector<std::string> urls;
  for (int i = 1; i <= 7; ++i) urls.push_back(server.url("/" + std::to_string(i) + ".png"));
  asio::io_context context;
  auto future = asio::co_spawn(
      context, FetchImages(context, urls, ImageLimits{.allow_private = true}), asio::use_future);
  context.run();
  const FetchedImages fetched = future.get();
  ASSERT_EQ(fetched.size(), 7u);
  EXPECT_TRUE(fetched.at(urls[0]));
  EXPECT_EQ(fetched.at(urls[5]).error(), "failed to download image: status code 404");
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
  EXPECT_EQ(server.received().size(), 7u);
}

}  // namespace
}  // namespace gw::upstream
