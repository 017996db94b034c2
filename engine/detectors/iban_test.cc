#include "engine/detectors/iban.h"

#include <gtest/gtest.h>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::iban {
namespace {

using testing::expected;
using testing::found;

TEST(Iban, FindsCheckedIbansOfKnownCountries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"german in one run", "IBAN DE89370400440532013000 please", {"DE89370400440532013000"}},
      {"german in groups, currency after", "to DE89 3704 0044 0532 0130 00 EUR today", {"DE89 3704 0044 0532 0130 00"}},
      {"british with letters", "GB29 NWBK 6016 1331 9268 19", {"GB29 NWBK 6016 1331 9268 19"}},
      {"french with a letter inside", "FR14 2004 1010 0505 0001 3M02 606", {"FR14 2004 1010 0505 0001 3M02 606"}},
      {"norwegian is 15", "NO9386011117947", {"NO9386011117947"}},
      {"russian is 33", "RU0204452560040702810412345678901", {"RU0204452560040702810412345678901"}},
      {"saint lucia is 32", "LC55HEMM000100010012001200023015", {"LC55HEMM000100010012001200023015"}},
      {"maltese is 31", "MT84MALT011000012345MTLCAST001S", {"MT84MALT011000012345MTLCAST001S"}},
      {"followed by a full stop", "Pay NL91ABNA0417164300.", {"NL91ABNA0417164300"}},
      {"followed by a comma", "CH9300762011623852957, then", {"CH9300762011623852957"}},
      {"followed by an underscore", "BE68539007547034_x", {"BE68539007547034"}},
      {"followed by a letter", "BE68539007547034X", {}},
      {"followed by a digit", "BE685390075470341", {}},
      {"wrong check digits", "DE88370400440532013000", {}},
      {"unknown country", "ZZ89370400440532013000", {}},
      {"lower case", "de89370400440532013000", {}},
      {"letter before", "XDE89370400440532013000", {}},
      {"double blank before the length is reached", "DE89 3704  0044 0532 0130 00", {}},
      {"two in a row", "ES9121000418450200051332 and IT60X0542811101000000123456",
       {"ES9121000418450200051332", "IT60X0542811101000000123456"}},
      {"prose without any", "Version AB12 of the ISO 8601 standard", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(Iban(), c.text), expected("IBAN", c.text, c.want));
  }
}

TEST(Iban, Tables) {
  EXPECT_EQ(country_length("NO"), 15);
  EXPECT_EQ(country_length("RU"), 33);
  EXPECT_EQ(country_length("US"), 0);
  EXPECT_TRUE(checksum_ok("GB29NWBK60161331926819"));
  EXPECT_FALSE(checksum_ok("GB28NWBK60161331926819"));
}

}  // namespace
}  // namespace kelp_engine::detect::iban
