#include "http/exchange.h"

#include <algorithm>

#include "core/text.h"

namespace gw::http {

bool BudgetShare::GrowTo(std::int64_t total) {
  if (pool_ == nullptr || total <= held_) return true;
  const std::int64_t more = total - held_;
  std::int64_t used = pool_->used.load(std::memory_order_relaxed);
  do {
    if (used + more > pool_->limit) return false;
  } while (!pool_->used.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  held_ = total;
  return true;
}

void BudgetShare::Release() {
  if (pool_ != nullptr && held_ > 0) pool_->used.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

std::string_view Fields::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& field) { return EqualsIgnoreCase(field.name, name); });
}

void Fields::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const Field& field) { return EqualsIgnoreCase(field.name, name); });
  fields_.push_back({std::string(name), std::move(value)});
}

Exchange::ClientGoneHook Exchange::OnClientGone(std::function<void()> callback) {
  // The client left, or shutdown cut the request, while nothing was waiting: end this at once too.
  if (client_gone_ || cut_) callback();
  if (!watching_) {
    watching_ = true;
    sink_.WatchClient([this] {
      client_gone_ = true;
      for (auto& hook : client_gone_hooks_) hook.callback_();
    });
  }
  return ClientGoneHook(*this, std::move(callback));
}

bool Exchange::Cut() {
  if (client_gone_hooks_.empty()) return false;
  cut_ = true;
  for (auto& hook : client_gone_hooks_) hook.callback_();
  return true;
}

bool Exchange::Record(std::error_code error) {
  if (!error) return true;
  broken_ = true;
  AddError(error.message());
  return false;
}

boost::asio::awaitable<void> Exchange::Reply(int status, std::string_view content_type,
                                             std::string body) {
  if (reply_started_) co_return;
  reply_started_ = true;
  status_ = status;
  if (!content_type.empty()) reply_headers_.Set("Content-Type", std::string(content_type));
  Record(co_await sink_.SendWhole(status, reply_headers_, std::move(body)));
}

boost::asio::awaitable<void> Exchange::ReplyJson(int status, std::string json) {
  co_await Reply(status, "application/json; charset=utf-8", std::move(json));
}

boost::asio::awaitable<bool> Exchange::StartStream(int status, std::string_view content_type) {
  if (reply_started_) co_return false;
  reply_started_ = true;
  stream_open_ = true;
  status_ = status;
  if (!content_type.empty()) reply_headers_.Set("Content-Type", std::string(content_type));
  co_return Record(co_await sink_.SendHead(status, reply_headers_));
}

boost::asio::awaitable<bool> Exchange::SendFrame(std::string_view frame) {
  if (!stream_open_ || broken_) co_return false;
  co_return Record(co_await sink_.SendChunk(frame));
}

boost::asio::awaitable<void> Exchange::EndStream(std::string_view last_frame) {
  if (!stream_open_) co_return;
  stream_open_ = false;
  if (broken_) co_return;
  Record(co_await sink_.SendEnd(last_frame));
}

}  // namespace gw::http
