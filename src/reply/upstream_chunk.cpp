#include "reply/upstream_chunk.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <array>
#include <iterator>
#include <optional>
#include <string_view>

#include "core/json_read.h"

namespace gw {
namespace {

// Where the handler is, outside the values it keeps or passes over.
enum class Place : unsigned char { kChunk, kChoices, kChoice, kDelta };

// The members kept, each with the object it is read in and the field it fills. Ordered by object:
// a repeated "choices" or "delta" key drops what the earlier one filled from there on.
struct KeptMember {
  Place place;
  std::string_view key;
  const json::Value* UpstreamChunk::*field;
};
constexpr KeptMember kKept[] = {
    {Place::kChunk, "id", &UpstreamChunk::id},
    {Place::kChunk, "created", &UpstreamChunk::created},
    {Place::kChunk, "usage", &UpstreamChunk::usage},
    {Place::kChunk, "error", &UpstreamChunk::error},
    {Place::kChunk, "finish_reason", &UpstreamChunk::reply_finish_reason},
    {Place::kChoice, "finish_reason", &UpstreamChunk::finish_reason},
    {Place::kDelta, "content", &UpstreamChunk::content},
    {Place::kDelta, "text", &UpstreamChunk::text},
    {Place::kDelta, "type", &UpstreamChunk::type},
    {Place::kDelta, "name", &UpstreamChunk::name},
    {Place::kDelta, "tool_use_id", &UpstreamChunk::tool_use_id},
    {Place::kDelta, "input", &UpstreamChunk::input},
    {Place::kDelta, "thinking", &UpstreamChunk::thinking},
    {Place::kDelta, "reasoning", &UpstreamChunk::reasoning},
    {Place::kDelta, "content_list", &UpstreamChunk::content_list},
    {Place::kDelta, "tool_calls", &UpstreamChunk::tool_calls},
    {Place::kDelta, "reasoning_content", &UpstreamChunk::reasoning_content},
};
constexpr std::size_t kKeptCount = std::size(kKept);
constexpr std::size_t SlotOf(Place place, std::string_view key) {
  std::size_t i = 0;
  while (i < kKeptCount && !(kKept[i].place == place && kKept[i].key == key)) ++i;
  return i;
}
// A typed delta (text, tool_use, ...) says all in its own members; its content_list repeats them.
// Only an untyped delta's list (the guide's tool-call form) is read, so that a text chunk builds
// no list.
constexpr std::size_t kTypeSlot = SlotOf(Place::kDelta, "type");
constexpr std::size_t kContentListSlot = SlotOf(Place::kDelta, "content_list");
static_assert(kTypeSlot < kKeptCount && kContentListSlot < kKeptCount);
// The first kept member read in `place` (or in a place nested in it).
constexpr std::size_t FirstKeptIn(Place place) {
  std::size_t i = 0;
  while (i < kKeptCount && kKept[i].place < place) ++i;
  return i;
}

// Parser events in, an UpstreamChunk out. Outside the values it keeps or passes over, it tracks
// where it is: the chunk object, the "choices" array, the first choice, that choice's delta.
struct ChunkHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  // What the next value is, as the key before it (or its position) says.
  enum class Next : unsigned char { kDocument, kPassOver, kKeep, kChoices, kDelta };

  boost::json::storage_ptr storage;
  boost::json::value_stack stack;
  std::array<std::optional<json::Value>, kKeptCount> slots;  // by kKept's order
  UpstreamChunk chunk;
  enum class Root : unsigned char { kNone, kObject, kNull, kOther } root = Root::kNone;

  std::array<Place, 4> places{};
  std::size_t open = 0;          // tracked containers open (up to the delta)
  std::size_t choices_seen = 0;  // elements of the current "choices" array begun
  Next next = Next::kDocument;
  std::size_t slot = 0;    // where a kept value goes
  std::size_t nested = 0;  // containers open inside a kept or passed-over value
  bool keeping = false;    // a kept value is being built
  std::string key;         // the parts of a tracked key split across input buffers
  json::NumberParts number;

  void Reset() {
    for (auto& value : slots) value.reset();  // before their memory is reused
    chunk = {};
    root = Root::kNone;
    open = choices_seen = nested = 0;
    next = Next::kDocument;
    keeping = false;
    key.clear();
    number.Clear();
  }

  Place Where() const { return places[open - 1]; }

  // A value starts outside kept or passed-over ones: decides whether it is kept, passed over, or a
  // container to track.
  void Decide(bool container, bool object) {
    if (open > 0 && Where() == Place::kChoices) {
      ++choices_seen;
      chunk.has_choices = true;
      if (choices_seen == 1 && object) {
        chunk.has_choice = true;
        places[open++] = Place::kChoice;
      } else if (container) {
        nested = 1;  // later choices are not read
      }
      return;
    }
    switch (next) {
      case Next::kDocument:
        root = object ? Root::kObject : Root::kOther;
        if (object) {
          places[open++] = Place::kChunk;
        } else if (container) {
          nested = 1;
        }
        return;
      case Next::kChoices:
        if (container && !object) {
          places[open++] = Place::kChoices;
          choices_seen = 0;
        } else if (container) {
          nested = 1;
        }
        return;
      case Next::kDelta:
        if (object) {
          chunk.has_delta = true;
          places[open++] = Place::kDelta;
        } else if (container) {
          nested = 1;
        }
        return;
      case Next::kKeep:
        keeping = true;
        stack.reset(storage);
        if (container) nested = 1;
        return;
      case Next::kPassOver:
        if (container) nested = 1;
        return;
    }
  }

  void Keep(json::Value value) { slots[slot].emplace(std::move(value)); }

  // A kept scalar, or the end of a kept container, completes the kept value.
  void EndKept() {
    keeping = false;
    Keep(stack.release());
  }

  // Drops what was kept from `first` on (a repeated key replaces what the earlier one said).
  void Forget(std::size_t first) {
    for (std::size_t i = first; i < kKeptCount; ++i) slots[i].reset();
  }

  void OnKey(string_view whole) {
    const Place place = Where();
    if (place == Place::kChunk && whole == "choices") {
      next = Next::kChoices;
      chunk.has_choices = chunk.has_choice = chunk.has_delta = false;
      chunk.delta_empty = true;
      Forget(FirstKeptIn(Place::kChoice));
      return;
    }
    if (place == Place::kChoice && whole == "delta") {
      next = Next::kDelta;
      chunk.has_delta = false;
      chunk.delta_empty = true;
      Forget(FirstKeptIn(Place::kDelta));
      return;
    }
    if (place == Place::kDelta) chunk.delta_empty = false;
    next = Next::kPassOver;
    for (std::size_t i = 0; i < kKeptCount; ++i) {
      if (kKept[i].place == place && kKept[i].key == std::string_view(whole)) {
        if (i == kContentListSlot && slots[kTypeSlot]) return;  // passed over
        next = Next::kKeep;
        slot = i;
        return;
      }
    }
  }

  // A scalar value: `push` puts it on the value stack (inside a kept container), `make` builds it
  // alone (a kept member's whole value, without the stack).
  template <class Push, class Make>
  void Scalar(Push push, Make make) {
    if (nested > 0) {
      if (keeping) push();
      return;
    }
    if (next == Next::kKeep && !(open > 0 && Where() == Place::kChoices)) {
      Keep(make());
      return;
    }
    Decide(false, false);
  }

  bool ContainerEnds(bool object, std::size_t size) {
    if (nested > 0) {
      --nested;
      if (keeping) {
        object ? stack.push_object(size) : stack.push_array(size);
        if (nested == 0) EndKept();
      }
      return true;
    }
    --open;  // a tracked container
    return true;
  }

  bool ContainerBegins(bool object) {
    if (nested > 0) {
      ++nested;
    } else {
      Decide(true, object);
    }
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return ContainerBegins(true); }
  bool on_object_end(std::size_t size, error_code&) { return ContainerEnds(true, size); }
  bool on_array_begin(error_code&) { return ContainerBegins(false); }
  bool on_array_end(std::size_t size, error_code&) { return ContainerEnds(false, size); }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (keeping) {
      stack.push_chars(part);
    } else if (nested == 0) {
      key.append(part.data(), part.size());
    }
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    if (keeping) {
      stack.push_key(part);
    } else if (nested == 0) {
      if (key.empty()) {
        OnKey(part);
      } else {
        key.append(part.data(), part.size());
        OnKey(key);
        key.clear();
      }
    }
    return true;
  }
  bool on_string_part(string_view part, std::size_t size, error_code&) {
    // The first part of a string decides, like a whole string would.
    if (nested == 0 && !keeping && size == part.size()) Decide(false, false);
    if (keeping) stack.push_chars(part);
    return true;
  }
  bool on_string(string_view part, std::size_t size, error_code&) {
    if (nested == 0 && size > part.size()) {  // the end of a string that came in parts
      if (keeping) {
        stack.push_string(part);
        EndKept();
      }
      return true;
    }
    Scalar([&] { stack.push_string(part); }, [&] { return json::Value(part, storage); });
    return true;
  }
  bool on_number_part(string_view part, error_code&) {
    number.Add(part);
    return true;
  }
  bool on_int64(std::int64_t value, string_view, error_code&) {
    number.Clear();
    Scalar([&] { stack.push_int64(value); }, [&] { return json::Value(value, storage); });
    return true;
  }
  bool on_uint64(std::uint64_t value, string_view, error_code&) {
    number.Clear();
    Scalar([&] { stack.push_uint64(value); }, [&] { return json::Value(value, storage); });
    return true;
  }
  bool on_double(double value, string_view part, error_code&) {
    const double precise = number.Finish(part, value);
    Scalar([&] { stack.push_double(precise); }, [&] { return json::Value(precise, storage); });
    return true;
  }
  bool on_bool(bool value, error_code&) {
    Scalar([&] { stack.push_bool(value); }, [&] { return json::Value(value, storage); });
    return true;
  }
  bool on_null(error_code&) {
    if (nested == 0 && next == Next::kDocument && open == 0) {
      root = Root::kNull;
      return true;
    }
    Scalar([&] { stack.push_null(); }, [&] { return json::Value(nullptr, storage); });
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  const UpstreamChunk& Finish() {
    if (slots[kTypeSlot]) slots[kContentListSlot].reset();  // the list came before the type
    for (std::size_t i = 0; i < kKeptCount; ++i) {
      chunk.*kKept[i].field = slots[i] ? &*slots[i] : nullptr;
    }
    return chunk;
  }
};

}  // namespace

struct UpstreamChunkParser::Impl {
  // The kept values of a chunk take a few hundred bytes; every open stream holds one of these.
  alignas(std::max_align_t) unsigned char first_block[1024];
  // Made anew for every chunk: release() frees the blocks but keeps the doubled size of the next
  // one, so a long reply of large chunks would ask for ever larger blocks (gigabytes after a few
  // dozen chunks). A fresh resource starts from the first block again.
  std::optional<boost::json::monotonic_resource> memory;
  boost::json::basic_parser<ChunkHandler> parser{json::ReadOptions()};

  void FreshMemory() {
    auto& handler = parser.handler();
    handler.storage = {};  // the old resource may still be referred to by nothing but this
    memory.emplace(first_block, sizeof first_block);
    // Not owned: the resource outlives every value kept in it.
    handler.storage = boost::json::storage_ptr(&*memory);
  }
};

UpstreamChunkParser::UpstreamChunkParser() : impl_(std::make_unique<Impl>()) {
  impl_->FreshMemory();
}

UpstreamChunkParser::~UpstreamChunkParser() = default;

UpstreamChunkParser::Status UpstreamChunkParser::Parse(std::string_view text,
                                                       const UpstreamChunk*& chunk,
                                                       std::string& error) {
  auto& handler = impl_->parser.handler();
  handler.Reset();
  impl_->parser.reset();
  impl_->FreshMemory();
  boost::system::error_code failure;
  const std::size_t used = impl_->parser.write_some(false, text.data(), text.size(), failure);
  error = json::WholeDocumentError(failure, impl_->parser.done(), used, text.size());
  if (!error.empty()) {
    handler.Reset();  // a value half built is not kept
    return Status::kInvalid;
  }
  switch (handler.root) {
    case ChunkHandler::Root::kObject:
      chunk = &handler.Finish();
      return Status::kChunk;
    case ChunkHandler::Root::kNull:
      return Status::kNull;
    default:
      return Status::kNotObject;
  }
}

}  // namespace gw
