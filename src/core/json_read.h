// Reading JSON into records: keys match exactly or else without regard to ASCII case, unknown keys
// are ignored, null leaves a field empty, and a value of the wrong kind fails the whole read.
// Readers take the parsed document by mutable reference and move generic values out of it, so a
// large value (a base64 image) is never copied.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>

#include "core/json.h"
#include "core/result.h"
#include "core/text.h"

namespace gw::json {

// Parses a whole document; duplicate keys keep the last value.
Result<Value> Parse(std::string_view text);

// For readers built on Boost's basic_parser: the options every reader here uses.
boost::json::parse_options ReadOptions();

// For the same readers: a number's text gathered across input buffers, so that a number with a
// fraction or exponent gets its exact value. Boost 1.81's fast conversion is off by one unit in
// the last place for about one long number in twenty, which would change numbers passed through
// us.
class NumberParts {
 public:
  void Add(std::string_view part) { text_.append(part); }
  void Clear() { text_.clear(); }
  // The exact value of the number `last` ends; `parsed` (the parser's own conversion) is kept
  // when the text is out of range.
  double Finish(std::string_view last, double parsed);

 private:
  std::string text_;
};
// After basic_parser::write_some(false, ...) over a whole text: "invalid JSON: ..." for the
// parser's error, a document cut short or data after it; empty when the text is one document.
std::string WholeDocumentError(boost::system::error_code error, bool done, std::size_t used,
                               std::size_t size);

// The kind of a value as error texts name it: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(const Value& value);

Status ReadText(Value& value, std::string& out);
Status ReadFlag(Value& value, bool& out);
// Whole numbers only: fractions, exponents (1.0 and 1e2 included) and values outside the signed
// 64-bit range fail.
Status ReadInteger(Value& value, std::int64_t& out);
// Any JSON number.
Status ReadNumber(Value& value, double& out);
// Any JSON number; null makes it absent.
Status ReadOptionalNumber(Value& value, std::optional<double>& out);
// Any value; null makes it absent.
Status ReadAny(Value& value, std::optional<Value>& out);
// An object of generic values; null makes it absent.
Status ReadObject(Value& value, std::optional<Object>& out);
Status ReadTextList(Value& value, std::vector<std::string>& out);

template <class Record>
struct FieldReader {
  std::string_view key;
  Status (*read)(Value& value, Record& record);
};

// Fills `record` from an object value with the given fields. Null leaves the record as it is.
template <class Record, std::size_t N>
Status ReadRecord(Value& value, Record& record, const std::array<FieldReader<Record>, N>& fields,
                  std::string_view record_name) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    return Failure{"cannot read " + std::string(KindName(value)) + " as " +
                   std::string(record_name)};
  }
  for (auto& member : value.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const FieldReader<Record>* match = nullptr;
    for (const auto& field : fields) {
      if (field.key == key) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& field : fields) {
        if (EqualsIgnoreCase(field.key, key)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto read = match->read(member.value(), record); !read) {
      return Failure{std::string(record_name) + "." + std::string(match->key) + ": " +
                     read.error()};
    }
  }
  return Ok();
}

// A list of records, each read by `read_element`. Null empties the list.
template <class Element>
Status ReadList(Value& value, std::vector<Element>& out, Status (*read_element)(Value&, Element&)) {
  if (value.is_null()) {
    out.clear();
    return Ok();
  }
  if (!value.is_array())
    return Failure{"cannot read " + std::string(KindName(value)) + " as a list"};
  auto& array = value.get_array();
  out.clear();
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    Element element{};
    if (auto read = read_element(array[i], element); !read) {
      return Failure{"[" + std::to_string(i) + "]: " + read.error()};
    }
    out.push_back(std::move(element));
  }
  return Ok();
}

}  // namespace gw::json
