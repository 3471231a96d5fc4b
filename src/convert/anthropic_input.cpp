/*
 * Converts an Anthropic Messages conversation and its tools into the forms sent upstream, and
 * answers questions about the request, such as its image URLs and a token estimate. The URLs are
 * collected first, because the conversion takes the downloaded images as input. One Converter
 * serves the whole walk over the messages, holding the tool names by id and the images waiting to
 * be placed in the current turn. Blocks without an upstream form become diagnostics, while an
 * unusable document or an incomplete tool use fails the conversion. Messages are read as objects
 * with a "content" member, so the request must have that shape already.
 */
#include "convert/anthropic_input.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "convert/messages.h"

namespace gw {
namespace {

using json::TextOf;

std::string_view TypeOf(const json::Object& block) { return TextOf(block.if_contains("type")); }

// The fields are positional; the last one is the cache mark, which stays off until a caller sets
// it from the block.
CortexContent TextItem(std::string text) {
  return {"text", std::move(text), {}, {}, {}, {}, {}, false};
}

// Every block object of a content value (a string has none), in order.
template <class Visit>
void ForEachBlock(const json::Value& content, Visit visit) {
  if (!content.is_array()) return;
  for (const auto& block : content.get_array()) {
    if (block.is_object()) visit(block.get_object());
  }
}

// The web URL of an image block, empty when it has none.
std::string_view ImageWebURL(const json::Object& block) {
  if (TypeOf(block) != "image") return {};
  const auto* source = block.if_contains("source");
  if (source == nullptr || !source->is_object()) return {};
  // An image sent inline, for example as base64, has nothing to download and gives an empty view.
  if (TextOf(source->get_object().if_contains("type")) != "url") return {};
  const std::string_view url = TextOf(source->get_object().if_contains("url"));
  return IsImageURL(url) ? url : std::string_view{};
}

// Calls `use` with the web URL of every image the conversion reads, in order: those of the
// messages and those inside tool results (system messages hold text only).
template <class Use>
void ForEachImageURL(const AnthropicRequest& request, Use use) {
  for (const auto& message : request.messages) {
    // This skip has to match the conversion: SystemTurn leaves images out, so one downloaded from
    // a system message would go unused.
    if (TextOf(message.get_object().if_contains("role")) == "system") continue;
    ForEachBlock(message.get_object().at("content"), [&](const json::Object& block) {
      if (const auto url = ImageWebURL(block); !url.empty()) use(url);
      // Tool results are opened one level deep, the same depth at which AppendToolResult reads
      // images.
      if (TypeOf(block) != "tool_result") return;
      if (const auto* inner = block.if_contains("content")) {
        ForEachBlock(*inner, [&](const json::Object& part) {
          if (const auto url = ImageWebURL(part); !url.empty()) use(url);
        });
      }
    });
  }
}

// The tool name of every tool use in the conversation, by id: the API's results carry none.
std::unordered_map<std::string, std::string> ToolNamesById(const AnthropicRequest& request) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& message : request.messages) {
    ForEachBlock(message.get_object().at("content"), [&](const json::Object& block) {
      if (TypeOf(block) != "tool_use") return;
      // Assignment lets the last tool use win when an id occurs twice.
      names[std::string(TextOf(block.if_contains("id")))] = TextOf(block.if_contains("name"));
    });
  }
  return names;
}

// A document block's text, or why the upstream cannot take it.
Result<std::vector<std::string>> DocumentTexts(const json::Object& block) {
  const auto* source = block.if_contains("source");
  if (source == nullptr || !source->is_object()) return Failure{"a document needs a source"};
  const auto& object = source->get_object();
  const std::string_view type = TextOf(object.if_contains("type"));
  std::vector<std::string> texts;
  if (type == "text") {
    texts.emplace_back(TextOf(object.if_contains("data")));
  } else if (type == "content") {
    const auto* content = object.if_contains("content");
    if (content != nullptr && content->is_string()) texts.emplace_back(content->get_string());
    // ForEachBlock ignores a string, so the content adds its texts in one of the two ways, not
    // both.
    if (content != nullptr) {
      ForEachBlock(*content, [&](const json::Object& part) {
        if (TypeOf(part) == "text") texts.emplace_back(TextOf(part.if_contains("text")));
      });
    }
  } else {
    return Failure{"the upstream takes documents as text only, not as " +
                   (type.empty() ? std::string("this source") : std::string(type)) +
                   " (a PDF cannot be sent): send its text"};
  }
  // The title becomes a text of its own in front: a document titled "Notes" with two text blocks
  // gives three texts. An untitled "content" source without any text gives an empty list, which is
  // not an error.
  if (const std::string_view title = TextOf(block.if_contains("title")); !title.empty()) {
    texts.insert(texts.begin(), std::string(title));
  }
  return texts;
}

// A search result block (what a search tool found) as text the model reads: its title, its
// source, then its content.
std::string SearchResultText(const json::Object& block) {
  // Separators are added only behind text that is already there, so a missing title leaves no
  // blank line at the start. Title "Tides", source "atlas" and content "High at six" give
  // "Tides\nSource: atlas\n\nHigh at six".
  std::string text(TextOf(block.if_contains("title")));
  if (const std::string_view source = TextOf(block.if_contains("source")); !source.empty()) {
    if (!text.empty()) text += '\n';
    text += "Source: ";
    text += source;
  }
  if (const auto* content = block.if_contains("content")) {
    ForEachBlock(*content, [&](const json::Object& part) {
      if (TypeOf(part) != "text") return;
      if (!text.empty()) text += "\n\n";
      text += TextOf(part.if_contains("text"));
    });
  }
  return text;
}

// Lives for one conversation and refers to the caller's images and diagnostics, which must outlive
// it. For each turn, AppendBlock runs on every block in order and PlaceAttached once afterwards,
// which leaves `attached` empty for the next turn.
struct Converter {
  const FetchedImages& images;
  Diagnostics& diagnostics;
  std::unordered_map<std::string, std::string> names;
  // Images of the turn's tool results: they go right after its last result, since the upstream
  // wants a turn's results first.
  std::vector<CortexContent> attached;

  // A tool result: its texts in the result item (an error result says so first), the images it
  // holds right after it. A document in it is taken as at the top level: as text, or refused.
  Status AppendToolResult(const json::Object& block, std::vector<CortexContent>& list,
                          const std::string& where) {
    // Returning from the visitor would end only that visit, so the first refusal is kept here and
    // answered after the walk; later ones do not replace it.
    std::string refused;
    std::size_t index = 0;
    const std::string id(TextOf(block.if_contains("tool_use_id")));
    const auto name = names.find(id);
    // A result whose id matches no tool use in the conversation still goes out, under a
    // placeholder name.
    CortexToolResults results{id, name != names.end() ? name->second : "unknown_tool", {}};
    if (const auto* content = block.if_contains("content"); content != nullptr) {
      if (content->is_string())
        results.Content.push_back({"text", std::string(content->get_string())});
      ForEachBlock(*content, [&](const json::Object& part) {
        const std::string_view type = TypeOf(part);
        // The position is taken before the type is looked at, so blocks that are left out count as
        // well and the path in an error points at the client's own block, as in
        // messages.2.content.0.content.1.
        const std::size_t at = index++;
        if (type == "text") {
          results.Content.push_back({"text", std::string(TextOf(part.if_contains("text")))});
        } else if (type == "image") {
          AppendContentPart(part, attached, images, diagnostics);
        } else if (type == "document") {
          if (auto texts = DocumentTexts(part)) {
            for (auto& text : *texts) results.Content.push_back({"text", std::move(text)});
          } else if (refused.empty()) {
            refused = where + ".content." + std::to_string(at) + ": " + texts.error();
          }
        } else if (type == "search_result") {
          results.Content.push_back({"text", SearchResultText(part)});
        } else {
          diagnostics.push_back({"Left out a block of a tool result the upstream has no form for",
                                 std::string(type)});
        }
      });
    }
    if (!refused.empty()) return Failure{std::move(refused)};
    // Either sign marks a failure: a true is_error flag or the status "failed".
    const auto* error = block.if_contains("is_error");
    const bool failed = (error != nullptr && error->is_bool() && error->get_bool()) ||
                        TextOf(block.if_contains("status")) == "failed";
    if (failed) {
      // The upstream's results have no error flag: the model reads it in the text.
      if (results.Content.empty()) results.Content.push_back({"text", ""});
      // Only the first text gets the prefix: "disk full" becomes "Error: disk full", and a failed
      // result without text becomes "Error: " alone.
      results.Content.front().Text.insert(0, "Error: ");
    }
    // A result that held only images, or nothing, still gets one empty text, so its content list
    // is never empty.
    if (results.Content.empty()) results.Content.push_back({"text", ""});
    list.push_back(
        {"tool_results", "", {}, {}, std::move(results), {}, {}, HasCacheControl(block)});
    return Ok();
  }

  // The images of the turn's results placed behind its last result.
  void PlaceAttached(std::vector<CortexContent>& list) {
    if (attached.empty()) return;
    // Looks for the position just behind the last result. Items result A, text, result B, text
    // with one waiting image become result A, text, result B, image, text. Images wait only after
    // a tool result was appended, so the starting value, the list's end, is just a fallback.
    auto last = list.end();
    for (auto item = list.begin(); item != list.end(); ++item) {
      if (item->Type == "tool_results") last = item + 1;
    }
    list.insert(last, std::make_move_iterator(attached.begin()),
                std::make_move_iterator(attached.end()));
    // Moving the items out leaves the vector at its old length; without this, hollow items would
    // be inserted into the next turn.
    attached.clear();
  }

  // Appends the items of one block, which may be none, one or several. Each type is accepted only
  // from the side that may send it: an image in an assistant turn or a tool_use in a user turn
  // falls through to the last branch and is noted as left out. A failure carries `where`, so the
  // client can find the block.
  Status AppendBlock(const json::Object& block, bool assistant, std::vector<CortexContent>& list,
                     const std::string& where) {
    const std::string_view type = TypeOf(block);
    const std::size_t before = list.size();
    if (type == "text") {
      const std::string_view text = TextOf(block.if_contains("text"));
      if (!text.empty()) list.push_back(TextItem(std::string(text)));
    } else if (type == "image" && !assistant) {
      AppendContentPart(block, list, images, diagnostics);
    } else if (type == "document" && !assistant) {
      auto texts = DocumentTexts(block);
      if (!texts) return Failure{where + ": " + texts.error()};
      for (auto& text : *texts) list.push_back(TextItem(std::move(text)));
    } else if (type == "search_result" && !assistant) {
      list.push_back(TextItem(SearchResultText(block)));
    } else if (type == "tool_result" && !assistant) {
      return AppendToolResult(block, list, where);  // marked already
    } else if (type == "tool_use" && assistant) {
      const std::string id(TextOf(block.if_contains("id")));
      const std::string name(TextOf(block.if_contains("name")));
      // Results refer to a tool use by its id, and their tool name is looked up through it, so
      // neither may be empty.
      if (id.empty() || name.empty()) return Failure{where + ": a tool_use needs an id and a name"};
      const auto* input = block.if_contains("input");
      // An input that is missing or not an object becomes an empty object, so the tool use still
      // carries one.
      CortexToolUse use{id, name,
                        input != nullptr && input->is_object() ? std::optional(input->get_object())
                                                               : std::optional(json::Object{})};
      list.push_back({"tool_use", "", {}, std::move(use), {}, {}, {}, false});
    } else if (type == "thinking" && assistant) {
      CortexContent item{"anthropic", "", {}, {}, {}, {}, {}, false};
      // Text and signature travel together, since the Messages API checks a returned thinking
      // block by its signature.
      item.Thinking = json::Object{{"thinking", TextOf(block.if_contains("thinking"))},
                                   {"signature", TextOf(block.if_contains("signature"))}};
      list.push_back(std::move(item));
    } else {
      diagnostics.push_back({"Left out a block the upstream has no form for", std::string(type)});
    }
    // The mark goes on the last item the block added, so the cached prefix takes in the whole
    // block: for a document that became three texts, on the third. The size check keeps a block
    // that added nothing, such as an empty text, from marking the item of the block before it.
    if (list.size() > before && HasCacheControl(block)) list.back().CacheControl = true;
    return Ok();
  }
};

// A turn's items as the upstream's message: one plain text as its content, anything else as a
// list.
CortexMessage TurnOf(std::string role, std::vector<CortexContent> items) {
  CortexMessage message{std::move(role), "", {}};
  // A marked text stays in list form, because the mark belongs to the item and plain content has
  // no place for it.
  if (items.size() == 1 && items.front().Type == "text" && !items.front().CacheControl) {
    message.Content = std::move(items.front().Text);
  } else {
    message.ContentList = std::move(items);
  }
  return message;
}

// A system prompt (a string or text blocks: the request's own, or a system message's) as a system
// turn with its cache marks; nothing when it holds no text. A system prompt holds text only: any
// other block is left out with a diagnostic.
std::optional<CortexMessage> SystemTurn(const json::Value& system, Diagnostics& diagnostics) {
  if (system.is_string()) {
    if (system.get_string().empty()) return std::nullopt;
    return CortexMessage{"system", std::string(system.get_string()), {}};
  }
  std::vector<CortexContent> items;
  ForEachBlock(system, [&](const json::Object& block) {
    if (TypeOf(block) != "text") {
      diagnostics.push_back({"Left out a block of a system prompt", std::string(TypeOf(block))});
      return;
    }
    const std::string_view text = TextOf(block.if_contains("text"));
    // An empty text is dropped together with its cache mark; the mark does not move to a
    // neighbouring item.
    if (text.empty()) return;
    items.push_back(TextItem(std::string(text)));
    items.back().CacheControl = HasCacheControl(block);
  });
  if (items.empty()) return std::nullopt;
  return TurnOf("system", std::move(items));
}

}  // namespace

// Removes the matching text blocks from a system prompt in list form and tells whether there were
// any; a prompt given as a string is left as it is. The prefix has to open the text, so a block
// that mentions it further on stays. It changes the request itself and therefore takes effect only
// when run before the conversion or the estimate.
bool DropBillingLine(AnthropicRequest& request) {
  if (!request.system.is_array()) return false;
  auto& blocks = request.system.get_array();
  const auto before = blocks.size();
  const auto billing_line = [](const json::Value& block) {
    return block.is_object() && TypeOf(block.get_object()) == "text" &&
           TextOf(block.get_object().if_contains("text"))
               .starts_with("x-anthropic-billing-header:");
  };
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), billing_line), blocks.end());
  return blocks.size() != before;
}

std::vector<std::string> CollectAnthropicImageURLs(const AnthropicRequest& request) {
  std::vector<std::string> urls;
  // The views point into the request's JSON and not into `urls`, whose strings may move as the
  // vector grows. Each URL is returned once, in the order of first appearance.
  std::unordered_set<std::string_view> seen;
  ForEachImageURL(request, [&](std::string_view url) {
    if (seen.insert(url).second) urls.emplace_back(url);
  });
  return urls;
}

Result<std::vector<CortexMessage>> ConvertAnthropicConversation(const AnthropicRequest& request,
                                                                const FetchedImages& images,
                                                                Diagnostics& diagnostics) {
  std::vector<CortexMessage> messages;
  messages.reserve(request.messages.size() + 1);
  if (auto system = SystemTurn(request.system, diagnostics)) messages.push_back(std::move(*system));

  // The names are gathered from the whole conversation before the first turn is converted, so
  // every result can be matched whatever turn its tool use stands in.
  Converter converter{images, diagnostics, ToolNamesById(request), {}};
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& message = request.messages[i].get_object();
    const std::string role(TextOf(message.if_contains("role")));
    const auto& content = message.at("content");
    if (role == "system") {
      // Where it stands: the conversation's finish makes it the opening prompt or an instruction
      // in the user's turn.
      if (auto system = SystemTurn(content, diagnostics)) messages.push_back(std::move(*system));
      continue;
    }
    if (content.is_string()) {
      messages.push_back({role, std::string(content.get_string()), {}});
      continue;
    }
    std::vector<CortexContent> items;
    const auto& blocks = content.get_array();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // Positions count from zero over all messages, system ones included, so they match what the
      // client sent: the second block of the third message is messages.2.content.1.
      const std::string where = "messages." + std::to_string(i) + ".content." + std::to_string(b);
      // Any role other than "assistant" is converted by the rules for a user's blocks.
      auto added = converter.AppendBlock(blocks[b].get_object(), role == "assistant", items, where);
      if (!added) return Failure{added.error()};
    }
    // This waits until every block of the turn is converted, because a later block may be another
    // tool result and the images belong behind the last one.
    converter.PlaceAttached(items);
    messages.push_back(TurnOf(role, std::move(items)));
  }
  return messages;
}

AnthropicTools ConvertAnthropicTools(const AnthropicRequest& request) {
  AnthropicTools converted;
  for (const auto& value : request.tools) {
    const auto& tool = value.get_object();
    const std::string name(TextOf(tool.if_contains("name")));
    // Custom tools have no type, or "custom"; the API's own tools carry a dated type.
    const std::string_view type = TypeOf(tool);
    if (!type.empty() && type != "custom") {
      // A left-out tool is recorded for the caller by name and type: a tool "fetch" of type
      // "fetch_v1" reads "fetch (fetch_v1)".
      converted.left_out.push_back(name + " (" + std::string(type) + ")");
      continue;
    }
    OpenAITool function;
    function.Type = "function";
    function.Function.Name = name;
    function.Function.Description = TextOf(tool.if_contains("description"));
    const auto* schema = tool.if_contains("input_schema");
    // A tool without a usable schema is kept, with an empty object as its parameters.
    function.Function.Parameters =
        schema != nullptr && schema->is_object() ? schema->get_object() : json::Object{};
    // The converted tool is not marked itself; its name is listed beside the tools so that the
    // caller can still find the mark.
    if (HasCacheControl(tool)) converted.cache_marked.push_back(name);
    converted.tools.push_back(std::move(function));
  }
  return converted;
}

bool DisablesParallelToolUse(const json::Value& anthropic_choice) {
  if (!anthropic_choice.is_object()) return false;
  const auto* disabled = anthropic_choice.get_object().if_contains("disable_parallel_tool_use");
  // A missing flag, or one that is not a boolean, leaves parallel calls allowed.
  return disabled != nullptr && disabled->is_bool() && disabled->get_bool();
}

// Maps the choice to the chat form: "any" becomes "required", and a tool named "find" becomes a
// function choice with that name. No choice at all gives nothing, while "auto" and unknown types
// both give "auto". The flag against parallel calls is not carried over here;
// DisablesParallelToolUse reads it.
std::optional<json::Value> ChatToolChoice(const json::Value& anthropic_choice) {
  if (!anthropic_choice.is_object()) return std::nullopt;
  const auto& choice = anthropic_choice.get_object();
  const std::string_view type = TypeOf(choice);
  if (type == "any") return json::Value("required");
  if (type == "none") return json::Value("none");
  if (type == "tool") {
    return json::Value(
        json::Object{{"type", "function"},
                     {"function", json::Object{{"name", TextOf(choice.if_contains("name"))}}}});
  }
  return json::Value("auto");
}

namespace {

// A flat charge for each image, whatever its size, since the estimate does not look at the
// picture.
constexpr std::int64_t kImageTokens = 1600;

// The bytes of every string and key in `value`; images count apart.
void CountTextBytes(const json::Value& value, std::int64_t& bytes, std::int64_t& images) {
  // Adds to the counters it is given, so one pair can run through several values. The object
  // {"type":"text","text":"hi"} adds 14 bytes: 4 and 4 for the keys, 4 and 2 for the values.
  if (value.is_string()) {
    bytes += static_cast<std::int64_t>(value.get_string().size());
  } else if (value.is_array()) {
    for (const auto& element : value.get_array()) CountTextBytes(element, bytes, images);
  } else if (value.is_object()) {
    const auto& object = value.get_object();
    if (TypeOf(object) == "image") {
      ++images;
      // Returning before the members are visited keeps inline image data, which can run to
      // megabytes, from being counted as text.
      return;
    }
    for (const auto& member : object) {
      bytes += static_cast<std::int64_t>(member.key().size());
      CountTextBytes(member.value(), bytes, images);
    }
  } else if (!value.is_null()) {
    bytes += 4;  // a number or a flag
  }
}

}  // namespace

std::int64_t EstimateInputTokens(const AnthropicRequest& request) {
  std::int64_t bytes = 0;
  std::int64_t images = 0;
  CountTextBytes(request.system, bytes, images);
  for (const auto& message : request.messages) CountTextBytes(message, bytes, images);
  for (const auto& tool : request.tools) CountTextBytes(tool, bytes, images);
  const auto framing =
      static_cast<std::int64_t>(4 * request.messages.size() + 8 * request.tools.size() + 8);
  // Text counts as three bytes to a token, rounded up by the added 2. For example, 1000 bytes, one
  // image, three messages and two tools give 334 + 1600 + (12 + 16 + 8) = 1970.
  return (bytes + 2) / 3 + images * kImageTokens + framing;
}

bool HasClientCacheMarks(const AnthropicRequest& request) {
  bool marked = false;
  // Looks at the same places the conversion takes marks from: system blocks, tools and the
  // top-level blocks of messages. Blocks nested inside a tool result are not searched, as only the
  // result's own mark is carried over.
  const auto check = [&](const json::Object& block) { marked = marked || HasCacheControl(block); };
  ForEachBlock(request.system, check);
  for (const auto& tool : request.tools) check(tool.get_object());
  for (const auto& message : request.messages) {
    ForEachBlock(message.get_object().at("content"), check);
  }
  return marked;
}

}  // namespace gw
