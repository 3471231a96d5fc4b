// Outgoing HTTP calls as awaitable transfers on the worker's event loop (libcurl multi underneath):
// the response head, the body delivered as it arrives with back-pressure (the transfer pauses
// while the reader has a full buffer), an overall time limit, cancellation, and a clear error on
// every way out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

struct curl_slist;
struct Curl_URL;

namespace gw::upstream {

enum class TransferError {
  kTimedOut = 1,        // the overall time limit passed
  kCancelled,           // Cancel() was called
  kDestinationRefused,  // the address is loopback, private, link-local, ... and that is not allowed
  kFailed,              // any other failure; the transfer's error text says what
  kQuiet,               // Read's quiet limit passed with nothing to read; the transfer goes on
};
const std::error_category& TransferCategory();
inline std::error_code make_error_code(TransferError error) {
  return {static_cast<int>(error), TransferCategory()};
}

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero means none
  // Ends the transfer (kTimedOut) when the server sends nothing for this long while the reader
  // waits for it; zero means no such limit. Time the transfer spends paused for a slow reader
  // does not count.
  std::chrono::milliseconds idle_timeout{0};
  bool allow_private_destinations = true;
  // TLS trust and proxy for this call: a PEM CA file (empty: the system's store) and an HTTP(S)
  // proxy (empty: none).
  std::string ca_file;
  std::string proxy;
  // curl's receive buffer. Every open transfer holds one, so streams that mostly wait keep it
  // small; but curl polls the socket after every read that returns data, so a fast reply read
  // in smaller pieces costs two system calls per piece (8 KiB measured clearly faster than 4 KiB
  // for 10 KB streamed replies). Large downloads read faster with a larger one still. curl
  // allocates one byte more than this, so a power of two would take the allocator's next size
  // class up (8 KiB + 1 is served from 10 KiB): sizes here are a power of two less that byte.
  long receive_buffer = 8 * 1024 - 1;
  // The URL is one the service calls again and again (the upstream's): parsed once per worker.
  bool reuse_parsed_url = false;
};

class CurlLoop;

class Transfer {
 public:
  // Starts at once; the transfer runs on `context`'s loop, which must be the caller's.
  Transfer(boost::asio::io_context& context, Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until the final response head has arrived, or the transfer ended without one. With the
  // head, a request body that has gone out whole is freed.
  boost::asio::awaitable<std::error_code> WaitHead();
  // Moves the body bytes received so far into `out` (replacing its contents), waiting until there
  // are some. Empty with no error means the body is complete.
  // With a quiet limit, returns kQuiet (and an empty `out`) when nothing came for that long: the
  // caller may keep its client's connection alive and read again.
  boost::asio::awaitable<std::error_code> Read(
      std::string& out, std::chrono::milliseconds quiet_limit = std::chrono::milliseconds(0));
  // Ends the transfer; waiting calls return kCancelled.
  void Cancel();

  int status() const { return status_; }
  // First value of a response header, empty when absent.
  std::string_view header(std::string_view name) const;
  // Every response header, names as the upstream wrote them.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // What went wrong, for logs.
  const std::string& error_text() const { return error_text_; }
  // The bytes of the request body still held (for tests).
  std::size_t request_body_held() const { return request_.body.size(); }
  // The most body bytes ever held for the reader at once (for tests of back-pressure).
  std::size_t peak_buffered() const { return peak_buffered_; }

  // For the loop.
  void Finish(int curl_code);
  void* easy() const { return easy_; }
  const std::string& origin() const { return origin_; }

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static int OnOpenSocket(void* self, int purpose, void* address);
  static int OnPrerequest(void* self, char* primary_ip, char* local_ip, int primary_port,
                          int local_port);
  // Until something changes, the idle limit passes, or `until`.
  boost::asio::awaitable<void> WaitForChange(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  void NoteActivity();
  void ReleaseSentBody();
  void Wake();
  void End(std::error_code error, std::string text);

  CurlLoop& loop_;
  Request request_;
  void* easy_ = nullptr;
  std::string origin_;                    // see MultiplexOrigin
  std::shared_ptr<Curl_URL> parsed_url_;  // when reused; curl reads it while the transfer starts
  // The request headers as curl's list, its nodes pointing into request_.headers.
  std::vector<curl_slist> header_nodes_;
  char error_buffer_[256] = {};
  std::unique_ptr<struct Signal> signal_;

  std::chrono::steady_clock::time_point last_activity_;  // with an idle limit only
  int status_ = 0;
  bool head_complete_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool refused_destination_ = false;
  std::error_code error_;
  std::string error_text_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::size_t peak_buffered_ = 0;
};

// The number of transfers running on this loop (for tests and leak checks).
std::size_t ActiveTransfers(boost::asio::io_context& context);

// Whether an address may be contacted when private destinations are not allowed.
bool IsPublicAddress(const void* sockaddr, std::size_t length);

}  // namespace gw::upstream

template <>
struct std::is_error_code_enum<gw::upstream::TransferError> : std::true_type {};
