#include "mirr/database/nfc.h"

#include <gtest/gtest.h>

namespace {

TEST(Nfc, ComposesAndKeepsWhatItCannotRead) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain/ascii 1.50", "plain/ascii 1.50"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},                           // e + combining acute
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},                            // already composed
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // Hangul jamo
      {"\xE2\x84\xAB", "\xC3\x85"},                              // Angstrom sign -> A with ring
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},                          // ligature: compatibility forms stay
      {"a\xCC\x81\xFF"
       "e\xCC\x81",
       "\xC3\xA1\xFF\xC3\xA9"},                                         // invalid byte kept, both sides composed
      {"\xC3", "\xC3"},                                                 // truncated sequence kept
      {std::string("e\xCC\x81\0x", 5), std::string("\xC3\xA9\0x", 4)},  // NUL is kept
  };
  for (const auto& c : cases) EXPECT_EQ(mirr::database::Nfc(c.in), c.want) << c.in;
}

}  // namespace
