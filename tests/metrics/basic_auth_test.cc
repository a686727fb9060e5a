/*
 * Checks HTTP Basic authentication against a stored password hash. Each test makes a BasicAuth
 * from a user name and a hash built by the PasswordHash helper, then hands it whole Authorization
 * header values. New can fail, so its result is tested before it is dereferenced. Check decides on
 * a header, and Known tells whether that header has already passed.
 */
#include "metrics/basic_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "support/basic_auth_util.h"

namespace vantrel::metrics_http {
namespace {

using testsupport::BasicHeader;
using testsupport::PasswordHash;

TEST(BasicAuthTest, AcceptsOnlyTheUserWithTheRightPassword) {
  // Both accepted kinds of hash go through the same cases.
  for (const char* method : {"$2b$", "$y$"}) {
    SCOPED_TRACE(method);
    auto auth = BasicAuth::New("prometheus", PasswordHash("s3cret:with colon", method));
    ASSERT_TRUE(auth.ok()) << auth.error().message();
    struct Case {
      std::string header;
      bool ok;
    };
    // The scheme name may be in any case, but the user name must match exactly. Splitting has to
    // happen at the first colon: at the last one the user would be "prometheus:s3cret" and the
    // first case would fail.
    const Case cases[] = {
        {BasicHeader("prometheus:s3cret:with colon"), true},  // the password may hold a colon
        {BasicHeader("prometheus:s3cret:with colon", "basic "), true},
        {BasicHeader("prometheus:s3cret"), false},
        {BasicHeader("Prometheus:s3cret:with colon"), false},
        {BasicHeader("prometheus:"), false},
        {BasicHeader("prometheus"), false},  // no colon at all
        {BasicHeader("prometheus:s3cret:with colon", "Bearer "), false},
        {"Basic !!!!", false},
        {"Basic abc", false},  // not a whole base64 block
        {"Basic ", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ((*auth)->Check(c.header), c.ok) << c.header;
  }
}

// Credentials that passed are known (no hashing) afterwards; others never are.
TEST(BasicAuthTest, RemembersCredentialsThatPassed) {
  auto auth = BasicAuth::New("u", PasswordHash("p"));
  ASSERT_TRUE(auth.ok());
  // Asked before the first Check, to show that making the object does not already remember the
  // right password.
  EXPECT_FALSE((*auth)->Known(BasicHeader("u:p")));
  EXPECT_TRUE((*auth)->Check(BasicHeader("u:p")));
  EXPECT_TRUE((*auth)->Known(BasicHeader("u:p")));
  EXPECT_FALSE((*auth)->Check(BasicHeader("u:q")));
  EXPECT_FALSE((*auth)->Known(BasicHeader("u:q")));
}

TEST(BasicAuthTest, RefusesWhatIsNotABcryptOrYescryptHash) {
  // Proper hashes of the same password made by other methods, so they are refused for their kind
  // and not for being damaged.
  const std::string md5 = PasswordHash("p", "$1$");
  const std::string sha512 = PasswordHash("p", "$6$");
  // An accepted prefix is not enough, as the last case shows: the rest must have the form of a
  // full hash. Each error names the setting to correct.
  const struct {
    std::string user, hash, error;
  } cases[] = {
      {"", PasswordHash("p"), "metrics.basic_auth needs both username and password_hash"},
      {"u", "", "metrics.basic_auth needs both username and password_hash"},
      {"u", "p", "metrics.basic_auth.password_hash is not a bcrypt or yescrypt hash"},
      {"u", md5, "metrics.basic_auth.password_hash is not a bcrypt or yescrypt hash"},
      {"u", sha512, "metrics.basic_auth.password_hash is not a bcrypt or yescrypt hash"},
      {"u", "$2b$04$tooshort", "metrics.basic_auth.password_hash is not a bcrypt or yescrypt hash"},
  };
  for (const auto& c : cases) {
    auto auth = BasicAuth::New(c.user, c.hash);
    ASSERT_FALSE(auth.ok()) << c.hash;
    EXPECT_EQ(auth.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::metrics_http
