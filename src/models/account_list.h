// The account's own model list (GET /api/v2/cortex/models), kept a short while per account and
// token: clients ask for it at start-up, and several at once; resolution and refusals read it.
// Shared by the workers (a rare request: a lock costs nothing here). Kept per account and token (as
// a SHA-256 digest, never the token itself): a list is only ever given to the token that fetched
// it, never to any other key of the account (a made-up one included). A list that could not be had
// is remembered too, for a shorter while, so that requests do not each wait for a new attempt
// against an upstream that just failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

using ModelNames = std::vector<std::string>;

class AccountModelLists {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kListLife = std::chrono::seconds(60);
  static constexpr auto kFailureLife = std::chrono::seconds(10);

  // The cache key of an account and token: the account, then the token's digest; empty (never
  // kept) when no digest could be made.
  static std::string Key(std::string_view account, std::string_view token);

  // What is known: nothing (ask the upstream), or the list, or that it could not be had (an
  // empty optional inside).
  static std::optional<std::optional<ModelNames>> Find(const std::string& key,
                                                       Clock::time_point now);
  // Keeps a list, or that it could not be had (nothing).
  static void Keep(const std::string& key, std::optional<ModelNames> names, Clock::time_point now);

  // The request body the list endpoint wants on its GET (its OpenAPI file's GetModelsRequest:
  // "models" is optional, and the endpoint refuses a GET without a JSON body).
  static constexpr std::string_view kRequestBody = "{}";

  // The names of the upstream's {"models":[...]}; nothing when the reply is not that.
  static std::optional<ModelNames> Read(std::string_view body);
};

}  // namespace gw
