// Test helpers that read what the service writes: a list of upstream messages as one JSON text,
// and an event stream as its events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_read.h"
#include "wire/chat.h"

namespace gw::testing {

inline std::string ListJson(const std::vector<CortexMessage>& messages) {
  std::string out;
  json::Writer writer(out);
  writer.BeginArray();
  for (const auto& message : messages) Write(writer, message);
  writer.EndArray();
  return out;
}

struct Event {
  std::string type;
  json::Value data;
};

// "event: <type>\ndata: <json>\n\n" frames, each checked for that shape.
inline std::vector<Event> ParseEvents(const std::string& frames) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < frames.size()) {
    const auto end = frames.find("\n\n", at);
    const std::string block = frames.substr(at, end - at);
    at = end + 2;
    const auto newline = block.find('\n');
    EXPECT_EQ(block.substr(0, 7), "event: ");
    EXPECT_EQ(block.substr(newline + 1, 6), "data: ");
    auto data = json::Parse(block.substr(newline + 7));
    EXPECT_TRUE(data) << block;
    events.push_back({block.substr(7, newline - 7), data ? *data : json::Value{}});
  }
  return events;
}

// The events' types, each checked to be the type its data names.
inline std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) {
    types.push_back(event.type);
    EXPECT_EQ(event.data.at("type").as_string(), event.type);
  }
  return types;
}

}  // namespace gw::testing
