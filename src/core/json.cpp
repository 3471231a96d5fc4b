/*
 * Turns values into JSON text appended to a caller's string. A generic value is walked recursively
 * by WriteGeneric, which calls back into the Writer for scalars, keys and brackets, so the comma
 * state lives in one place. Strings and generic keys pass through AppendEscaped, which copies
 * clean stretches whole and stops to look at bytes the class table marks. Doubles pass through
 * AppendNumber, which picks between integer, positional and scientific spelling. Sorting happens
 * one object at a time, on the way down.
 */
#include "core/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace gw::json {
namespace {

// 0: copy as is; 1: needs escaping; 2: first byte of a multi-byte sequence (or an invalid byte).
constexpr std::array<std::uint8_t, 256> kEscapeClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  table['<'] = 1;
  table['>'] = 1;
  table['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

// How many bytes from `data` need no escaping and no UTF-8 check, sixteen at a time (most text
// is plain ASCII); the byte-by-byte loop takes over at the first one that does.
std::size_t PlainPrefix(const char* data, std::size_t size) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  // Loads whole blocks of 16 inside the text, so nothing is read past its end; the last 0 to 15
  // bytes are left to the table loop. A byte newly marked in kEscapeClass needs a comparison here
  // too, or it would be copied unescaped.
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Signed: control characters and every byte from 0x80 compare below the space.
    __m128i special = _mm_cmplt_epi8(bytes, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, ampersand));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      // The lowest set bit is the first special byte: with `i` at 16 and a mask of 0b1000 the
      // result is 19.
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < size && kEscapeClass[static_cast<unsigned char>(data[i])] == 0) ++i;
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char escaped[6] = {'\\',
                           'u',
                           kHex[(code >> 12) & 0xF],
                           kHex[(code >> 8) & 0xF],
                           kHex[(code >> 4) & 0xF],
                           kHex[code & 0xF]};
  out.append(escaped, 6);
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not valid (overlong forms,
// surrogates and values beyond U+10FFFF are invalid).
std::size_t ValidSequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  const std::size_t left = text.size() - i;
  const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could start only overlong forms, so they fall through to 0, as do stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return left >= 2 && continuation(i + 1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The length is tested first, so a sequence cut off by the end of the text returns before a
    // missing byte is read.
    if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
    const unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    const unsigned char second = byte(i + 1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Objects with their keys sorted, or (`in_order`) in the order they were read.
void WriteGeneric(Writer& writer, const Value& value, bool in_order = false) {
  switch (value.kind()) {
    case boost::json::kind::null:
      writer.Null();
      return;
    case boost::json::kind::bool_:
      writer.Bool(value.get_bool());
      return;
    // Integers go out exactly as read: an id or a count past 2^53 must not come out changed.
    case boost::json::kind::int64:
      writer.Integer(value.get_int64());
      return;
    case boost::json::kind::uint64:
      writer.Unsigned(value.get_uint64());
      return;
    case boost::json::kind::double_:
      writer.Number(value.get_double());
      return;
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      writer.String(std::string_view(text.data(), text.size()));
      return;
    }
    case boost::json::kind::array:
      writer.BeginArray();
      for (const auto& element : value.get_array()) WriteGeneric(writer, element, in_order);
      writer.EndArray();
      return;
    case boost::json::kind::object:
      // Writer::Generic sorts this object's members and comes back here for each value with
      // `in_order` false, so the order chosen at the top holds at every depth.
      if (!in_order) {
        writer.Generic(value.get_object());
        return;
      }
      writer.BeginObject();
      for (const auto& member : value.get_object()) {
        writer.EscapedKey(std::string_view(member.key().data(), member.key().size()));
        WriteGeneric(writer, member.value(), true);
      }
      writer.EndObject();
      return;
  }
}

}  // namespace

void Writer::Generic(const Object& object) {
  // Sorts pointers rather than members, leaving the const object as it was and copying no values.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return a->key() < b->key();  // char_traits<char> compares bytes as unsigned
  });
  BeginObject();
  for (const auto* member : members) {
    EscapedKey(std::string_view(member->key().data(), member->key().size()));
    WriteGeneric(*this, member->value());
  }
  EndObject();
}

void AppendEscaped(std::string& out, std::string_view text) {
  // `run_start` marks the first byte not yet copied: everything from there to `i` is known to go
  // out unchanged. Each escape first flushes that run, then moves `run_start` past the replaced
  // bytes; the append after the loop flushes what remains.
  std::size_t run_start = 0;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::uint8_t kind = kEscapeClass[byte];
    if (kind == 0) {
      ++i;
      i += PlainPrefix(text.data() + i, size - i);
      continue;
    }
    if (kind == 2) {
      const std::size_t length = ValidSequenceLength(text, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. They differ in the lowest bit alone, which
      // the 0xFE mask drops. This must come before the general case, which would keep the sequence
      // as it is.
      if (length == 3 && byte == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out.append(text.data() + run_start, i - run_start);
        AppendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
        run_start = i;
        continue;
      }
      if (length != 0) {
        i += length;
        continue;
      }
      out.append(text.data() + run_start, i - run_start);
      out += "\\ufffd";
      // Advances by one byte even within a broken sequence, so E2 82 followed by 'A' gives two
      // replacements and then the 'A'.
      ++i;
      run_start = i;
      continue;
    }
    out.append(text.data() + run_start, i - run_start);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters, and '<', '>' and '&', have no short form here.
        AppendUnicodeEscape(out, byte);
        break;
    }
    ++i;
    run_start = i;
  }
  out.append(text.data() + run_start, size - run_start);
}

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no form for these; never fail the whole reply over one
    return;
  }
  const double magnitude = std::fabs(value);
  char buffer[64];
  // Below 2^53 a whole double converts to int64 exactly, so 1.0 becomes 1. Negative zero needs its
  // own branch because the integer has no sign to carry.
  if (magnitude < 9007199254740992.0 && value == std::trunc(value)) {
    if (value == 0 && std::signbit(value)) {
      out += "-0";
      return;
    }
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value)).ptr;
    out.append(buffer, end);
    return;
  }
  // Without a precision, to_chars gives the fewest digits that read back as the same double;
  // asking for scientific form makes the digits and the exponent easy to pick apart below.
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = scientific.find('e');
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // "1e-07" reads better as "1e-7"; positive exponents here always have two digits or more.
    if (scientific.size() - e == 4 && scientific[e + 1] == '-' && scientific[e + 2] == '0') {
      out.append(scientific.substr(0, e + 2));
      out += scientific.back();
    } else {
      out.append(scientific);
    }
    return;
  }
  // Spell the shortest digits out in positional form, padding with zeros where needed.
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::size_t exponent_start =
      e + (scientific[e + 1] == '+' ? 2 : 1);  // from_chars takes no '+'
  std::from_chars(scientific.data() + exponent_start, scientific.data() + scientific.size(),
                  exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1.5e-3 has digits 15 and point -2, giving 0.0015; 1.2345e2 has point 3, giving 123.45; 1.5e20
  // has point 21, giving 15 and nineteen zeros.
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

template <class Whole>
void Writer::WholeNumber(Whole value) {
  Separate();
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion can't run
  // out of room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  need_comma_ = true;
}

void Writer::Integer(std::int64_t value) { WholeNumber(value); }

void Writer::Unsigned(std::uint64_t value) { WholeNumber(value); }

void Writer::Generic(const Value& value) { WriteGeneric(*this, value); }

void Writer::GenericInOrder(const Value& value) { WriteGeneric(*this, value, true); }

// The Writer keeps a reference to `out`, so the string is declared first and is filled in place.
std::string Write(const Value& value) {
  std::string out;
  Writer writer(out);
  writer.Generic(value);
  return out;
}

}  // namespace gw::json
