/*
 * Writes request bodies for the Messages endpoint from two sources, and sorts a client's beta
 * header into tokens kept and left out. WriteMessagesBody puts an already built CortexRequest
 * straight into JSON. WriteMessagesPassThrough takes a Messages client's own request by value and
 * edits it step by step (system messages, images, thinking, tools, cache marks), fits thinking to
 * the model and only then writes. The order of those edits matters, since later ones rely on which
 * blocks and tools are still there. Both collect what they left out as notes beside the JSON, and
 * both turn thinking off when the last assistant turn called tools without it.
 */
#include "backends/messages/request_writer.h"

#include <algorithm>
#include <array>

#include "backends/blocks.h"
#include "convert/anthropic_input.h"
#include "convert/cortex_request.h"
#include "convert/request_options.h"
#include "convert/schema.h"
#include "core/json.h"
#include "models/catalog.h"

namespace gw {
namespace {

using json::TextOf;

// Whether a built item has a Messages block: OpenAI reasoning has none, and Claude's thinking
// only with the signature that vouches for it.
bool HasBlock(const CortexContent& item) {
  if (item.Type == "openai") return false;
  if (item.Type == "anthropic") {
    return item.Thinking && !TextOf(item.Thinking->if_contains("signature")).empty();
  }
  // Empty text counts as no block, so a message holding nothing else falls back to the plain
  // string in WriteMessage.
  if (item.Type == "text") return !item.Text.empty();
  return true;
}

// WriteTextBlock writes a whole block, mark included, so text returns before an object is opened.
// The other kinds share the object opened here and the cache mark at its end.
void WriteBlock(json::Writer& writer, const CortexContent& item) {
  if (item.Type == "text") {
    WriteTextBlock(writer, item.Text, item.CacheControl);
    return;
  }
  writer.BeginObject();
  if (item.Type == "image" && item.Details) {
    writer.Key("type");
    writer.String("image");
    writer.Key("source");
    writer.BeginObject();
    writer.Key("type");
    writer.String("base64");
    writer.Key("media_type");
    writer.String(item.Details->ContentType);
    writer.Key("data");
    writer.String(item.Details->Content ? std::string_view(*item.Details->Content) : "");
    writer.EndObject();
  } else if (item.Type == "tool_use" && item.ToolUse) {
    writer.Key("type");
    writer.String("tool_use");
    writer.Key("id");
    writer.String(item.ToolUse->ToolUseID);
    writer.Key("name");
    writer.String(item.ToolUse->Name);
    writer.Key("input");
    if (item.ToolUse->Input) {
      writer.Generic(*item.ToolUse->Input);
    } else {
      // The API wants an input object on every tool_use, so a call without arguments gets an empty
      // one.
      writer.Raw("{}");
    }
  } else if (item.Type == "tool_results" && item.ToolResults) {
    writer.Key("type");
    writer.String("tool_result");
    writer.Key("tool_use_id");
    writer.String(item.ToolResults->ToolUseID);
    writer.Key("content");
    writer.BeginArray();
    // Only the texts of a result are written, without marks of their own: the item's mark goes on
    // the tool_result object below.
    for (const auto& part : item.ToolResults->Content) {
      if (!part.Text.empty()) WriteTextBlock(writer, part.Text, false);
    }
    writer.EndArray();
  } else if (item.Type == "anthropic" && item.Thinking) {
    writer.Key("type");
    writer.String("thinking");
    writer.Key("thinking");
    writer.String(TextOf(item.Thinking->if_contains("thinking")));
    writer.Key("signature");
    writer.String(TextOf(item.Thinking->if_contains("signature")));
  } else {
    // Reached by a type with no branch above, and by a known type whose payload is not set: what
    // is left to send is the item's text.
    writer.Key("type");
    writer.String("text");
    writer.Key("text");
    writer.String(item.Text);
  }
  if (item.CacheControl) WriteCacheMark(writer);
  writer.EndObject();
}

// Gathers the system messages from anywhere in the list into the one top-level member the API has
// for them; WriteMessagesBody skips them in the conversation. The key is written at the first one
// found, so a request without system messages has no such member.
void WriteSystem(json::Writer& writer, const std::vector<CortexMessage>& messages) {
  bool open = false;
  for (const auto& message : messages) {
    if (message.Role != "system") continue;
    if (!open) {
      writer.Key("system");
      writer.BeginArray();
      open = true;
    }
    if (!message.Content.empty()) WriteTextBlock(writer, message.Content, false);
    for (const auto& item : message.ContentList) {
      if (item.Type == "text" && !item.Text.empty())
        WriteTextBlock(writer, item.Text, item.CacheControl);
    }
  }
  if (open) writer.EndArray();
}

void WriteMessage(json::Writer& writer, const CortexMessage& message) {
  writer.BeginObject();
  writer.Key("role");
  writer.String(message.Role);
  writer.Key("content");
  // False also for a turn whose items were all refused by HasBlock, such as unsigned thinking
  // alone. It then goes out as a string, not as an empty array.
  const bool any = std::any_of(message.ContentList.begin(), message.ContentList.end(), HasBlock);
  if (!any) {
    // The endpoint refuses empty content.
    writer.String(message.Content.empty() ? "." : std::string_view(message.Content));
    writer.EndObject();
    return;
  }
  writer.BeginArray();
  // Thinking leads an assistant turn, as the model wrote it.
  for (const auto& item : message.ContentList) {
    if (item.Type == "anthropic" && HasBlock(item)) WriteBlock(writer, item);
  }
  // The message's own text stands between its thinking and its other items, so an assistant's
  // words come before its tool calls. The two loops split the items by type, so none is written
  // twice.
  if (!message.Content.empty()) WriteTextBlock(writer, message.Content, false);
  for (const auto& item : message.ContentList) {
    if (item.Type != "anthropic" && HasBlock(item)) WriteBlock(writer, item);
  }
  writer.EndArray();
  writer.EndObject();
}

// A limit of 0 beats any choice and gives "none". A choice of "required" with a limit of 1 gives
// type "any" with disable_parallel_tool_use, and no choice with a limit of 1 gives "auto" with it.
void WriteToolChoice(json::Writer& writer, const std::optional<CortexToolChoice>& choice,
                     std::size_t max_tool_calls) {
  // With neither a choice nor a limit the member is left out and the endpoint's default holds.
  if (!choice && max_tool_calls == kAnyToolCalls) return;
  writer.Key("tool_choice");
  writer.BeginObject();
  writer.Key("type");
  if (max_tool_calls == 0) {
    writer.String("none");
  } else if (choice && choice->Type == "tool" && !choice->Name.empty()) {
    writer.String("tool");
    writer.Key("name");
    // The API's tool_choice names a single tool, so only the first name is used.
    writer.String(choice->Name.front());
  } else {
    writer.String(choice && choice->Type == "required" ? "any" : "auto");
  }
  if (max_tool_calls == 1) {
    writer.Key("disable_parallel_tool_use");
    writer.Bool(true);
  }
  writer.EndObject();
}

// Whether the last assistant turn called tools without the signed thinking it began with: with
// thinking on, the endpoint refuses it ("a final assistant message must start with a thinking
// block"), so the call goes without thinking.
bool ToolTurnLacksThinking(const std::vector<CortexMessage>& messages) {
  // Walks back to the last assistant message and lets it alone decide: the tool results after it
  // are stepped over, and older turns do not matter. It is enough that signed thinking is
  // somewhere among the items, because WriteMessage puts it first.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->Role != "assistant") continue;
    const auto& items = message->ContentList;
    const bool calls = std::any_of(items.begin(), items.end(), [](const CortexContent& item) {
      return item.Type == "tool_use";
    });
    const bool signed_thinking = std::any_of(
        items.begin(), items.end(),
        [](const CortexContent& item) { return item.Type == "anthropic" && HasBlock(item); });
    return calls && !signed_thinking;
  }
  return false;
}

constexpr std::string_view kThinkingOffInToolTurn =
    "Thinking left out: the last assistant turn called tools without its signed thinking, which "
    "the Messages endpoint requires while thinking is on";

}  // namespace

MessagesBody WriteMessagesBody(const CortexRequest& request, std::size_t max_tool_calls) {
  MessagesBody body;
  json::Writer writer(body.json);
  writer.BeginObject();
  writer.Key("model");
  writer.String(request.Model);
  writer.Key("max_tokens");
  writer.Integer(request.MaxTokens);
  WriteSystem(writer, request.Messages);
  writer.Key("messages");
  writer.BeginArray();
  bool dropped_thinking = false;
  for (const auto& message : request.Messages) {
    if (message.Role == "system") continue;
    // WriteMessage drops unsigned thinking without a word, so this loop looks for it separately. A
    // single flag gives one note, however many blocks were dropped.
    for (const auto& item : message.ContentList) {
      if (item.Type == "anthropic" && !HasBlock(item)) dropped_thinking = true;
    }
    WriteMessage(writer, message);
  }
  writer.EndArray();
  if (dropped_thinking) {
    body.notes.emplace_back(
        "Left out thinking without a signature: the Messages endpoint takes back only signed "
        "thinking");
  }
  if (!request.Tools.empty()) {
    writer.Key("tools");
    writer.BeginArray();
    for (const auto& tool : request.Tools) {
      writer.BeginObject();
      writer.Key("name");
      writer.String(tool.ToolSpec.Name);
      writer.Key("description");
      writer.String(tool.ToolSpec.Description);
      writer.Key("input_schema");
      Write(writer, tool.ToolSpec.InputSchema);
      if (tool.CacheControl) WriteCacheMark(writer);
      writer.EndObject();
    }
    writer.EndArray();
    // Written only along with tools: a request without tools carries no tool_choice, even when
    // max_tool_calls is 0.
    WriteToolChoice(writer, request.ToolChoice, max_tool_calls);
  }
  bool thinks = request.ThinkingBudget || !request.AdaptiveEffort.empty();
  if (thinks && ToolTurnLacksThinking(request.Messages)) {
    body.notes.emplace_back(kThinkingOffInToolTurn);
    thinks = false;
  }
  // A token budget wins over an effort when both are set: with a budget of 2048 and effort "high",
  // thinking goes out as "enabled" with 2048 and no effort is written. Once thinks is cleared
  // above, neither form is sent.
  const bool adaptive = thinks && !request.ThinkingBudget;
  if (thinks && request.ThinkingBudget) {
    writer.Key("thinking");
    writer.BeginObject();
    writer.Key("type");
    writer.String("enabled");
    writer.Key("budget_tokens");
    writer.Integer(*request.ThinkingBudget);
    writer.EndObject();
  } else if (adaptive) {
    writer.Key("thinking");
    writer.Raw(R"({"type":"adaptive"})");
  }
  // The effort and the response schema are independent, but share one member, so it is opened once
  // if either is there.
  if (adaptive || request.ResponseSchema) {
    writer.Key("output_config");
    writer.BeginObject();
    if (adaptive) {
      writer.Key("effort");
      writer.String(request.AdaptiveEffort);
    }
    if (request.ResponseSchema) {
      writer.Key("format");
      writer.BeginObject();
      writer.Key("type");
      writer.String("json_schema");
      writer.Key("schema");
      writer.GenericInOrder(*request.ResponseSchema);
      writer.EndObject();
    }
    writer.EndObject();
  }
  WriteSampling(writer, request);
  writer.Key("stream");
  // Set without a condition, whereas WriteMessagesPassThrough sends the client's own stream
  // setting.
  writer.Bool(true);
  writer.EndObject();
  return body;
}

namespace {

// The API lets a custom tool go without a type, so a missing one counts as custom.
// WriteMessagesPassThrough drops tools of other types and names them in a note.
bool IsCustomTool(const json::Object& tool) {
  const std::string_view type = TextOf(tool.if_contains("type"));
  return type.empty() || type == "custom";
}

bool MarksCache(const json::Value& value) {
  return value.is_object() && value.get_object().contains("cache_control");
}

// Whether any block of a content value, or of a tool result's content in it, carries a cache mark.
bool ContentMarksCache(const json::Value& content) {
  // A string or null has no blocks and so cannot carry a mark.
  if (!content.is_array()) return false;
  return std::any_of(
      content.get_array().begin(), content.get_array().end(), [](const json::Value& block) {
        if (MarksCache(block)) return true;
        const auto* inner = block.is_object() ? block.get_object().if_contains("content") : nullptr;
        return inner != nullptr && inner->is_array() &&
               std::any_of(inner->get_array().begin(), inner->get_array().end(), MarksCache);
      });
}

// The content as a list of blocks (a string becomes one text block), so that a mark can be set.
json::Array& BlocksOf(json::Value& content) {
  // Changes the value in place: "hi" becomes one text block holding "hi", and anything that is
  // neither string nor array, null included, becomes an empty list. The text is copied into the
  // new object before the assignment destroys the string it came from.
  if (content.is_string()) {
    json::Object text{{"type", "text"}, {"text", content.get_string()}};
    content = json::Array{std::move(text)};
  }
  if (!content.is_array()) content = json::Array{};
  return content.get_array();
}

// A cache mark covers the prompt up to and including its block, so it reaches furthest on the last
// one. An empty list stays unmarked, and a mark already on that block is replaced.
void MarkLast(json::Value& content) {
  auto& blocks = BlocksOf(content);
  if (!blocks.empty() && blocks.back().is_object()) {
    blocks.back().get_object()["cache_control"] = json::Object{{"type", "ephemeral"}};
  }
}

// The service's marks, as on every upstream: for a prompt likely to come again (tools, or an
// answered turn), the last tool, the system prompt and the last two user turns.
void AddServiceCacheMarks(AnthropicRequest& request) {
  const bool answered =
      std::any_of(request.messages.begin(), request.messages.end(), [](const json::Value& m) {
        return TextOf(m.get_object().if_contains("role")) == "assistant";
      });
  // A first question without tools gets no marks at all.
  if (request.tools.empty() && !answered) return;
  if (!request.tools.empty() && request.tools.back().is_object()) {
    request.tools.back().get_object()["cache_control"] = json::Object{{"type", "ephemeral"}};
  }
  if (!request.system.is_null()) MarkLast(request.system);
  // Two turns here, one tool and the system prompt make at most four marks, which is as many as
  // the API accepts in a request. In user, assistant, user, assistant, user, the fifth and third
  // messages are marked. The third is where the previous request ended, so what was cached then
  // can be read back.
  int user_turns = 0;
  for (auto turn = request.messages.rbegin(); turn != request.messages.rend() && user_turns < 2;
       ++turn) {
    auto& message = turn->get_object();
    if (TextOf(message.if_contains("role")) != "user") continue;
    MarkLast(message["content"]);
    ++user_turns;
  }
}

// A single mark of the client's, wherever it is, makes WriteMessagesPassThrough add none of its
// own, so the two sets cannot add up past the API's limit.
bool HasAnyCacheMark(const AnthropicRequest& request) {
  if (std::any_of(request.tools.begin(), request.tools.end(), MarksCache)) return true;
  if (ContentMarksCache(request.system)) return true;
  return std::any_of(request.messages.begin(), request.messages.end(), [](const json::Value& m) {
    const auto* content = m.get_object().if_contains("content");
    return content != nullptr && ContentMarksCache(*content);
  });
}

// The texts of a content value, joined.
std::string TextsOf(json::Value& content) {
  // Blocks that are not text are skipped, and a blank line separates the rest: "a" and "b" give
  // "a\n\nb". The parameter is not const because BlocksOf may turn a string into a list.
  std::string text;
  for (auto& block : BlocksOf(content)) {
    if (!block.is_object() || TextOf(block.get_object().if_contains("type")) != "text") continue;
    if (!text.empty()) text += "\n\n";
    text += TextOf(block.get_object().if_contains("text"));
  }
  return text;
}

// System messages as on every upstream: those before the conversation begins join the system
// prompt; a later one is an instruction in the user's turn where it stands.
void FoldSystemMessages(AnthropicRequest& request) {
  // For system A, user B, system C, user D: A goes to the system prompt and B is kept. C is
  // wrapped as an instruction and joins B, then D joins the same turn, leaving one user turn with
  // B, C and D. Had an assistant turn stood before C, C would have opened a new user turn for D to
  // join. Each message must be an object already, as get_object is called without a check.
  json::Array kept;
  kept.reserve(request.messages.size());
  bool began = false;
  bool joins_next = false;  // the last kept message is an instruction the next user turn joins
  for (auto& message : request.messages) {
    auto& object = message.get_object();
    const bool system = TextOf(object.if_contains("role")) == "system";
    if (system && !began) {
      // A prompt given as a string, or none at all, becomes a list first; the new blocks then
      // follow what was there, in the order of their messages.
      auto& prompt = BlocksOf(request.system);
      for (auto& block : BlocksOf(object["content"])) {
        if (block.is_object() && TextOf(block.get_object().if_contains("type")) == "text") {
          prompt.push_back(std::move(block));
        }
      }
      continue;
    }
    began = true;
    if (system) {
      // Taken before the object is replaced, since the assignment destroys the blocks the text
      // comes from.
      const std::string text = TextsOf(object["content"]);
      object = json::Object{
          {"role", "user"},
          {"content", json::Array{json::Object{
                          {"type", "text"},
                          {"text", "<system-instruction>\n" + text + "\n</system-instruction>"}}}}};
    }
    const bool user = TextOf(object.if_contains("role")) == "user";
    // Looked up again for each message, because push_back may move the kept messages in memory.
    auto* previous = kept.empty() ? nullptr : &kept.back().get_object();
    // Only an instruction causes a merge. Two neighbouring user turns of the client's own are left
    // apart.
    if (user && previous != nullptr && TextOf(previous->if_contains("role")) == "user" &&
        (system || joins_next)) {
      auto& into = BlocksOf((*previous)["content"]);
      for (auto& block : BlocksOf(object["content"])) into.push_back(std::move(block));
      // A turn's tool results come first in it, as the API wants.
      std::stable_partition(into.begin(), into.end(), [](const json::Value& block) {
        return block.is_object() && TextOf(block.get_object().if_contains("type")) == "tool_result";
      });
    } else {
      kept.push_back(std::move(message));
    }
    // Set whether the instruction was merged or kept as a new turn, and cleared by the next
    // message that is not one, so only the turn right after an instruction joins it.
    joins_next = system;
  }
  request.messages = std::move(kept);
}

// A custom tool with the members the endpoint documents; the names of others go to `left_out`.
json::Value DocumentedTool(json::Value tool, std::vector<std::string>& left_out) {
  static constexpr std::array<std::string_view, 5> kDocumented = {"type", "name", "description",
                                                                  "input_schema", "cache_control"};
  auto& object = tool.get_object();
  for (auto member = object.begin(); member != object.end();) {
    if (std::find(kDocumented.begin(), kDocumented.end(), member->key()) != kDocumented.end()) {
      ++member;
      continue;
    }
    // A member "strict" is listed as "tools.strict", once for each tool that has it, so the list
    // can hold repeats.
    left_out.push_back("tools." + std::string(member->key()));
    // erase returns where to go on, so the iterator must not be advanced again, or the member that
    // follows would go unchecked.
    member = object.erase(member);
  }
  return tool;
}

// Web images as their downloaded bytes, up to `budget` bytes sent in all (an image named many
// times counts each time it goes up); one that could not be had, or past the budget, is left out.
struct ImageInliner {
  // Held by reference, so the map must outlive the inliner.
  const FetchedImages& images;
  // Counted in base64 characters, as the data is sent: an image of 300,000 bytes uses up 400,000
  // of it.
  std::int64_t budget;
  std::size_t left_out = 0;
  std::string why;  // of the first left out

  // Closes gaps in place and keeps the order: of text, lost image, text, the block at 2 moves to 1
  // and the list shrinks to two. The kept != i test avoids moving a block onto itself.
  void Inline(json::Array& blocks) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!Keep(blocks[i])) continue;
      if (kept != i) blocks[kept] = std::move(blocks[i]);
      ++kept;
    }
    blocks.resize(kept);
  }

  // Returns false so that Keep can return it directly as its "drop this block". Later reasons are
  // counted but not kept.
  bool LeaveOut(std::string reason) {
    if (left_out++ == 0) why = std::move(reason);
    return false;
  }

  // Tells whether the block stays, and swaps a URL image's source for its bytes on the way.
  // Everything that is not an image given by URL stays as it is.
  bool Keep(json::Value& block) {
    if (!block.is_object()) return true;
    auto& object = block.get_object();
    const std::string_view type = TextOf(object.if_contains("type"));
    if (type == "tool_result") {
      if (auto* inner = object.if_contains("content"); inner != nullptr && inner->is_array()) {
        // Images inside a result are inlined by the same rules and from the same budget. The
        // result itself stays even if it loses them all, because the API wants an answer to each
        // tool call.
        Inline(inner->get_array());
      }
      return true;
    }
    auto* source = object.if_contains("source");
    if (type != "image" || source == nullptr || !source->is_object() ||
        TextOf(source->get_object().if_contains("type")) != "url") {
      return true;
    }
    const std::string url(TextOf(source->get_object().if_contains("url")));
    const auto found = images.find(url);
    if (found == images.end() || (found->second && !found->second->base64)) {
      return LeaveOut("not downloaded");
    }
    if (!found->second) return LeaveOut(found->second.error());
    const auto size = static_cast<std::int64_t>(found->second->base64->size());
    // An image that does not fit uses up nothing, so a smaller one after it may still go: with a
    // budget of 500 and sizes 400, 200 and 100, the first and the third are sent.
    if (size > budget) return LeaveOut("over the images' share of the request");
    budget -= size;
    *source = json::Object{{"type", "base64"},
                           {"media_type", found->second->content_type},
                           {"data", *found->second->base64}};
    return true;
  }
};

// Thinking goes back only with the signature that vouches for it (the endpoint refuses it
// otherwise); redacted thinking carries its own data.
bool DropUnsignedThinking(json::Array& blocks) {
  const auto end = std::remove_if(blocks.begin(), blocks.end(), [](const json::Value& block) {
    return block.is_object() && TextOf(block.get_object().if_contains("type")) == "thinking" &&
           TextOf(block.get_object().if_contains("signature")).empty();
  });
  // Compared before the erase, which invalidates the iterator.
  const bool dropped = end != blocks.end();
  blocks.erase(end, blocks.end());
  return dropped;
}

void WriteAll(json::Writer& writer, const json::Array& values) {
  writer.BeginArray();
  for (const auto& value : values) writer.GenericInOrder(value);
  writer.EndArray();
}

// The same for a Messages client's conversation: its last assistant turn calls tools and does not
// begin with (signed or redacted) thinking.
bool ToolTurnLacksThinking(const json::Array& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    const auto& object = message->get_object();
    if (TextOf(object.if_contains("role")) != "assistant") continue;
    const auto* content = object.if_contains("content");
    // Content given as a string has no tool calls, and an empty list has no first block to look
    // at.
    if (content == nullptr || !content->is_array() || content->get_array().empty()) return false;
    const auto& blocks = content->get_array();
    const bool calls = std::any_of(blocks.begin(), blocks.end(), [](const json::Value& block) {
      return block.is_object() && TextOf(block.get_object().if_contains("type")) == "tool_use";
    });
    const auto& first = blocks.front();
    const std::string_view first_type =
        first.is_object() ? TextOf(first.get_object().if_contains("type")) : "";
    // Only the first block counts here, unlike in the overload for built messages, since the
    // client's blocks are sent in their own order. Signatures need no check: DropUnsignedThinking
    // has already run on these messages.
    return calls && first_type != "thinking" && first_type != "redacted_thinking";
  }
  return false;
}

// With "auto" or "none" the model may still answer in words, so only these two types rule thinking
// out.
bool ForcesTool(const json::Value& choice) {
  if (!choice.is_object()) return false;
  const std::string_view type = TextOf(choice.get_object().if_contains("type"));
  return type == "any" || type == "tool";
}

}  // namespace

MessagesBody WriteMessagesPassThrough(AnthropicRequest request, const MessagesTerms& terms) {
  MessagesBody body;
  auto& notes = body.notes;
  // Comes first because it moves blocks between turns: the passes below then see the turns as they
  // will be sent.
  FoldSystemMessages(request);
  bool dropped_thinking = false;
  // A named local, so that the inliner's reference stays valid when no images were handed in.
  const FetchedImages no_images;
  ImageInliner inliner{
      terms.images != nullptr ? *terms.images : no_images, terms.image_bytes, 0, {}};
  for (auto& message : request.messages) {
    auto& content = message.get_object()["content"];
    // A string holds neither images nor thinking blocks, so there is nothing to filter.
    if (!content.is_array()) continue;
    // One inliner serves all messages, so the budget is spent in conversation order and the
    // earliest images get it first.
    inliner.Inline(content.get_array());
    // The call stands left of the || on purpose: the other way round, the first dropped block
    // would short-circuit it and later messages would keep their unsigned thinking.
    dropped_thinking = DropUnsignedThinking(content.get_array()) || dropped_thinking;
    if (content.get_array().empty()) content = ".";  // the endpoint refuses empty content
  }
  if (inliner.left_out > 0) {
    notes.push_back("Left out " + std::to_string(inliner.left_out) +
                    " image(s) given by URL: " + inliner.why);
  }
  if (dropped_thinking) {
    notes.emplace_back(
        "Left out thinking without a signature: the Messages endpoint takes back only signed "
        "thinking");
  }
  json::Array tools;
  std::string left_out;
  for (auto& tool : request.tools) {
    if (IsCustomTool(tool.get_object())) {
      tools.push_back(DocumentedTool(std::move(tool), body.undocumented));
    } else {
      left_out += (left_out.empty() ? "" : ", ") +
                  std::string(TextOf(tool.get_object().if_contains("name")));
    }
  }
  if (!left_out.empty()) notes.push_back("Left out tools the upstream cannot run: " + left_out);
  request.tools = std::move(tools);
  // Runs on the filtered tools: a mark on a dropped tool no longer counts as the client's, and the
  // service's own mark lands on a tool that is sent.
  if (terms.prompt_cache && !HasAnyCacheMark(request)) AddServiceCacheMarks(request);

  // Clamped before thinking is fitted, because the room for a thinking budget is worked out from
  // the limit that is really sent.
  const std::int64_t max_tokens = ClampMaxTokens(request.max_tokens, terms.max_output);
  const ModelFacts* facts = FindModel(terms.model);
  // A model missing from the catalog keeps the client's sampling settings.
  const bool own_sampling = facts != nullptr && facts->default_sampling_only;
  if (own_sampling && (request.temperature || request.top_p || request.top_k)) {
    notes.push_back("Sampling settings left out: " + terms.model +
                    " takes only its default temperature and top_p");
  }

  // Thinking fitted to what the model takes.
  std::string thinking = request.thinking;
  // Together with thinking and effort this starts from the client's wish and ends as what the body
  // says. An empty thinking means the member is not written, and the budget is read only while
  // thinking is "enabled".
  std::int64_t budget = 0;
  std::string effort = request.effort;
  if (thinking == "enabled") {
    auto fitted =
        ReasoningForBudget(terms.model, request.thinking_budget, max_tokens, CortexApi::kMessages);
    // Four outcomes: a budget keeps "enabled"; no budget, effort or note means there was no room;
    // an effort switches to "adaptive"; a note alone drops thinking, and the note says why.
    if (fitted.thinking_budget) {
      budget = *fitted.thinking_budget;
    } else if (fitted.adaptive_effort.empty() && fitted.note.empty()) {
      thinking.clear();
      notes.push_back("Thinking left out: max_tokens of " + std::to_string(max_tokens) +
                      " leaves no room for a thinking budget of at least 1024 tokens");
    } else if (!fitted.adaptive_effort.empty()) {
      // The client's own effort, where it set one, says how hard to think.
      thinking = "adaptive";
      if (effort.empty()) effort = fitted.adaptive_effort;
      // Replaces whatever note the fitting gave, since the effort named has to be the one sent,
      // which may be the client's.
      fitted.note = "Thinking budget sent as adaptive thinking at effort " + effort + ": " +
                    terms.model + " takes no budget";
    } else {
      thinking.clear();
    }
    if (!fitted.note.empty()) notes.push_back(std::move(fitted.note));
  } else if (thinking == "adaptive") {
    // "high" stands in only for this calculation. On a model that takes adaptive thinking, an
    // effort the client left open stays empty and is not written.
    auto fitted = ReasoningFor(terms.model, effort.empty() ? "high" : effort, max_tokens,
                               CortexApi::kMessages);
    if (fitted.thinking_budget) {
      thinking = "enabled";
      budget = *fitted.thinking_budget;
      notes.push_back("Adaptive thinking sent as a budget of " + std::to_string(budget) +
                      " tokens: " + terms.model + " takes no adaptive thinking");
      // The effort has gone into the budget, so it is not sent as well.
      effort.clear();
    } else if (fitted.adaptive_effort.empty()) {
      thinking.clear();
    }
  }
  // Checked after the fitting, so thinking that is already gone gets no second note. If this check
  // clears it, the next one does not fire either. A "disabled" from the client passes both
  // untouched.
  if ((thinking == "enabled" || thinking == "adaptive") && ForcesTool(request.tool_choice)) {
    notes.emplace_back("Thinking left out: Claude does not think when a tool is forced");
    thinking.clear();
  }
  if ((thinking == "enabled" || thinking == "adaptive") &&
      ToolTurnLacksThinking(request.messages)) {
    notes.emplace_back(kThinkingOffInToolTurn);
    thinking.clear();
  }

  json::Writer writer(body.json);
  writer.BeginObject();
  writer.Key("model");
  writer.String(terms.model);
  writer.Key("max_tokens");
  writer.Integer(max_tokens);
  if (!request.system.is_null()) {
    writer.Key("system");
    writer.GenericInOrder(request.system);
  }
  writer.Key("messages");
  WriteAll(writer, request.messages);
  if (!request.tools.empty()) {
    writer.Key("tools");
    WriteAll(writer, request.tools);
    if (!request.tool_choice.is_null()) {
      writer.Key("tool_choice");
      writer.GenericInOrder(request.tool_choice);
    }
  } else if (request.tool_choice.is_object() &&
             TextOf(request.tool_choice.get_object().if_contains("type")) == "none") {
    // With no tools left, "none" still makes sense, while "any" or a named tool would refer to
    // something the body does not contain.
    writer.Key("tool_choice");
    writer.GenericInOrder(request.tool_choice);
  }
  if (!thinking.empty()) {
    writer.Key("thinking");
    writer.BeginObject();
    writer.Key("type");
    writer.String(thinking);
    if (thinking == "enabled") {
      writer.Key("budget_tokens");
      writer.Integer(budget);
    }
    // The display setting goes with both "enabled" and "adaptive", while the budget above belongs
    // to "enabled" only.
    if (thinking != "disabled" && !request.thinking_display.empty()) {
      writer.Key("display");
      writer.String(request.thinking_display);
    }
    writer.EndObject();
  }
  if (request.output_format) {
    // The endpoint's structured output refuses the same schema keywords as the others.
    auto& format = request.output_format->get_object();
    // The schema is moved out, cleaned and put back under its key; the format's other members stay
    // as the client sent them.
    format["schema"] = CleanResponseSchema(std::move(format["schema"]), false);
  }
  // Not tied to thinking, unlike in WriteMessagesBody: an effort is still written when thinking
  // was left out above, unless it was turned into a budget.
  if (!effort.empty() || request.output_format) {
    writer.Key("output_config");
    writer.BeginObject();
    if (!effort.empty()) {
      writer.Key("effort");
      writer.String(effort);
    }
    if (request.output_format) {
      writer.Key("format");
      writer.GenericInOrder(*request.output_format);
    }
    writer.EndObject();
  }
  if (!own_sampling) {
    if (request.temperature) {
      writer.Key("temperature");
      writer.Number(*request.temperature);
    }
    if (request.top_p) {
      writer.Key("top_p");
      writer.Number(*request.top_p);
    }
    if (request.top_k) {
      writer.Key("top_k");
      writer.Number(*request.top_k);
    }
  }
  if (!request.stop_sequences.empty()) {
    writer.Key("stop_sequences");
    writer.BeginArray();
    for (const auto& sequence : request.stop_sequences) writer.String(sequence);
    writer.EndArray();
  }
  writer.Key("stream");
  writer.Bool(request.stream);
  writer.EndObject();
  return body;
}

// Returns the accepted tokens joined by commas, in their order and with repeats, and appends the
// others to left_out: "effort-2025-11-24, foo" returns "effort-2025-11-24" and leaves out "foo".
// The result is empty when none is accepted.
std::string KeptBetaTokens(std::string_view header, std::vector<std::string>& left_out) {
  // The beta features Bedrock's Messages API takes that a client of this service may ask for.
  static constexpr std::array<std::string_view, 6> kTaken = {
      "interleaved-thinking-2025-05-14",
      "fine-grained-tool-streaming-2025-05-14",
      "context-1m-2025-08-07",
      "output-128k-2025-02-19",
      "token-efficient-tools-2025-02-19",
      "effort-2025-11-24"};
  std::string kept;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view token = header.substr(0, comma);
    // The last token has no comma after it, so the header is emptied to end the loop. Without this
    // case npos + 1 would wrap to 0 and the same token would be read for ever.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    // Doubled or trailing commas give empty tokens, which are neither kept nor reported.
    if (token.empty()) continue;
    if (std::find(kTaken.begin(), kTaken.end(), token) != kTaken.end()) {
      kept += (kept.empty() ? "" : ",") + std::string(token);
    } else {
      left_out.emplace_back(token);
    }
  }
  return kept;
}

}  // namespace gw
