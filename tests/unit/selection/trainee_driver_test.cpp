#include "selection/trainee_driver.h"

#include <functional>
#include <sstream>

#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CareerStartScreen;
using testkit::FakeCareerStart;
using testkit::FakeRuntime;

// Gives lowercase digits without a prefix, so 28 becomes "1c" and the expected texts add "0x"
// themselves.
std::string hex(std::size_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// ---- the resolver ------------------------------------------------------------------------------

class TraineeResolverTest : public DriverFixture {};

TEST_F(TraineeResolverTest, ReportsTheOverloadAndTheFourOffsetsItResolved) {
    // The offsets are read from the fake runtime rather than written out, so the expected line
    // follows the fixture's layout if that changes.
    const std::string expected =
        "corvantile-selection: ready (gate=Succession.Show/Hide, parent=Type,bool, _entryInfo=0x" +
        hex(runtime.field_offset(career.hooks.card_select, "_entryInfo")) + ", memberList=0x" +
        hex(runtime.field_offset(career.hooks.card_select, "<_memberCardList>k__BackingField")) + ", CardId=0x" +
        hex(runtime.field_offset(career.entry_info, "<CardId>k__BackingField")) + ", memberId=0x" +
        hex(runtime.field_offset(career.button_info, "Id")) + ")";
    EXPECT_EQ(trainee_resolver.install(), expected);
    EXPECT_TRUE(trainee_resolver.installed());
    // A second install does not resolve again. It only says that the first one stands.
    EXPECT_EQ(trainee_resolver.install(), "corvantile-selection: already installed");
}

TEST_F(TraineeResolverTest, TakesTheOneParameterLookupWhenTheOtherHasNoCode) {
    // The two-parameter overload (Type, bool) is preferred, but a method without compiled code
    // cannot be called. The resolver then takes the one with a single Type, and the layout flag
    // must record this because the driver has to call the two differently.
    runtime.set_method_code(runtime.method(career.component, "GetComponentInParent", 2), nullptr);
    EXPECT_THAT(
        trainee_resolver.install(),
        ::testing::StartsWith("corvantile-selection: ready (gate=Succession.Show/Hide, parent=Type, _entryInfo=0x"));
    EXPECT_FALSE(trainee_resolver.layout().parent_lookup_takes_flag);
}

class TraineeResolverPlainListTest : public DriverFixture {
protected:
    // Builds the fake card-select class without the compiler-named backing field, leaving only a
    // plain _memberCardList for the resolver to find.
    TraineeResolverPlainListTest() : DriverFixture({.member_list_backing_field = false}) {}
};

TEST_F(TraineeResolverPlainListTest, FallsBackToThePlainMemberListField) {
    // The closing comma makes the whole offset match, so a longer number with the same first
    // digits would not pass.
    EXPECT_THAT(trainee_resolver.install(),
                ::testing::HasSubstr(", memberList=0x" +
                                     hex(runtime.field_offset(career.hooks.card_select, "_memberCardList")) + ","));
}

// One way to break the fake game before the install, with the complete text that the install must
// then return.
struct InstallDamage {
    const char* name;
    std::function<void(FakeRuntime&, FakeCareerStart&)> damage;
    const char* text;
};

// GoogleTest looks this up by name to print a parameter. Without it, a failure would show the raw
// bytes of the struct.
void PrintTo(const InstallDamage& damage, std::ostream* out) { *out << damage.name; }

// A value type of eight bytes, the size of the reference it stands in for.
il2cpp::Class* struct_class(FakeRuntime& r) {
    return r.add_class("Gallop", "PackedHandle", testkit::ClassKind::value_type).field("bits", r.system.int64);
}

class TraineeResolverDamageTest : public DriverFixture, public ::testing::WithParamInterface<InstallDamage> {};

TEST_P(TraineeResolverDamageTest, EndsTheInstallWithItsText) {
    // The damage has to come before the install, because the resolver looks everything up at that
    // moment.
    GetParam().damage(runtime, career);
    EXPECT_EQ(trainee_resolver.install(), GetParam().text);
    EXPECT_FALSE(trainee_resolver.installed());
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, TraineeResolverDamageTest,
    ::testing::Values(
        InstallDamage{"CardSelectClass",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.hooks.card_select); },
                      "corvantile-selection: Gallop.SingleModeStartStepCardSelect not found"},
        InstallDamage{"ComponentClass", [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.component); },
                      "corvantile-selection: UnityEngine.Component not found"},
        InstallDamage{"ButtonInfoClass", [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.button_info); },
                      "corvantile-selection: Gallop.CharacterButtonInfo not found"},
        InstallDamage{"ViewControllerClass",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.hooks.view_controller); },
                      "corvantile-selection: SingleModeStartViewController.EntryInfo not found"},
        InstallDamage{"EntryClass", [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.entry_info); },
                      "corvantile-selection: SingleModeStartViewController.EntryInfo not found"},
        InstallDamage{
            "EntryField",
            [](FakeRuntime& r, FakeCareerStart& c) { r.rename_field(c.hooks.card_select, "_entryInfo", "_entry"); },
            "corvantile-selection: _entryInfo field not found"},
        InstallDamage{"EntryFieldUnaligned",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.move_field(c.hooks.card_select, "_entryInfo", 0x1c); },
                      "corvantile-selection: implausible _entryInfo offset 0x1c"},
        InstallDamage{
            "EntryFieldTooFar",
            [](FakeRuntime& r, FakeCareerStart& c) { r.move_field(c.hooks.card_select, "_entryInfo", 0x408); },
            "corvantile-selection: implausible _entryInfo offset 0x408"},
        InstallDamage{"MemberListField",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.rename_field(c.hooks.card_select, "<_memberCardList>k__BackingField", "_members");
                      },
                      "corvantile-selection: _memberCardList field not found"},
        InstallDamage{"MemberListFieldTooNear",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.move_field(c.hooks.card_select, "<_memberCardList>k__BackingField", 0x8);
                      },
                      "corvantile-selection: implausible _memberCardList offset 0x8"},
        // A game update that made a followed field a struct: its bytes must never be taken for an address.
        InstallDamage{"EntryFieldAStruct",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.retype_field(c.hooks.card_select, "_entryInfo", struct_class(r));
                      },
                      "corvantile-selection: _entryInfo is not an object reference"},
        InstallDamage{"MemberListAStruct",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.retype_field(c.hooks.card_select, "<_memberCardList>k__BackingField", struct_class(r));
                      },
                      "corvantile-selection: <_memberCardList>k__BackingField is not an object reference"},
        InstallDamage{"MemberListOfStructs",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.retype_field(c.member_list, "_items", r.array_class(struct_class(r)));
                      },
                      "corvantile-selection: <_memberCardList>k__BackingField elements are not object references"},
        InstallDamage{"CardIdField",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.rename_field(c.entry_info, "<CardId>k__BackingField", "CardId");
                      },
                      "corvantile-selection: EntryInfo.CardId backing field not found"},
        InstallDamage{
            "CardIdFieldUnaligned",
            [](FakeRuntime& r, FakeCareerStart& c) { r.move_field(c.entry_info, "<CardId>k__BackingField", 0x12); },
            "corvantile-selection: implausible EntryInfo.CardId offset 0x12"},
        InstallDamage{"MemberIdField",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.rename_field(c.button_info, "Id", "_id"); },
                      "corvantile-selection: CharacterButtonInfo.Id field not found"},
        InstallDamage{"MemberIdFieldTooFar",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.move_field(c.button_info, "Id", 0x404); },
                      "corvantile-selection: implausible CharacterButtonInfo.Id offset 0x404"},
        InstallDamage{
            "UpdateEntryInfo",
            [](FakeRuntime& r, FakeCareerStart& c) { r.remove_method(c.hooks.card_select, "UpdateEntryInfo"); },
            "corvantile-selection: UpdateEntryInfo: method not found"},
        InstallDamage{"UpdateEntryInfoCode",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.set_method_code(r.method(c.hooks.card_select, "UpdateEntryInfo"), nullptr);
                      },
                      "corvantile-selection: UpdateEntryInfo: compiled method is null"},
        InstallDamage{
            "LoadMemberInfo",
            [](FakeRuntime& r, FakeCareerStart& c) { r.remove_method(c.hooks.card_select, "LoadMemberInfo"); },
            "corvantile-selection: LoadMemberInfo: method not found"},
        InstallDamage{"ParentLookup",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_method(c.component, "GetComponentInParent"); },
                      "corvantile-selection: Component.GetComponentInParent(Type) not found"},
        InstallDamage{"ParentLookupCode",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.set_method_code(r.method(c.component, "GetComponentInParent", 2), nullptr);
                          r.set_method_code(r.method(c.component, "GetComponentInParent", 1), nullptr);
                      },
                      "corvantile-selection: Component.GetComponentInParent(Type) not found"}),
    [](const ::testing::TestParamInfo<InstallDamage>& info) { return std::string(info.param.name); });

// ---- the trainee step --------------------------------------------------------------------------

class TraineeStepTest : public DriverFixture {
protected:
    // The resolver is installed on an undamaged game, so whatever a test breaks later is met by
    // the pump and not by the install. The shown succession step opens the gate without which a
    // pump does nothing.
    void SetUp() override {
        DriverFixture::SetUp();
        install_trainee_resolver();
        screen.shown(view.succession_step);
    }

    // The members are out of order and hold 100101 twice, so the tests can see that the observed
    // ids are sorted and free of duplicates.
    CareerStartScreen view = career.new_screen({100201, 100101, 100301, 100101}, 100101);
};

TEST_F(TraineeStepTest, EntersAPendingCardAndReadsItBackAfterEachGameCall) {
    // The plan makes 100301 pending under revision 5. The pump finds it among the members, updates
    // the entry, checks it, loads the member info and checks it again before it reports.
    plan_trainee(5, 100301);
    trainee.pump_trainee_card(view.card_select_step);

    ASSERT_EQ(career.entry_updates.size(), 1u);
    EXPECT_EQ(career.entry_updates[0].step, view.card_select_step);
    EXPECT_EQ(career.entry_updates[0].entry, view.entry);
    EXPECT_EQ(career.entry_updates[0].card_id, 100301);
    ASSERT_EQ(career.member_loads.size(), 1u);
    EXPECT_EQ(career.member_loads[0].entry, view.entry);
    EXPECT_FALSE(career.member_loads[0].flag);
    EXPECT_EQ(career.entered_card(view.entry), 100301);

    const std::vector<nlohmann::json> reports = status_reports();
    ASSERT_EQ(reports.size(), 1u);
    // The base character id is the card id without its last two digits: 100301 / 100 gives 1003.
    // The keys come out in alphabetical order, so the text can be compared as a whole.
    EXPECT_EQ(write_json(reports[0]),
              R"({"base_chara_id":1003,"card_id":100301,"revision":5,"state":"selected","target":"trainee"})");
    const ObservedSnapshot seen = observed();
    ASSERT_TRUE(seen.trainee);
    EXPECT_EQ(seen.trainee->card_id, 100301);
    EXPECT_EQ(seen.trainee->base_chara_id, 1003);
    // The step's four entries 100201, 100101, 100301 and 100101 come out as three ids in ascending
    // order.
    EXPECT_THAT(seen.trainee->owned_card_ids, ElementsAre(100101, 100201, 100301));
    // The finished request is no longer pending, so the coordinator stops asking for pumps.
    EXPECT_FALSE(coordinator.trainee().pump_wanted());
}

TEST_F(TraineeStepTest, ReportsAndObservationsAreSignalledWithNoCoordinatorMutexHeld) {
    plan_trainee(5, 100301);
    // The listener is set after the plan, so the three calls counted below all come from the pump.
    probe_listener();
    trainee.pump_trainee_card(view.card_select_step);
    // The counters are read only after each probe has finished, or a late one could be missed.
    for (auto& probe : probes) probe.wait();
    EXPECT_EQ(listener_calls, 3) << "the entered card, the report and the selected card";
    EXPECT_EQ(told_under_lock, 0);
}

TEST_F(TraineeStepTest, ACardAlreadyEnteredIsSelectedWithoutCallingTheGame) {
    // 100101 is already entered, so the request is reported as selected without an update or a
    // load.
    plan_trainee(5, 100101);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre("selected"));
    EXPECT_THAT(career.entry_updates, IsEmpty());
    EXPECT_THAT(career.member_loads, IsEmpty());
}

TEST_F(TraineeStepTest, ACardOutsideTheMemberListIsNotOwnedAndTheEntryStays) {
    // 100401 is not a member. Membership is checked before the first game call, which is why the
    // entry still holds 100101 afterwards.
    plan_trainee(5, 100401);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre("not_owned/card_not_owned"));
    EXPECT_THAT(career.entry_updates, IsEmpty());
    EXPECT_EQ(career.entered_card(view.entry), 100101);
}

TEST_F(TraineeStepTest, AGameThatIgnoresTheEntryUpdateEndsWithNotApplied) {
    // The read-back after the update still finds 100101 instead of 100201, so the driver stops
    // there and does not go on to load member info.
    career.ignore_entry_updates = true;
    plan_trainee(5, 100201);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre("error/selection_not_applied"));
    EXPECT_THAT(career.member_loads, IsEmpty());
}

TEST_F(TraineeStepTest, ACardReplacedWhileLoadingEndsWithChangedDuringLoad) {
    // The first read-back finds 100201, then the fake puts 100101 back during the load and the
    // second read-back notices. The single recorded load shows that the failure came after that
    // call and not before it.
    career.card_entered_while_loading = 100101;
    plan_trainee(5, 100201);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre("error/selection_changed_during_load"));
    EXPECT_EQ(career.member_loads.size(), 1u);
}

TEST_F(TraineeStepTest, WithNothingPendingItOnlyObserves) {
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_THAT(career.entry_updates, IsEmpty());
    // A pump publishes the entered card even without a request, so the coordinator learns what the
    // player has chosen.
    const ObservedSnapshot first = observed();
    ASSERT_TRUE(first.trainee);
    EXPECT_EQ(first.trainee->card_id, 100101);

    trainee.pump_trainee_card(view.card_select_step);  // nothing moved: no new sequence
    EXPECT_EQ(observed().sequence, first.sequence);
}

TEST_F(TraineeStepTest, AnEntryWithoutACardIsNotObserved) {
    // A card id of 0 means that no card is entered, and the pump must then publish no trainee
    // rather than one with id 0.
    career.set_entered_card(view.entry, 0);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_FALSE(observed().trainee);
}

TEST_F(TraineeStepTest, DoesNothingWhileNoSuccessionStepIsShown) {
    // With the step hidden, the pump neither reports nor observes. The request is kept rather than
    // failed, so pump_wanted stays true and a later pump can still serve it.
    screen.hidden();
    plan_trainee(5, 100201);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_THAT(career.entry_updates, IsEmpty());
    EXPECT_FALSE(observed().trainee);
    EXPECT_TRUE(coordinator.trainee().pump_wanted());
}

TEST_F(TraineeStepTest, AnOutcomeForASupersededRequestIsDropped) {
    plan_trainee(5, 100201);
    plan_trainee(6, 100401);  // supersedes 5 before the pump
    trainee.pump_trainee_card(view.card_select_step);
    // Planning revision 6 ends revision 5 with an error of its own. The pump then serves only 6,
    // whose card 100401 is not a member, so each revision gets one report.
    EXPECT_THAT(report_states(), ElementsAre("error/superseded_by_newer_revision", "not_owned/card_not_owned"));
}

// One way to spoil the entry held by the step, with the reason the pending request must end with.
struct EntryDamage {
    const char* name;
    std::function<void(testkit::FakeCareerStart&, const CareerStartScreen&)> damage;
    const char* reason;
};

void PrintTo(const EntryDamage& damage, std::ostream* out) { *out << damage.name; }

class TraineeEntryDamageTest : public TraineeStepTest, public ::testing::WithParamInterface<EntryDamage> {};

TEST_P(TraineeEntryDamageTest, EndsThePendingRequestWithTheReason) {
    // The resolver is already installed by now, so the damage tests the checks made during a pump
    // and not the offsets found earlier.
    GetParam().damage(career, view);
    plan_trainee(5, 100201);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre(std::string("error/") + GetParam().reason));
    EXPECT_THAT(career.entry_updates, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TraineeEntryDamageTest,
    ::testing::Values(EntryDamage{"NullEntry",
                                  [](FakeCareerStart& c, const CareerStartScreen& v) {
                                      // The field still resolves but holds null, which has to be
                                      // caught before anything is read through it.
                                      c.runtime.set_field<il2cpp::Object*>(v.card_select_step, "_entryInfo", nullptr);
                                  },
                                  "entry_info_unavailable"},
                      EntryDamage{"EntryOfAnotherClass",
                                  [](FakeCareerStart& c, const CareerStartScreen& v) {
                                      // A live object of an unrelated class sits in the field. Its
                                      // class must be checked before the card id is read, since
                                      // the resolved offset means nothing in another class.
                                      c.runtime.set_field(v.card_select_step, "_entryInfo",
                                                          c.runtime.new_object(c.parts_succession));
                                  },
                                  "unexpected_entry_info_class"}),
    [](const ::testing::TestParamInfo<EntryDamage>& info) { return std::string(info.param.name); });

// ---- the member card list ----------------------------------------------------------------------

struct ListShape {
    // Names the case, both in the test's name and in printed failures.
    const char* name;
    // Builds the list the step holds, or damages the list class before that (returns null to keep
    // the screen's own list).
    std::function<il2cpp::Object*(FakeCareerStart&)> list;
    const char* reason;
};

void PrintTo(const ListShape& shape, std::ostream* out) { *out << shape.name; }

class MemberListTest : public TraineeStepTest, public ::testing::WithParamInterface<ListShape> {};

TEST_P(MemberListTest, AFaultyListEndsThePendingRequestWithItsReason) {
    // Whatever the callback returns is stored in the step, null included, which is how the null
    // list case reaches the driver.
    career.set_member_list(view.card_select_step, GetParam().list(career));
    plan_trainee(5, 100201);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre(std::string("error/") + GetParam().reason));
    // A list that cannot be read also stops the observation, so no trainee appears with an
    // incomplete set of owned cards.
    EXPECT_FALSE(observed().trainee);
    EXPECT_THAT(career.entry_updates, IsEmpty());
}

// Builds a list with one card in an array of the given capacity, then overwrites only _size, so
// the count can disagree with the content. Capacity 4 with size 2 makes the second entry, which is
// null, count as part of the list.
il2cpp::Object* list_with_size(FakeCareerStart& c, std::size_t capacity, std::int32_t size) {
    il2cpp::Object* list = c.new_member_list({100201}, capacity);
    c.runtime.set_field(list, "_size", size);
    return list;
}

// Sizes and array lengths are checked before entries are read. Up to 4096 is accepted, so 4097
// fails both as a size and as an array length, even when the size is only 1. A size of 5 in an
// array of 4 is within that bound but would read past the end, so it has its own reason.
INSTANTIATE_TEST_SUITE_P(
    Lists, MemberListTest,
    ::testing::Values(ListShape{"NullList", [](FakeCareerStart&) -> il2cpp::Object* { return nullptr; },
                                "member_card_list_unavailable"},
                      ListShape{"ListWithoutSize",
                                [](FakeCareerStart& c) {
                                    // The field is renamed on the class, so the driver's lookup by
                                    // name fails and the object needs no content.
                                    c.runtime.rename_field(c.member_list, "_size", "_count");
                                    return c.runtime.new_object(c.member_list);
                                },
                                "member_card_list_size_field_missing"},
                      ListShape{"ListWithoutItems",
                                [](FakeCareerStart& c) {
                                    c.runtime.rename_field(c.member_list, "_items", "_array");
                                    return c.runtime.new_object(c.member_list);
                                },
                                "member_card_list_items_field_missing"},
                      ListShape{"SizeUnaligned",
                                [](FakeCareerStart& c) {
                                    // The field is moved before the list is built, so the object
                                    // follows the moved layout. 0x1a is 26, not a multiple of 4,
                                    // so it cannot hold a 32-bit size.
                                    c.runtime.move_field(c.member_list, "_size", 0x1a);
                                    return c.new_member_list({100201}, 2);
                                },
                                "member_card_list_field_offset_invalid"},
                      ListShape{"ItemsUnaligned",
                                [](FakeCareerStart& c) {
                                    // 0x24 is 36, a multiple of 4 but not of 8, so it would do for
                                    // the size but not for the array pointer.
                                    c.runtime.move_field(c.member_list, "_items", 0x24);
                                    return c.new_member_list({100201}, 2);
                                },
                                "member_card_list_field_offset_invalid"},
                      ListShape{"NullItems",
                                [](FakeCareerStart& c) {
                                    il2cpp::Object* list = c.new_member_list({100201}, 2);
                                    // The size still says one entry while the array is gone, so
                                    // the driver must check the array pointer separately.
                                    c.runtime.set_field<il2cpp::Object*>(list, "_items", nullptr);
                                    return list;
                                },
                                "member_card_list_items_unavailable"},
                      ListShape{"NegativeSize", [](FakeCareerStart& c) { return list_with_size(c, 4, -1); },
                                "member_card_list_size_invalid"},
                      ListShape{"SizeAboveTheBound", [](FakeCareerStart& c) { return list_with_size(c, 4097, 4097); },
                                "member_card_list_bounds_invalid"},
                      ListShape{"ArrayAboveTheBound", [](FakeCareerStart& c) { return list_with_size(c, 4097, 1); },
                                "member_card_list_bounds_invalid"},
                      ListShape{"SizeBeyondTheArray", [](FakeCareerStart& c) { return list_with_size(c, 4, 5); },
                                "member_card_list_size_exceeds_array"},
                      ListShape{"NullEntryWithinTheSize", [](FakeCareerStart& c) { return list_with_size(c, 4, 2); },
                                "member_card_list_entry_unavailable"}),
    [](const ::testing::TestParamInfo<ListShape>& info) { return std::string(info.param.name); });

TEST_F(TraineeStepTest, ReadsAListOfTheFullBound) {
    std::vector<std::int32_t> cards;
    // 4096 entries is the largest list accepted. The ids run from 100001 to 509501 in steps of
    // 100, so a lost, repeated or swapped entry would show in the comparison.
    for (std::int32_t i = 0; i < 4096; ++i) cards.push_back(100001 + i * 100);
    career.set_member_list(view.card_select_step, career.new_member_list(cards, 4096));
    Result<std::vector<std::int32_t>> read = trainee.read_member_card_ids(view.card_select_step);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, cards);
}

TEST_F(TraineeStepTest, AStepOfAnotherClassIsNotReadAsACardSelectStep) {
    plan_trainee(5, 100201);
    // The succession step is a valid object but of the wrong class, so the card-select offsets
    // must not be applied to it.
    trainee.pump_trainee_card(view.succession_step);
    EXPECT_THAT(report_states(), ElementsAre("error/unexpected_step_class"));
}

// Leaves out the resolver install that the other step tests do in their setup.
class TraineeWithoutResolverTest : public DriverFixture {};

TEST_F(TraineeWithoutResolverTest, APendingRequestEndsWithModuleNotReady) {
    const CareerStartScreen view = career.new_screen({100201}, 100201);
    screen.shown(view.succession_step);
    trainee.pump_trainee_card(view.card_select_step);  // nothing pending: silent
    EXPECT_THAT(status_reports(), IsEmpty());

    // The requested card is already entered and is a member, so the missing resolver is the only
    // thing that can end this request with an error.
    plan_trainee(5, 100201);
    trainee.pump_trainee_card(view.card_select_step);
    EXPECT_THAT(report_states(), ElementsAre("error/module_not_ready"));
    EXPECT_FALSE(observed().trainee);
}

// ---- the companion's exact card ------------------------------------------------------------------

TEST_F(TraineeStepTest, TheExactCardNeedsNoMembershipAndNamesAForeignEntryUnavailable) {
    EXPECT_TRUE(trainee.apply_exact_card(view.card_select_step, 100101));  // already entered
    EXPECT_THAT(career.entry_updates, IsEmpty());

    EXPECT_TRUE(trainee.apply_exact_card(view.card_select_step, 100901));  // not a member card
    EXPECT_EQ(career.entered_card(view.entry), 100901);

    // An entry of another class gives entry_info_unavailable here, while the pump reports the same
    // state as unexpected_entry_info_class. Callers that compare reasons must expect both.
    career.runtime.set_field(view.card_select_step, "_entryInfo", career.runtime.new_object(career.parts_succession));
    const Status foreign = trainee.apply_exact_card(view.card_select_step, 100101);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "entry_info_unavailable");
    // Neither the successes nor the failure above reach the coordinator, because the returned
    // status is the only answer.
    EXPECT_THAT(status_reports(), IsEmpty());
}

}  // namespace
}  // namespace corvantile::selection
