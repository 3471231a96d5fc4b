// Service settings from the environment. Read once at start-up, except the two upstream timeouts,
// which are read again on every upstream call so a changed environment applies to the next call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "models/names.h"

namespace gw {

// MODEL_LIMITS: "model=context:output" entries separated by commas.
Result<std::vector<ModelLimitSetting>> ParseModelLimits(std::string_view text);

// MODEL_ALIASES: "pattern=model" entries separated by commas (blanks around them allowed); the
// model may hold as many "*" as the pattern, or fewer.
Result<std::vector<ModelAlias>> ParseModelAliases(std::string_view text);

struct Settings {
  std::string port = "8001";
  // The deadline of one chat-completions upstream call, streamed or not (and of an embeddings
  // call): STREAM_TIMEOUT / NON_STREAM_TIMEOUT, whole seconds.
  std::chrono::nanoseconds stream_timeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds non_stream_timeout{std::chrono::seconds(120)};
  std::string metrics_port;  // empty: no metrics listener
  // `{account}` is replaced by the client's account; the inference path is appended.
  std::string cortex_base_url = "https://{account}.snowflakecomputing.com";
  std::string home_url =
      "https://docs.snowflake.com/en/user-guide/snowflake-cortex/cortex-rest-api";
  std::int64_t max_request_body_bytes = 64LL << 20;
  bool image_fetch_allow_private = false;
  std::int64_t image_max_bytes = 20LL << 20;
  // Per request: images past the count or the total are left out, like failed downloads.
  std::int64_t image_max_count = 20;
  std::int64_t image_max_total_bytes = 50LL << 20;
  // Request bodies held in memory at once, over all connections; past it a request gets 503.
  std::int64_t request_bodies_max_bytes = 256LL << 20;
  // How long a client may take to send a whole request body.
  std::chrono::milliseconds client_body_timeout{std::chrono::seconds(300)};
  // An upstream call without a deadline of its own (responses and Messages API) that sends no byte
  // for this long is ended (RESPONSES_IDLE_TIMEOUT).
  std::chrono::milliseconds upstream_idle_timeout{std::chrono::seconds(300)};
  // A Messages-API stream sends a ping after this long without a byte from the upstream, so that
  // proxies and clients that watch for silence keep it open.
  std::chrono::milliseconds stream_ping_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds client_header_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds client_idle_timeout{std::chrono::seconds(75)};
  // A write to a client that makes no progress for this long closes the connection (as nginx's
  // send_timeout), so a client that stops reading holds nothing.
  std::chrono::milliseconds client_send_timeout{std::chrono::seconds(60)};
  // The most bytes of a non-streamed upstream reply held; past it the call ends with 502.
  std::int64_t upstream_reply_max_bytes = 64LL << 20;
  // How long requests in flight may take to finish once SIGTERM or SIGINT arrives.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(30)};
  // A PEM file of the CAs trusted for the upstream (empty: the system's store), and an explicit
  // HTTP(S) proxy for upstream calls (empty: none; the environment's proxy settings never count).
  std::string cortex_ca_file;
  std::string cortex_proxy;
  // One embeddings request: how many inputs, and how many bytes of text in all.
  std::int64_t embedding_max_inputs = 2048;
  std::int64_t embedding_max_input_bytes = 4LL << 20;
  // PROMPT_CACHE=auto: prompt-cache breakpoints for Claude models; off: none.
  bool prompt_cache = true;
  // CLAUDE_CODE_BILLING_LINE=drop: Claude Code's per-request billing line is left out of the system
  // prompt (it changes on every request, so a prompt that holds it never hits the cache); keep:
  // it goes up as sent.
  bool drop_billing_line = true;
  // MODEL_ALIASES: client model names (exact or "*" patterns) mapped to upstream models, ahead of
  // the fixed map, on every route.
  std::vector<ModelAlias> model_aliases;
  // MODEL_LIMITS: context window and output limit per upstream model, over the documented ones;
  // published in the model lists.
  std::vector<ModelLimitSetting> model_limits;
  // CORTEX_API: where completions go: inference:complete, or Snowflake's OpenAI-compatible chat
  // completions endpoint under CORTEX_BASE_PATH (direct, or the account's Cortex AI Gateway), or
  // ("messages") Claude to the Messages endpoint under the same path and the rest to chat
  // completions.
  // Embeddings and the account's model list stay on their own endpoints either way.
  CortexApi cortex_api = CortexApi::kInference;
  std::string cortex_base_path = "/api/v2/cortex/v1";

  // What the operator set about models, for the rules that resolve and limit them.
  ModelSettings models() const { return {model_aliases, model_limits, cortex_api}; }

  // Reads every variable; a value that cannot be used keeps its default and adds a warning.
  static Settings FromEnvironment(std::vector<std::string>& warnings);
};

// Whether a CA file can be used: readable and holding at least one PEM certificate. The error says
// what is wrong with it.
Status CheckCaFile(const std::string& path);

// Reads CORTEX_API and CORTEX_BASE_PATH into `settings`. Unlike the other variables, a value that
// cannot be used stops the start: sending a team's traffic past the gateway its administrators
// require is not a default to fall back to.
Status ReadCortexApi(Settings& settings);

// Parses a whole-number setting: blanks around it allowed, an optional sign, decimal digits, within
// the signed 64-bit range. Anything else (units, fractions, empty) gives nothing.
std::optional<std::int64_t> ParseInteger(std::string_view text);
// Parses a duration setting: a positive number of seconds, whole or with a decimal fraction
// ("0.25"), to the millisecond (finer digits are dropped).
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text);

// The rule of STREAM_TIMEOUT and NON_STREAM_TIMEOUT: a positive whole number of seconds, else
// `fallback`.
std::chrono::nanoseconds TimeoutFromText(std::string_view text, std::chrono::nanoseconds fallback);

}  // namespace gw
