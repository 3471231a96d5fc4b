#include "convert/messages.h"

#include <algorithm>
#include <unordered_set>

#include "convert/tools.h"
#include "core/base64.h"
#include "core/text.h"

namespace gw {
namespace {

using json::TextOf;

// Messages whose content goes through the content-list conversion (not tool calls or results).
bool UsesContentList(const OpenAIMessage& message) {
  if (message.Role == "tool") return false;
  return !(message.Role == "assistant" && !message.ToolCalls.empty());
}

// The URL of an image part, for both the OpenAI and the Claude-style shape; null when the part
// holds none. `claude` tells which shape it was.
const json::Value* ImagePartURL(const json::Object& part, bool& claude) {
  const std::string_view type = TextOf(part.if_contains("type"));
  if (type == "image") {
    claude = true;
    const auto* source = part.if_contains("source");
    if (source == nullptr || !source->is_object()) return nullptr;
    if (TextOf(source->get_object().if_contains("type")) != "url") return nullptr;
    const auto* url = source->get_object().if_contains("url");
    return url != nullptr && url->is_string() ? url : nullptr;
  }
  if (type == "image_url") {
    claude = false;
    const auto* image_url = part.if_contains("image_url");
    if (image_url == nullptr || !image_url->is_object()) return nullptr;
    const auto* url = image_url->get_object().if_contains("url");
    return url != nullptr && url->is_string() ? url : nullptr;
  }
  return nullptr;
}

bool IsDataURL(std::string_view url) { return url.starts_with("data:"); }

// Resolves an image reference: data URLs inline, web URLs from the downloads, anything else empty.
Result<ImageData> processImageURL(std::string_view url, const FetchedImages& images) {
  if (IsDataURL(url)) {
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) return ImageData{};
    const std::string_view header = url.substr(0, comma);
    const std::string_view payload = url.substr(comma + 1);
    std::string content_type = "image/png";
    if (header.find("image/") != std::string_view::npos) {
      std::string_view first = header.substr(0, header.find(';'));
      if (first.starts_with("data:")) first.remove_prefix(5);
      content_type = std::string(first);
    }
    if (header.find("base64") != std::string_view::npos) {
      return ImageData{ShareText(std::string(payload)), std::move(content_type)};
    }
    return ImageData{ShareText(Base64Encode(payload)), std::move(content_type)};
  }
  if (IsImageURL(url)) {
    const auto fetched = images.find(std::string(url));
    if (fetched == images.end()) return Failure{"failed to download image: not fetched"};
    return fetched->second;  // the bytes are shared, not copied
  }
  return ImageData{};
}

// The image types the upstream takes; anything else it refuses with the whole request.
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/jpg",  "image/png", "image/gif",
                                            "image/webp", "image/heic", "image/heif"};

// The media type as the upstream spells it (lower case, no parameters), or why it cannot be sent.
Result<std::string> UpstreamImageType(std::string_view content_type) {
  std::string_view bare = content_type.substr(0, content_type.find(';'));
  while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
  std::string lower(bare);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::find(std::begin(kImageTypes), std::end(kImageTypes), lower) == std::end(kImageTypes)) {
    return Failure{"unsupported image type '" + std::string(content_type) +
                   "' (the upstream takes JPEG, PNG, GIF, WebP, HEIC and HEIF)"};
  }
  return lower;
}

CortexContent ImageElement(ImageData image, std::string content_type, std::string detail) {
  return CortexContent{
      "image",
      "",
      ImageDetails{"base64", std::move(image.base64), std::move(content_type), std::move(detail)},
      {},
      {},
      {},
      {},
      false};
}

CortexContent ReasoningElement(const CarriedReasoning& carried, ReasoningForm form) {
  CortexContent element{"", "", {}, {}, {}, {}, {}, false};
  if (form == ReasoningForm::kAnthropic) {
    element.Type = "anthropic";
    element.Thinking = json::Object{{"thinking", carried.text}, {"signature", carried.opaque}};
  } else {
    element.Type = "openai";
    element.Reasoning =
        json::Object{{"summary", carried.text}, {"encrypted_content", carried.opaque}};
  }
  return element;
}

// The common type of a non-empty list whose elements all are tool uses or all tool results.
std::string_view PureToolType(const std::vector<CortexContent>& list) {
  if (list.empty()) return {};
  const std::string& type = list.front().Type;
  if (type != "tool_use" && type != "tool_results") return {};
  for (const auto& element : list) {
    if (element.Type != type) return {};
  }
  return type;
}

}  // namespace

bool IsImageURL(std::string_view url) {
  return StartsWithIgnoreCase(url, "http://") || StartsWithIgnoreCase(url, "https://");
}

namespace {

// Calls `use` with every web image URL the conversion of these messages will resolve, in order.
template <class Use>
void ForEachImageURL(const std::vector<OpenAIMessage>& messages, Use use) {
  for (const auto& message : messages) {
    if (!UsesContentList(message) || !message.Content || !message.Content->is_array()) continue;
    for (const auto& part : message.Content->get_array()) {
      if (!part.is_object()) continue;
      bool claude = false;
      const std::string_view url = TextOf(ImagePartURL(part.get_object(), claude));
      if (url.empty() || IsDataURL(url) || !IsImageURL(url)) continue;
      use(url);
    }
  }
}

}  // namespace

std::vector<std::string> CollectImageURLs(const std::vector<OpenAIMessage>& messages) {
  std::vector<std::string> urls;
  std::unordered_set<std::string_view> seen;
  ForEachImageURL(messages, [&](std::string_view url) {
    if (seen.insert(url).second) urls.emplace_back(url);
  });
  return urls;
}

std::vector<CortexContent> ConvertContentToCortexContentList(
    const std::optional<json::Value>& content, const FetchedImages& images,
    Diagnostics& diagnostics) {
  std::vector<CortexContent> list;
  if (!content) return list;
  if (content->is_string()) {
    list.push_back({"text", std::string(content->get_string()), {}, {}, {}, {}, {}, false});
    return list;
  }
  if (!content->is_array()) return list;
  for (const auto& part : content->get_array()) {
    if (!part.is_object()) continue;
    const std::size_t before = list.size();
    AppendContentPart(part.get_object(), list, images, diagnostics);
    // GPT-5.6's explicit prompt caching marks a part as the end of a prefix worth caching.
    const auto* breakpoint = part.get_object().if_contains("prompt_cache_breakpoint");
    if (list.size() > before && breakpoint != nullptr && breakpoint->is_object()) {
      list.back().CacheControl = true;
    }
  }
  return list;
}

void AppendContentPart(const json::Object& object, std::vector<CortexContent>& list,
                       const FetchedImages& images, Diagnostics& diagnostics) {
  const std::string_view type = TextOf(object.if_contains("type"));
  if (type == "text") {
    const auto* text = object.if_contains("text");
    if (text != nullptr && text->is_string())
      list.push_back({"text", std::string(text->get_string()), {}, {}, {}, {}, {}, false});
    return;
  }
  if (type == "image") {
    const auto* source = object.if_contains("source");
    if (source == nullptr || !source->is_object()) return;
    const auto& source_object = source->get_object();
    const std::string_view source_type = TextOf(source_object.if_contains("type"));
    if (source_type == "base64") {
      const auto* data = source_object.if_contains("data");
      if (data == nullptr || !data->is_string()) return;
      std::string media_type(TextOf(source_object.if_contains("media_type")));
      if (media_type.empty()) media_type = "image/png";
      auto upstream_type = UpstreamImageType(media_type);
      if (!upstream_type) {
        diagnostics.push_back({"Failed to process Claude image", upstream_type.error()});
        return;
      }
      list.push_back(ImageElement({ShareText(std::string(data->get_string())), {}},
                                  std::move(*upstream_type), {}));
      return;
    }
    if (source_type != "url") {
      diagnostics.push_back({"Failed to process Claude image",
                             "a " + std::string(source_type) +
                                 " source cannot be sent upstream (base64 and URLs can)"});
      return;
    }
  } else if (type != "image_url") {
    return;
  }
  bool claude = false;
  const auto* url = ImagePartURL(object, claude);
  if (url == nullptr) return;
  const std::string_view failure =
      claude ? "Failed to process Claude image URL" : "Failed to process image URL";
  auto image = processImageURL(TextOf(url), images);
  if (!image) {
    diagnostics.push_back({std::string(failure), image.error()});
    return;
  }
  auto upstream_type = UpstreamImageType(image->content_type);
  if (!upstream_type) {
    diagnostics.push_back({std::string(failure), upstream_type.error()});
    return;
  }
  // OpenAI's detail level ("auto", "low", "high"); sent on only to OpenAI models.
  std::string detail;
  if (const auto* image_url = object.if_contains("image_url");
      !claude && image_url != nullptr && image_url->is_object()) {
    detail = TextOf(image_url->get_object().if_contains("detail"));
    if (detail != "auto" && detail != "low" && detail != "high") detail.clear();
  }
  list.push_back(ImageElement(std::move(*image), std::move(*upstream_type), std::move(detail)));
}

CortexMessage ConvertOpenAIMessageToCortex(const OpenAIMessage& message,
                                           const ToolNames& toolNameByCallID,
                                           const FetchedImages& images, Diagnostics& diagnostics,
                                           ReasoningForm reasoning) {
  CortexMessage converted;
  converted.Role = message.Role == "developer" ? "system" : message.Role;
  // Reasoning opens the turn it belongs to; the text then goes in the list after it.
  std::optional<CortexContent> reasoning_item;
  if (message.Role == "assistant" && message.Reasoning && reasoning != ReasoningForm::kNone) {
    reasoning_item = ReasoningElement(*message.Reasoning, reasoning);
  }

  if (message.Role == "assistant" && !message.ToolCalls.empty()) {
    if (reasoning_item) {
      converted.ContentList.push_back(std::move(*reasoning_item));
      if (message.Content && message.Content->is_string() &&
          !message.Content->get_string().empty()) {
        converted.ContentList.push_back(
            {"text", std::string(message.Content->get_string()), {}, {}, {}, {}, {}, false});
      }
    } else if (message.Content && message.Content->is_string()) {
      converted.Content = std::string(message.Content->get_string());
    }
    for (const auto& call : message.ToolCalls) {
      json::Value input = SafeJSONParse(json::Value(call.Function.Arguments));
      CortexToolUse use{call.ID, call.Function.Name,
                        input.is_object() ? std::move(input.get_object()) : json::Object{}};
      converted.ContentList.push_back({"tool_use", "", {}, std::move(use), {}, {}, {}, false});
    }
    return converted;
  }

  if (message.Role == "tool") {
    const auto name = toolNameByCallID.find(message.ToolCallID);
    CortexToolResults results{message.ToolCallID,
                              name != toolNameByCallID.end() ? name->second : "unknown_tool",
                              {{"text", ConvertContentArrayToString(message.Content)}}};
    converted.Role = "user";
    converted.ContentList.push_back(
        {"tool_results", "", {}, {}, std::move(results), {}, {}, false});
    return converted;
  }

  auto list = ConvertContentToCortexContentList(message.Content, images, diagnostics);
  if (reasoning_item) {
    list.insert(list.begin(), std::move(*reasoning_item));
    converted.ContentList = std::move(list);
    return converted;
  }
  if (list.size() == 1 && list.front().Type == "text" && !list.front().CacheControl) {
    converted.Content = std::move(list.front().Text);
  } else {
    converted.ContentList = std::move(list);
  }
  return converted;
}

void FitReasoningItems(std::vector<CortexMessage>& messages, ReasoningForm form) {
  if (form == ReasoningForm::kAnthropic) return;
  for (auto& message : messages) {
    auto& list = message.ContentList;
    if (form == ReasoningForm::kNone) {
      std::erase_if(list, [](const CortexContent& item) { return item.Type == "anthropic"; });
      continue;
    }
    for (auto& item : list) {
      if (item.Type != "anthropic" || !item.Thinking) continue;
      CarriedReasoning carried{std::string(TextOf(item.Thinking->if_contains("thinking"))),
                               std::string(TextOf(item.Thinking->if_contains("signature")))};
      const bool cached = item.CacheControl;
      item = ReasoningElement(carried, ReasoningForm::kOpenAI);
      item.CacheControl = cached;
    }
  }
}

bool CanMergeWith(const CortexMessage& current, const CortexMessage& next) {
  if (current.Role != next.Role) return false;
  const std::string_view current_type = PureToolType(current.ContentList);
  const std::string_view next_type = PureToolType(next.ContentList);
  return !current_type.empty() && current_type == next_type;
}

std::vector<CortexMessage> MergeAdjacentMessages(std::vector<CortexMessage> messages,
                                                 Diagnostics* diagnostics) {
  std::vector<CortexMessage> merged;
  merged.reserve(messages.size());
  std::size_t position = 0;
  while (position < messages.size()) {
    CortexMessage& current = messages[position++];
    if (PureToolType(current.ContentList).empty()) {
      merged.push_back(std::move(current));
      continue;
    }
    CortexMessage joined = std::move(current);
    while (position < messages.size() && CanMergeWith(joined, messages[position])) {
      auto& next = messages[position++].ContentList;
      joined.ContentList.insert(joined.ContentList.end(), std::make_move_iterator(next.begin()),
                                std::make_move_iterator(next.end()));
    }
    merged.push_back(std::move(joined));
  }
  return ReorganizeToolResults(std::move(merged), diagnostics);
}

namespace {

CortexContent TextElement(std::string text) {
  return {"text", std::move(text), {}, {}, {}, {}, {}, false};
}

// The message's plain text made the first item of its list.
void MakeList(CortexMessage& message) {
  if (message.Content.empty()) return;
  message.ContentList.insert(message.ContentList.begin(), TextElement(std::move(message.Content)));
  message.Content.clear();
}

// Two neighbouring messages of one role as one turn, every item kept in order.
void JoinTurn(CortexMessage& into, CortexMessage next) {
  MakeList(into);
  MakeList(next);
  into.ContentList.insert(into.ContentList.end(), std::make_move_iterator(next.ContentList.begin()),
                          std::make_move_iterator(next.ContentList.end()));
}

// A system message after the conversation began, as an instruction in the user's turn where it
// stands: its texts, marked as coming from the system.
CortexMessage AsInstruction(CortexMessage message) {
  std::string text = std::move(message.Content);
  for (auto& item : message.ContentList) {
    if (item.Type != "text") continue;
    if (!text.empty()) text += "\n\n";
    text += item.Text;
  }
  return CortexMessage{
      "user", "", {TextElement("<system-instruction>\n" + text + "\n</system-instruction>")}};
}

}  // namespace

std::vector<CortexMessage> FitRoleSequence(std::vector<CortexMessage> messages) {
  std::vector<CortexMessage> fitted;
  fitted.reserve(messages.size());
  for (auto& message : messages) {
    if (message.Content.empty() && message.ContentList.empty()) continue;  // nothing to say
    const bool opening = fitted.empty() || (fitted.size() == 1 && fitted[0].Role == "system");
    if (message.Role == "system" && !opening) message = AsInstruction(std::move(message));
    if (!fitted.empty() && fitted.back().Role == message.Role) {
      JoinTurn(fitted.back(), std::move(message));
    } else {
      fitted.push_back(std::move(message));
    }
  }
  // A system prompt alone is the question.
  if (fitted.size() == 1 && fitted[0].Role == "system") fitted[0].Role = "user";
  return fitted;
}

std::vector<CortexMessage> ReorganizeToolResults(std::vector<CortexMessage> messages,
                                                 Diagnostics* diagnostics) {
  std::unordered_map<std::string, const CortexContent*> resultByToolUseID;
  std::unordered_set<std::string_view> called;
  for (const auto& message : messages) {
    for (const auto& element : message.ContentList) {
      if (element.Type == "tool_results" && element.ToolResults &&
          !element.ToolResults->ToolUseID.empty()) {
        resultByToolUseID[element.ToolResults->ToolUseID] = &element;
      }
      if (element.Type == "tool_use" && element.ToolUse) called.insert(element.ToolUse->ToolUseID);
    }
  }
  const auto role_of_results = [&](const std::vector<CortexContent>& gathered) -> std::string {
    for (const auto& message : messages) {
      for (const auto& element : message.ContentList) {
        if (element.Type != "tool_results" || !element.ToolResults) continue;
        for (const auto& result : gathered) {
          if (result.ToolResults->ToolUseID == element.ToolResults->ToolUseID) return message.Role;
        }
      }
    }
    return "user";
  };

  std::vector<CortexMessage> output;
  output.reserve(messages.size());
  for (auto& message : messages) {
    const auto has_type = [&](std::string_view type) {
      return std::any_of(message.ContentList.begin(), message.ContentList.end(),
                         [&](const CortexContent& element) { return element.Type == type; });
    };
    const bool holds_uses = has_type("tool_use");
    const bool holds_results = has_type("tool_results");
    if (!holds_uses && holds_results) {
      // Each result reappears behind its tool use; one with no call has nowhere to go.
      for (const auto& element : message.ContentList) {
        if (element.Type != "tool_results" || !element.ToolResults) continue;
        if (diagnostics != nullptr && !called.contains(element.ToolResults->ToolUseID)) {
          diagnostics->push_back({"Left out a tool result with no matching tool call",
                                  element.ToolResults->ToolUseID});
        }
      }
      continue;
    }
    // Messages holding results stay where the lookups above point; the rest (images among them)
    // are moved.
    if (holds_results) {
      output.push_back(message);
    } else {
      output.push_back(std::move(message));
    }
    if (!holds_uses) continue;
    std::vector<CortexContent> gathered;
    for (const auto& element : output.back().ContentList) {
      if (element.Type != "tool_use" || !element.ToolUse || element.ToolUse->ToolUseID.empty())
        continue;
      const auto found = resultByToolUseID.find(element.ToolUse->ToolUseID);
      if (found != resultByToolUseID.end()) gathered.push_back(*found->second);
    }
    if (!gathered.empty()) {
      std::string role = role_of_results(gathered);
      output.push_back(CortexMessage{std::move(role), "", std::move(gathered)});
    }
  }
  return output;
}

}  // namespace gw
