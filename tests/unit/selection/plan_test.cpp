#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "selection/plan.h"
#include "support/json_record.h"

namespace corvantile::selection {
namespace {

using Json = nlohmann::json;

// Uses EXPECT because a fatal assertion cannot leave a function that returns a value. Bad JSON
// therefore fails the test, prints the text and goes on with a null value.
Json payload_of(std::string_view text) {
    Result<Json> value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

Result<SelectionPlan> read(std::string_view text) { return read_selection_plan(payload_of(text)); }

// Leaves the owner unset even where the payload names one: owners -4 and 123 in the table must
// both read as owned(7).
ParentTarget owned(std::int32_t id) { return {id, std::nullopt, ParentSource::Owned}; }
ParentTarget borrowed(std::int32_t id, std::int64_t owner, ParentSource source) { return {id, owner, source}; }

// Takes the base before the card, the reverse of the payloads. The first flag says that the
// trainee part was present; it is also true for a null trainee, which the table therefore spells
// out by hand.
SelectionPlan trainee_plan(std::uint64_t revision, std::int32_t base, std::int32_t card) {
    return {revision, true, TraineeTarget{revision, base, card}, false, std::nullopt};
}

// Two empty slots still give an engaged ParentSelection, the result for "parents":{}. A null
// "parents" sets the same flag but leaves the selection itself unset.
SelectionPlan parents_plan(std::uint64_t revision, std::optional<ParentTarget> a, std::optional<ParentTarget> b) {
    return {revision, false, std::nullopt, true, ParentSelection{a, b}};
}

TEST(ReadSelectionPlan, ReadsAndChecksEveryPayloadForm) {
    struct Case {
        const char* payload;
        std::variant<SelectionPlan, std::string> expected;
    };
    const std::string identity(PARENT_IDENTITY_INVALID);
    const Case cases[] = {
        // Trainee.
        {R"({"revision":1,"trainee":{"card_id":100101,"base_chara_id":1001}})", trainee_plan(1, 1001, 100101)},
        {R"({"revision":1,"trainee":{"card_id":100199,"base_chara_id":1001}})", trainee_plan(1, 1001, 100199)},
        {R"({"revision":1,"trainee":{"card_id":100201,"base_chara_id":1001}})", std::string(CARD_ID_MUST_MATCH_BASE)},
        {R"({"revision":0,"trainee":{"card_id":-5,"base_chara_id":0}})", std::string(REVISION_MUST_BE_POSITIVE)},
        {R"({"revision":2,"trainee":{"card_id":0,"base_chara_id":0}})", std::string(BASE_CHARA_ID_MUST_BE_POSITIVE)},
        {R"({"revision":2,"trainee":{"card_id":-100101,"base_chara_id":1001}})", std::string(CARD_ID_MUST_BE_POSITIVE)},
        // The reader is the only check a plan passes: the coordinator takes what it accepts as it is.
        {R"({"revision":3,"trainee":{"card_id":100101,"base_chara_id":0}})", std::string(BASE_CHARA_ID_MUST_BE_POSITIVE)},
        {R"({"revision":3,"trainee":{"card_id":0,"base_chara_id":1001}})", std::string(CARD_ID_MUST_BE_POSITIVE)},
        {R"({"revision":3,"trainee":null})", SelectionPlan{3, true, std::nullopt, false, std::nullopt}},
        {R"({"revision":3,"trainee":[100101,1001]})", trainee_plan(3, 1001, 100101)},
        // Parents: withdrawals, both forms, the legacy form.
        {R"({"revision":3,"parents":null})", SelectionPlan{3, false, std::nullopt, true, std::nullopt}},
        {R"({"revision":3,"parents":{}})", parents_plan(3, std::nullopt, std::nullopt)},
        {R"({"revision":3,"parents":{"a":null,"a_trained_chara_id":null}})", parents_plan(3, std::nullopt, std::nullopt)},
        {R"({"revision":4,"parents":{"a":{"trained_chara_id":7,"source":"owned"},"a_trained_chara_id":7}})",
         std::string(PARENT_SLOT_IN_BOTH_FORMS)},
        {R"({"revision":4,"parents":{"b":{"trained_chara_id":7,"source":"owned"},"b_trained_chara_id":8}})",
         std::string(PARENT_SLOT_IN_BOTH_FORMS)},
        {R"({"revision":4,"parents":{"a":{"trained_chara_id":7,"source":"owned"},"a_trained_chara_id":null}})",
         parents_plan(4, owned(7), std::nullopt)},
        {R"({"revision":4,"parents":{"a_trained_chara_id":7,"b":{"trained_chara_id":9,"source":"rental","owner_viewer_id":55}}})",
         parents_plan(4, owned(7), borrowed(9, 55, ParentSource::Rental))},
        {R"({"revision":5,"parents":{"a_trained_chara_id":0}})", identity},
        // Owners: looked at only for borrowed parents.
        // An owned target's owner is dropped: nothing after the reading may compare it.
        {R"({"revision":6,"parents":{"a":{"trained_chara_id":7,"source":"owned","owner_viewer_id":-4}}})",
         parents_plan(6, owned(7), std::nullopt)},
        {R"({"revision":1,"parents":{"a":{"trained_chara_id":7,"source":"owned","owner_viewer_id":123}}})",
         parents_plan(1, owned(7), std::nullopt)},
        {R"({"revision":1,"parents":{"b":[8,55,"owned"]}})", parents_plan(1, std::nullopt, owned(8))},
        {R"({"revision":6,"parents":{"a":{"trained_chara_id":0,"source":"owned"}}})", identity},
        {R"({"revision":6,"parents":{"b":{"trained_chara_id":7,"source":"rental"}}})", identity},
        {R"({"revision":6,"parents":{"b":{"trained_chara_id":7,"source":"rental","owner_viewer_id":null}}})", identity},
        {R"({"revision":6,"parents":{"b":{"trained_chara_id":7,"source":"event_rental","owner_viewer_id":0}}})", identity},
        {R"({"revision":6,"parents":{"b":{"trained_chara_id":7,"source":"event_rental","owner_viewer_id":3}}})",
         parents_plan(6, std::nullopt, borrowed(7, 3, ParentSource::EventRental))},
        {R"({"revision":6,"parents":{"a":{"trained_chara_id":7,"source":{"rental":null},"owner_viewer_id":3}}})",
         parents_plan(6, borrowed(7, 3, ParentSource::Rental), std::nullopt)},
        {R"({"revision":6,"parents":{"a":[7,3,"rental"]}})", parents_plan(6, borrowed(7, 3, ParentSource::Rental), std::nullopt)},
        // Both parts under one revision.
        {R"({"revision":8,"trainee":{"card_id":100101,"base_chara_id":1001},"parents":{"a_trained_chara_id":7}})",
         SelectionPlan{8, true, TraineeTarget{8, 1001, 100101}, true, ParentSelection{owned(7), std::nullopt}}},
        // Structure, found before any value check.
        {R"({"revision":1.0,"trainee":null})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"revision":-1,"trainee":null})", "invalid value: integer `-1`, expected u64"},
        {R"({"revision":1,"trainee":null,"extra":1})", "unknown field `extra`, expected one of `revision`, `trainee`, `parents`"},
        {R"({"revision":0,"trainee":{"card_id":1,"base_chara_id":1,"extra":1}})",
         "unknown field `extra`, expected `card_id` or `base_chara_id`"},
        {R"({"revision":1,"parents":{"c":null}})",
         "unknown field `c`, expected one of `a`, `b`, `a_trained_chara_id`, `b_trained_chara_id`"},
        {R"({"revision":1,"parents":{"a":{"trained_chara_id":7,"source":"owned","extra":null}}})",
         "unknown field `extra`, expected one of `trained_chara_id`, `owner_viewer_id`, `source`"},
        {R"({"revision":1,"parents":{"a":{"trained_chara_id":7,"source":"friend"}}})",
         "unknown variant `friend`, expected one of `owned`, `rental`, `event_rental`"},
        {R"({"trainee":null})", "missing field `revision`"},
        {R"({"revision":1,"trainee":{"card_id":100101}})", "missing field `base_chara_id`"},
        {R"({"revision":1,"parents":{"a":{"source":"owned"}}})", "missing field `trained_chara_id`"},
        {R"({"revision":1,"trainee":{"card_id":2147483648,"base_chara_id":1}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"revision":1,"parents":{"a_trained_chara_id":"7"}})", "invalid type: string \"7\", expected i32"},
        {R"({"revision":1,"trainee":5})", "invalid type: integer `5`, expected struct TraineePayload"},
        {R"({"revision":1,"parents":{"a":{"trained_chara_id":7,"source":"rental","owner_viewer_id":1e3}}})",
         "invalid type: floating point `1000.0`, expected i64"},
    };
    for (const Case& c : cases) {
        const Result<SelectionPlan> plan = read(c.payload);
        if (const auto* expected = std::get_if<SelectionPlan>(&c.expected)) {
            ASSERT_TRUE(plan) << c.payload << ": " << plan.error();
            EXPECT_TRUE(*plan == *expected) << c.payload;
        } else {
            ASSERT_FALSE(plan) << c.payload;
            EXPECT_EQ(plan.error(), std::get<std::string>(c.expected)) << c.payload;
        }
    }
}

// An event rental does not count as a rental, even with an owner set. The true row has its rental
// in slot b behind an owned parent in a, so looking at the first slot alone would not pass.
TEST(NeedsRental, CountsFilledRentalSlotsOnly) {
    struct Case {
        const char* payload;
        bool rental;
    };
    const Case cases[] = {
        {R"({"revision":1,"trainee":{"card_id":100101,"base_chara_id":1001}})", false},
        {R"({"revision":1,"parents":{"a":{"trained_chara_id":7,"source":"event_rental","owner_viewer_id":3}}})", false},
        {R"({"revision":1,"parents":{"a_trained_chara_id":7,"b":{"trained_chara_id":8,"source":"rental","owner_viewer_id":3}}})", true},
        {R"({"revision":1,"parents":{}})", false},
    };
    for (const Case& c : cases) {
        const Result<SelectionPlan> plan = read(c.payload);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(needs_rental(*plan), c.rental) << c.payload;
    }
}

TEST(FormatParentTargets, RendersPresenceThenEachSlot) {
    // An absent selection and a selection with two empty slots must render differently, because
    // the first prints no slots at all.
    EXPECT_EQ(format_parent_targets(std::nullopt), "parents=false");
    EXPECT_EQ(format_parent_targets(ParentSelection{}), "parents=true; a=empty; b=empty");
    // An owned parent prints owner=none, and the source appears under its enumerator name, not in
    // the payload spelling such as event_rental.
    EXPECT_EQ(format_parent_targets(ParentSelection{owned(7), borrowed(12, 900123, ParentSource::EventRental)}),
              "parents=true; a=7/owner=none/Owned; b=12/owner=900123/EventRental");
    EXPECT_EQ(format_parent_target(borrowed(3, 4, ParentSource::Rental)), "3/owner=4/Rental");
}

}  // namespace
}  // namespace corvantile::selection
