// The pieces the request writers of the upstreams that share Anthropic's content blocks write
// alike: a prompt-cache mark, and a text block or part that may carry one.
#pragma once

#include <string_view>

#include "core/json.h"

namespace gw {

inline void WriteCacheMark(json::Writer& writer) {
  writer.Key("cache_control");
  writer.Raw(R"({"type":"ephemeral"})");
}

inline void WriteTextBlock(json::Writer& writer, std::string_view text, bool cache_mark) {
  writer.BeginObject();
  writer.Key("type");
  writer.String("text");
  writer.Key("text");
  writer.String(text);
  if (cache_mark) WriteCacheMark(writer);
  writer.EndObject();
}

}  // namespace gw
