#include "platform/postgres/require_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/postgres/options.h"

namespace postgres {
namespace {

// The texts are libpq 16's, from its regression tests of require_auth
// (src/test/authentication/t/001_password.pl) and its fe-connect.c.
TEST(RequireAuthTest, SettingsLibpqRefusesAreRefusedInItsWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"scram-sha-256,!md5",
       "negative require_auth method \"!md5\" cannot be mixed with non-negative methods"},
      {"!password,scram-sha-256",
       "require_auth method \"scram-sha-256\" cannot be mixed with negative methods"},
      {"password,md5,password", "require_auth method \"password\" is specified more than once"},
      {"!password,!md5,!password", "require_auth method \"!password\" is specified more than once"},
      {"none,md5,none", "require_auth method \"none\" is specified more than once"},
      {"!none,!md5,!none", "require_auth method \"!none\" is specified more than once"},
      {"gss,sspi,gss", "require_auth method \"gss\" is specified more than once"},
      {"none,abcdefg", "invalid require_auth value: \"abcdefg\""},
      {"!abc", "invalid require_auth value: \"abc\""},
      {"scram-sha-256,", "invalid require_auth value: \"\""},
      {"md5, password", "invalid require_auth value: \" password\""},
      {"SCRAM-SHA-256", "invalid require_auth value: \"SCRAM-SHA-256\""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(RequireAuth::Parse(text).err.message(), want) << text;
  }
}

TEST(RequireAuthTest, EachRequestIsAllowedOrRefusedAsLibpq16Does) {
  struct Case {
    std::string setting;
    std::int32_t code;
    bool finished;     // the client's side of the exchange was done before the request
    std::string want;  // what follows "failed: ", or empty when allowed
  };
  const std::string sasl = "server requested SASL authentication";
  const std::string clear = "server requested a cleartext password";
  const std::string md5 = "server requested a hashed password";
  const std::string incomplete = "server did not complete authentication";
  const Case cases[] = {
      {"", kAuthCleartext, false, ""},
      {"", kAuthOk, false, ""},
      {"scram-sha-256", kAuthSasl, false, ""},
      {"scram-sha-256", kAuthSaslContinue, false, ""},
      {"scram-sha-256", kAuthSaslFinal, false, ""},
      {"scram-sha-256", kAuthOk, true, ""},
      {"scram-sha-256", kAuthOk, false, incomplete},
      {"scram-sha-256", kAuthCleartext, false, clear},
      {"scram-sha-256", kAuthMd5, false, md5},
      {"scram-sha-256", kAuthGss, false, "server requested GSSAPI authentication"},
      {"scram-sha-256", kAuthSspi, false, "server requested SSPI authentication"},
      {"scram-sha-256", kAuthKerberos, false, "server requested an unknown authentication type"},
      {"scram-sha-256", 42, false, "server requested an unknown authentication type"},
      {"password", kAuthSasl, false, sasl},
      {"password", kAuthCleartext, false, ""},
      {"password", kAuthOk, true, ""},
      {"md5,scram-sha-256", kAuthMd5, false, ""},
      {"none", kAuthOk, false, ""},
      {"none", kAuthSasl, false, sasl},
      {"none", kAuthCleartext, false, clear},
      {"none,scram-sha-256", kAuthOk, false, ""},
      {"!none", kAuthOk, false, incomplete},
      {"!none", kAuthOk, true, ""},
      {"!none", kAuthMd5, false, ""},
      {"!password", kAuthCleartext, false, clear},
      {"!password", kAuthSasl, false, ""},
      {"!password", kAuthOk, false, ""},
      {"!password,!md5,!scram-sha-256", kAuthSaslContinue, false, sasl},
      {"!password", kAuthKerberos, false, "server requested an unknown authentication type"},
      {"!gss", kAuthGssContinue, false, "server requested GSSAPI authentication"},
      {"gss", kAuthGssContinue, false, ""},
  };
  for (const auto& c : cases) {
    auto [r, err] = RequireAuth::Parse(c.setting);
    ASSERT_FALSE(err) << c.setting << ": " << err.message();
    const std::string want = c.want.empty() ? ""
                                            : "authentication method requirement \"" + c.setting +
                                                  "\" failed: " + c.want;
    EXPECT_EQ(r.Check(c.code, c.finished).message(), want) << c.setting << " " << c.code;
  }
}

TEST(RequireAuthTest, TheConnectionStringWinsOverPgrequireauth) {
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "PGREQUIREAUTH") return "scram-sha-256";
    return std::nullopt;
  };
  auto [fromEnv, err] = ResolveOptions("host=h user=u", env);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fromEnv.requireAuth.Check(kAuthCleartext, false).message().empty());
  auto [fromString, stringErr] = ResolveOptions("host=h user=u require_auth=password", env);
  ASSERT_FALSE(stringErr) << stringErr.message();
  EXPECT_FALSE(fromString.requireAuth.Check(kAuthCleartext, false));
  auto [cleared, clearedErr] = ResolveOptions("host=h user=u require_auth=", env);
  ASSERT_FALSE(clearedErr) << clearedErr.message();
  EXPECT_FALSE(cleared.requireAuth.set());
  EXPECT_EQ(ResolveOptions("host=h user=u require_auth=md4", env).err.message(),
            "invalid require_auth value: \"md4\"");
}

}  // namespace
}  // namespace postgres
