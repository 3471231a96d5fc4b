#include "core/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include "core/json_read.h"

namespace gw::json {
namespace {

std::string Number(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {0.7, "0.7"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {12345678901234567890.0,
       "12345678901234567000"},  // digits as read back, not the binary value
      {9007199254740993.0, "9007199254740992"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(Number(value), expected) << expected;
}

TEST(JsonWriter, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"<b>&</b>", "\\u003cb\\u003e\\u0026\\u003c/b\\u003e"},
      {"quote \" backslash \\", "quote \\\" backslash \\\\"},
      {"line\nfeed\rtab\t", "line\\nfeed\\rtab\\t"},
      {std::string("nul\0bell\a\x1f", 10), "nul\\u0000bell\\u0007\\u001f"},
      {"del\x7f stays", "del\x7f stays"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x95", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x95"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      {"bad \xff byte", "bad \\ufffd byte"},
      {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
      {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
      {"beyond \xf4\x90\x80\x80", "beyond \\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Escaped(text), expected) << expected;
}

TEST(JsonWriter, GenericObjectsHaveSortedKeys) {
  auto value = Parse(R"({"b":1,"a":{"z":[true,null,"x"],"B":2.50,"a":-0.0},"\u00e9":3,"A":4})");
  ASSERT_TRUE(value);
  EXPECT_EQ(Write(*value), R"({"A":4,"a":{"B":2.5,"a":-0,"z":[true,null,"x"]},"b":1,"é":3})");
}

TEST(JsonWriter, RecordsAndCommas) {
  std::string out;
  Writer writer(out);
  writer.BeginObject();
  writer.Key("list");
  writer.BeginArray();
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.Integer(-9223372036854775807 - 1);
  writer.EndArray();
  writer.Key("flag");
  writer.Bool(false);
  writer.Key("raw");
  writer.Raw("[1]");
  writer.EndObject();
  EXPECT_EQ(out, R"({"list":[{},[],-9223372036854775808],"flag":false,"raw":[1]})");
}

TEST(JsonParse, LongNumbersReadExactly) {
  for (const char* text : {"-9.772450691189975e+24", "9.978406130017365e+24", "-25878.909945987474",
                           "0.30000000000000004", "1e-7", "123456789.12345679"}) {
    auto value = Parse(text);
    ASSERT_TRUE(value) << text;
    double expected = 0;
    std::from_chars(text, text + std::strlen(text), expected);
    EXPECT_EQ(value->as_double(), expected) << text;
  }
}

TEST(JsonParse, IntegersComeOutExactly) {
  // Past 2^53 a double would change them: an id in a tool's input must survive the round trip.
  const std::string text =
      R"({"big":12345678901234567890,"low":-9223372036854775808,"odd":9007199254740993,"real":1.5})";
  auto value = Parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(Write(*value), text);
}

TEST(JsonParse, DuplicateKeysKeepTheLastValue) {
  auto value = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(Write(*value), R"({"a":2})");
  EXPECT_FALSE(Parse(""));
  EXPECT_FALSE(Parse("{\"a\":"));
  EXPECT_FALSE(Parse("{} trailing"));
  EXPECT_FALSE(Parse("{}{}"));
  EXPECT_TRUE(Parse(" {} \n"));
}

// Random values written and parsed back must be the same value: the writer's output is always
// valid JSON whatever the strings and numbers hold.
Value RandomValue(std::mt19937_64& random, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 6);
  switch (kind(random)) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2: {
      std::uniform_real_distribution<double> real(-1e25, 1e25);
      const double pick[] = {real(random), 1e-9 * real(random),
                             static_cast<double>(random() % 1000)};
      return pick[random() % 3];
    }
    case 3:
    case 4: {
      // Valid UTF-8 drawn from the characters the writer treats specially.
      static const char* const kPieces[] = {"a",
                                            "Z",
                                            " ",
                                            "\"",
                                            "\\",
                                            "<",
                                            ">",
                                            "&",
                                            "\n",
                                            "\x01",
                                            "\x7f",
                                            "\xc3\xa9",
                                            "\xe2\x80\xa8",
                                            "\xe2\x80\xa9",
                                            "\xf0\x9f\xa6\x95",
                                            "/"};
      std::string text;
      for (int i = random() % 12; i > 0; --i) text += kPieces[random() % std::size(kPieces)];
      return boost::json::string(text);
    }
    case 5: {
      Array array;
      for (int i = random() % 4; i > 0; --i) array.push_back(RandomValue(random, depth + 1));
      return array;
    }
    default: {
      Object object;
      for (int i = random() % 4; i > 0; --i) {
        object[std::to_string(random() % 100)] = RandomValue(random, depth + 1);
      }
      return object;
    }
  }
}

// Equality as JSON numbers: the parser may keep integers as integers.
bool SameValue(const Value& a, const Value& b) {
  const auto number = [](const Value& v) { return v.is_number(); };
  if (number(a) && number(b)) return a.to_number<double>() == b.to_number<double>();
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!SameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const auto* other = y.if_contains(member.key());
      if (other == nullptr || !SameValue(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(JsonWriter, RandomValuesRoundTrip) {
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 3000; ++i) {
    const Value original = RandomValue(random, 0);
    const std::string text = Write(original);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_TRUE(SameValue(*parsed, original)) << text;
    EXPECT_EQ(Write(*parsed), text);  // writing is stable
  }
}

TEST(JsonWriter, ArbitraryBytesAlwaysGiveValidJson) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(random() % 16, ' ');
    for (auto& c : bytes) c = static_cast<char>(random() % 256);
    const std::string text = Write(boost::json::string(bytes));
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << text;  // the parser accepts only valid UTF-8
    ASSERT_TRUE(parsed->is_string());
  }
}

}  // namespace
}  // namespace gw::json
