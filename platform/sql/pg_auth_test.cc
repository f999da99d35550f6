#include "platform/sql/pg_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace sql::pg {
namespace {

// RFC 7677's example exchange (user "user", password "pencil").
constexpr const char* kNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(ScramTest, TheExampleExchangeOfTheRfc) {
  Scram scram("pencil", kNonce, "user");
  auto [first, err] = scram.ClientFirst();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(first, std::string("n,,n=user,r=") + kNonce);
  auto [final, finalErr] = scram.ClientFinal(kServerFirst);
  ASSERT_FALSE(finalErr) << finalErr.message();
  EXPECT_EQ(final, kClientFinal);
  EXPECT_FALSE(scram.VerifyServerFinal(kServerFinal));
}

TEST(ScramTest, AServerThatCannotProveItKnowsThePasswordIsRefused) {
  const char* finals[] = {
      "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",  // one bit off
      "v=",
      "v=not base64!",
      "x=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
      "e=invalid-proof",
      "",
  };
  for (const char* final : finals) {
    Scram scram("pencil", kNonce, "user");
    ASSERT_FALSE(scram.ClientFirst().err);
    ASSERT_FALSE(scram.ClientFinal(kServerFirst).err);
    EXPECT_TRUE(scram.VerifyServerFinal(final)) << final;
  }
  Scram early("pencil", kNonce, "user");
  ASSERT_FALSE(early.ClientFirst().err);
  EXPECT_TRUE(early.VerifyServerFinal(kServerFinal)) << "a final message before the proof";
}

TEST(ScramTest, ServerFirstMessagesThatAreRefused) {
  struct Case {
    std::string serverFirst;
    std::string want;
  };
  const std::string salt = ",s=W22ZaJ0SNY7soEsUEjb6gQ==";
  const Case cases[] = {
      {"r=rOprNGfwEbeRWgbNEkqO" + salt + ",i=4096", "nonce does not extend"},
      {"r=XOprNGfwEbeRWgbNEkqOabc" + salt + ",i=4096", "nonce does not extend"},
      {"r=rOprNGfwEbeRWgbNEkq" + salt + ",i=4096", "nonce does not extend"},
      {"r=rOprNGfwEbeRWgbNEkqOabc" + salt + ",i=0", "iteration count \"0\" refused"},
      {"r=rOprNGfwEbeRWgbNEkqOabc" + salt + ",i=10000001", "iteration count \"10000001\""},
      {"r=rOprNGfwEbeRWgbNEkqOabc" + salt + ",i=-1", "iteration count"},
      {"r=rOprNGfwEbeRWgbNEkqOabc" + salt + ",i=40x", "iteration count"},
      {"r=rOprNGfwEbeRWgbNEkqOabc" + salt + ",i=", "iteration count"},
      {"r=rOprNGfwEbeRWgbNEkqOabc,s=,i=4096", "no valid salt"},
      {"r=rOprNGfwEbeRWgbNEkqOabc,s=%%%%,i=4096", "no valid salt"},
      {"r=rOprNGfwEbeRWgbNEkqOabc,i=4096", "malformed"},
      {"s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqOabc,i=4096", "malformed"},
      {"", "malformed"},
  };
  for (const auto& c : cases) {
    Scram scram("pencil", kNonce, "user");
    ASSERT_FALSE(scram.ClientFirst().err);
    auto [final, err] = scram.ClientFinal(c.serverFirst);
    EXPECT_NE(err.message().find(c.want), std::string::npos)
        << c.serverFirst << " gave: " << err.message();
  }
}

TEST(ScramTest, TheSaltedPasswordIsDerivedOncePerPasswordSaltAndCount) {
  auto login = [](const std::string& password, const std::string& salt64) {
    Scram scram(password);
    auto [first, err] = scram.ClientFirst();
    EXPECT_FALSE(err) << err.message();
    const std::string nonce = first.substr(first.find("r=") + 2);
    return scram.ClientFinal("r=" + nonce + "xyz,s=" + salt64 + ",i=4096");
  };
  const std::size_t before = SaltedPasswordDerivations();
  ASSERT_FALSE(login("cache test", "c2FsdA==").err);
  ASSERT_FALSE(login("cache test", "c2FsdA==").err);
  ASSERT_FALSE(login("cache test", "c2FsdA==").err);
  EXPECT_EQ(SaltedPasswordDerivations(), before + 1);
  ASSERT_FALSE(login("other password", "c2FsdA==").err);
  ASSERT_FALSE(login("cache test", "c2FsdTI=").err);
  EXPECT_EQ(SaltedPasswordDerivations(), before + 3);
  // Many salts: the cache stays bounded, and the proofs stay right.
  for (int i = 0; i < 40; ++i)
    ASSERT_FALSE(login("pw", Base64Encode("salt" + std::to_string(i))).err);
  EXPECT_LE(SaltedPasswordCacheSize(), 16u);
  EXPECT_GE(SaltedPasswordCacheSize(), 1u);
  // An entry that left the cache is derived again, with the same result.
  Scram again("pencil", kNonce, "user");
  ASSERT_FALSE(again.ClientFirst().err);
  EXPECT_EQ(again.ClientFinal(kServerFirst).value, kClientFinal);
}

TEST(Md5Test, TheAnswerIsMd5OfTheHexMd5OfPasswordAndUserWithTheSalt) {
  EXPECT_EQ(Md5Password("pencil", "user", std::string("\x01\x02\x03\x04", 4)),
            "md54376eb6913b38f9aaff38dc7cf19ca76");
}

TEST(Base64Test, RoundTripsAndRefusesWhatIsNotBase64) {
  for (const std::string bytes :
       {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x01"}) {
    auto [decoded, err] = Base64Decode(Base64Encode(bytes));
    ASSERT_FALSE(err) << bytes;
    EXPECT_EQ(decoded, bytes);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm=8", "=Zm8", "Zm9v!mFy", "Zg==Zg==", "Z==="}) {
    EXPECT_TRUE(Base64Decode(bad).err) << bad;
  }
}

TEST(SaslPrepTest, MapsSpacesDropsIgnorablesAndKeepsWhatItCannotPrepare) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii \x01 with control", "plain ascii \x01 with control"},
      {"a\xc2\xa0"
       "b",
       "a b"},  // no-break space
      {"a\xe2\x80\x83"
       "b",
       "a b"},  // em space
      {"pass\xc2\xad"
       "word",
       "password"},              // soft hyphen
      {"x\xef\xbb\xbfy", "xy"},  // zero-width no-break space
      {"\xc4\x8d\xc4\x87\xc5\xbe\xc5\xa1\xc4\x91", "\xc4\x8d\xc4\x87\xc5\xbe\xc5\xa1\xc4\x91"},
      {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",
       "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
      {"bad \xff utf-8", "bad \xff utf-8"},  // not UTF-8: as it is
      {"\xc4\x8d\x07", "\xc4\x8d\x07"},      // prohibited control: as it is
      {"\xc2\xad", "\xc2\xad"},              // nothing left: as it is
  };
  for (const auto& c : cases) {
    auto [out, err] = SaslPrep(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Greek, and a ligature whose compatibility form differs: not guessed.
  EXPECT_TRUE(SaslPrep("\xce\xb1\xce\xb2").err);
  EXPECT_TRUE(SaslPrep("\xc4\xb3").err);
}

}  // namespace
}  // namespace sql::pg
