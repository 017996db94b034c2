#include "engine/detectors/secret.h"

#include <gtest/gtest.h>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::secret {
namespace {

using testing::expected;
using testing::found;

const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM\nq1w2e3r4t5y6u7i8o9p0\n"
    "-----END RSA PRIVATE KEY-----";

TEST(Secret, FindsTokenShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", "A plain sentence with no keys, 42 apples and a-b-c.", {}},
      {"anthropic key is also an openai-shaped key",
       "key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx end",
       {"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx", "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx"}},
      {"anthropic key needs no boundary", "xsk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx", {"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx"}},
      {"openai project key", "OPENAI sk-proj-Abc123Def456Ghi789Jkl0 done", {"sk-proj-Abc123Def456Ghi789Jkl0"}},
      {"openai key too short", "sk-Abc123Def456Ghi789J", {}},
      {"github token", "ghp_0123456789abcdefghijABCDEFGHIJ0123456789", {"ghp_0123456789abcdefghijABCDEFGHIJ0123456789"}},
      {"github token of 35", "ghs_0123456789abcdefghijABCDEFGHIJ01234", {}},
      {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123",
       {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123"}},
      {"gitlab", "glpat-xYz0123456789AbCdEfGh", {"glpat-xYz0123456789AbCdEfGh"}},
      {"aws key id", "id AKIAIOSFODNN7EXAMPLE, ASIAY34FZKBOKMUTVV7A", {"AKIAIOSFODNN7EXAMPLE", "ASIAY34FZKBOKMUTVV7A"}},
      {"aws key id with a 17th character", "AKIAIOSFODNN7EXAMPLEX", {}},
      {"aws after a failed one, past a hyphen", "AKIAIOSFODNN7EXAMPLEX-AKIAABCDEFGHIJ234567", {"AKIAABCDEFGHIJ234567"}},
      {"slack token", "xoxb-1234567890-abcdefABCDEF", {"xoxb-1234567890-abcdefABCDEF"}},
      {"google key of more than 35", "AIzaSyA1234567890abcdefghijklmnopqrstuvwXYZ",
       {"AIzaSyA1234567890abcdefghijklmnopqrstuv"}},
      {"stripe secret and restricted", "sk_live_4eC39HqLyjWDarjtT1zdp7dc rk_test_51H8abcdefGHIJKLmn",
       {"sk_live_4eC39HqLyjWDarjtT1zdp7dc", "rk_test_51H8abcdefGHIJKLmn"}},
      {"stripe after a false start", "sk_-sk_live_4eC39HqLyjWDarjtT1zdp7dc", {"sk_live_4eC39HqLyjWDarjtT1zdp7dc"}},
      {"npm", "npm_abcdefghijABCDEFGHIJ0123456789abcdef", {"npm_abcdefghijABCDEFGHIJ0123456789abcdef"}},
      {"npm of 37", "npm_abcdefghijABCDEFGHIJ0123456789abcdefg", {}},
      {"jwt", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"}},
      {"jwt whose first segment holds a hyphen", "-eyJaaaaaaaaa-eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3",
       {"eyJaaaaaaaaa-eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3"}},
      {"jwt whose third segment is short", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozj", {}},
      {"pem block across lines", "key:\n" + kPem + "\nthanks", {kPem}},
      {"pem with another end label", "-----BEGIN PRIVATE KEY-----\nabc\n-----END ENCRYPTED PRIVATE KEY-----",
       {"-----BEGIN PRIVATE KEY-----\nabc\n-----END ENCRYPTED PRIVATE KEY-----"}},
      {"pem skips a certificate end", "-----BEGIN EC PRIVATE KEY-----\nx\n-----END CERTIFICATE-----\ny\n-----END EC PRIVATE KEY-----",
       {"-----BEGIN EC PRIVATE KEY-----\nx\n-----END CERTIFICATE-----\ny\n-----END EC PRIVATE KEY-----"}},
      {"pem begin without end", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM", {}},
      {"public key block", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", {}},
      {"slack webhook", "post to https://hooks.slack.com/services/T000/B000/XXXXabc please",
       {"https://hooks.slack.com/services/T000/B000/XXXXabc"}},
      {"two keys of one shape", "ghp_0123456789abcdefghijABCDEFGHIJ0123456789 and ghp_abcdefghij0123456789ABCDEFGHIJabcdefghij",
       {"ghp_0123456789abcdefghijABCDEFGHIJ0123456789", "ghp_abcdefghij0123456789ABCDEFGHIJabcdefghij"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(Secret(), c.text), expected("SECRET", c.text, c.want));
  }
}

TEST(Secret, FindsAssignedValues) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"password with equals", "password=Zx8#kq2LmP9vW", {"Zx8#kq2LmP9vW"}},
      {"quoted json member", R"({"api_key": "f9A2kLm0Qx7Zt3Vb"})", {"f9A2kLm0Qx7Zt3Vb"}},
      {"keyword after an underscore", "export DB_PASSWORD=Zx8#kq2LmP9vW", {"Zx8#kq2LmP9vW"}},
      {"keyword after a letter", "mypassword=Zx8#kq2LmP9vW", {}},
      {"full stop after the value", "Use token: a8F3kL0qZ7xV2mB9. Then", {"a8F3kL0qZ7xV2mB9"}},
      {"eleven characters", "pwd=a8F3kL0qZ7x", {}},
      {"twelve characters", "pwd=a8F3kL0qZ7xV", {"a8F3kL0qZ7xV"}},
      {"sixteen characters, eight distinct twice: entropy 3.0", "secret=abcdefghabcdefgh", {"abcdefghabcdefgh"}},
      {"seven distinct characters", "secret=abcdefgabcdefgabcdefg", {}},
      {"upper case and underscores only", "client_secret=ABCDEFGHIJKL_MNOP", {}},
      {"one digit more", "client_secret=ABCDEFGHIJKL_MNOP1", {"ABCDEFGHIJKL_MNOP1"}},
      {"stop word in any case", "auth_token=My-EXAMPLE-9f8e7d6c", {}},
      {"placeholder", "access-key = <PLACEHOLDER-1234567>", {}},
      {"white space around the separator", "Secret-Key :  'Qw3rTy9!Zx8@Lm'", {"Qw3rTy9!Zx8@Lm"}},
      {"a vendor key as a value is found twice", "token=ghp_0123456789abcdefghijABCDEFGHIJ0123456789",
       {"ghp_0123456789abcdefghijABCDEFGHIJ0123456789", "ghp_0123456789abcdefghijABCDEFGHIJ0123456789"}},
      {"no separator", "the password is hunter2hunter2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(Secret(), c.text), expected("SECRET", c.text, c.want));
  }
}

TEST(Secret, NamesThatAssignACredential) {
  // Exactly the names before which "name: value" text is read as an assignment.
  for (const char* name : {"password", "passwd", "api_key", "x-api-key", "DB_PASSWORD", "client_secret", "auth_token",
                           "token", "pwd", "Secret-Key", "password'", "AUTH_TOKEN\" ", "api_\u212Aey",
                           "to\u212Aen"}) {
    EXPECT_TRUE(names_a_secret(name)) << name;
  }
  for (const char* name : {"userPassword", "tokens", "token_count", "content", "text", "keyboard", "", "id",
                           "monkey", "sweet", "word", "\u212Aey", "pw"}) {
    EXPECT_FALSE(names_a_secret(name)) << name;
  }
}

TEST(Secret, Entropy) {
  EXPECT_DOUBLE_EQ(entropy("abcdefghabcdefgh"), 3.0);
  EXPECT_DOUBLE_EQ(entropy("aaaa"), 0.0);
  EXPECT_DOUBLE_EQ(entropy("\u00e9\u00e8"), 1.0);  // characters, not bytes
  EXPECT_DOUBLE_EQ(entropy("ab\u00e9\u00e9"), 1.5);
  EXPECT_DOUBLE_EQ(entropy("\u00e9a\u00e9b"), 1.5);
  EXPECT_DOUBLE_EQ(entropy(""), 0.0);
}

}  // namespace
}  // namespace kelp_engine::detect::secret
