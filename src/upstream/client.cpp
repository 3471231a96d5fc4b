#include "upstream/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "core/duration.h"
#include "core/text.h"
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
      case TransferError::kQuiet:
        return "nothing to read yet";
    }
    return "unknown transfer error";
  }
};

// The special-purpose ranges of IANA's IPv4 and IPv6 registries that are not globally reachable,
// with multicast and the deprecated forms. Ranges that carry an IPv4 address are judged by it.
enum class RangeRule : unsigned char { kRefused, kEmbeddedIPv4 };
struct AddressRange {
  std::array<unsigned char, 16> prefix;
  unsigned bits;
  RangeRule rule = RangeRule::kRefused;
  unsigned embedded_at = 0;  // the byte where the IPv4 address starts
};

constexpr AddressRange kIPv4Ranges[] = {
    {{0}, 8},              // "this network", unspecified
    {{10}, 8},             // private
    {{100, 64}, 10},       // shared address space (carrier-grade NAT, cloud metadata)
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local (cloud metadata)
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // IETF protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 88, 99}, 24},   // 6to4 relay anycast (deprecated)
    {{192, 168}, 16},      // private
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, and the limited broadcast 255.255.255.255
};

constexpr AddressRange kIPv6Ranges[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96, RangeRule::kEmbeddedIPv4, 12},  // IPv4-mapped
    {{0}, 96},  // unspecified, loopback, and the deprecated IPv4-compatible form
    {{0x00, 0x64, 0xFF, 0x9B}, 96, RangeRule::kEmbeddedIPv4, 12},  // NAT64
    {{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48},                    // NAT64, local use
    {{0x01, 0x00}, 64},                                            // discard-only
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0x01}, 64},                       // dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23},                                // IETF protocol assignments
    {{0x20, 0x01, 0x0D, 0xB8}, 32},                                // documentation
    {{0x20, 0x02}, 16, RangeRule::kEmbeddedIPv4, 2},               // 6to4
    {{0x3F, 0xFF}, 20},                                            // documentation
    {{0x5F, 0x00}, 16},                                            // segment routing
    {{0xFC}, 7},                                                   // unique-local
    {{0xFE, 0x80}, 10},                                            // link-local
    {{0xFE, 0xC0}, 10},                                            // site-local (deprecated)
    {{0xFF}, 8},                                                   // multicast
};

bool InRange(const unsigned char* address, const AddressRange& range) {
  const unsigned whole = range.bits / 8;
  if (std::memcmp(address, range.prefix.data(), whole) != 0) return false;
  const unsigned rest = range.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address[whole] & mask) == (range.prefix[whole] & mask);
}

bool IsPublicIPv4(const unsigned char* address) {
  return std::none_of(std::begin(kIPv4Ranges), std::end(kIPv4Ranges),
                      [&](const AddressRange& range) { return InRange(address, range); });
}

bool IsPublicIPv6(const unsigned char* address) {
  for (const auto& range : kIPv6Ranges) {
    if (!InRange(address, range)) continue;
    if (range.rule == RangeRule::kEmbeddedIPv4) return IsPublicIPv4(address + range.embedded_at);
    return false;
  }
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
    return IsPublicIPv6(static_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  }
  return false;
}

Transfer::Transfer(asio::io_context& context, Request request)
    : loop_(CurlLoop::Of(context)),
      request_(std::move(request)),
      origin_(MultiplexOrigin(request_.url, request_.proxy)),
      signal_(std::make_unique<Signal>(context)) {
  // A handle from the loop's pool carries the options of its last transfer: everything that can
  // differ between transfers is set here, every time.
  NoteActivity();
  CURL* easy = static_cast<CURL*>(loop_.AcquireEasy());
  easy_ = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
  // Waiting to multiplex pays only where TLS tells at once whether a connection can (HTTP/2 by
  // ALPN). Over plain HTTP the answer waits for the first reply's head, so every other call to
  // the origin would wait behind a slow first answer.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT,
                   StartsWithIgnoreCase(request_.url, "https://") ? 1L : 0L);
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
  const std::string& ca_file = request_.ca_file.empty() ? DefaultCaFile() : request_.ca_file;
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.empty() ? nullptr : ca_file.c_str());
  // Never a proxy from the environment: "" is none.
  curl_easy_setopt(easy, CURLOPT_PROXY, request_.proxy.c_str());

  // curl only reads the list, so its nodes can point at the strings this transfer keeps.
  static char no_expect[] = "Expect:";  // large bodies would otherwise wait for "100 Continue"
  // A body goes with a POST, or with another method that wants one (the model list's GET).
  const bool post = !request_.body.empty() || request_.method == "POST";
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
    if (request_.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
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

void Transfer::NoteActivity() {
  // Only transfers with an idle limit read the clock: body deliveries are the hot path.
  if (request_.idle_timeout.count() > 0) last_activity_ = std::chrono::steady_clock::now();
}

asio::awaitable<void> Transfer::WaitForChange(std::chrono::steady_clock::time_point until) {
  const auto idle_limit = request_.idle_timeout;
  if (idle_limit.count() <= 0) {
    signal_->timer.expires_at(until);
    co_await signal_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  signal_->timer.expires_at(std::min(until, last_activity_ + idle_limit));
  auto [error] = co_await signal_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A wake-up that raced the expiry finds recent activity and is not taken for silence.
  if (!error && !done_ && std::chrono::steady_clock::now() - last_activity_ >= idle_limit) {
    End(TransferError::kTimedOut, "no data from the upstream for " + FormatDuration(idle_limit));
  }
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
  if (head_complete_ && status_ != 0) {
    ReleaseSentBody();
    co_return std::error_code{};
  }
  co_return error_ ? error_ : make_error_code(TransferError::kFailed);
}

void Transfer::ReleaseSentBody() {
  if (request_.body.empty() || easy_ == nullptr) return;
  // Once the final head has come and every byte went out, curl never reads the body again (it
  // rewinds only to retry a request that got no answer): a conversation with its images need not
  // stay in memory for the minutes a stream may last.
  curl_off_t sent = 0;
  if (curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK)
    return;
  if (sent >= static_cast<curl_off_t>(request_.body.size())) std::string().swap(request_.body);
}

asio::awaitable<std::error_code> Transfer::Read(std::string& out,
                                                std::chrono::milliseconds quiet_limit) {
  out.clear();
  const auto quiet_until = quiet_limit.count() > 0 ? std::chrono::steady_clock::now() + quiet_limit
                                                   : std::chrono::steady_clock::time_point::max();
  while (body_.empty() && !done_) {
    if (std::chrono::steady_clock::now() >= quiet_until) co_return TransferError::kQuiet;
    co_await WaitForChange(quiet_until);
  }
  if (!body_.empty()) {
    out.swap(body_);
    if (paused_ && !done_) {
      paused_ = false;
      NoteActivity();  // the pause was the reader's, not silence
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
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  transfer->NoteActivity();
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response head: after a 100 Continue or a redirect, only the last one counts.
    transfer->headers_.clear();
    const auto space = line.find(' ');
    transfer->status_ = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    return bytes;
  }
  const std::string_view trimmed = Trim(line, " \t\r\n");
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
                                    std::string(Trim(trimmed.substr(colon + 1), " \t\r\n")));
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
  transfer->NoteActivity();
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
  if (socket >= 0) {
    transfer->loop_.Adopt(socket);
    if (purpose == CURLSOCKTYPE_IPCXN) transfer->loop_.NoteNewConnection(*transfer, socket);
  }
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
