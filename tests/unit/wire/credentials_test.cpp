#include "wire/credentials.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace gw {
namespace {

TEST(CheckAuthorization, Table) {
  struct Case {
    const char* header;
    CredentialsProblem problem;
    const char* account;
    const char* token;
  };
  const Case cases[] = {
      {"Bearer acme:tok", CredentialsProblem::kNone, "acme", "tok"},
      {"Bearer   my-org.eu_1:t:with:colons  ", CredentialsProblem::kNone, "my-org.eu_1",
       "t:with:colons"},
      {"Bearer acme: tok", CredentialsProblem::kNone, "acme", " tok"},
      {"", CredentialsProblem::kMissing, "", ""},
      {"Bearer", CredentialsProblem::kMissing, "", ""},
      {"bearer acme:tok", CredentialsProblem::kMissing, "", ""},
      {"Bearer\tacme:tok", CredentialsProblem::kMissing, "", ""},
      {"Basic dXNlcjpwYXNz", CredentialsProblem::kMissing, "", ""},
      {"Bearer ", CredentialsProblem::kInvalid, "", ""},
      {"Bearer notoken", CredentialsProblem::kInvalid, "", ""},
      {"Bearer :tok", CredentialsProblem::kInvalid, "", ""},
      {"Bearer acme:", CredentialsProblem::kInvalid, "", ""},
      {"Bearer acme :tok", CredentialsProblem::kInvalid, "", ""},
      {"Bearer ac/me:tok", CredentialsProblem::kInvalid, "", ""},
      {"Bearer ac?me:tok", CredentialsProblem::kInvalid, "", ""},
      {"Bearer ac#me:tok", CredentialsProblem::kInvalid, "", ""},
      {"Bearer user@acme:tok", CredentialsProblem::kInvalid, "", ""},
      {"Bearer evil.com/x?:tok", CredentialsProblem::kInvalid, "", ""},
  };
  for (const auto& c : cases) {
    const auto check = CheckAuthorization(c.header);
    EXPECT_EQ(check.problem, c.problem) << c.header;
    EXPECT_EQ(check.credentials.account, c.account) << c.header;
    EXPECT_EQ(check.credentials.token, c.token) << c.header;
  }
}

TEST(GetErrorMessage, MasksAnythingMentioningSnow) {
  EXPECT_EQ(getErrorMessage("Account SNOWY not found"), "Error, please contact admin");
  EXPECT_EQ(getErrorMessage("a snowball"), "Error, please contact admin");
  EXPECT_EQ(getErrorMessage("rate limited"), "rate limited");
  EXPECT_EQ(getErrorMessage(""), "");
}

// A JWT with the given payload (header and signature are never read).
std::string Jwt(std::string_view payload) {
  return Base64Encode(R"({"alg":"RS256"})") + "." + Base64Encode(payload) + ".c2ln";
}

TEST(UpstreamTokenType, ClientValueOrKeyPairIssuer) {
  const std::string key_pair = Jwt(R"({"iss":"MYORG-ACCT.ALICE.SHA256:abc+/=","sub":"x"})");
  struct Case {
    std::string client_value;
    std::string token;
    const char* expected;
  };
  const Case cases[] = {
      {"OAUTH", "opaque", "OAUTH"},
      {"PROGRAMMATIC_ACCESS_TOKEN", key_pair, "PROGRAMMATIC_ACCESS_TOKEN"},
      {"KEYPAIR_JWT", "opaque", "KEYPAIR_JWT"},
      {"WORKLOAD_IDENTITY_FEDERATION", "opaque", "WORKLOAD_IDENTITY_FEDERATION"},
      // Workload identity federation's tokens say what they are.
      {"", "WIF.eyJ0eXAiOiJXSUYifQ.abc", "WORKLOAD_IDENTITY_FEDERATION"},
      {"OAUTH", "WIF.abc", "OAUTH"},
      {"oauth", "opaque", ""},  // not a kind the upstream knows
      {"SOMETHING", key_pair, "KEYPAIR_JWT"},
      {"", key_pair, "KEYPAIR_JWT"},
      // URL-safe alphabet without padding, as JWTs are written.
      {"", "e30.eyJpc3MiOiJBLkIuU0hBMjU2OmYifQ.x", "KEYPAIR_JWT"},
      {"", Jwt(R"({"iss":"https://login.example.com"})"), ""},
      {"", Jwt(R"({"iss":"ACCT.SHA256:abc"})"), ""},
      {"", Jwt(R"({"iss":".USER.SHA256:abc"})"), ""},
      {"", Jwt(R"({"iss":"ACCT.USER.SHA256:"})"), ""},
      {"", Jwt(R"({"iss":7})"), ""},
      {"", Jwt("not json"), ""},
      {"", "a.%%%.c", ""},
      {"", "no-dots", ""},
      {"", "", ""},
  };
  for (const auto& [client_value, token, expected] : cases) {
    EXPECT_EQ(UpstreamTokenType(client_value, token), expected) << client_value << " " << token;
  }
}

TEST(Base64Decode, BothAlphabetsAndRefusals) {
  EXPECT_EQ(Base64Decode("aGk="), "hi");
  EXPECT_EQ(Base64Decode("aGk"), "hi");
  EXPECT_EQ(Base64Decode("-_8"), "\xfb\xff");
  EXPECT_EQ(Base64Decode("+/8="), "\xfb\xff");
  EXPECT_EQ(Base64Decode(""), "");
  EXPECT_EQ(Base64Decode("a"), std::nullopt);
  EXPECT_EQ(Base64Decode("a b"), std::nullopt);
  for (const std::string sample : {"", "a", "ab", "abc", "abcd", "\x00\xff\x10"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(sample)), sample);
  }
}

}  // namespace
}  // namespace gw
