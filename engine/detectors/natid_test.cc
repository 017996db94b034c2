#include "engine/detectors/natid.h"

#include <gtest/gtest.h>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::natid {
namespace {

using testing::expected;
using testing::found;

NatId make(const std::vector<std::string>& locales) { return *NatId::make(locales); }

TEST(NatId, Locales) {
  struct Case {
    std::string entry;
    std::optional<Locale> want;
  };
  const Case cases[] = {{"uk", Locale::GB}, {"gb", Locale::GB}, {"Gb", Locale::GB}, {"us", Locale::US},
                        {"ro", Locale::RO}, {"CH", std::nullopt}, {"USA", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parse_locale(c.entry), c.want);
  }
  const auto bad = NatId::make({"US", "Usa", "CH"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Usa");
  EXPECT_EQ(NatId::make({"de", "UK"})->locales(), (std::vector<Locale>{Locale::DE, Locale::GB}));
}

TEST(NatId, Validators) {
  struct Case {
    const char* text;
    bool (*check)(std::string_view);
    bool want;
  };
  const Case cases[] = {
      {"123-45-6789", ssn, true},
      {"000-12-3456", ssn, false},
      {"666-12-3456", ssn, false},
      {"900-12-3456", ssn, false},
      {"123-00-4567", ssn, false},
      {"123-45-0000", ssn, false},
      {"AB123456C", nino, true},
      {"GB123456A", nino, false},
      {"ZZ 12 34 56 A", nino, false},
      {"25 483 671 926", steuer_id, true},
      {"25483671926", steuer_id, true},
      {"25483671925", steuer_id, false},
      {"12345678901", steuer_id, false},
      {"11112345678", steuer_id, false},
      {"1 85 03 75 123 456 41", nir, true},
      {"1 85 03 75 123 456 42", nir, false},
      {"1 85 03 2A 123 456 01", nir, true},
      {"1850375123456", nir, false},
      {"12345678Z", dni, true},
      {"X-1234567-L", dni, true},
      {"12345678A", dni, false},
      {"RSSMRA85T10A562S", codice_fiscale, true},
      {"RSSMRA85T10A562T", codice_fiscale, false},
      {"111222333", bsn, true},
      {"1112.22.333", bsn, true},
      {"123456789", bsn, false},
      {"111111111", bsn, false},
      {"85031212343", pesel, true},
      {"85031212344", pesel, false},
      {"1850312123457", cnp, true},
      {"1851312123457", cnp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.check(c.text), c.want);
  }
}

TEST(NatId, FindsNumbersOfTheConfiguredLocales) {
  struct Case {
    const char* name;
    std::vector<std::string> locales;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ssn", {"US"}, "SSN 123-45-6789.", {"123-45-6789"}},
      {"ssn refused area", {"US"}, "SSN 666-12-3456", {}},
      {"ssn of one repeated digit", {"US"}, "SSN 111-11-1111", {}},
      {"ssn inside a longer word", {"US"}, "x123-45-6789 and 123-45-67890", {}},
      {"ssn not configured", {"GB"}, "123-45-6789", {}},
      {"nino spaced and unspaced", {"GB"}, "NI AB 12 34 56 C or AB123456C", {"AB 12 34 56 C", "AB123456C"}},
      {"nino refused prefix", {"UK"}, "GB123456A and ZZ123456A", {}},
      {"nino glued to a letter", {"GB"}, "XAB123456C", {}},
      {"steuer id spaced", {"DE"}, "IdNr 25 483 671 926 bitte", {"25 483 671 926"}},
      {"steuer id wrong check digit", {"DE"}, "25483671925", {}},
      {"nir", {"FR"}, "NIR 1 85 03 75 123 456 41", {"1 85 03 75 123 456 41"}},
      {"nir corsica", {"FR"}, "1 85 03 2A 123 456 01", {"1 85 03 2A 123 456 01"}},
      {"nir wrong key", {"FR"}, "1 85 03 75 123 456 42", {}},
      {"dni", {"ES"}, "DNI 12345678Z", {"12345678Z"}},
      {"nie", {"ES"}, "NIE X-1234567-L ok", {"X-1234567-L"}},
      {"dni wrong letter", {"ES"}, "12345678A", {}},
      {"codice fiscale", {"IT"}, "CF: RSSMRA85T10A562S", {"RSSMRA85T10A562S"}},
      {"bsn", {"NL"}, "BSN 111222333 en 1112.22.333", {"111222333", "1112.22.333"}},
      {"bsn with one dot either way", {"NL"}, "1112.22333 of 111222.333", {"1112.22333", "111222.333"}},
      {"bsn of one repeated digit", {"NL"}, "111111111", {}},
      {"bsn failing the eleven-test", {"NL"}, "123456789", {}},
      {"pesel", {"PL"}, "PESEL 85031212343", {"85031212343"}},
      {"pesel wrong check digit", {"PL"}, "85031212344", {}},
      {"cnp", {"RO"}, "CNP 1850312123457", {"1850312123457"}},
      {"cnp month 13", {"RO"}, "1851312123457", {}},
      {"no locales", {}, "123-45-6789", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(make(c.locales), c.text), expected("NATID", c.text, c.want));
  }
}

TEST(NatId, FindingsAreGroupedByLocaleInConfiguredOrder) {
  using F = testing::Found;
  const std::string text = "123-45-6789 111222333";
  EXPECT_EQ(found(make({"NL", "US"}), text),
            (std::vector<F>{{"NATID", 12, 21, "111222333"}, {"NATID", 0, 11, "123-45-6789"}}));
  EXPECT_EQ(found(make({"US", "US"}), text),
            (std::vector<F>{{"NATID", 0, 11, "123-45-6789"}, {"NATID", 0, 11, "123-45-6789"}}));
}

}  // namespace
}  // namespace kelp_engine::detect::natid
