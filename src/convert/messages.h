// Chat messages in their upstream form: roles, content lists with inline images, tool uses and
// tool results, then the normalisation that puts each turn's results right behind its tool uses.
// Everything here is pure; images referenced by web URL are downloaded beforehand and handed in.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/diagnostics.h"
#include "core/json.h"
#include "core/result.h"
#include "wire/chat.h"
#include "wire/images.h"

namespace gw {

using ToolNames = std::unordered_map<std::string, std::string>;

// True for URLs that are downloaded: "http://" or "https://" in any letter case.
bool IsImageURL(std::string_view url);

// The web image URLs the conversion of these messages will need, each once, in first-use order.
std::vector<std::string> CollectImageURLs(const std::vector<OpenAIMessage>& messages);

// Images that cannot be had are left out, each with a diagnostic.
std::vector<CortexContent> ConvertContentToCortexContentList(
    const std::optional<json::Value>& content, const FetchedImages& images,
    Diagnostics& diagnostics);
// One part of such a list: a text, or an image in the OpenAI ("image_url") or the Claude shape
// ("image" with a base64 or URL source); other parts add nothing.
void AppendContentPart(const json::Object& part, std::vector<CortexContent>& list,
                       const FetchedImages& images, Diagnostics& diagnostics);
// How reasoning carried back with an assistant turn is written for the upstream model: Claude's
// thinking item, an OpenAI model's reasoning item, or not at all.
enum class ReasoningForm { kNone, kAnthropic, kOpenAI };

// Reasoning items written for Claude ("anthropic": thinking and signature) in the form the
// upstream model takes: as they are for Claude, as OpenAI reasoning items (summary and encrypted
// content) for OpenAI models, left out for the others.
void FitReasoningItems(std::vector<CortexMessage>& messages, ReasoningForm form);

CortexMessage ConvertOpenAIMessageToCortex(const OpenAIMessage& message,
                                           const ToolNames& toolNameByCallID,
                                           const FetchedImages& images, Diagnostics& diagnostics,
                                           ReasoningForm reasoning = ReasoningForm::kNone);

bool CanMergeWith(const CortexMessage& current, const CortexMessage& next);
// Both take the messages over: images are moved along, never copied. A tool result whose call is
// nowhere in the conversation has no place and is left out, with a diagnostic.
std::vector<CortexMessage> MergeAdjacentMessages(std::vector<CortexMessage> messages,
                                                 Diagnostics* diagnostics = nullptr);
std::vector<CortexMessage> ReorganizeToolResults(std::vector<CortexMessage> messages,
                                                 Diagnostics* diagnostics = nullptr);
// The role order the upstream takes: one system message, first; user and assistant turns
// alternating. A later system (or developer) message becomes an instruction in the user's turn
// where it stands, neighbours of one role become one turn (every item kept, in order), and empty
// messages are left out. The caller makes sure the user has the last turn.
std::vector<CortexMessage> FitRoleSequence(std::vector<CortexMessage> messages);

}  // namespace gw
