/*
 * Checks how text is prepared for the host and how the latest error is kept.
 */
#include <gtest/gtest.h>

#include "host/host_api.h"
#include "host/status_record.h"

namespace corvantile::host {
namespace {

TEST(HostText, ReplacesEveryNulByASpaceAndTerminates) {
    // The explicit length keeps both NULs in the view; without it the text would end after "a".
    const std::string text = to_host_text(std::string_view("a\0b\0", 4));
    EXPECT_EQ(text, "a b ");
    EXPECT_EQ(text.c_str()[4], '\0');
}

TEST(StatusRecord, StartsEmptyAndKeepsTheLatestError) {
    StatusRecord record;
    EXPECT_EQ(record.last_error(), "");
    record.set_last_error("first");
    record.set_last_error("second");
    EXPECT_EQ(record.last_error(), "second");
}

}  // namespace
}  // namespace corvantile::host
