#include "calls/prepare.h"

#include <mutex>
#include <unordered_set>

#include "backends/backend.h"
#include "convert/messages.h"
#include "models/names.h"
#include "runtime/log.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// Logs how a name was resolved the first time it is, in this process (a bounded set of names: a
// full set starts again, so a flood of made-up names costs no memory).
void LogResolutionOnce(std::string_view tag, const std::string& model, std::string_view upstream,
                       std::string_view how) {
  static std::mutex lock;
  static std::unordered_set<std::string> said;
  {
    const std::lock_guard guard(lock);
    if (said.size() >= 1024) said.clear();
    if (!said.insert(model).second) return;
  }
  GW_LOG("{} Model {} resolved to {} ({})", tag, log::Escape(model), log::Escape(upstream), how);
}

}  // namespace

asio::awaitable<std::string> ResolveModel(http::Exchange& exchange, const Settings& settings,
                                          const Credentials& credentials, std::string_view tag,
                                          const std::string& model) {
  // Operators grep this line for every request whose name the fixed map does not hold, however
  // the name is then resolved.
  if (!ModelMap::Lookup(model)) GW_LOG("{} Using unmapped model: {}", tag, log::Escape(model));
  auto resolved = ResolveWithoutAccount(settings.models(), model);
  if (!resolved) {
    // The account's own list says what exists: the client's spelling of one of its names.
    const auto account = co_await AccountModels(exchange, settings, credentials);
    resolved = ResolveByAccount(model, account ? &*account : nullptr);
  }
  if (!resolved->how.empty()) LogResolutionOnce(tag, model, resolved->upstream, resolved->how);
  co_return std::move(resolved->upstream);
}

namespace {

upstream::ImageLimits ImageLimitsFrom(const Settings& settings) {
  return upstream::ImageLimits{.max_bytes = settings.image_max_bytes,
                               .allow_private = settings.image_fetch_allow_private,
                               .max_count = settings.image_max_count,
                               .max_total_bytes = settings.image_max_total_bytes};
}

}  // namespace

asio::awaitable<FetchedImages> FetchImages(http::Exchange& exchange, std::vector<std::string> urls,
                                           const Settings& settings) {
  if (urls.empty()) co_return FetchedImages{};
  upstream::ImageFetch fetch(*co_await CurrentContext(), ImageLimitsFrom(settings));
  // Downloaded images count in the request's share of the process's budget.
  http::BudgetShare& share = exchange.request_memory();
  fetch.hold = [&share, before = share.held()](std::int64_t total) {
    return share.GrowTo(before + total);
  };
  const auto hook = exchange.OnClientGone([&fetch] { fetch.Cancel(); });
  co_return co_await fetch.Run(std::move(urls));
}

asio::awaitable<Result<UpstreamCall>> PrepareUpstreamCall(http::Exchange& exchange,
                                                          const Settings& settings,
                                                          const Credentials& credentials,
                                                          std::string tag, ClientRequest request,
                                                          std::string upstream_model) {
  std::string model = std::move(upstream_model);
  if (model.empty()) {
    model = co_await ResolveModel(exchange, settings, credentials, tag, request.model);
  }
  // Downloads first, so that the building itself stays pure.
  FetchedImages images;
  if (!request.conversation) {
    images = co_await FetchImages(exchange, CollectImageURLs(request.messages), settings);
  }
  std::string client_model = request.model;
  const bool stream = request.stream;
  const bool tools = !request.tools.empty();
  const CortexApi api = ApiForModel(settings.cortex_api, model);
  const UpstreamTerms terms{OutputLimit(settings.models(), model), api};
  Diagnostics diagnostics;
  auto built = BuildCortexRequest(std::move(request), std::move(model), images,
                                  settings.prompt_cache, diagnostics, terms);
  images.clear();  // what the conversion did not take is not needed any more
  for (const auto& note : diagnostics) GW_LOG("{}: {}", note.what, log::Escape(note.detail));
  if (!built) co_return Failure{built.error()};
  for (const auto& note : built->notes) GW_LOG("{} {}", tag, log::Escape(note));

  UpstreamBody body =
      WriteUpstreamBody(api, built->request, built->max_tool_calls, settings.cortex_base_path);
  for (const auto& note : body.notes) GW_LOG("{} {}", tag, log::Escape(note));
  UpstreamCall call = AccountCall(exchange, settings, credentials, std::move(tag), body.path);
  call.api = api;
  call.model = std::move(client_model);
  call.upstream_model = built->request.Model;
  call.body = std::move(body.json);
  call.upstream_stream = body.upstream_stream;
  call.end_marked = body.end_marked;
  AddCallHeaders(exchange, call);
  call.tools = tools;
  call.max_tool_calls = built->max_tool_calls;
  call.stream = stream;
  co_return call;
}

}  // namespace gw::handlers
