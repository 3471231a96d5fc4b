#include <chrono>

#include "calls/prepare.h"
#include "models/account_list.h"
#include "runtime/log.h"
#include "upstream/client.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// A list of names is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxModelsReplyBytes = 1 << 20;

}  // namespace

asio::awaitable<std::optional<std::vector<std::string>>> AccountModels(
    http::Exchange& exchange, const Settings& settings, const Credentials& credentials) {
  const std::string key = AccountModelLists::Key(credentials.account, credentials.token);
  if (auto kept = AccountModelLists::Find(key, std::chrono::steady_clock::now())) {
    co_return std::move(*kept);
  }
  auto call = AccountCall(exchange, settings, credentials, "[" + credentials.account + "]",
                          "/api/v2/cortex/models");
  call.method = "GET";
  call.body = std::string(AccountModelLists::kRequestBody);
  auto request = call.MakeRequest(std::chrono::seconds(10));
  upstream::Transfer transfer(*co_await CurrentContext(), std::move(request));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });
  // A client that left says nothing of the upstream, nor does a refused token (a made-up one
  // must not fill the cache): only the upstream's own failures are kept, from when they ended.
  const auto failed = [&] {
    const int status = transfer.status();
    if (!exchange.client_gone() && status != 401 && status != 403) {
      AccountModelLists::Keep(key, std::nullopt, std::chrono::steady_clock::now());
    }
    return std::nullopt;
  };
  if (const auto error = co_await transfer.WaitHead(); error || transfer.status() != 200) {
    GW_LOG("{} Account model list unavailable: status={} {}", call.tag, transfer.status(),
           log::Escape(transfer.error_text()));
    co_return failed();
  }
  const auto read = co_await ReadBody(transfer, kMaxModelsReplyBytes);
  if (read.error || read.cut) co_return failed();
  auto names = AccountModelLists::Read(read.body);
  if (!names) co_return failed();
  AccountModelLists::Keep(key, *names, std::chrono::steady_clock::now());
  co_return names;
}

}  // namespace gw::handlers
