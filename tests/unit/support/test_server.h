// A small scripted HTTP/1.1 server on a loopback port, for tests of outgoing calls. Each request
// is answered by a handler that writes raw bytes, so tests control timing, framing and failures.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace gw::testing {

class TestServer {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::string body;
    boost::beast::http::fields headers;
  };
  // Writes the reply on the socket; return false to close the connection afterwards.
  using Handler = std::function<bool(const Received&, boost::asio::ip::tcp::socket&)>;

  explicit TestServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)),
        acceptor_(context_, {boost::asio::ip::make_address(address), 0}) {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    boost::system::error_code ignored;
    {
      // A blocked accept() does not notice close() from another thread; a connection wakes it.
      boost::asio::io_context waker;
      boost::asio::ip::tcp::socket poke(waker);
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    accept_thread_.join();
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      for (auto* socket : open_) socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    }
    for (auto& thread : connection_threads_) thread.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int connections() const { return connections_; }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  static void Write(boost::asio::ip::tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(bytes), ignored);
  }
  // For a handler: holds its connection silent for `at_most`, or until the test is over and the
  // server goes (so a test never waits out a server that only stalls).
  static void Stall(std::chrono::milliseconds at_most) {
    TestServer& server = *serving_;
    std::unique_lock lock(server.mutex_);
    server.released_.wait_for(lock, at_most, [&server] { return server.stopping_.load(); });
  }

  // A complete reply with Content-Length.
  static std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(context_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      ++connections_;
      std::lock_guard lock(mutex_);
      connection_threads_.emplace_back(
          [this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket socket) {
    serving_ = this;
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&socket);
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::http::request_parser<boost::beast::http::string_body> parser;
      parser.body_limit(boost::none);
      boost::system::error_code error;
      boost::beast::http::read(socket, buffer, parser, error);
      if (error) break;
      const auto& request = parser.get();
      Received received{std::string(request.method_string()), std::string(request.target()),
                        request.body(), request.base()};
      {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
      }
      if (!handler_(received, socket)) break;
    }
    std::lock_guard lock(mutex_);
    open_.remove(&socket);
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  }

  Handler handler_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::list<std::thread> connection_threads_;
  std::list<boost::asio::ip::tcp::socket*> open_;
  std::mutex mutex_;
  std::condition_variable released_;
  static inline thread_local TestServer* serving_ = nullptr;
  std::vector<Received> received_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace gw::testing
