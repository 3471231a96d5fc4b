#include "wire/credentials.h"

#include <algorithm>

#include "core/base64.h"
#include "core/json_read.h"

namespace gw {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsAccountChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// "<ACCOUNT>.<USER>.SHA256:<fingerprint>", each part non-empty.
bool IsKeyPairIssuer(std::string_view issuer) {
  const auto marker = issuer.find(".SHA256:");
  if (marker == std::string_view::npos || marker + 8 >= issuer.size()) return false;
  const std::string_view names = issuer.substr(0, marker);
  const auto dot = names.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < names.size();
}

bool IsKeyPairJwt(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const auto payload = Base64Decode(token.substr(first + 1, second - first - 1));
  if (!payload) return false;
  const auto claims = json::Parse(*payload);
  if (!claims || !claims->is_object()) return false;
  const auto* issuer = claims->get_object().if_contains("iss");
  if (issuer == nullptr || !issuer->is_string()) return false;
  return IsKeyPairIssuer({issuer->get_string().data(), issuer->get_string().size()});
}

}  // namespace

std::string UpstreamTokenType(std::string_view client_value, std::string_view token) {
  for (const std::string_view known :
       {"KEYPAIR_JWT", "OAUTH", "PROGRAMMATIC_ACCESS_TOKEN", "WORKLOAD_IDENTITY_FEDERATION"}) {
    if (client_value == known) return std::string(known);
  }
  if (token.starts_with("WIF.")) return "WORKLOAD_IDENTITY_FEDERATION";
  if (IsKeyPairJwt(token)) return "KEYPAIR_JWT";
  return {};
}

CredentialsCheck CheckAuthorization(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return {CredentialsProblem::kMissing, {}};
  std::string_view rest = header.substr(kScheme.size());
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {CredentialsProblem::kInvalid, {}};
  const std::string_view account = rest.substr(0, colon);
  const std::string_view token = rest.substr(colon + 1);
  if (account.empty() || token.empty() ||
      !std::all_of(account.begin(), account.end(), IsAccountChar)) {
    return {CredentialsProblem::kInvalid, {}};
  }
  return {CredentialsProblem::kNone, {std::string(account), std::string(token)}};
}

std::string getErrorMessage(std::string_view upstream_text) {
  constexpr std::string_view kNeedle = "snow";
  const auto found = std::search(upstream_text.begin(), upstream_text.end(), kNeedle.begin(),
                                 kNeedle.end(), [](char a, char b) {
                                   if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
                                   return a == b;
                                 });
  if (found != upstream_text.end()) return "Error, please contact admin";
  return std::string(upstream_text);
}

}  // namespace gw
