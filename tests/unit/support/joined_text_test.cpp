#include "support/joined_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace corvantile {
namespace {

constexpr std::string_view JOINED_FIRST = "bind ";
constexpr std::string_view JOINED_EMPTY = "";
constexpr std::string_view JOINED_LAST = " failed";

TEST(JoinedText, WritesNumbersInDecimalAndJoinsPartsInOrder) {
    EXPECT_EQ(decimal_text<0>, "0");
    EXPECT_EQ(decimal_text<9>, "9");
    EXPECT_EQ(decimal_text<10>, "10");
    EXPECT_EQ(decimal_text<17823>, "17823");
    EXPECT_EQ(decimal_text<std::numeric_limits<std::uint64_t>::max()>, "18446744073709551615");

    EXPECT_EQ((joined_text<JOINED_FIRST, decimal_text<8787>, JOINED_EMPTY, JOINED_LAST>), "bind 8787 failed");
    EXPECT_EQ(joined_text<JOINED_EMPTY>, "");
    EXPECT_EQ(joined_text<>, "");
    static_assert(joined_text<JOINED_FIRST, JOINED_LAST> == "bind  failed", "joined at compile time");
}

}  // namespace
}  // namespace corvantile
