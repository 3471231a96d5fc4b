// POST /v1/embeddings: the texts go to the account's embed endpoint in batches the upstream
// accepts, all batches at once, and come back as one OpenAI list in input order.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <vector>

#include "calls/auth.h"
#include "calls/call_end.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "calls/upstream_call.h"
#include "core/duration.h"
#include "core/json_read.h"
#include "handlers/handlers.h"
#include "models/names.h"
#include "reply/upstream_reader.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/credentials.h"
#include "wire/embeddings.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// Texts per upstream call: the most the upstream takes in one, so that a large request costs as
// few calls of the account's per-minute quota as it can.
constexpr std::size_t kUpstreamBatch = 1280;
// The most characters the upstream embeds of one text.
constexpr std::size_t kMaxTextCharacters = 4096;

// Characters (code points) of UTF-8 text: every byte that does not continue a sequence.
std::size_t CharacterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}
constexpr std::string_view kMode = "Embeddings";

asio::awaitable<void> ReplyBadRequest(http::Exchange& exchange, std::string_view message) {
  co_await ReplyError(exchange, 400, message, "invalid_request_error", "BAD_REQUEST");
}

}  // namespace

asio::awaitable<void> PostEmbeddings(http::Exchange& exchange, const Settings& settings) {
  const auto credentials = co_await RequireKey(exchange);
  if (!credentials) co_return;
  const std::string tag = "[" + credentials->account + "]";
  auto request = ReadEmbeddingRequest(exchange.TakeBody());
  if (!request) {
    GW_LOG("{} Invalid embeddings request: {}", tag, log::Escape(request.error()));
    co_await ReplyBadRequest(exchange, request.error());
    co_return;
  }
  if (request->InputIsTokenIds) {
    co_await ReplyBadRequest(exchange,
                             "Token-id input is not supported: send the texts as strings");
    co_return;
  }
  const auto inputs = static_cast<std::int64_t>(request->Input.size());
  if (inputs > settings.embedding_max_inputs) {
    co_await ReplyBadRequest(exchange, "Too many inputs: at most " +
                                           std::to_string(settings.embedding_max_inputs) +
                                           " per request");
    co_return;
  }
  const auto bytes = std::accumulate(request->Input.begin(), request->Input.end(), std::int64_t{0},
                                     [](std::int64_t sum, const std::string& text) {
                                       return sum + static_cast<std::int64_t>(text.size());
                                     });
  if (bytes > settings.embedding_max_input_bytes) {
    co_await ReplyBadRequest(exchange, "The inputs are too large: at most " +
                                           std::to_string(settings.embedding_max_input_bytes) +
                                           " bytes of text per request");
    co_return;
  }
  for (std::size_t i = 0; i < request->Input.size(); ++i) {
    if (CharacterCount(request->Input[i]) > kMaxTextCharacters) {
      co_await ReplyBadRequest(exchange, "Input " + std::to_string(i) + " is too long: at most " +
                                             std::to_string(kMaxTextCharacters) +
                                             " characters per text");
      co_return;
    }
  }
  if (const auto out_of_bounds = RequestBoundsError(request->Model)) {
    co_await ReplyBadRequest(exchange, *out_of_bounds);
    co_return;
  }
  const auto alias = AliasFor(settings.model_aliases, request->Model);
  const EmbeddingModel model = LookupEmbeddingModel(alias ? *alias : request->Model);
  if (request->Dimensions && model.dimensions && *request->Dimensions != *model.dimensions) {
    co_await ReplyBadRequest(exchange, "'dimensions' must be " + std::to_string(*model.dimensions) +
                                           " for " + request->Model +
                                           ": the upstream cannot shorten its vectors");
    co_return;
  }

  UpstreamCall call =
      AccountCall(exchange, settings, *credentials, tag, "/api/v2/cortex/inference:embed");
  call.model = request->Model;
  const auto timeout = settings.non_stream_timeout;

  // Every batch starts at once; the replies are read in order.
  auto& context = *co_await CurrentContext();
  std::vector<std::unique_ptr<upstream::Transfer>> batches;
  const std::span<const std::string> texts(request->Input);
  for (std::size_t first = 0; first < texts.size(); first += kUpstreamBatch) {
    UpstreamCall batch = call;
    batch.body = EmbedRequestJson(
        model.upstream, texts.subspan(first, std::min(kUpstreamBatch, texts.size() - first)));
    batches.push_back(std::make_unique<upstream::Transfer>(context, batch.MakeRequest(timeout)));
  }
  const auto hook = exchange.OnClientGone([&batches] {
    for (auto& transfer : batches) transfer->Cancel();
  });

  // A batch's reply (a vector of 1,024 numbers takes about 20 KiB) is held up to the limit of every
  // whole reply.
  const auto reply_limit = static_cast<std::size_t>(settings.upstream_reply_max_bytes);
  std::vector<json::Array> vectors;
  vectors.reserve(texts.size());
  std::int64_t tokens = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    upstream::Transfer& transfer = *batches[i];
    const std::size_t count = std::min(kUpstreamBatch, texts.size() - i * kUpstreamBatch);
    if (const auto error = co_await AwaitUpstreamHead(call, transfer)) {
      co_await ReplyCallEnd(exchange, call, CallEndOf(error, exchange, false), kMode,
                            transfer.error_text());
      co_return;
    }
    if (transfer.status() != 200) {
      const std::string body = co_await ReadErrorBody(transfer);
      const int status = transfer.status();
      LogUpstreamError(call, status, body, PassRequestId(exchange, transfer));
      co_await ReplyUpstreamError(exchange, transfer, status, body);
      co_return;
    }
    if (i == 0) PassRequestId(exchange, transfer);
    auto read = co_await ReadBody(transfer, reply_limit);
    if (read.error) {
      co_await ReplyCallEnd(exchange, call, CallEndOf(read.error, exchange, true), kMode,
                            transfer.error_text());
      co_return;
    }
    auto batch = read.cut ? Result<EmbedBatch>(Failure{"embed reply too large"})
                          : ReadEmbedReply(read.body, count);
    if (!batch) {
      GW_LOG("{} Embeddings processing error: {}", tag, log::Escape(batch.error()));
      std::string upstream_error;
      if (auto document = json::Parse(read.body); document && document->is_object()) {
        upstream_error = DocumentError(document->get_object()).value_or("");
      }
      co_await ReplyUnreadable(exchange, upstream_error);
      co_return;
    }
    for (auto& vector : batch->vectors) {
      if (request->Dimensions && static_cast<std::int64_t>(vector.size()) != *request->Dimensions) {
        co_await ReplyBadRequest(exchange, "'dimensions' must be " + std::to_string(vector.size()) +
                                               " for " + request->Model +
                                               ": the upstream cannot shorten its vectors");
        co_return;
      }
      vectors.push_back(std::move(vector));
    }
    tokens += batch->total_tokens;
  }
  GW_LOG("{} Embeddings request completed successfully, inputs={}, duration={}", tag, inputs,
         FormatDuration(std::chrono::steady_clock::now() - call.start));
  co_await exchange.ReplyJson(
      200, EmbeddingListJson(vectors, request->Model, tokens, request->EncodingFormat == "base64"));
}

}  // namespace gw::handlers
