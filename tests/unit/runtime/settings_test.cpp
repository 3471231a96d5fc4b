#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/env.h"

namespace gw {
namespace {

using namespace std::chrono_literals;

TEST(Timeouts, ParsingRule) {
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"", 60s},
      {"30", 30s},
      {"  30\t", 30s},
      {"+30", 30s},
      {"030", 30s},
      {"30s", 60s},
      {"1.5", 60s},
      {"0", 60s},
      {"-10", 60s},
      {"abc", 60s},
      {"+", 60s},
      {"3 0", 60s},
      {"99999999999999999999", 60s},  // beyond 64 bits
      {"9223372036854775807", std::chrono::nanoseconds::max()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TimeoutFromText(text, 60s), expected) << '"' << text << '"';
  }
}

TEST(Timeouts, ReadFromTheEnvironmentOnEveryCall) {
  ::unsetenv("STREAM_TIMEOUT");
  ::unsetenv("NON_STREAM_TIMEOUT");
  EXPECT_EQ(GetStreamTimeout(), 60s);
  EXPECT_EQ(GetNonStreamTimeout(), 120s);
  ::setenv("STREAM_TIMEOUT", " 5 ", 1);
  ::setenv("NON_STREAM_TIMEOUT", "7", 1);
  EXPECT_EQ(GetStreamTimeout(), 5s);
  EXPECT_EQ(GetNonStreamTimeout(), 7s);
  ::unsetenv("STREAM_TIMEOUT");
  ::unsetenv("NON_STREAM_TIMEOUT");
}

TEST(ParseInteger, SignedRangeEdges) {
  EXPECT_EQ(ParseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseInteger("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInteger("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(ParseInteger("-"), std::nullopt);
  EXPECT_EQ(ParseInteger("+-1"), std::nullopt);
}

TEST(Settings, DefaultsAndOverrides) {
  for (const char* name :
       {"PORT", "CORTEX_BASE_URL", "HOME_URL", "MAX_REQUEST_BODY_BYTES",
        "IMAGE_FETCH_ALLOW_PRIVATE", "IMAGE_MAX_BYTES", "CLIENT_HEADER_TIMEOUT",
        "CLIENT_IDLE_TIMEOUT", "PROMPT_CACHE", "CLIENT_SEND_TIMEOUT", "UPSTREAM_REPLY_MAX_BYTES"}) {
    ::unsetenv(name);
  }
  std::vector<std::string> warnings;
  Settings defaults = Settings::FromEnvironment(warnings);
  EXPECT_EQ(defaults.port, "8001");
  EXPECT_EQ(defaults.cortex_base_url, "https://{account}.snowflakecomputing.com");
  EXPECT_EQ(defaults.max_request_body_bytes, 64 << 20);
  EXPECT_FALSE(defaults.image_fetch_allow_private);
  EXPECT_EQ(defaults.client_header_timeout, 60s);
  EXPECT_EQ(defaults.client_idle_timeout, 75s);
  EXPECT_EQ(defaults.client_send_timeout, 60s);
  EXPECT_EQ(defaults.upstream_reply_max_bytes, 64 << 20);
  EXPECT_TRUE(defaults.prompt_cache);
  EXPECT_TRUE(warnings.empty());

  ::setenv("CORTEX_BASE_URL", "http://127.0.0.1:9000/", 1);
  ::setenv("MAX_REQUEST_BODY_BYTES", "1024", 1);
  ::setenv("IMAGE_FETCH_ALLOW_PRIVATE", "true", 1);
  ::setenv("CLIENT_IDLE_TIMEOUT", "-3", 1);
  ::setenv("PROMPT_CACHE", "off", 1);
  Settings changed = Settings::FromEnvironment(warnings);
  EXPECT_FALSE(changed.prompt_cache);
  EXPECT_EQ(changed.cortex_base_url, "http://127.0.0.1:9000");
  EXPECT_EQ(changed.max_request_body_bytes, 1024);
  EXPECT_TRUE(changed.image_fetch_allow_private);
  EXPECT_EQ(changed.client_idle_timeout, 75s);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("CLIENT_IDLE_TIMEOUT"), std::string::npos);
  ::setenv("PROMPT_CACHE", "sometimes", 1);
  EXPECT_TRUE(Settings::FromEnvironment(warnings).prompt_cache);
  EXPECT_NE(warnings.back().find("PROMPT_CACHE"), std::string::npos);
  for (const char* name : {"CORTEX_BASE_URL", "MAX_REQUEST_BODY_BYTES", "IMAGE_FETCH_ALLOW_PRIVATE",
                           "CLIENT_IDLE_TIMEOUT", "PROMPT_CACHE"}) {
    ::unsetenv(name);
  }
}

TEST(DotEnv, Grammar) {
  const auto parsed = ParseDotEnv(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = padded value   \n"
      "COMMENTED=kept # dropped\n"
      "HASH=a#b\n"
      "SINGLE='lit $eral \\n'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\"\" # trailing comment\n"
      "EMPTY=\n"
      "MULTI=\"one\n"
      "two\"\n"
      "LAST=end");
  ASSERT_TRUE(parsed) << parsed.error();
  const EnvAssignments expected = {
      {"PLAIN", "value"},
      {"EXPORTED", "yes"},
      {"SPACED", "padded value"},
      {"COMMENTED", "kept"},
      {"HASH", "a#b"},
      {"SINGLE", "lit $eral \\n"},
      {"DOUBLE", "line\nnext \"q\""},
      {"EMPTY", ""},
      {"MULTI", "one\ntwo"},
      {"LAST", "end"},
  };
  EXPECT_EQ(*parsed, expected);
}

TEST(DotEnv, MalformedTextFailsWhole) {
  for (const char* text :
       {"NOEQUALS\n", "=value\n", "BAD KEY=1\n", "Q=\"unterminated\n", "Q='x' junk\n"}) {
    const auto parsed = ParseDotEnv(text);
    EXPECT_FALSE(parsed) << text;
  }
}

TEST(DotEnv, LoadKeepsExistingVariables) {
  const std::string path = ::testing::TempDir() + "/gw_dotenv_test.env";
  {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("GW_TEST_PRESET=from-file\nGW_TEST_NEW=from-file\n", file);
    std::fclose(file);
  }
  ::setenv("GW_TEST_PRESET", "from-env", 1);
  ::unsetenv("GW_TEST_NEW");
  ASSERT_TRUE(LoadDotEnv(path));
  EXPECT_EQ(GetEnv("GW_TEST_PRESET"), "from-env");
  EXPECT_EQ(GetEnv("GW_TEST_NEW"), "from-file");

  const auto missing = LoadDotEnv(path + ".absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no such file or directory"), std::string::npos)
      << missing.error();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace gw
