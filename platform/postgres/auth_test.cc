#include "platform/postgres/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/base/deadline.h"

namespace postgres {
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

// The client-final-message for `serverFirst`, computed apart from the
// client's code with OpenSSL's own PBKDF2 and HMAC (RFC 5802).
std::string ExpectedFinal(const std::string& password, const std::string& clientFirstBare,
                          const std::string& serverFirst, const std::string& salt, int iterations) {
  const std::string nonce = serverFirst.substr(2, serverFirst.find(',') - 2);
  std::array<unsigned char, 32> salted{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, salted.data());
  auto hmac = [](const unsigned char* key, std::size_t keySize, const std::string& message) {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(keySize),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &n);
    return out;
  };
  const auto clientKey = hmac(salted.data(), salted.size(), "Client Key");
  std::array<unsigned char, 32> storedKey{};
  EVP_Digest(clientKey.data(), clientKey.size(), storedKey.data(), nullptr, EVP_sha256(), nullptr);
  const std::string withoutProof = "c=biws,r=" + nonce;
  const auto signature = hmac(storedKey.data(), storedKey.size(),
                              clientFirstBare + "," + serverFirst + "," + withoutProof);
  std::string proof(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    proof[i] = static_cast<char>(clientKey[i] ^ signature[i]);
  }
  return withoutProof + ",p=" + Base64Encode(proof);
}

TEST(ScramTest, TheProofMatchesOpenSslsOwnDerivation) {
  // Passwords shorter and longer than the HMAC block, whose key is hashed first.
  for (const std::string& password : {std::string("pencil"), std::string(100, 'k')}) {
    for (int iterations : {1, 2, 1025, 5000}) {
      Scram scram(password, kNonce, "user");
      ASSERT_FALSE(scram.ClientFirst().err);
      const std::string serverFirst = std::string("r=") + kNonce +
                                      "srv,s=" + Base64Encode("pepper") +
                                      ",i=" + std::to_string(iterations);
      auto [final, err] = scram.ClientFinal(serverFirst);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(final, ExpectedFinal(password, std::string("n=user,r=") + kNonce, serverFirst,
                                     "pepper", iterations))
          << password.size() << " " << iterations;
    }
  }
}

TEST(ScramTest, TheDerivationStopsAtTheDeadline) {
  Scram scram("pencil", kNonce, "user");
  ASSERT_FALSE(scram.ClientFirst().err);
  const base::ScopedDeadline deadline(base::DeadlineClock::now() + std::chrono::milliseconds(50));
  auto [final, err] =
      scram.ClientFinal(std::string("r=") + kNonce + "srv,s=" + Base64Encode("deadline") +
                        ",i=" + std::to_string(kMaxScramIterations));
  EXPECT_EQ(err.message(),
            "sql: SCRAM authentication failed: the server's 10000000 iterations could not be "
            "computed before the deadline");
}

TEST(ScramTest, AServerThatChangesItsSaltEveryTimeEvictsNoOtherLoginsEntry) {
  auto login = [](const std::string& key, const std::string& salt) {
    Scram scram("evict test", key);
    auto [first, err] = scram.ClientFirst();
    EXPECT_FALSE(err) << err.message();
    const std::string nonce = first.substr(first.find("r=") + 2);
    return scram.ClientFinal("r=" + nonce + "xyz,s=" + Base64Encode(salt) + ",i=4096").err;
  };
  ASSERT_FALSE(login("good server", "stable salt"));
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(login("salt changer", "salt " + std::to_string(i)));
  const std::size_t before = SaltedPasswordDerivations();
  ASSERT_FALSE(login("good server", "stable salt"));
  EXPECT_EQ(SaltedPasswordDerivations(), before) << "the good server's key was derived again";
  ASSERT_FALSE(login("salt changer", "salt 0"));
  EXPECT_EQ(SaltedPasswordDerivations(), before + 1);
}

// The nonce of a fresh exchange's client-first-message.
std::string FreshNonce() {
  Scram scram("pencil");
  auto [first, err] = scram.ClientFirst();
  EXPECT_FALSE(err) << err.message();
  return first.substr(first.find("r=") + 2);
}

TEST(ScramTest, EveryExchangeHasAFreshNonceAForkedChildToo) {
  const std::string first = FreshNonce();
  EXPECT_EQ(first.size(), 24u);
  EXPECT_NE(FreshNonce(), first);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string nonce = FreshNonce();
    (void)!::write(pipe[1], nonce.data(), nonce.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  // The parent's next nonce, which a child that copied its random bytes would repeat.
  const std::string parents = FreshNonce();
  char buf[64] = {};
  const ssize_t n = ::read(pipe[0], buf, sizeof buf);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 24);
  EXPECT_NE(std::string(buf, 24), parents);
}

TEST(Md5Test, TheAnswerIsMd5OfTheHexMd5OfPasswordAndUserWithTheSalt) {
  auto [answer, err] = Md5Password("pencil", "user", std::string("\x01\x02\x03\x04", 4));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(answer, "md54376eb6913b38f9aaff38dc7cf19ca76");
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
}  // namespace postgres
