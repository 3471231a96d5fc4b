#include "upstream/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "upstream/curl_loop.h"

namespace gw::upstream {
namespace asio = boost::asio;

namespace {

// A reader holds at most this much before the transfer pauses (plus one delivery from curl).
constexpr std::size_t kPauseAbove = 64 * 1024;

class TransferCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transfer"; }
  std::string message(int code) const override {
    switch (static_cast<TransferError>(code)) {
      case TransferError::kTimedOut:
        return "timed out";
      case TransferError::kCancelled:
        return "canceled";
      case TransferError::kDestinationRefused:
        return "destination not allowed";
      case TransferError::kFailed:
        return "transfer failed";
    }
    return "unknown transfer error";
  }
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsPublicIPv4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;  // unspecified, private, loopback
  if (a[0] == 169 && a[1] == 254) return false;              // link-local (cloud metadata)
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;      // private
  if (a[0] == 192 && a[1] == 168) return false;              // private
  if (a[0] >= 224 && a[0] <= 239) return false;              // multicast
  return true;
}

}  // namespace

struct Signal {
  explicit Signal(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
};

const std::error_category& TransferCategory() {
  static const TransferCategoryImpl category;
  return category;
}

bool IsPublicAddress(const void* address, std::size_t length) {
  const auto* generic = static_cast<const sockaddr*>(address);
  if (generic->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    return IsPublicIPv4(reinterpret_cast<const unsigned char*>(&v4->sin_addr));
  }
  if (generic->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* a = static_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kMappedPrefix, 12) == 0) return IsPublicIPv4(a + 12);
    static constexpr unsigned char kZero[16] = {};
    if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
    if ((a[0] & 0xFE) == 0xFC) return false;                  // unique-local fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    if (a[0] == 0xFF) return false;                           // multicast
    return true;
  }
  return false;
}

Transfer::Transfer(asio::io_context& context, Request request)
    : loop_(CurlLoop::Of(context)),
      request_(std::move(request)),
      signal_(std::make_unique<Signal>(context)) {
  // A handle from the loop's pool carries the options of its last transfer: everything that can
  // differ between transfers is set here, every time.
  CURL* easy = static_cast<CURL*>(loop_.AcquireEasy());
  easy_ = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
  if (request_.reuse_parsed_url) parsed_url_ = loop_.ParsedUrl(request_.url);
  curl_easy_setopt(easy, CURLOPT_CURLU, parsed_url_.get());  // takes precedence over the text
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request_.receive_buffer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (request_.allow_private_destinations) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
  } else {
    // Destinations are checked where curl connects, so DNS tricks and redirects cannot get around
    // it, and again before each request is sent, for connections reused from the pool.
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));

  // curl only reads the list, so its nodes can point at the strings this transfer keeps.
  static char no_expect[] = "Expect:";  // large bodies would otherwise wait for "100 Continue"
  const bool post = request_.method == "POST";
  header_nodes_.resize(request_.headers.size() + (post ? 1 : 0));
  for (std::size_t i = 0; i < request_.headers.size(); ++i) {
    header_nodes_[i].data = request_.headers[i].data();
  }
  if (post) header_nodes_.back().data = no_expect;
  for (std::size_t i = 0; i < header_nodes_.size(); ++i) {
    header_nodes_[i].next = i + 1 < header_nodes_.size() ? &header_nodes_[i + 1] : nullptr;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_nodes_.empty() ? nullptr : &header_nodes_[0]);

  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request_.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
  }
  loop_.Add(*this);
}

Transfer::~Transfer() {
  if (!done_) loop_.Remove(*this);
  loop_.ReleaseEasy(easy_);
}

void Transfer::Wake() { signal_->timer.cancel(); }

asio::awaitable<void> Transfer::WaitForChange() {
  signal_->timer.expires_at(asio::steady_timer::time_point::max());
  co_await signal_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Transfer::End(std::error_code error, std::string text) {
  if (done_) return;
  done_ = true;
  error_ = error;
  error_text_ = std::move(text);
  loop_.Remove(*this);
  Wake();
}

void Transfer::Finish(int curl_code) {
  const auto code = static_cast<CURLcode>(curl_code);
  if (code == CURLE_OK) {
    head_complete_ = true;
    End({}, {});
    return;
  }
  std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  if (refused_destination_) {
    End(TransferError::kDestinationRefused, "destination not allowed");
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    End(TransferError::kTimedOut, std::move(text));
  } else {
    End(TransferError::kFailed, std::move(text));
  }
}

void Transfer::Cancel() { End(TransferError::kCancelled, "canceled"); }

asio::awaitable<std::error_code> Transfer::WaitHead() {
  while (!head_complete_ && !done_) co_await WaitForChange();
  if (head_complete_ && status_ != 0) co_return std::error_code{};
  co_return error_ ? error_ : make_error_code(TransferError::kFailed);
}

asio::awaitable<std::error_code> Transfer::Read(std::string& out) {
  out.clear();
  while (body_.empty() && !done_) co_await WaitForChange();
  if (!body_.empty()) {
    out.swap(body_);
    if (paused_ && !done_) {
      paused_ = false;
      // Curl hands back what it held while paused; it may do so at once, into body_.
      curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
      loop_.Kick();
    }
    co_return std::error_code{};
  }
  co_return error_;
}

std::string_view Transfer::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (SameName(key, name)) return value;
  }
  return {};
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response head: after a 100 Continue or a redirect, only the last one counts.
    transfer->headers_.clear();
    const auto space = line.find(' ');
    transfer->status_ = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    return bytes;
  }
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    const int status = transfer->status_;
    const bool interim = status >= 100 && status < 200;
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !transfer->header("Location").empty();
    if (!interim && !redirect && !transfer->head_complete_) {
      transfer->head_complete_ = true;
      transfer->Wake();
    }
    return bytes;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    transfer->headers_.emplace_back(std::string(trimmed.substr(0, colon)),
                                    std::string(Trim(trimmed.substr(colon + 1))));
  }
  return bytes;
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  if (transfer->body_.size() >= kPauseAbove) {
    transfer->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->head_complete_ = true;
  transfer->body_.append(data, bytes);
  transfer->peak_buffered_ = std::max(transfer->peak_buffered_, transfer->body_.size());
  transfer->Wake();
  return bytes;
}

int Transfer::OnOpenSocket(void* self, int purpose, void* address) {
  auto* transfer = static_cast<Transfer*>(self);
  auto* curl_address = static_cast<curl_sockaddr*>(address);
  if (purpose == CURLSOCKTYPE_IPCXN && !transfer->request_.allow_private_destinations &&
      !IsPublicAddress(&curl_address->addr, curl_address->addrlen)) {
    transfer->refused_destination_ = true;
    return CURL_SOCKET_BAD;
  }
  const int socket =
      ::socket(curl_address->family, curl_address->socktype | SOCK_CLOEXEC, curl_address->protocol);
  if (socket >= 0) transfer->loop_.Adopt(socket);
  return socket;
}

int Transfer::OnPrerequest(void* self, char* primary_ip, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(self);
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  bool allowed = false;
  if (::inet_pton(AF_INET, primary_ip, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    allowed = IsPublicAddress(&v4, sizeof v4);
  } else if (::inet_pton(AF_INET6, primary_ip, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    allowed = IsPublicAddress(&v6, sizeof v6);
  }
  if (allowed) return CURL_PREREQFUNC_OK;
  transfer->refused_destination_ = true;
  return CURL_PREREQFUNC_ABORT;
}

std::size_t ActiveTransfers(asio::io_context& context) { return CurlLoop::Of(context).active(); }

}  // namespace gw::upstream
