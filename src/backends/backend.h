// The seam between the service and its upstream APIs: for a call to one of them, where it goes,
// the body its request writer makes of the built request, and the reader of its replies. Adding an
// upstream is adding its writer and reader beside the others and a case here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog.h"
#include "reply/upstream_reader.h"
#include "wire/chat.h"

namespace gw {

struct UpstreamBody {
  std::string path;  // under the account's URL
  std::string json;
  // The upstream is asked for a stream whatever the client asked (whole replies are read from it),
  // and every complete reply of it ends with its end marker or a finish reason.
  bool upstream_stream = false;
  bool end_marked = false;
  // What has no place in the API's shape and was left out, as whole log lines.
  std::vector<std::string> notes;
};

// The path of completions on `api`; `base_path` is CORTEX_BASE_PATH.
std::string CompletionsPath(CortexApi api, std::string_view base_path);

// The body for a built request on `api`; `max_tool_calls` as the build decided.
UpstreamBody WriteUpstreamBody(CortexApi api, const CortexRequest& request,
                               std::size_t max_tool_calls, std::string_view base_path);

// The reader of `api`'s event stream where it is not Cortex's chunks (which every translator reads
// itself); null for those.
std::unique_ptr<ChunkDecoder> ReplyDecoder(CortexApi api);

}  // namespace gw
