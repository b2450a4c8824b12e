// The public companion header from C: see companion_header.c, which the build compiles as C.
#include <gtest/gtest.h>

#include <cstdint>

#include "corvantile/companion.h"

extern "C" {
std::uint32_t companion_header_c_abi_version(void);
bool companion_header_c_register_and_unregister(void);
std::int32_t companion_header_c_refused_trainee(void);
std::int32_t companion_header_c_refused_parents(void);
// Valid indexes run from 0 to 3, the places in the C side's four-entry array.
int companion_header_c_status(int index);
}

namespace {

TEST(CompanionHeaderFromC, CallsTheExportsThroughItsPointerTypes) {
    EXPECT_EQ(companion_header_c_abi_version(), 2u);
    // True needs both the registration and the later call with a null callback to succeed; the C
    // side makes both calls before it joins the results.
    EXPECT_TRUE(companion_header_c_register_and_unregister());
    EXPECT_EQ(companion_header_c_refused_trainee(), -1);
    EXPECT_EQ(companion_header_c_refused_parents(), -1);
}

// Index 1 picks the invalid-arguments status, the same -1 that the refused apply calls above
// return.
TEST(CompanionHeaderFromC, StatusValuesAreTheInterfacesNumbers) {
    EXPECT_EQ(companion_header_c_status(0), 1);
    EXPECT_EQ(companion_header_c_status(1), -1);
    EXPECT_EQ(companion_header_c_status(2), -2);
    EXPECT_EQ(companion_header_c_status(3), -3);
}

}  // namespace
