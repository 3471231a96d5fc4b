#include "upstream/images.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>

#include "support/test_server.h"
#include "upstream/client.h"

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
  EXPECT_EQ(*typed->base64, "QUJD");
  EXPECT_EQ(typed->content_type, "image/jpeg; charset=binary");

  EXPECT_EQ(Download(server.url("/untyped.JPEG"))->content_type, "image/jpeg");
  EXPECT_EQ(Download(server.url("/untyped.svg"))->content_type, "image/png");

  auto empty = Download(server.url("/empty.png"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->base64, "");

  auto moved = Download(server.url("/moved"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved->base64, "QUJD");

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
    TestServer::Stall(1000ms);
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
    TestServer::Stall(100ms);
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

// Runs one ImageFetch on a loop of its own; `during` runs on that loop while the downloads do.
struct FetchRun {
  FetchedImages fetched;
  std::exception_ptr fault;
  std::chrono::milliseconds took{};
};
FetchRun RunFetch(std::vector<std::string> urls, ImageLimits limits,
                  std::function<void(ImageFetch&)> setup = {},
                  std::function<void(ImageFetch&)> after_50ms = {}) {
  asio::io_context context;
  ImageFetch fetch(context, limits);
  if (setup) setup(fetch);
  FetchRun run;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(context, fetch.Run(std::move(urls)),
                 [&](std::exception_ptr fault, FetchedImages fetched) {
                   run.fault = fault;
                   run.fetched = std::move(fetched);
                   // Nothing of the fetch may still run once it has returned.
                   EXPECT_EQ(ActiveTransfers(context), 0u);
                   context.stop();  // curl's own timers may still be set for its pool
                 });
  asio::steady_timer timer(context, 50ms);
  if (after_50ms) timer.async_wait([&](auto) { after_50ms(fetch); });
  context.run();
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return run;
}

std::vector<std::string> Urls(const TestServer& server, int count) {
  std::vector<std::string> urls;
  for (int i = 1; i <= count; ++i) urls.push_back(server.url("/" + std::to_string(i) + ".png"));
  return urls;
}

TEST(ImageFetch, ImagesPastTheCountOrTheTotalAreLeftOut) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Write(socket, TestServer::Reply(200, std::string(40 * 1024, 'x')));
    return true;
  });
  const auto urls = Urls(server, 5);
  // Three fit the count; of those, two fit the 100 KiB total.
  const FetchRun run =
      RunFetch(urls, {.allow_private = true, .max_count = 3, .max_total_bytes = 100 * 1024});
  ASSERT_FALSE(run.fault);
  ASSERT_EQ(run.fetched.size(), 5u);
  int downloaded = 0;
  int over_total = 0;
  for (int i = 0; i < 3; ++i) {
    const auto& image = run.fetched.at(urls[i]);
    if (image) {
      ++downloaded;
    } else {
      ++over_total;
      EXPECT_EQ(image.error(),
                "failed to download image: images of this request exceed 102400 bytes in all");
    }
  }
  EXPECT_EQ(downloaded, 2);
  EXPECT_EQ(over_total, 1);
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(run.fetched.at(urls[i]).error(),
              "failed to download image: more than 3 images in one request");
  }
  EXPECT_EQ(server.received().size(), 3u);  // images past the count are never asked for
}

TEST(ImageFetch, CancelEndsEveryDownloadAtOnce) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Stall(2s);  // a server that never answers in time
    TestServer::Write(socket, TestServer::Reply(200, "ABC"));
    return false;
  });
  const auto urls = Urls(server, 6);
  const FetchRun run =
      RunFetch(urls, {.allow_private = true}, {}, [](ImageFetch& fetch) { fetch.Cancel(); });
  ASSERT_FALSE(run.fault);
  EXPECT_LT(run.took, 1s);
  for (const auto& url : urls) EXPECT_FALSE(run.fetched.at(url)) << url;
}

TEST(ImageFetch, AllDownloadsShareOneDeadline) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Stall(300ms);
    TestServer::Write(socket, TestServer::Reply(200, "ABC"));
    return true;
  });
  // Eight slow images, four at a time, 400 ms for all: the second round has no time left.
  const FetchRun run = RunFetch(Urls(server, 8), {.allow_private = true, .timeout = 400ms});
  ASSERT_FALSE(run.fault);
  EXPECT_LT(run.took, 700ms);
  int failed = 0;
  for (const auto& [url, fetched] : run.fetched) failed += fetched ? 0 : 1;
  EXPECT_GE(failed, 4);
}

TEST(ImageFetch, AFaultInOneDownloadReachesTheCallerAfterTheOthersEnd) {
  TestServer server([](const TestServer::Received&, asio::ip::tcp::socket& socket) {
    TestServer::Stall(100ms);
    TestServer::Write(socket, TestServer::Reply(200, "ABC"));
    return true;
  });
  const auto urls = Urls(server, 6);
  const FetchRun run = RunFetch(urls, {.allow_private = true}, [&](ImageFetch& fetch) {
    fetch.before_download = [&](const std::string& url) {
      if (url == urls[1]) throw std::runtime_error("injected");
    };
  });
  ASSERT_TRUE(run.fault);
  EXPECT_THROW(std::rethrow_exception(run.fault), std::runtime_error);
}

}  // namespace
}  // namespace gw::upstream
