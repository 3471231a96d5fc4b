// Requests for Snowflake's Messages endpoint (Anthropic's Messages API, Claude models only): a
// Messages client's own request passed up with the service's rules applied, and an OpenAI client's
// request written from the built request every upstream shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "wire/anthropic.h"
#include "wire/chat.h"
#include "wire/images.h"

namespace gw {

struct MessagesBody {
  std::string json;
  // What the rules changed or left out, as whole log lines.
  std::vector<std::string> notes;
  // Members the endpoint does not document, left out ("tools.defer_loading"), for a line each
  // once a process.
  std::vector<std::string> undocumented;
};

// The body for a built request (an OpenAI client's). It always asks for a stream: whole replies are
// read from it too. Thinking goes as a budget or adaptive with its effort, structured output as
// output_config.format, reasoning of OpenAI models and thinking without a signature are left out;
// `max_tool_calls` of 0 is tool_choice none, 1 disables parallel tool use. Stop sequences stay
// with the service, as on the other upstreams.
MessagesBody WriteMessagesBody(const CortexRequest& request, std::size_t max_tool_calls);

// What the service decides for a Messages client's request.
struct MessagesTerms {
  std::string model;              // the upstream model
  std::int64_t max_output = 0;    // the most output tokens a call to it may ask for
  bool prompt_cache = false;      // add the service's cache marks where the client set none
  const FetchedImages* images{};  // the request's web images, downloaded
  // The most bytes of downloaded images the body may hold (each time an image is named).
  std::int64_t image_bytes = std::numeric_limits<std::int64_t>::max();
};

// The client's request as the endpoint takes it: the model resolved, max_tokens within the
// model's limit, system messages folded as on every upstream, web images sent as their bytes,
// thinking fitted to the model (a budget to a model that takes only adaptive thinking goes
// adaptive, and the reverse; none with a forced tool), sampling left out for models that take only
// their own, thinking blocks without a signature and tools the API runs itself left out, the
// service's cache marks where the client set none. Blocks, signatures, redacted thinking, cache
// marks with their ttl, documents and everything else in the messages go as the client wrote them.
MessagesBody WriteMessagesPassThrough(AnthropicRequest request, const MessagesTerms& terms);

// The client's anthropic-beta header with only the tokens the endpoint takes (Bedrock's: Snowflake
// documents that only those are supported); `left_out` gets the others.
std::string KeptBetaTokens(std::string_view header, std::vector<std::string>& left_out);

}  // namespace gw
