// Client credentials: "Bearer <account>:<token>" in the Authorization header, and the masking of
// upstream error texts before they reach a client.
#pragma once

#include <string>
#include <string_view>

namespace gw {

struct Credentials {
  std::string account;
  std::string token;
};

enum class CredentialsProblem { kNone, kMissing, kInvalid };

struct CredentialsCheck {
  CredentialsProblem problem = CredentialsProblem::kNone;
  Credentials credentials;
};

// Checks the header value: exactly "Bearer " first (else kMissing), then, trimmed, an account of
// ASCII letters, digits, '-', '_' and '.', a colon, and a non-empty token (else kInvalid).
CredentialsCheck CheckAuthorization(std::string_view header);

// The X-Snowflake-Authorization-Token-Type the upstream gets: the client's own value when it is a
// kind the upstream knows (KEYPAIR_JWT, OAUTH, PROGRAMMATIC_ACCESS_TOKEN,
// WORKLOAD_IDENTITY_FEDERATION); else WORKLOAD_IDENTITY_FEDERATION for a token beginning "WIF.";
// else KEYPAIR_JWT for a JWT whose issuer has the key-pair form
// "<ACCOUNT>.<USER>.SHA256:<fingerprint>" (the payload is only decoded, never verified); else
// empty (no header).
std::string UpstreamTokenType(std::string_view client_value, std::string_view token);

// Upstream error texts that mention "snow" (any case) are replaced by a fixed message.
std::string getErrorMessage(std::string_view upstream_text);

}  // namespace gw
