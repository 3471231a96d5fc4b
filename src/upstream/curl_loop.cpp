#include "upstream/curl_loop.h"

#include <curl/curl.h>
#include <poll.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "upstream/client.h"

namespace gw::upstream {
namespace asio = boost::asio;

namespace {

// One socket curl asked us to watch. Asio registers descriptors edge-triggered, while curl expects
// level-triggered readiness (it may leave data unread), so each wait first asks poll() whether the
// socket is ready already. The loop is single-threaded, so nothing can slip in between.
struct Watch {
  Watch(asio::io_context& context, curl_socket_t socket)
      : descriptor(context, socket), fd(socket) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool read_armed = false;
  bool write_armed = false;
  bool removed = false;
};

}  // namespace

struct CurlLoop::Impl {
  explicit Impl(asio::io_context& context) : context(context), timer(context) {}

  asio::io_context& context;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    CollectFinished();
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
    if (armed || watch->removed) return;
    armed = true;
    pollfd probe{watch->fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
    const bool ready = ::poll(&probe, 1, 0) > 0;
    auto on_ready = [this, watch, for_read, alive = alive](boost::system::error_code error) {
      if (!*alive) return;
      (for_read ? watch->read_armed : watch->write_armed) = false;
      if (error == asio::error::operation_aborted || watch->removed) return;
      const int wanted = for_read ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((watch->wanted & wanted) == 0) return;
      Act(watch->fd, error ? CURL_CSELECT_ERR : (for_read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
      // Curl may still want this direction; the socket callback re-arms only on changes.
      if (!watch->removed && (watch->wanted & wanted) != 0) Arm(watch, for_read);
    };
    if (ready) {
      asio::post(context, [on_ready] { on_ready({}); });
    } else {
      watch->descriptor.async_wait(for_read ? asio::posix::descriptor_base::wait_read
                                            : asio::posix::descriptor_base::wait_write,
                                   on_ready);
    }
  }

  static int OnSocket(CURL*, curl_socket_t socket, int what, void* self, void* socket_data) {
    auto* impl = static_cast<Impl*>(self);
    auto* holder = static_cast<std::shared_ptr<Watch>*>(socket_data);
    if (what == CURL_POLL_REMOVE) {
      if (holder != nullptr) {
        auto& watch = *holder;
        watch->removed = true;
        boost::system::error_code ignored;
        watch->descriptor.cancel(ignored);
        watch->descriptor.release();  // curl closes the socket itself
        curl_multi_assign(impl->multi, socket, nullptr);
        delete holder;
      }
      return 0;
    }
    if (holder == nullptr) {
      holder = new std::shared_ptr<Watch>(std::make_shared<Watch>(impl->context, socket));
      curl_multi_assign(impl->multi, socket, holder);
    }
    auto watch = *holder;
    watch->wanted = what;
    if (what & CURL_POLL_IN) impl->Arm(watch, true);
    if (what & CURL_POLL_OUT) impl->Arm(watch, false);
    return 0;
  }

  // Curl moves its timer on almost every call, mostly to the same deadline or a later one, and
  // every move of the loop's earliest timer costs a system call. So the timer is only moved
  // earlier; when it fires before curl's deadline it is set again, and "now" is a posted action.
  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (timeout_ms < 0) {
      impl->deadline.reset();
    } else if (timeout_ms == 0) {
      impl->deadline.reset();
      impl->PostTimeout();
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
    : asio::io_context::service(context), context_(context), impl_(new Impl(context)) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_);
  // At most 100 idle connections kept for reuse (each is closed after 90 s idle, per transfer).
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 100L);
}

CurlLoop::~CurlLoop() { shutdown(); }

void CurlLoop::shutdown() {
  if (impl_ == nullptr) return;
  *impl_->alive = false;
  curl_multi_cleanup(impl_->multi);
  delete impl_;
  impl_ = nullptr;
}

void CurlLoop::Add(Transfer& transfer) {
  if (impl_ == nullptr) return;  // the loop is shutting down
  ++active_;
  curl_multi_add_handle(impl_->multi, static_cast<CURL*>(transfer.easy()));
}

void CurlLoop::Remove(Transfer& transfer) {
  if (impl_ == nullptr) return;  // shut down: the multi handle is gone already
  --active_;
  curl_multi_remove_handle(impl_->multi, static_cast<CURL*>(transfer.easy()));
}

void CurlLoop::Kick() {
  if (impl_ == nullptr) return;
  asio::post(context_, [impl = impl_, alive = impl_->alive] {
    if (*alive) impl->Act(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace gw::upstream
