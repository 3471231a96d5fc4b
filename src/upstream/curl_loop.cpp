#include "upstream/curl_loop.h"

#include <curl/curl.h>
#include <unistd.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "upstream/client.h"
#include "upstream/connection_gate.h"

namespace gw::upstream {
namespace asio = boost::asio;

namespace {

// One socket curl asked us to watch. Curl expects level-triggered readiness (it may leave data
// unread), and Asio registers descriptors edge-triggered; but Asio starts every wait with
// EPOLL_CTL_MOD, which makes the kernel report a descriptor that is ready already, so a wait never
// misses readiness that arrived before it.
//
// Sockets curl opens for connections are adopted for their whole life (registered once, however
// many transfers use the pooled connection); other sockets curl wants watched (its resolver's) are
// watched only while curl asks.
struct Watch {
  Watch(asio::io_context& context, curl_socket_t socket, bool adopted)
      : descriptor(context, socket), fd(socket), adopted(adopted) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  bool adopted;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool read_armed = false;
  bool write_armed = false;
  // Bumped whenever curl stops watching or the socket closes: waits from before are stale.
  unsigned generation = 0;
};

}  // namespace

struct CurlLoop::Impl {
  explicit Impl(asio::io_context& context)
      : context(context), timer(context), gate_timer(context) {}

  asio::io_context& context;
  CURLM* multi = nullptr;
  // TLS sessions shared by every handle of this loop, so a new connection to a host resumes the
  // session of an earlier one instead of a full handshake. One loop per thread: no locking.
  CURLSH* share = nullptr;
  std::vector<CURL*> idle_handles;
  std::unordered_map<std::string, std::shared_ptr<CURLU>> parsed_urls;
  std::vector<std::shared_ptr<Watch>> adopted;  // by descriptor number
  // Sockets curl wants watched that it did not open through us (its resolver's), while it does.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> borrowed;
  asio::steady_timer timer;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    CollectFinished();
    if (gate.pending()) AdmitWaiting();
  }

  // Transfers to HTTPS origins pass the gate before curl sees them (see ConnectionGate).
  ConnectionGate gate;
  asio::steady_timer gate_timer;  // so that no transfer waits past the gate's limit
  bool gate_timer_armed = false;

  // Whether the connection a transfer waits for is set up: its TLS handshake is done, or it went
  // on a connection that was (then it is sending its request already).
  static bool ConnectionReady(ConnectionGate::Transfer waiting_for) {
    auto* easy = static_cast<CURL*>(static_cast<const Transfer*>(waiting_for)->easy());
    curl_off_t handshake_done = 0;
    curl_off_t request_sent = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &request_sent);
    return handshake_done > 0 || request_sent > 0;
  }

  void AdmitWaiting() {
    for (ConnectionGate::Transfer admitted :
         gate.Release(std::chrono::steady_clock::now(), &ConnectionReady)) {
      curl_multi_add_handle(multi,
                            static_cast<CURL*>(static_cast<const Transfer*>(admitted)->easy()));
    }
  }

  void ArmGateTimer() {
    if (gate_timer_armed) return;
    gate_timer_armed = true;
    gate_timer.expires_after(ConnectionGate::kMaxWait);
    gate_timer.async_wait([this, alive = alive](boost::system::error_code) {
      if (!*alive) return;
      gate_timer_armed = false;
      AdmitWaiting();
      if (gate.waiting() != 0) ArmGateTimer();
    });
  }

  void CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer != nullptr) transfer->Finish(message->data.result);
    }
  }

  void Arm(const std::shared_ptr<Watch>& watch, bool for_read) {
    bool& armed = for_read ? watch->read_armed : watch->write_armed;
    if (armed) return;
    armed = true;
    auto on_ready = [this, watch, for_read, generation = watch->generation,
                     alive = alive](boost::system::error_code error) {
      if (!*alive || watch->generation != generation) return;
      (for_read ? watch->read_armed : watch->write_armed) = false;
      if (error == asio::error::operation_aborted) return;
      const int wanted = for_read ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((watch->wanted & wanted) == 0) return;
      Act(watch->fd, error ? CURL_CSELECT_ERR : (for_read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
      // Curl may still want this direction; the socket callback re-arms only on changes.
      if (watch->generation == generation && (watch->wanted & wanted) != 0) Arm(watch, for_read);
    };
    watch->descriptor.async_wait(for_read ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                                 on_ready);
  }

  static void Forget(Watch& watch) {
    ++watch.generation;
    watch.wanted = 0;
    watch.read_armed = watch.write_armed = false;
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);  // no system call: the descriptor stays registered
  }

  void Adopt(curl_socket_t socket) {
    if (socket < 0) return;
    if (static_cast<std::size_t>(socket) >= adopted.size()) adopted.resize(socket + 1024);
    if (auto& stale = adopted[socket]) {  // closed without telling us; the number is reused
      Forget(*stale);
      stale->descriptor.release();
    }
    adopted[socket] = std::make_shared<Watch>(context, socket, true);
  }

  std::shared_ptr<Watch> AdoptedWatch(curl_socket_t socket) const {
    if (socket < 0 || static_cast<std::size_t>(socket) >= adopted.size()) return nullptr;
    return adopted[socket];
  }

  // The watch of a socket curl asks about: owned by `adopted` or `borrowed` (curl's socket data
  // only marks that one is assigned); pending waits hold it too.
  std::shared_ptr<Watch> WatchOf(curl_socket_t socket) const {
    if (auto watch = AdoptedWatch(socket)) return watch;
    const auto found = borrowed.find(socket);
    return found != borrowed.end() ? found->second : nullptr;
  }

  static int OnSocket(CURL*, curl_socket_t socket, int what, void* self, void* socket_data) {
    auto* impl = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
      if (socket_data != nullptr) {
        if (auto watch = impl->WatchOf(socket)) {
          Forget(*watch);
          if (!watch->adopted) {
            watch->descriptor.release();  // curl closes the socket itself
            impl->borrowed.erase(socket);
          }
        }
        curl_multi_assign(impl->multi, socket, nullptr);
      }
      return 0;
    }
    std::shared_ptr<Watch> watch = impl->WatchOf(socket);
    if (!watch) {
      watch = std::make_shared<Watch>(impl->context, socket, false);
      impl->borrowed.emplace(socket, watch);
    }
    if (socket_data == nullptr) curl_multi_assign(impl->multi, socket, watch.get());
    watch->wanted = what;
    if (what & CURL_POLL_IN) impl->Arm(watch, true);
    if (what & CURL_POLL_OUT) impl->Arm(watch, false);
    return 0;
  }

  static int OnCloseSocket(void* self, curl_socket_t socket) {
    auto* impl = static_cast<Impl*>(self);
    if (impl != nullptr) {
      impl->gate.Closed(socket);
      if (auto watch = impl->AdoptedWatch(socket)) {
        impl->adopted[socket].reset();
        Forget(*watch);
        boost::system::error_code ignored;
        watch->descriptor.close(ignored);
        return 0;
      }
    }
    return ::close(socket);
  }

  // Curl moves its timer on almost every call, mostly to the same deadline or a later one, and
  // every move of the loop's earliest timer costs a system call. So the timer is only moved
  // earlier; when it fires before curl's deadline it is set again, and "now" is a posted action.
  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (timeout_ms < 0) {
      // No deadline at all (nothing in flight): a timer left armed would wake the loop for
      // nothing, and keep a loop that has no other work from ending.
      impl->deadline.reset();
      if (impl->timer_armed) {
        impl->timer_armed = false;
        impl->timer.cancel();
      }
    } else if (timeout_ms == 0) {
      impl->deadline.reset();
      if (impl->adding) {
        impl->due_now = true;  // acted on by Add, once curl has returned
      } else {
        impl->PostTimeout();
      }
    } else {
      impl->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      if (!impl->timer_armed || *impl->deadline + kTimerSlack < impl->timer.expiry()) {
        impl->ArmTimer(*impl->deadline);
      }
    }
    return 0;
  }

  using Clock = asio::steady_timer::clock_type;
  static constexpr auto kTimerSlack = std::chrono::milliseconds(1);
  std::optional<Clock::time_point> deadline;  // curl's, when it has one
  bool timer_armed = false;
  bool timeout_posted = false;
  bool adding = false;   // inside curl_multi_add_handle for Add
  bool due_now = false;  // curl asked, meanwhile, to be called at once

  void ArmTimer(Clock::time_point at) {
    timer_armed = true;
    timer.expires_at(at);  // cancels a wait in progress; its handler sees operation_aborted
    timer.async_wait([this, alive = alive](boost::system::error_code error) {
      if (!*alive || error == asio::error::operation_aborted) return;
      timer_armed = false;
      if (!deadline) return;
      if (*deadline > Clock::now() + kTimerSlack) {
        ArmTimer(*deadline);
        return;
      }
      deadline.reset();
      Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void PostTimeout() {
    if (timeout_posted) return;
    timeout_posted = true;
    asio::post(context, [this, alive = alive] {
      if (!*alive) return;
      timeout_posted = false;
      Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
};

CurlLoop::CurlLoop(asio::io_context& context)
    : asio::io_context::service(context),
      context_(context),
      impl_(std::make_unique<Impl>(context)) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  // At most 100 idle connections kept for reuse (each is closed after 90 s idle, per transfer).
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 100L);
  // The streams per HTTP/2 connection the gate counts on (curl takes the server's limit if lower).
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(ConnectionGate::kStreamsPerConnection));
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlLoop::~CurlLoop() { shutdown(); }

void CurlLoop::shutdown() {
  if (impl_ == nullptr) return;
  *impl_->alive = false;
  for (CURL* easy : impl_->idle_handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(impl_->multi);
  curl_share_cleanup(impl_->share);
  impl_.reset();
}

namespace {
// Enough for the transfers a worker starts in a burst; each idle handle keeps its receive buffer.
constexpr std::size_t kMaxIdleHandles = 32;
}  // namespace

const std::string& DefaultCaFile() {
  // The trust store this libcurl was built with, restored on handles that had another.
  static const std::string path = [] {
    CURL* easy = curl_easy_init();
    char* built_in = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &built_in);
    std::string copy = built_in != nullptr ? built_in : "";
    curl_easy_cleanup(easy);
    return copy;
  }();
  return path;
}

void* CurlLoop::AcquireEasy() {
  if (impl_ != nullptr && !impl_->idle_handles.empty()) {
    CURL* easy = impl_->idle_handles.back();
    impl_->idle_handles.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  // What every transfer has in common; Transfer sets the rest each time. Sockets curl opens are
  // adopted by the loop (Transfer's open-socket callback) and closed here.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // any the build supports, decoded for us
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);     // idle connections older are not reused
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  // A transfer to an HTTPS host whose connection is still being set up waits to multiplex over it
  // (HTTP/2) instead of opening a connection and a TLS handshake of its own (Transfer sets it).
  return easy;
}

void CurlLoop::ReleaseEasy(void* easy) {
  if (impl_ == nullptr || impl_->idle_handles.size() >= kMaxIdleHandles) {
    curl_easy_cleanup(static_cast<CURL*>(easy));
    return;
  }
  impl_->idle_handles.push_back(static_cast<CURL*>(easy));
}

std::shared_ptr<Curl_URL> CurlLoop::ParsedUrl(const std::string& url) {
  // Upstream calls go to one URL per account; a handful per worker in practice.
  constexpr std::size_t kMaxParsedUrls = 64;
  if (impl_ == nullptr) return nullptr;
  auto& cache = impl_->parsed_urls;
  if (auto found = cache.find(url); found != cache.end()) return found->second;
  std::shared_ptr<CURLU> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  if (cache.size() >= kMaxParsedUrls) cache.clear();  // transfers keep theirs alive
  cache.emplace(url, parsed);
  return parsed;
}

void CurlLoop::Adopt(int socket) {
  if (impl_ != nullptr) impl_->Adopt(socket);
}

void CurlLoop::Add(Transfer& transfer) {
  if (impl_ == nullptr) return;  // the loop is shutting down
  ++active_;
  if (!transfer.origin().empty() &&
      !impl_->gate.Admit(transfer.origin(), &transfer, std::chrono::steady_clock::now())) {
    impl_->ArmGateTimer();
    return;
  }
  // Curl asks to be called at once for every new transfer. Called here rather than from a posted
  // action, it sends the request before the caller's first wait, a round of the event loop sooner.
  impl_->adding = true;
  curl_multi_add_handle(impl_->multi, static_cast<CURL*>(transfer.easy()));
  impl_->adding = false;
  if (std::exchange(impl_->due_now, false)) impl_->Act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlLoop::Remove(Transfer& transfer) {
  if (impl_ == nullptr) return;  // shut down: the multi handle is gone already
  --active_;
  const bool gated = !transfer.origin().empty();
  if (gated && impl_->gate.Left(transfer.origin(), &transfer, &Impl::ConnectionReady)) {
    return;  // curl never had it
  }
  curl_multi_remove_handle(impl_->multi, static_cast<CURL*>(transfer.easy()));
  if (gated && impl_->gate.pending()) impl_->AdmitWaiting();
}

void CurlLoop::NoteNewConnection(Transfer& transfer, int socket) {
  if (impl_ == nullptr || transfer.origin().empty()) return;
  impl_->gate.Opened(transfer.origin(), &transfer, socket, std::chrono::steady_clock::now());
}

std::string MultiplexOrigin(std::string_view url, std::string_view proxy) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return {};
  }
  const auto authority_end = url.find_first_of("/?#", kScheme.size());
  std::string origin(url.substr(0, authority_end));
  if (!proxy.empty()) origin.append(" ").append(proxy);
  return origin;
}

void CurlLoop::Kick() {
  if (impl_ == nullptr) return;
  asio::post(context_, [impl = impl_.get(), alive = impl_->alive] {
    if (*alive) impl->Act(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace gw::upstream
