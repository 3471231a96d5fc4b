#include "wire/credentials.h"

#include <algorithm>

namespace gw {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsAccountChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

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
