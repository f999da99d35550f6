// The login's hashing when OpenSSL refuses the digests it needs, as a FIPS
// system refuses MD5: every answer that needs one is an error, never a hash
// of nothing. CTest runs this with OPENSSL_CONF naming testdata/no-digests.cnf.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/postgres/auth.h"

namespace postgres {
namespace {

class DigestFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    const bool refused = md5 == nullptr;
    EVP_MD_free(md5);
    if (!refused)
      GTEST_SKIP() << "OpenSSL offers MD5 here: run with OPENSSL_CONF naming "
                      "platform/postgres/testdata/no-digests.cnf, as CTest does";
  }
};

TEST_F(DigestFailureTest, Md5IsAnError) {
  auto [answer, err] = Md5Password("pencil", "user", "salt");
  EXPECT_EQ(err.message(), "sql: MD5 failed");
  EXPECT_EQ(answer, "");
}

TEST_F(DigestFailureTest, ScramWithoutSha256IsAnError) {
  Scram scram("pencil", "rOprNGfwEbeRWgbNEkqO", "user");
  ASSERT_FALSE(scram.ClientFirst().err);
  auto [final, err] =
      scram.ClientFinal("r=rOprNGfwEbeRWgbNEkqOsrv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  EXPECT_EQ(err.message(), "sql: SCRAM authentication failed: SHA-256 failed");
  EXPECT_EQ(final, "");
}

}  // namespace
}  // namespace postgres
