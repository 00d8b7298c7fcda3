/*
 * Checks small text helpers. Error prints its contexts outermost first while root keeps the
 * innermost reason. random_hex gives two lowercase hex characters per byte. is_valid_utf8 rejects
 * truncated, overlong, surrogate and out-of-range sequences, and trim strips both ASCII and
 * Unicode spaces from each end.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace tessary {
namespace {

TEST(ErrorChain, PrintsOutermostFirst) {
  Error e("Permission denied");
  e.context("criando /x").context("pastas");
  EXPECT_EQ(e.text(), "pastas: criando /x: Permission denied");
  EXPECT_EQ(e.root(), "Permission denied");
}

TEST(RandomHex, LengthAndAlphabet) {
  for (std::size_t bytes : {8u, 32u}) {
    std::string id = random_hex(bytes);
    EXPECT_EQ(id.size(), bytes * 2);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(random_hex(8), random_hex(8));
}

TEST(Utf8, AcceptsWellFormedOnly) {
  EXPECT_TRUE(is_valid_utf8("Configuração 📷"));
  for (std::string_view bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(Trim, UnicodeSpaces) {
  EXPECT_EQ(trim("  \t nome \n"), "nome");
  EXPECT_EQ(trim("\xc2\xa0nome\xe3\x80\x80"), "nome");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tessary
