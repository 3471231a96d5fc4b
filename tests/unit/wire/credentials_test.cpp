#include "wire/credentials.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace gw
