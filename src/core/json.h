// JSON for the wire: the generic value type, and the one writer for everything the service emits.
// The writer follows the wire conventions clients and the upstream expect: compact output, generic
// object keys in ascending byte order, numbers in their shortest round-trip form (1.0 as 1),
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD. It never throws.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace gw::json {

// Generic JSON values (content, tool parameters and inputs, upstream chunks). Integers are kept and
// written exactly as the parser read them (up to 64 bits); other numbers are doubles.
using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

void AppendEscaped(std::string& out, std::string_view text);
void AppendNumber(std::string& out, double value);

// A key spelled out in this program's source: checked while compiling to need no escaping, so the
// writer copies it in one piece.
class KeyName {
 public:
  template <std::size_t N>
  consteval KeyName(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
    for (const char c : text_) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' ||
          c == '&') {
        throw "a key name must need no escaping";  // fails the build
      }
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject() {
    Separate();
    out_ += '{';
    need_comma_ = false;
  }
  void EndObject() {
    out_ += '}';
    need_comma_ = true;
  }
  void BeginArray() {
    Separate();
    out_ += '[';
    need_comma_ = false;
  }
  void EndArray() {
    out_ += ']';
    need_comma_ = true;
  }
  void Key(KeyName key) {
    Separate();
    const std::string_view text = key.text();
    const std::size_t at = out_.size();
    out_.append(text.size() + 3, '"');  // "text":
    std::memcpy(out_.data() + at + 1, text.data(), text.size());
    out_.back() = ':';
    need_comma_ = false;
  }
  // A key from data (generic objects, client-chosen names).
  void EscapedKey(std::string_view key) {
    Separate();
    out_ += '"';
    AppendEscaped(out_, key);
    out_ += "\":";
    need_comma_ = false;
  }
  void String(std::string_view text) {
    Separate();
    out_ += '"';
    AppendEscaped(out_, text);
    out_ += '"';
    need_comma_ = true;
  }
  void Number(double value) {
    Separate();
    AppendNumber(out_, value);
    need_comma_ = true;
  }
  void Integer(std::int64_t value);
  void Unsigned(std::uint64_t value);
  void Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
  }
  void Null() {
    Separate();
    out_ += "null";
    need_comma_ = true;
  }
  // A generic value; objects are written with their keys sorted.
  void Generic(const Value& value);
  void Generic(const Object& object);
  // A generic value with every object's keys in the order they were read (a JSON schema, whose
  // property order guides what a model writes first).
  void GenericInOrder(const Value& value);
  // A value already rendered as JSON by this writer.
  void Raw(std::string_view json) {
    Separate();
    out_ += json;
    need_comma_ = true;
  }

  std::string& out() { return out_; }

 private:
  void Separate() {
    if (need_comma_) out_ += ',';
  }
  template <class Whole>
  void WholeNumber(Whole value);

  std::string& out_;
  bool need_comma_ = false;
};

// Writes a generic value alone.
std::string Write(const Value& value);

// The text of a value that may be missing (nullptr) or of another kind: empty unless a string.
inline std::string_view TextOf(const Value* value) {
  if (value == nullptr || !value->is_string()) return {};
  return {value->get_string().data(), value->get_string().size()};
}

}  // namespace gw::json
