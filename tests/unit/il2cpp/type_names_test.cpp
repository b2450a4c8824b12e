#include "il2cpp/type_names.h"

#include <gtest/gtest.h>

namespace corvantile::il2cpp {
namespace {

using Names = std::vector<std::string>;

TEST(NormalizeTypeName, TurnsNestedSeparatorsIntoDotsAndKeepsEverythingElse) {
    EXPECT_EQ(normalize_type_name("Gallop.WorkTrainedCharaData/TrainedCharaData"),
              "Gallop.WorkTrainedCharaData.TrainedCharaData");
    EXPECT_EQ(normalize_type_name("Gallop.WorkTrainedCharaData+TrainedCharaData"),
              "Gallop.WorkTrainedCharaData.TrainedCharaData");
    EXPECT_EQ(normalize_type_name("A+B/C[]"), "A.B.C[]");
    // Multi-byte UTF-8 characters pass through whole; only the separator between them changes.
    EXPECT_EQ(normalize_type_name("\xE3\x82\xA6+\xE3\x83\x9E"), "\xE3\x82\xA6.\xE3\x83\x9E");
    EXPECT_EQ(normalize_type_name(""), "");
}

TEST(FormatTypeNameList, QuotesEachNameAndEscapesQuotesAndBackslashes) {
    EXPECT_EQ(format_type_name_list({}), "[]");
    EXPECT_EQ(format_type_name_list({"System.Int32"}), "[\"System.Int32\"]");
    // The third name is a"b\c, and it comes out as a\"b\\c inside its quotes.
    EXPECT_EQ(format_type_name_list({"System.Int32", "?", "a\"b\\c"}), "[\"System.Int32\", \"?\", \"a\\\"b\\\\c\"]");
}

// Control characters become escapes and the stray byte 0xFF becomes U+FFFD, while valid UTF-8
// stays as it is. The explicit length 3 keeps the zero byte inside the test string, which would
// otherwise end there.
TEST(FormatTypeNameList, KeepsEveryNameOnOneLine) {
    // The runtime's names come from the game's metadata, which may hold anything.
    EXPECT_EQ(format_type_name_list({"A\nB", std::string("\t\0\x7F", 3), "\xE3\x82\xA6\xFF"}),
              R"(["A\nB", "\t\u0000\u007f", ")" "\xE3\x82\xA6\xEF\xBF\xBD" R"("])");
}

TEST(UnexpectedSignatureText, NamesTheMethodAndListsTheActualTypes) {
    EXPECT_EQ(unexpected_signature_text("Gallop.WorkTrainedCharaData", "Get", {"System.String"}),
              "Gallop.WorkTrainedCharaData.Get: unexpected signature [\"System.String\"]");
    EXPECT_EQ(unexpected_signature_text("A", "B", {}), "A.B: unexpected signature []");
}

TEST(SignaturePredicates, TestContainmentAtEachPositionAndTheExactCount) {
    struct Case {
        Names names;
        bool decide_succession;
        bool trained_chara_get;
    };
    const Case cases[] = {
        {{"System.Boolean", "Gallop.WorkTrainedCharaData/TrainedCharaData", "System.Boolean"}, true, false},
        {{"System.Boolean", "Gallop.WorkTrainedCharaData+TrainedCharaData", "System.Boolean"}, true, false},
        {{"System.Boolean&", "TrainedCharaData", "System.Boolean"}, true, false},
        {{"System.Boolean", "Gallop.TrainedChara", "System.Boolean"}, false, false},
        {{"System.Int32", "Gallop.WorkTrainedCharaData/TrainedCharaData", "System.Boolean"}, false, false},
        {{"System.Boolean", "TrainedCharaData", "System.Boolean", "System.Boolean"}, false, false},
        {{"system.boolean", "TrainedCharaData", "System.Boolean"}, false, false},
        {{"System.Int32", "System.Boolean"}, false, true},
        {{"System.Int64", "System.Boolean"}, false, false},
        {{"System.Int32", "System.Int32"}, false, false},
        {{"System.Int32"}, false, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        const std::string shown = format_type_name_list(c.names);
        EXPECT_EQ(matches_decide_succession_signature(c.names), c.decide_succession) << shown;
        EXPECT_EQ(matches_trained_chara_get_signature(c.names), c.trained_chara_get) << shown;
    }
}

}  // namespace
}  // namespace corvantile::il2cpp
