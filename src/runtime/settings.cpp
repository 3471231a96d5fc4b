/*
 * Builds the gateway's settings from environment variables, on top of the defaults a Settings
 * object starts with. The small readers fetch a variable, hand its text to a parser and write the
 * target once the value is accepted; a value they can't use becomes a warning and the default
 * stays. The API choice and the CA file check return a failure instead, leaving it to the caller
 * to decide what follows. The parsers work on plain text and don't touch the environment.
 */
#include "runtime/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <charconv>
#include <limits>

#include "core/text.h"
#include "runtime/env.h"

namespace gw {
namespace {

// 8760 hours, which the clamping warning below prints as 31536000 seconds.
constexpr std::chrono::milliseconds kLongestSetting = std::chrono::hours(24 * 365);

// The target is written on the last line alone, so an unset, malformed, zero or negative value
// leaves the default in place.
template <class Rep>
void ReadPositive(const char* name, Rep& target, std::vector<std::string>& warnings) {
  const std::string text = GetEnv(name);
  if (text.empty()) return;
  const auto number = ParseInteger(text);
  if (!number || *number <= 0) {
    warnings.push_back(std::string("ignoring ") + name + ": not a positive whole number");
    return;
  }
  target = static_cast<Rep>(*number);
}

void ReadTimeout(const char* name, std::chrono::nanoseconds& target,
                 std::vector<std::string>& warnings) {
  const std::string text = GetEnv(name);
  if (text.empty()) return;
  // A marker no accepted timeout can equal, since those are positive: getting it back means the
  // text was refused.
  constexpr auto kUnset = std::chrono::nanoseconds::min();
  const auto timeout = TimeoutFromText(text, kUnset);
  if (timeout == kUnset) {
    warnings.push_back(std::string("ignoring ") + name + ": not a positive whole number");
    return;
  }
  target = timeout;
}

// Unlike ReadTimeout this takes fractions: "2.5" gives 2500 ms.
void ReadSeconds(const char* name, std::chrono::milliseconds& target,
                 std::vector<std::string>& warnings) {
  const std::string text = GetEnv(name);
  if (text.empty()) return;
  const auto duration = ParseSeconds(text);
  if (!duration) {
    warnings.push_back(std::string("ignoring ") + name + ": not a positive number of seconds");
    return;
  }
  // Deadlines are a time now plus the setting: a longer span would overflow the clock's count and
  // put every deadline in the past.
  if (*duration > kLongestSetting) {
    // Too long a span is still a usable wish, so it is cut to the limit rather than ignored.
    warnings.push_back(
        std::string("clamping ") + name + " to " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLongestSetting).count()) +
        " seconds (a year)");
    target = kLongestSetting;
    return;
  }
  target = *duration;
}

}  // namespace

// Reads the digits on each side of the point separately, without floating point: "1.25" is 1
// second and 200 + 50 ms, so 1250 ms. Either side may be missing: ".5" is 500 ms and "3." is 3000
// ms.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  text = Trim(text, " \t\n\r\v\f");
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  if (!whole.empty()) {
    // The conversion stops at the first character that is no digit, so the end has to be checked
    // too: "5s" would otherwise pass as 5. The upper bound keeps the multiplication by 1000 within
    // 64 bits.
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (error != std::errc{} || end != whole.data() + whole.size() || seconds < 0 ||
        seconds > std::numeric_limits<std::int64_t>::max() / 1000) {
      return std::nullopt;
    }
  }
  std::int64_t millis = 0;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    if (fraction[i] < '0' || fraction[i] > '9') return std::nullopt;
    // Digits past the third are checked but don't count: "1.2509" is 1250 ms.
    if (i < 3) millis += (fraction[i] - '0') * (i == 0 ? 100 : i == 1 ? 10 : 1);
  }
  const std::chrono::milliseconds duration(seconds * 1000 + millis);
  // Comes after the cut to milliseconds, so "0.0009" is refused just as "0" is.
  if (duration.count() <= 0) return std::nullopt;
  return duration;
}

// Takes the sign off by hand because from_chars accepts no leading '+'. A second sign, as in
// "+-5", then fails, since the rest is read as an unsigned number.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  text = Trim(text, " \t\n\r\v\f");
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Parse the magnitude unsigned so that the minimum value stays representable.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Refuses both a number beyond 64 bits and text after the digits, such as "10MB".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is accepted with a minus and refused without.
    if (magnitude > kMax + 1) return std::nullopt;
    // Negates while still unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which converts
    // to -5. Negating a signed value would overflow for the minimum.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Whole seconds only. The fallback stands for missing, malformed, zero and negative text alike, so
// a caller that must tell these from a good value passes one that can't be a result, as
// ReadTimeout does.
std::chrono::nanoseconds TimeoutFromText(std::string_view text, std::chrono::nanoseconds fallback) {
  const auto seconds = ParseInteger(text);
  if (!seconds || *seconds <= 0) return fallback;
  // Spans beyond what nanoseconds can count are taken as the longest span there is.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The limit is 9223372036 seconds; one more would overflow in the conversion to nanoseconds
  // below.
  if (*seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(*seconds);
}

// Looks for the marker line of a PEM certificate in the first MiB; the certificate itself is not
// decoded, so a damaged one still passes here.
Status CheckCaFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failure{"cannot read " + path + ": " + std::strerror(errno)};
  // Enough to find a certificate in any bundle worth using; the file is read by curl itself.
  std::string head(1 << 20, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer ends the read early; cutting to the bytes that came keeps the
  // zero filling out of the search.
  head.resize(static_cast<std::size_t>(file.gcount()));
  if (head.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Failure{path + " holds no PEM certificate"};
  }
  return Ok();
}

// Fails on a wrong value instead of warning. The API is stored before the path is checked, so
// after a failure over the path the settings already hold the new API.
Status ReadCortexApi(Settings& settings) {
  const std::string api = GetEnv("CORTEX_API");
  if (api.empty() || api == "inference") {
    settings.cortex_api = CortexApi::kInference;
  } else if (api == "chat-completions") {
    settings.cortex_api = CortexApi::kChatCompletions;
  } else if (api == "messages") {
    settings.cortex_api = CortexApi::kMessages;
  } else {
    return Failure{"CORTEX_API: \"" + api +
                   "\" is none of inference, chat-completions and messages"};
  }
  std::string path = GetEnv("CORTEX_BASE_PATH");
  // Unset keeps the base path that the settings came with.
  if (path.empty()) return Ok();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  // The loop above turns "/v1//" into "/v1" but stops at a single "/", which is refused here. A
  // '?' or '#' would end the path and begin a query or a fragment.
  const bool usable = path.starts_with('/') && path != "/" &&
                      path.find_first_of(" \t\r\n?#\\\"") == std::string::npos;
  if (!usable) {
    return Failure{"CORTEX_BASE_PATH: \"" + path +
                   "\" is not a URL path (such as /api/v2/aigateways/SNOWFLAKE/v1)"};
  }
  settings.cortex_base_path = std::move(path);
  return Ok();
}

// Doesn't fail: whatever it can't use is described in warnings, to which it appends. CORTEX_API
// and CORTEX_BASE_PATH are not read here but by ReadCortexApi.
Settings Settings::FromEnvironment(std::vector<std::string>& warnings) {
  Settings settings;
  if (auto port = GetEnv("PORT"); !port.empty()) settings.port = port;
  // Assigned without a check for empty, as are the CA file and the proxy below: unset means an
  // empty string here, not a default.
  settings.metrics_port = GetEnv("METRICS_PORT");
  if (auto url = GetEnv("CORTEX_BASE_URL"); !url.empty()) {
    while (url.ends_with('/')) url.pop_back();
    settings.cortex_base_url = url;
  }
  if (auto url = GetEnv("HOME_URL"); !url.empty()) settings.home_url = url;
  settings.cortex_ca_file = GetEnv("CORTEX_CA_FILE");
  settings.cortex_proxy = GetEnv("CORTEX_PROXY");
  ReadPositive("MAX_REQUEST_BODY_BYTES", settings.max_request_body_bytes, warnings);
  ReadPositive("IMAGE_MAX_BYTES", settings.image_max_bytes, warnings);
  ReadPositive("IMAGE_MAX_COUNT", settings.image_max_count, warnings);
  ReadPositive("IMAGE_MAX_TOTAL_BYTES", settings.image_max_total_bytes, warnings);
  ReadPositive("REQUEST_BODIES_MAX_BYTES", settings.request_bodies_max_bytes, warnings);
  ReadPositive("EMBEDDING_MAX_INPUTS", settings.embedding_max_inputs, warnings);
  ReadPositive("EMBEDDING_MAX_INPUT_BYTES", settings.embedding_max_input_bytes, warnings);
  // These two take whole seconds, the ReadSeconds ones fractions too: "1.5" is ignored with a
  // warning here but accepted for CLIENT_BODY_TIMEOUT.
  ReadTimeout("STREAM_TIMEOUT", settings.stream_timeout, warnings);
  ReadTimeout("NON_STREAM_TIMEOUT", settings.non_stream_timeout, warnings);
  ReadSeconds("CLIENT_BODY_TIMEOUT", settings.client_body_timeout, warnings);
  ReadSeconds("RESPONSES_IDLE_TIMEOUT", settings.upstream_idle_timeout, warnings);
  ReadSeconds("STREAM_PING_INTERVAL", settings.stream_ping_interval, warnings);
  ReadSeconds("CLIENT_HEADER_TIMEOUT", settings.client_header_timeout, warnings);
  ReadSeconds("CLIENT_IDLE_TIMEOUT", settings.client_idle_timeout, warnings);
  ReadSeconds("CLIENT_SEND_TIMEOUT", settings.client_send_timeout, warnings);
  ReadPositive("UPSTREAM_REPLY_MAX_BYTES", settings.upstream_reply_max_bytes, warnings);
  ReadSeconds("SHUTDOWN_GRACE_SECONDS", settings.shutdown_grace, warnings);
  // Just these spellings count; "yes" or "on" gives a warning and leaves the default.
  if (auto allow = GetEnv("IMAGE_FETCH_ALLOW_PRIVATE"); !allow.empty()) {
    if (allow == "1" || allow == "true" || allow == "TRUE" || allow == "True") {
      settings.image_fetch_allow_private = true;
    } else if (allow == "0" || allow == "false" || allow == "FALSE" || allow == "False") {
      settings.image_fetch_allow_private = false;
    } else {
      warnings.push_back("ignoring IMAGE_FETCH_ALLOW_PRIVATE: not true or false");
    }
  }
  if (auto aliases = GetEnv("MODEL_ALIASES"); !aliases.empty()) {
    // The list is taken whole or not at all: one malformed entry fails the parse, and the aliases
    // before it are dropped with it. The limits below work the same way.
    if (auto parsed = ParseModelAliases(aliases)) {
      settings.model_aliases = std::move(*parsed);
    } else {
      warnings.push_back("ignoring MODEL_ALIASES: " + parsed.error());
    }
  }
  if (auto limits = GetEnv("MODEL_LIMITS"); !limits.empty()) {
    if (auto parsed = ParseModelLimits(limits)) {
      settings.model_limits = std::move(*parsed);
    } else {
      warnings.push_back("ignoring MODEL_LIMITS: " + parsed.error());
    }
  }
  if (auto cache = GetEnv("PROMPT_CACHE"); !cache.empty()) {
    if (cache == "auto" || cache == "off") {
      settings.prompt_cache = cache == "auto";
    } else {
      warnings.push_back("ignoring PROMPT_CACHE: not auto or off");
    }
  }
  if (auto billing = GetEnv("CLAUDE_CODE_BILLING_LINE"); !billing.empty()) {
    if (billing == "drop" || billing == "keep") {
      settings.drop_billing_line = billing == "drop";
    } else {
      warnings.push_back("ignoring CLAUDE_CODE_BILLING_LINE: not drop or keep");
    }
  }
  return settings;
}

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The entries of a comma-separated setting, blanks around them trimmed, empty ones left out.
std::vector<std::string_view> ListEntries(std::string_view text) {
  // The entries are views into the caller's text, so they must not outlive it; both parsers below
  // copy what they keep. "a, ,b" gives "a" and "b".
  std::vector<std::string_view> entries;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = Trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

}  // namespace

// Keeps the entries in the order written and doesn't merge repeated patterns.
Result<std::vector<ModelAlias>> ParseModelAliases(std::string_view text) {
  std::vector<ModelAlias> aliases;
  for (const std::string_view entry : ListEntries(text)) {
    // Splits at the first '=', so a later one belongs to the model. With none, the model stays
    // empty and the entry is refused.
    const auto equals = entry.find('=');
    const std::string_view pattern = Trimmed(entry.substr(0, equals));
    const std::string_view model =
        equals == std::string_view::npos ? std::string_view{} : Trimmed(entry.substr(equals + 1));
    if (pattern.empty() || model.empty()) {
      return Failure{"'" + std::string(entry) + "' is not pattern=model"};
    }
    // Each "*" in the model needs one in the pattern: "a-*=b-*" passes, "a=b-*" does not.
    if (std::count(model.begin(), model.end(), '*') >
        std::count(pattern.begin(), pattern.end(), '*')) {
      return Failure{"'" + std::string(entry) + "' has more \"*\" in the model than the pattern"};
    }
    aliases.push_back({std::string(pattern), std::string(model)});
  }
  return aliases;
}

Result<std::vector<ModelLimitSetting>> ParseModelLimits(std::string_view text) {
  std::vector<ModelLimitSetting> limits;
  for (const std::string_view entry : ListEntries(text)) {
    const auto equals = entry.find('=');
    // Searched from the '=' on, so a model name may hold a colon itself: "a:b=100:10" is model
    // "a:b" with context 100 and output 10.
    const auto colon = entry.find(':', equals == std::string_view::npos ? 0 : equals);
    const bool shaped = equals != std::string_view::npos && colon != std::string_view::npos &&
                        !Trimmed(entry.substr(0, equals)).empty();
    // The shape is tested first because the positions mean nothing when a separator is missing.
    // ParseInteger trims blanks, so "m = 100 : 10" works too.
    const auto context =
        shaped ? ParseInteger(entry.substr(equals + 1, colon - equals - 1)) : std::nullopt;
    const auto output = shaped ? ParseInteger(entry.substr(colon + 1)) : std::nullopt;
    if (!context || !output || *context <= 0 || *output <= 0) {
      return Failure{"'" + std::string(entry) + "' is not model=context:output"};
    }
    limits.push_back({std::string(Trimmed(entry.substr(0, equals))), *context, *output});
  }
  return limits;
}

}  // namespace gw
