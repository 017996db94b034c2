#include "engine/detectors/email.h"

#include <gtest/gtest.h>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::email {
namespace {

using testing::expected;
using testing::found;

TEST(Email, FindsAddresses) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "write to jane.doe@example.com today", {"jane.doe@example.com"}},
      {"plus tag and sub-domains", "x john+news@mail.eu.corp.example.co.uk.", {"john+news@mail.eu.corp.example.co.uk"}},
      {"upper case", "MAIL ME: JOHN.SMITH@EXAMPLE.ORG", {"JOHN.SMITH@EXAMPLE.ORG"}},
      {"last label of 24 letters", "a@b.abcdefghijklmnopqrstuvwx", {"a@b.abcdefghijklmnopqrstuvwx"}},
      {"last label of 25 letters", "a@b.abcdefghijklmnopqrstuvwxy", {}},
      {"domain without a dot", "root@localhost is here", {}},
      {"hyphen inside a label", "ops@my-host.example.net", {"ops@my-host.example.net"}},
      {"label ending in a hyphen", "ops@host-.net", {}},
      {"two addresses", "a@x.io, b@y.io", {"a@x.io", "b@y.io"}},
      {"local part starts after punctuation", "(.-bob@x.org)", {"bob@x.org"}},
      {"local part after a non-ASCII letter", "\u00e9bob@x.org", {}},
      {"two at signs in a row", "a@@b.com", {}},
      {"second address shares the first's domain text", "a@b@c.org", {"b@c.org"}},
      {"chained at signs", "a@b.com@c.org", {"a@b.com"}},
      {"a lone at sign", "@ home @", {}},
      {"no at sign", "no address here", {}},
      {"kelvin sign folds to k", "\u212Aate@x.org", {"\u212Aate@x.org"}},
      {"percent-encoded at sign in a URL", "GET /users?email=first-last%40my-company.example.com&x=1",
       {"first-last%40my-company.example.com"}},
      {"percent-encoded at sign after a plain one", "a@b.io then c%40d.io", {"a@b.io", "c%40d.io"}},
      {"other escapes are no at sign", "a%41b.com and 100%40 and %40x.org", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(Email(), c.text), expected("EMAIL", c.text, c.want));
  }
}

}  // namespace
}  // namespace kelp_engine::detect::email
