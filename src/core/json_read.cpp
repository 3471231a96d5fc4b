/*
 * Parses text into a value tree and moves single values from it into typed fields. Parse drives
 * Boost's incremental parser with a handler that stacks up the pieces, and releases the tree only
 * after the whole text proved to be one document. The field readers share one contract: they
 * return a Failure for a value they cannot take and deal with null first, where plain outputs keep
 * what they held, optional ones are reset and a list is emptied.
 */
#include "core/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>

#include <cmath>
#include <limits>

namespace gw::json {
namespace {

Failure WrongKind(const Value& value, std::string_view expected) {
  return Failure{"cannot read " + std::string(KindName(value)) + " as " + std::string(expected)};
}

}  // namespace

namespace {

// Builds values like Boost.JSON's own parser, except that fractions and exponents are converted
// with std::from_chars: Boost 1.81's fast conversion is off by one unit in the last place for
// about one long number in twenty, which would change numbers passed through us.
struct PreciseHandler {
  // The largest size_t value, so these limits don't bite; nesting is bounded separately by
  // ReadOptions.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Children are pushed before their container ends: push_object and push_array then fold the last
  // `size` entries into one value. Character parts likewise pile up until push_key or push_string
  // completes them.
  boost::json::value_stack stack;
  NumberParts number;

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t size, error_code&) {
    stack.push_object(size);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t size, error_code&) {
    stack.push_array(size);
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    stack.push_key(part);
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    stack.push_chars(part);
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    stack.push_string(part);
    return true;
  }
  bool on_number_part(string_view part, error_code&) {
    number.Add(part);
    return true;
  }
  bool on_int64(std::int64_t value, string_view, error_code&) {
    // Digits gathered from earlier parts must be dropped here, or they would be put in front of
    // the next double's text.
    number.Clear();
    stack.push_int64(value);
    return true;
  }
  bool on_uint64(std::uint64_t value, string_view, error_code&) {
    number.Clear();
    stack.push_uint64(value);
    return true;
  }
  bool on_double(double value, string_view part, error_code&) {
    stack.push_double(number.Finish(part, value));
    return true;
  }
  bool on_bool(bool value, error_code&) {
    stack.push_bool(value);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

boost::json::parse_options ReadOptions() {
  boost::json::parse_options options;
  options.max_depth = 512;  // Go's reader allows deep documents; tool schemas nest
  return options;
}

std::string WholeDocumentError(boost::system::error_code error, bool done, std::size_t used,
                               std::size_t size) {
  // The first problem found wins, as each test runs only while `error` is clear. For `{} {}` the
  // parser is done with `used` below `size`, so the text has extra data.
  if (!error && !done) error = boost::json::error::incomplete;
  if (!error && used < size) error = boost::json::error::extra_data;
  return error ? "invalid JSON: " + error.message() : std::string();
}

double NumberParts::Finish(std::string_view last, double parsed) {
  text_.append(last);
  double precise = 0;
  const auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), precise);
  // The result counts only if the entire text was converted. A number split as "1." and "5" has
  // been joined to "1.5" before this.
  const bool whole = error == std::errc{} && end == text_.data() + text_.size();
  text_.clear();
  // Out of range keeps the parser's infinity (or zero), which the typed readers refuse.
  return whole ? precise : parsed;
}

Result<Value> Parse(std::string_view text) {
  boost::json::basic_parser<PreciseHandler> parser(ReadOptions());
  parser.handler().stack.reset();
  boost::system::error_code error;
  // `false` says no more text follows, so a number at the very end counts as finished.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  auto failure = WholeDocumentError(error, parser.done(), used, text.size());
  // Must come before release, which needs exactly one finished value on the stack; a cut-off text
  // leaves fragments there.
  if (!failure.empty()) return Failure{std::move(failure)};
  return parser.handler().stack.release();
}

std::string_view KindName(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Status ReadText(Value& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return WrongKind(value, "a string");
  const auto& text = value.get_string();
  out.assign(text.data(), text.size());
  return Ok();
}

Status ReadFlag(Value& value, bool& out) {
  if (value.is_null()) return Ok();
  if (!value.is_bool()) return WrongKind(value, "a bool");
  out = value.get_bool();
  return Ok();
}

Status ReadInteger(Value& value, std::int64_t& out) {
  if (value.is_null()) return Ok();
  if (value.is_int64()) {
    out = value.get_int64();
    return Ok();
  }
  // The parser picks uint64 just for values above the int64 maximum, so none of them fits.
  if (value.is_uint64()) return Failure{"integer out of range"};
  if (value.is_double()) return Failure{"a fraction or exponent where an integer belongs"};
  return WrongKind(value, "an integer");
}

Status ReadOptionalNumber(Value& value, std::optional<double>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  double number = 0;
  if (auto read = ReadNumber(value, number); !read) return read;
  // Set only after a successful read, so a failure leaves `out` as it was.
  out = number;
  return Ok();
}

Status ReadNumber(Value& value, double& out) {
  if (value.is_null()) return Ok();
  double number = 0;
  if (value.is_int64()) {
    // Past 2^53 the integer may be rounded to a neighbouring double.
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  } else if (value.is_double()) {
    number = value.get_double();
  } else {
    return WrongKind(value, "a number");
  }
  // A number with too large an exponent, such as 1e400, arrives here as infinity.
  if (!std::isfinite(number)) return Failure{"number out of range"};
  out = number;
  return Ok();
}

Status ReadAny(Value& value, std::optional<Value>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  // Moves the value out of the parsed tree, so it can be read just once.
  out = std::move(value);
  return Ok();
}

Status ReadObject(Value& value, std::optional<Object>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  if (!value.is_object()) return WrongKind(value, "an object");
  out = std::move(value.get_object());
  return Ok();
}

Status ReadTextList(Value& value, std::vector<std::string>& out) {
  // Each element starts as an empty string, so a null in the list stays empty. For ["a", 5] the
  // error reads "[1]: cannot read number as a string".
  return ReadList<std::string>(value, out, ReadText);
}

}  // namespace gw::json
