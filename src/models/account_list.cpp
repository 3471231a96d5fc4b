#include "models/account_list.h"

#include <openssl/evp.h>

#include <mutex>
#include <unordered_map>

#include "core/json_read.h"

namespace gw {
namespace {

constexpr std::size_t kMaxCachedAccounts = 1024;  // account and token pairs

struct Kept {
  AccountModelLists::Clock::time_point expires;
  std::optional<ModelNames> names;
};

std::mutex lists_lock;
std::unordered_map<std::string, Kept> lists;

}  // namespace

std::string AccountModelLists::Key(std::string_view account, std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string key(account);
  key += '\n';
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  key.append(reinterpret_cast<const char*>(digest), length);
  return key;
}

std::optional<std::optional<ModelNames>> AccountModelLists::Find(const std::string& key,
                                                                 Clock::time_point now) {
  if (key.empty()) return std::nullopt;
  const std::lock_guard lock(lists_lock);
  const auto kept = lists.find(key);
  if (kept == lists.end() || kept->second.expires <= now) return std::nullopt;
  return kept->second.names;
}

void AccountModelLists::Keep(const std::string& key, std::optional<ModelNames> names,
                             Clock::time_point now) {
  if (key.empty()) return;
  const auto life = names ? Clock::duration(kListLife) : Clock::duration(kFailureLife);
  const std::lock_guard lock(lists_lock);
  if (lists.size() >= kMaxCachedAccounts) {
    std::erase_if(lists, [now](const auto& entry) { return entry.second.expires <= now; });
    if (lists.size() >= kMaxCachedAccounts) lists.clear();
  }
  lists[key] = Kept{now + life, std::move(names)};
}

std::optional<ModelNames> AccountModelLists::Read(std::string_view body) {
  auto document = json::Parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  const auto* models = document->get_object().if_contains("models");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  ModelNames names;
  for (const auto& model : models->get_array()) {
    if (model.is_string()) names.emplace_back(model.get_string());
  }
  return names;
}

}  // namespace gw
