#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, KindsAndPredicate) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(IsNotFound(ok));
  EXPECT_EQ(ok.kind(), ErrorKind::kOther);

  const Error other("connection refused");
  EXPECT_TRUE(other);
  EXPECT_FALSE(IsNotFound(other));
  EXPECT_EQ(other.kind(), ErrorKind::kOther);

  EXPECT_FALSE(IsTimeout(ok));
  EXPECT_FALSE(IsTimeout(other));

  const Error missing(ErrorKind::kNotFound, "no rows");
  EXPECT_TRUE(missing);
  EXPECT_TRUE(IsNotFound(missing));
  EXPECT_FALSE(IsTimeout(missing));

  const Error late(ErrorKind::kTimeout, "timeout expired");
  EXPECT_TRUE(IsTimeout(late));
  EXPECT_FALSE(IsNotFound(late));
  EXPECT_EQ(late.message(), "timeout expired");
  EXPECT_EQ(missing.message(), "no rows");  // the kind leaves the text as made
}

// Errors with the same text but different kinds are different errors: a
// message that merely reads like "not found" is not one.
TEST(ErrorTest, KindTakesPartInEquality) {
  EXPECT_NE(Error("no rows"), Error(ErrorKind::kNotFound, "no rows"));
  EXPECT_EQ(Error(ErrorKind::kNotFound, "no rows"), Error(ErrorKind::kNotFound, "no rows"));
  EXPECT_NE(Error(ErrorKind::kNotFound, "a"), Error(ErrorKind::kNotFound, "b"));
}

}  // namespace
}  // namespace base
