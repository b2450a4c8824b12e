#include "selection/parent_driver.h"

#include <atomic>
#include <functional>
#include <sstream>

#include "host/hooks.h"
#include "il2cpp/exports.h"
#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::CareerStartScreen;
using testkit::FakeCareerStart;
using testkit::FakeHost;
using testkit::FakeRuntime;

// Formats an offset as the install report prints it, in lower-case hex without padding: 28 becomes
// "0x1c".
std::string parent_hex(std::size_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// ---- the resolver ------------------------------------------------------------------------------

class ParentResolverTest : public DriverFixture {};

// The expected line is put together from the offsets the fake runtime gives for the same fields,
// so it follows the fake's layout. A pair joined by "/" is first and second parent, or ordinary
// and event rental.
TEST_F(ParentResolverTest, ReportsEveryOffsetAndStoresTheLookupMethod) {
    const auto offset = [this](il2cpp::Class* klass, const char* name) {
        return parent_hex(runtime.field_offset(klass, name));
    };
    il2cpp::Class* entry = career.entry_info;
    const std::string expected =
        "corvantile-succession: ready (semantic=OnDecideSuccession, owned+rental, parts=" +
        offset(career.hooks.succession_select, "_partsSuccessionSelect") +
        ", entry=" + offset(career.parts_succession, "_entryInfo") +
        ", parents=" + offset(entry, "SuccessionTrainedChara_First") + "/" +
        offset(entry, "SuccessionTrainedChara_Second") + ", rental_users=" + offset(entry, "RentalUserInfoArray") +
        "/" + offset(entry, "EventRentalUserInfoArray") + ", rentals=" + offset(entry, "RentalTrainedCharaArray") +
        "/" + offset(entry, "EventRentalTrainedCharaArray") + ", id=" + offset(game.trained_chara_data, "_id") +
        ", owner=" + offset(game.trained_chara_data, "_ownerViewerId") + ")";
    // The fixture passes `lookup_method` to the resolver by reference. It has to be empty until
    // the install succeeds, because whoever loads it takes a value as a method ready to call.
    EXPECT_FALSE(lookup_method.load());
    EXPECT_EQ(parent_resolver.install(), expected);
    EXPECT_TRUE(parent_resolver.installed());
    const std::optional<il2cpp::CompiledMethod> get = lookup_method.load();
    ASSERT_TRUE(get);
    // The stored method is the `Get` with two parameters.
    EXPECT_EQ(get->method, runtime.method(game.work_trained_chara_data, "Get", 2));
    // A second install changes nothing and answers with its own text, so callers can repeat it.
    EXPECT_EQ(parent_resolver.install(), "corvantile-succession: already installed");
}

// One way to break the fake game before the install. `text` is the expected message without the
// "corvantile-succession: " prefix, which the test adds.
struct ParentInstallDamage {
    const char* name;
    std::function<void(FakeRuntime&, FakeCareerStart&)> damage;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const ParentInstallDamage& damage, std::ostream* out) { *out << damage.name; }

class ParentResolverDamageTest : public DriverFixture, public ::testing::WithParamInterface<ParentInstallDamage> {};

// The damage has to come before the install, which is why this fixture does not install in its
// set-up. A failed install leaves nothing behind: the resolver is not marked installed and the
// lookup method stays empty, even when the damaged piece has nothing to do with that method.
TEST_P(ParentResolverDamageTest, EndsTheInstallWithItsText) {
    GetParam().damage(runtime, career);
    EXPECT_EQ(parent_resolver.install(), "corvantile-succession: " + GetParam().text);
    EXPECT_FALSE(parent_resolver.installed());
    EXPECT_FALSE(lookup_method.load());
}

// Takes a pointer to member because the case table is built before any fixture exists; the class
// itself is read from the running test's `FakeCareerStart`. It reaches only direct members, so
// classes under `hooks` or `game` have their cases written out as lambdas.
ParentInstallDamage missing_class(const char* name, il2cpp::Class* FakeCareerStart::*klass) {
    return {name, [klass](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.*klass); }, "required class missing"};
}

// The class stays and only the field's name goes, so the install passes its class checks and stops
// at this field. The owner is a function for the same reason as the pointer to member above: there
// is no class to name until the test runs.
ParentInstallDamage renamed_field(const char* name, std::function<il2cpp::Class*(FakeCareerStart&)> owner, const char* field,
                            const char* text) {
    return {name, [owner, field](FakeRuntime& r, FakeCareerStart& c) { r.rename_field(owner(c), field, "renamed"); },
            text};
}

// The field is still found by name, but at an offset the layout check refuses. In the table, 0x1c
// (28) is no multiple of 8 and 0x12 (18) none of 4; 0x14 (20) is a multiple of 4 but not of 8,
// which `_ownerViewerId` needs; 0x408 (1032) is aligned and fails for its distance alone.
ParentInstallDamage moved_field(const char* name, std::function<il2cpp::Class*(FakeCareerStart&)> owner, const char* field,
                          std::size_t offset) {
    return {name, [owner, field, offset](FakeRuntime& r, FakeCareerStart& c) { r.move_field(owner(c), field, offset); },
            "implausible field layout"};
}

// A game update that made a followed field a struct (or an array of structs) of a reference's size.
ParentInstallDamage retyped_field(const char* name, std::function<il2cpp::Class*(FakeCareerStart&)> owner,
                                  const char* field, bool array_of, const char* text) {
    return {name,
            [owner, field, array_of](FakeRuntime& r, FakeCareerStart& c) {
                il2cpp::Class* packed =
                    r.add_class("Gallop", "PackedHandle", testkit::ClassKind::value_type).field("bits", r.system.int64);
                r.retype_field(owner(c), field, array_of ? r.array_class(packed) : packed);
            },
            text};
}

// These four are handed to `renamed_field` and `moved_field` as the owner and evaluated on the
// running test's fixture.
il2cpp::Class* step_class(FakeCareerStart& c) { return c.hooks.succession_select; }
il2cpp::Class* parts_class(FakeCareerStart& c) { return c.parts_succession; }
il2cpp::Class* entry_class(FakeCareerStart& c) { return c.entry_info; }
il2cpp::Class* chara_class(FakeCareerStart& c) { return c.game.trained_chara_data; }

// Replaces a method by one with other parameter types.
void redeclare(FakeRuntime& r, il2cpp::Class* klass, const char* method, std::vector<testkit::TypeRef> parameters) {
    // The old code pointer is fetched before the removal and given to the new declaration, so the
    // install gets past its null-code check and reaches the signature check. The old method is
    // looked up by the new parameter count, so a redeclaration must keep the number of parameters.
    void* code = il2cpp::compiled_code(r.method(klass, method, static_cast<int>(parameters.size())));
    // Without the removal two methods of the same name and parameter count would exist, and a
    // lookup by those could still return the old one.
    r.remove_method(klass, method);
    r.edit(klass).method(method, std::move(parameters), code);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ParentResolverDamageTest,
    ::testing::Values(
        ParentInstallDamage{"StepClass",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.hooks.succession_select); },
                      "required class missing"},
        missing_class("PartsClass", &FakeCareerStart::parts_succession),
        missing_class("EntryClass", &FakeCareerStart::entry_info),
        ParentInstallDamage{"ViewControllerClass",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.hooks.view_controller); },
                      "required class missing"},
        ParentInstallDamage{"WorkDataClass",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.game.work_trained_chara_data); },
                      "required class missing"},
        ParentInstallDamage{"TrainedCharaClass",
                      [](FakeRuntime& r, FakeCareerStart& c) { r.remove_class(c.game.trained_chara_data); },
                      "required class missing"},
        renamed_field("PartsField", step_class, "_partsSuccessionSelect", "_partsSuccessionSelect missing"),
        renamed_field("EntryField", parts_class, "_entryInfo", "parts _entryInfo missing"),
        renamed_field("FirstParent", entry_class, "SuccessionTrainedChara_First", "first parent field missing"),
        renamed_field("SecondParent", entry_class, "SuccessionTrainedChara_Second", "second parent field missing"),
        renamed_field("RentalUsers", entry_class, "RentalUserInfoArray", "rental user array field missing"),
        renamed_field("RentalParents", entry_class, "RentalTrainedCharaArray", "rental parent array field missing"),
        renamed_field("EventUsers", entry_class, "EventRentalUserInfoArray", "event rental user array field missing"),
        renamed_field("EventParents", entry_class, "EventRentalTrainedCharaArray",
                      "event rental parent array field missing"),
        renamed_field("Id", chara_class, "_id", "trained character _id missing"),
        renamed_field("Owner", chara_class, "_ownerViewerId", "trained character _ownerViewerId missing"),
        retyped_field("PartsAStruct", step_class, "_partsSuccessionSelect", false,
                      "_partsSuccessionSelect is not an object reference"),
        retyped_field("EntryAStruct", parts_class, "_entryInfo", false, "_entryInfo is not an object reference"),
        retyped_field("FirstParentAStruct", entry_class, "SuccessionTrainedChara_First", false,
                      "SuccessionTrainedChara_First is not an object reference"),
        retyped_field("SecondParentAStruct", entry_class, "SuccessionTrainedChara_Second", false,
                      "SuccessionTrainedChara_Second is not an object reference"),
        retyped_field("RentalUsersOfStructs", entry_class, "RentalUserInfoArray", true,
                      "RentalUserInfoArray is not an array of object references"),
        retyped_field("RentalParentsOfStructs", entry_class, "RentalTrainedCharaArray", true,
                      "RentalTrainedCharaArray is not an array of object references"),
        retyped_field("EventUsersAStruct", entry_class, "EventRentalUserInfoArray", false,
                      "EventRentalUserInfoArray is not an array of object references"),
        retyped_field("EventParentsOfStructs", entry_class, "EventRentalTrainedCharaArray", true,
                      "EventRentalTrainedCharaArray is not an array of object references"),
        moved_field("PartsUnaligned", step_class, "_partsSuccessionSelect", 0x1c),
        moved_field("EventParentsTooFar", entry_class, "EventRentalTrainedCharaArray", 0x408),
        moved_field("IdUnaligned", chara_class, "_id", 0x12),
        moved_field("OwnerOnlyFourAligned", chara_class, "_ownerViewerId", 0x14),
        ParentInstallDamage{"DecideMethod",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.remove_method(c.hooks.succession_select, "OnDecideSuccession");
                      },
                      "OnDecideSuccession: method not found"},
        ParentInstallDamage{"DecideCode",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          r.set_method_code(r.method(c.hooks.succession_select, "OnDecideSuccession"), nullptr);
                      },
                      "OnDecideSuccession: compiled method is null"},
        ParentInstallDamage{
            "GetMethod",
            [](FakeRuntime& r, FakeCareerStart& c) { r.remove_method(c.game.work_trained_chara_data, "Get"); },
            "Get: method not found"},
        ParentInstallDamage{"DecideSignature",
                      [](FakeRuntime& r, FakeCareerStart& c) {
                          redeclare(r, c.hooks.succession_select, "OnDecideSuccession",
                                    {r.system.int32, c.game.trained_chara_data, r.system.boolean});
                      },
                      "unexpected resolved OnDecideSuccession signature: [\"System.Int32\", "
                      "\"Gallop.WorkTrainedCharaData.TrainedCharaData\", \"System.Boolean\"]"},
        ParentInstallDamage{
            "GetSignature",
            [](FakeRuntime& r, FakeCareerStart& c) {
                redeclare(r, c.game.work_trained_chara_data, "Get", {r.system.int64, r.system.boolean});
            },
            "unexpected resolved WorkTrainedCharaData.Get signature: [\"System.Int64\", \"System.Boolean\"]"}),
    [](const ::testing::TestParamInfo<ParentInstallDamage>& info) { return std::string(info.param.name); });

// ---- identifying a parent ------------------------------------------------------------------------

class ParentFixture : public DriverFixture {
public:
    // The base set-up comes first because it resets the fake host and binds the runtime tables the
    // install works with. A failing ASSERT inside one of these helpers returns only from the
    // helper, but GoogleTest then skips the test body.
    void SetUp() override {
        DriverFixture::SetUp();
        install_parent_resolver();
        // Tells the driver which step is on screen; a pump with no step shown does nothing.
        screen.shown(view.succession_step);
    }

    // Makes a character object that the work data does not hold, as the entries of the rental
    // arrays are. Tests of owned parents use `add_trained_chara_data` instead, which makes the id
    // available to the lookup.
    il2cpp::Object* rental_copy(std::int32_t id, std::int64_t owner) { return game.new_trained_chara_data(id, owner); }
    void index_owners(std::int32_t id, capture::RentalOwnerIndex::Owners owners) {
        rental_owners.replace({{id, owners}});
    }

    // Initialised after the base class, so `career` already exists here. Every test gets its own
    // screen, with empty parent slots until the test fills them.
    CareerStartScreen view = career.new_screen();
};

// One character object and the source it must be traced to. `arrange` runs in the test body
// because the object and the arrays belong to that test's fake game.
struct Identity {
    const char* name;
    // Builds the object to identify, arranging the entry's arrays and the rental owner index.
    std::function<il2cpp::Object*(ParentFixture&)> arrange;
    std::optional<ParentTarget> expected;  // none: identification fails
};

void PrintTo(const Identity& identity, std::ostream* out) { *out << identity.name; }

class IdentifyParentTest : public ParentFixture, public ::testing::WithParamInterface<Identity> {
public:
    // Puts another character in front, so the wanted one is at index 1 and is found only if the
    // search goes on past the first entry.
    il2cpp::Object* in_rentals(il2cpp::Object* chara) {
        career.set_rentals(view.entry, {rental_copy(9, 1), chara}, {});
        return chara;
    }
    // The event array decides the source here, so a character in it is an event rental whether or
    // not it carries an owner.
    il2cpp::Object* in_event_rentals(il2cpp::Object* chara) {
        career.set_event_rentals(view.entry, {chara}, {});
        return chara;
    }
};

// Both sides are compared in their printed form, such as "7/owner=900/Rental", which covers id,
// owner and source and makes a failure readable.
TEST_P(IdentifyParentTest, TellsWhereTheCharacterComesFrom) {
    il2cpp::Object* chara = GetParam().arrange(*this);
    Result<ParentTarget> identity = parents.identify_parent(view.entry, chara);
    if (GetParam().expected) {
        ASSERT_TRUE(identity) << identity.error();
        EXPECT_EQ(format_parent_target(*identity), format_parent_target(GetParam().expected));
    } else {
        EXPECT_FALSE(identity) << format_parent_target(*identity);
    }
}

// The downcast holds only because the table below is instantiated for `IdentifyParentTest` alone.
// Reusing its entries with another fixture would make the cast undefined behaviour.
IdentifyParentTest& as_test(ParentFixture& fixture) { return static_cast<IdentifyParentTest&>(fixture); }

// The arrays are what tells the sources apart. An object in the rental array is a rental and must
// end up with an owner; one in the event array is an event rental and may lack one. An object in
// neither is owned if it has no owner and an event rental if it has one. A zero id, another class
// or a negative owner makes the identification fail.
INSTANTIATE_TEST_SUITE_P(
    Sources, IdentifyParentTest,
    ::testing::Values(
        Identity{"HeldByTheWorkData", [](ParentFixture& f) { return f.game.add_trained_chara_data(7); },
                 DriverFixture::owned(7)},
        Identity{"ACopyWithoutOwner",
                 [](ParentFixture& f) {
                     // The work data holds a different object with the same id. The copy still
                     // counts as owned, so being the very object held there is not required.
                     f.game.add_trained_chara_data(7);
                     return f.game.new_trained_chara_data(7);
                 },
                 DriverFixture::owned(7)},
        Identity{"ACopyWithAnOwner", [](ParentFixture& f) { return f.game.new_trained_chara_data(7, 900); },
                 DriverFixture::event_rental(7, 900)},
        Identity{"RentalWithItsOwner",
                 [](ParentFixture& f) { return as_test(f).in_rentals(f.game.new_trained_chara_data(7, 900)); },
                 DriverFixture::rental(7, 900)},
        Identity{"RentalWithoutOwner",
                 [](ParentFixture& f) { return as_test(f).in_rentals(f.game.new_trained_chara_data(7)); },
                 std::nullopt},
        Identity{"RentalOwnerAmongTheIndexed",
                 [](ParentFixture& f) {
                     // The index names two owners for character 7, and the copy's own 901 is one
                     // of them, so 901 stands.
                     f.rental_owners.replace({{7, {900, 901}}});
                     return as_test(f).in_rentals(f.game.new_trained_chara_data(7, 901));
                 },
                 DriverFixture::rental(7, 901)},
        Identity{"RentalOwnerFromTheOnlyIndexed",
                 [](ParentFixture& f) {
                     // With a single indexed owner the index wins over the object: the copy says
                     // 900, the result says 905.
                     f.rental_owners.replace({{7, {905}}});
                     return as_test(f).in_rentals(f.game.new_trained_chara_data(7, 900));
                 },
                 DriverFixture::rental(7, 905)},
        Identity{"RentalOwnerNotAmongSeveralIndexed",
                 [](ParentFixture& f) {
                     // The copy's 900 is neither 905 nor 906. Nothing decides between the two, so
                     // the identification fails and no owner is guessed.
                     f.rental_owners.replace({{7, {905, 906}}});
                     return as_test(f).in_rentals(f.game.new_trained_chara_data(7, 900));
                 },
                 std::nullopt},
        Identity{"EventRentalWithOwner",
                 [](ParentFixture& f) { return as_test(f).in_event_rentals(f.game.new_trained_chara_data(7, 950)); },
                 DriverFixture::event_rental(7, 950)},
        Identity{"EventRentalWithoutOwner",
                 [](ParentFixture& f) { return as_test(f).in_event_rentals(f.game.new_trained_chara_data(7)); },
                 DriverFixture::event_rental(7, std::nullopt)},
        Identity{"EventRentalWithANegativeOwner",
                 [](ParentFixture& f) { return as_test(f).in_event_rentals(f.game.new_trained_chara_data(7, -3)); },
                 std::nullopt},
        Identity{"NegativeOwner", [](ParentFixture& f) { return f.game.new_trained_chara_data(7, -3); }, std::nullopt},
        Identity{"NoId", [](ParentFixture& f) { return f.game.new_trained_chara_data(0); }, std::nullopt},
        Identity{"AnotherClass", [](ParentFixture& f) { return f.runtime.new_object(f.career.parts_succession); },
                 std::nullopt},
        Identity{"RentalArrayAboveTheBound",
                 [](ParentFixture& f) {
                     // The array holds 4097 nulls, more than the driver accepts. The same
                     // character without this array is identified as an event rental of 900, so it
                     // is the oversized array that causes the failure.
                     f.career.set_rentals(f.view.entry, std::vector<il2cpp::Object*>(4097, nullptr), {});
                     return f.game.new_trained_chara_data(7, 900);
                 },
                 std::nullopt}),
    [](const ::testing::TestParamInfo<Identity>& info) { return std::string(info.param.name); });

TEST_F(ParentFixture, ReadsBothSlotsAndFailsOnAnUnidentifiableOne) {
    // Only slot 2 is filled. The empty slot 1 must read as no parent and not as an error.
    career.set_parent_in_slot(view.entry, 2, game.add_trained_chara_data(8));
    Result<ObservedParents> read = parents.read_current_parents(view.succession_step);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (ParentSelection{std::nullopt, owned(8)}));

    // Slot 2 is still readable, but one character without an id makes the whole read fail, so no
    // caller gets half a selection. A step of another kind and a null step fail as well.
    career.set_parent_in_slot(view.entry, 1, game.new_trained_chara_data(0));
    EXPECT_FALSE(parents.read_current_parents(view.succession_step));
    EXPECT_FALSE(parents.read_current_parents(view.card_select_step));
    EXPECT_FALSE(parents.read_current_parents(nullptr));
}

// ---- applying exact parents ----------------------------------------------------------------------

class ApplyParentsTest : public ParentFixture {
public:
    // Calls the driver directly, without a plan or the coordinator, so a test sees the outcome
    // itself. An empty target means that nothing is wanted for that slot.
    ParentOutcome apply(std::optional<ParentTarget> a, std::optional<ParentTarget> b) {
        return parents.apply_exact_parents(view.succession_step, ParentSelection{a, b});
    }
    // Joins state and reason as the tables write them: "selected" alone, or
    // "not_owned/parent_a_not_owned".
    std::string outcome_text(const ParentOutcome& outcome) {
        std::string text(report_state_text(outcome.state));
        return outcome.reason.empty() ? text : text + "/" + outcome.reason;
    }
    // Slot 1 is parent A and slot 2 parent B; the decision method tells them apart by its
    // `first_slot` flag.
    il2cpp::Object* slot(int number) { return career.parent_in_slot(view.entry, number); }
};

// A is decided before B, each by its own call with the character the work data holds and the last
// argument false. "selected" is reported only when the slots, read again afterwards, hold both
// parents.
TEST_F(ApplyParentsTest, ChoosesEachOwnedParentThroughTheDecisionMethodAndVerifiesBoth) {
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    il2cpp::Object* eight = game.add_trained_chara_data(8);
    EXPECT_EQ(outcome_text(apply(owned(7), owned(8))), "selected");
    ASSERT_EQ(career.decisions.size(), 2u);
    EXPECT_TRUE(career.decisions[0].first_slot);
    EXPECT_EQ(career.decisions[0].chara, seven);
    EXPECT_FALSE(career.decisions[0].flag);
    EXPECT_FALSE(career.decisions[1].first_slot);
    EXPECT_EQ(career.decisions[1].chara, eight);
    EXPECT_EQ(slot(1), seven);
    EXPECT_EQ(slot(2), eight);
    // The log gives the content of the slot before the decision, hence "current=empty" for both
    // slots.
    EXPECT_TRUE(FakeHost::instance().logged("[parent resolver] slot=A; wanted=7/owner=none/Owned; current=empty"));
    EXPECT_TRUE(FakeHost::instance().logged("[parent resolver] slot=B; wanted=8/owner=none/Owned; current=empty"));
}

// The current slots are compared with the wanted parents first, and a slot that already matches
// gets no decision call.
TEST_F(ApplyParentsTest, AWantedSelectionAlreadyInPlaceCallsNothing) {
    career.set_parent_in_slot(view.entry, 1, game.add_trained_chara_data(7));
    career.set_parent_in_slot(view.entry, 2, game.add_trained_chara_data(8));
    EXPECT_EQ(outcome_text(apply(owned(7), owned(8))), "selected");
    EXPECT_THAT(career.decisions, IsEmpty());
}

// Slot A holds character 9 and nothing is wanted there. It is neither cleared nor counted as a
// mismatch, so the only decision is the one for slot B.
TEST_F(ApplyParentsTest, AnEmptyWantedSlotAIsLeftAsItIs) {
    il2cpp::Object* nine = game.add_trained_chara_data(9);
    career.set_parent_in_slot(view.entry, 1, nine);
    game.add_trained_chara_data(8);
    EXPECT_EQ(outcome_text(apply(std::nullopt, owned(8))), "selected");
    ASSERT_EQ(career.decisions.size(), 1u);
    EXPECT_FALSE(career.decisions[0].first_slot);
    EXPECT_EQ(slot(1), nine);
}

// The copy of owner 901 has the same id and comes first in the array, so a match by id alone would
// pick the wrong one. Comparing the object in the slot shows which copy was taken.
TEST_F(ApplyParentsTest, ARentalParentIsTheCopyOfItsOwner) {
    il2cpp::Object* wanted = rental_copy(8, 900);
    career.set_rentals(view.entry, {rental_copy(8, 901), wanted}, {});
    EXPECT_EQ(outcome_text(apply(std::nullopt, rental(8, 900))), "selected");
    EXPECT_EQ(slot(2), wanted);
}

// No copy of character 8 has owner 900, but the index names 900 for it and there is just one copy,
// so that copy is taken. It also passes the identity check: 900 is the only indexed owner and
// replaces the copy's own 901. The entry of character 3 shows that a matching owner with another
// id does not count.
TEST_F(ApplyParentsTest, TheOnlyCopyWithAnotherOwnerIsTakenWhenTheResponseNamedTheWantedOwner) {
    il2cpp::Object* copy = rental_copy(8, 901);
    career.set_rentals(view.entry, {rental_copy(3, 900), copy}, {});
    index_owners(8, {900});
    EXPECT_EQ(outcome_text(apply(rental(8, 900), std::nullopt)), "selected");
    EXPECT_EQ(slot(1), copy);
    EXPECT_TRUE(FakeHost::instance().logged(
        "[parent resolver] EntryInfo rental packet fallback: trained_chara_id=8; packet_owner=900; managed_owner=901"));
}

// The index names the wanted owner again, but two copies of character 8 are there and neither
// belongs to 900, so the fallback has no single candidate. The log lists their owners in array
// order, 901 then 0, and the array's length.
TEST_F(ApplyParentsTest, TwoCopiesWithOtherOwnersAreAMissListingBoth) {
    career.set_rentals(view.entry, {rental_copy(8, 901), rental_copy(8, 0)}, {});
    index_owners(8, {900});
    EXPECT_EQ(outcome_text(apply(rental(8, 900), std::nullopt)), "not_owned/parent_a_not_owned");
    EXPECT_TRUE(FakeHost::instance().logged(
        "[parent resolver] EntryInfo rental miss: owner=900; trained_chara_id=8; candidate_owners=[901,0]; array=2"));
    // A miss must be found before the game is called, so the slots stay untouched.
    EXPECT_THAT(career.decisions, IsEmpty());
}

// The wanted copy is the last of 5000 entries. The array is turned down as a whole and not
// searched up to the bound, so the parent counts as not available.
TEST_F(ApplyParentsTest, ARentalArrayAboveTheBoundIsRejected) {
    std::vector<il2cpp::Object*> rentals(5000, nullptr);
    rentals[4999] = rental_copy(8, 900);
    career.set_rentals(view.entry, rentals, {});
    EXPECT_EQ(outcome_text(apply(rental(8, 900), std::nullopt)), "not_owned/parent_a_not_owned");
    EXPECT_TRUE(FakeHost::instance().logged("[parent resolver] rental array rejected: count=5000"));
}

// The lookup succeeds because the copy's own owner is 900. Identifying the found object then goes
// by the index, whose only owner is 905, so 8/905 stands against the wanted 8/900 and the parent
// is refused.
TEST_F(ApplyParentsTest, AnIdentityThatDiffersFromTheWantedOneIsAMismatch) {
    il2cpp::Object* copy = rental_copy(8, 900);
    career.set_rentals(view.entry, {copy}, {});
    index_owners(8, {905});  // the response attributes this character to someone else
    EXPECT_EQ(outcome_text(apply(rental(8, 900), std::nullopt)), "not_owned/guest_parent_identity_mismatch");
    // The log names the found object by its address, so the expected text is built from the
    // pointer of this run.
    std::ostringstream address;
    address << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(copy);
    EXPECT_TRUE(FakeHost::instance().logged(
        "[parent resolver] identity mismatch: wanted=8/owner=900/Rental; resolved=8/owner=905/Rental; object=" +
        address.str()));
}

// An arrangement, the two wanted parents and the outcome as `outcome_text` writes it. The name
// does not cover all entries: an event rental that is already in place ends as "selected".
struct SlotFailure {
    const char* name;
    std::function<void(ApplyParentsTest&)> arrange;
    std::optional<ParentTarget> a;
    std::optional<ParentTarget> b;
    const char* outcome;
};

void PrintTo(const SlotFailure& failure, std::ostream* out) { *out << failure.name; }

class ApplyParentsFailureTest : public ApplyParentsTest, public ::testing::WithParamInterface<SlotFailure> {};

TEST_P(ApplyParentsFailureTest, EndsWithTheOutcomeOfTheFailingSlot) {
    GetParam().arrange(*this);
    EXPECT_EQ(outcome_text(apply(GetParam().a, GetParam().b)), GetParam().outcome);
}

// "not_owned" stands for a wanted parent that cannot be had or turns out to be another one.
// "error" stands for a state the driver cannot rely on: slots that cannot be read, a found object
// without a usable class or identity, or a decision that changed nothing. Reasons that name a slot
// say which of the two parents stopped the selection.
INSTANTIATE_TEST_SUITE_P(
    Slots, ApplyParentsFailureTest,
    ::testing::Values(
        SlotFailure{"OwnedAMissing", [](ApplyParentsTest&) {}, DriverFixture::owned(7), std::nullopt,
                    "not_owned/parent_a_not_owned"},
        SlotFailure{"OwnedBMissing", [](ApplyParentsTest& t) { t.game.add_trained_chara_data(7); },
                    DriverFixture::owned(7), DriverFixture::owned(8), "not_owned/parent_b_not_owned"},
        SlotFailure{"EventRentalNotInPlace", [](ApplyParentsTest&) {}, DriverFixture::event_rental(7, 950),
                    std::nullopt, "not_owned/event_rental_parent_selection_disabled"},
        SlotFailure{"EventRentalInPlace",
                    [](ApplyParentsTest& t) {
                        // The driver does not choose event rentals itself, but accepts one that is
                        // already in the slot. The same object goes into the event array and the
                        // slot, since the array is what marks it as an event rental.
                        il2cpp::Object* chara = t.game.new_trained_chara_data(7, 950);
                        t.career.set_event_rentals(t.view.entry, {chara}, {});
                        t.career.set_parent_in_slot(t.view.entry, 1, chara);
                    },
                    DriverFixture::event_rental(7, 950), std::nullopt, "selected"},
        SlotFailure{"RentalWithoutOwner", [](ApplyParentsTest&) {}, ParentTarget{7, std::nullopt, ParentSource::Rental},
                    std::nullopt, "not_owned/guest_owner_unavailable"},
        SlotFailure{
            "FoundObjectOfAnotherClass",
            [](ApplyParentsTest& t) { t.game.hold_trained_chara(7, t.runtime.new_object(t.career.parts_succession)); },
            DriverFixture::owned(7), std::nullopt, "error/unexpected_trained_chara_class"},
        SlotFailure{"FoundObjectOfAnotherId",
                    [](ApplyParentsTest& t) { t.game.hold_trained_chara(7, t.game.new_trained_chara_data(70)); },
                    DriverFixture::owned(7), std::nullopt, "not_owned/guest_parent_identity_mismatch"},
        SlotFailure{"FoundObjectWithoutIdentity",
                    [](ApplyParentsTest& t) {
                        // The lookup finds the copy by its own owner 900, but the index offers 901
                        // and 902 and not 900. The found object therefore has no identity to
                        // compare, which is an error and not a mismatch.
                        t.career.set_rentals(t.view.entry, {t.rental_copy(7, 900)}, {});
                        t.index_owners(7, {901, 902});
                    },
                    DriverFixture::rental(7, 900), std::nullopt, "error/selected_parent_identity_unavailable"},
        SlotFailure{"DecisionIgnored",
                    [](ApplyParentsTest& t) {
                        // The character is found and the decision is called, but the fake leaves
                        // the slot empty. Only reading the slot back reveals it, so the return of
                        // the call must not be taken as success.
                        t.game.add_trained_chara_data(7);
                        t.career.ignore_decisions = true;
                    },
                    DriverFixture::owned(7), std::nullopt, "error/parent_a_selection_not_applied"},
        SlotFailure{"DecisionForBIgnored",
                    [](ApplyParentsTest& t) {
                        // A is in place beforehand and needs no decision, so the ignored call is
                        // the one for B and the reason names B.
                        t.career.set_parent_in_slot(t.view.entry, 1, t.game.add_trained_chara_data(7));
                        t.game.add_trained_chara_data(8);
                        t.career.ignore_decisions = true;
                    },
                    DriverFixture::owned(7), DriverFixture::owned(8), "error/parent_b_selection_not_applied"},
        SlotFailure{
            "CurrentSlotUnidentifiable",
            [](ApplyParentsTest& t) { t.career.set_parent_in_slot(t.view.entry, 2, t.game.new_trained_chara_data(0)); },
            DriverFixture::owned(7), std::nullopt, "error/parent_state_unavailable"},
        SlotFailure{"CurrentSlotAnEventRentalWithANegativeOwner",
                    [](ApplyParentsTest& t) {
                        // Nothing is wanted for slot B, yet its content has to be readable: the
                        // owner -3 makes it unidentifiable, and the run ends before A is chosen.
                        il2cpp::Object* chara = t.game.new_trained_chara_data(9, -3);
                        t.career.set_event_rentals(t.view.entry, {chara}, {});
                        t.career.set_parent_in_slot(t.view.entry, 2, chara);
                    },
                    DriverFixture::owned(7), std::nullopt, "error/parent_state_unavailable"},
        SlotFailure{
            "EntryUnavailable",
            [](ApplyParentsTest& t) { t.runtime.set_field<il2cpp::Object*>(t.view.parts, "_entryInfo", nullptr); },
            DriverFixture::owned(7), std::nullopt, "error/parent_state_unavailable"}),
    [](const ::testing::TestParamInfo<SlotFailure>& info) { return std::string(info.param.name); });

// A game whose decision closes the screen's entry: the slots cannot be read back.
std::atomic<void*> decide_trampoline{nullptr};
// Takes the place of the game's decision method, with its parameters in the order compiled il2cpp
// code receives them: the instance, the arguments, then the method record. A hook target has to be
// a plain function and cannot capture the fixture, so it gets the trampoline from a global and the
// fake screen from `FakeCareerStart::current()`.
void decide_then_drop_entry(il2cpp::Object* step, bool first, il2cpp::Object* chara, bool flag,
                            const il2cpp::Method* method) {
    // The real decision runs first, so it is recorded and the slot is filled; the entry disappears
    // only afterwards, between the call and the read-back.
    reinterpret_cast<void (*)(il2cpp::Object*, bool, il2cpp::Object*, bool, const il2cpp::Method*)>(
        decide_trampoline.load())(step, first, chara, flag, method);
    FakeCareerStart& career = FakeCareerStart::current();
    // Follows the same path as the driver, from the step to its parts object, and clears the entry
    // there.
    career.runtime.set_field<il2cpp::Object*>(career.runtime.get_field<il2cpp::Object*>(step, "_partsSuccessionSelect"),
                                              "_entryInfo", nullptr);
}

// The reason ends in "_after_selection", which sets this apart from an entry that was unreadable
// from the start: here the game has already been called and the result is unknown.
TEST_F(ApplyParentsTest, SlotsThatCannotBeReadAfterTheDecisionAreAnError) {
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    // The driver calls the decision's compiled code directly; a hook on it runs as for the game's calls.
    Result<void*> hooked =
        host::install_hook(parent_resolver.layout().decide.code, reinterpret_cast<void*>(&decide_then_drop_entry));
    ASSERT_TRUE(hooked) << hooked.error();
    // Must be stored before the driver calls the hooked method, since the replacement calls
    // through this pointer.
    decide_trampoline.store(*hooked);
    EXPECT_EQ(outcome_text(apply(owned(7), std::nullopt)), "error/parent_state_unavailable_after_selection");
    ASSERT_EQ(career.decisions.size(), 1u);
    EXPECT_EQ(career.decisions[0].chara, seven);
}

// ---- the parent step ---------------------------------------------------------------------------

class ParentStepTest : public ParentFixture {};

// Runs a plan from the hand-over to the report, with an owned and a rental parent in one request.
// One pump chooses both, reports the result under the plan's revision 4 and records what the slots
// then hold.
TEST_F(ParentStepTest, CarriesOutAPendingRequestAndObservesTheResult) {
    game.add_trained_chara_data(7);
    il2cpp::Object* rented = rental_copy(8, 900);
    career.set_rentals(view.entry, {rented}, {});
    plan_parents(4, R"({"a":{"trained_chara_id":7,"source":"owned"},)"
                    R"("b":{"trained_chara_id":8,"owner_viewer_id":900,"source":"rental"}})");
    parents.pump_parents();

    const std::vector<nlohmann::json> reports = status_reports();
    ASSERT_EQ(reports.size(), 1u);
    // The text is compared as a whole, so an added or missing field fails too. The keys are in
    // alphabetical order, as nlohmann::json keeps objects sorted by default.
    EXPECT_EQ(write_json(reports[0]),
              R"({"parent_a_trained_chara_id":7,"parent_b_trained_chara_id":8,"parents":)"
              R"({"a":{"owner_viewer_id":null,"source":"owned","trained_chara_id":7},)"
              R"("b":{"owner_viewer_id":900,"source":"rental","trained_chara_id":8}},)"
              R"("revision":4,"state":"selected","target":"parents"})");
    const ObservedSnapshot seen = observed();
    ASSERT_TRUE(seen.parents);
    EXPECT_EQ(*seen.parents, (ParentSelection{owned(7), rental(8, 900)}));
    EXPECT_TRUE(FakeHost::instance().logged(
        "[corvantile] observed parents changed: a=7/owner=none/Owned; b=8/owner=900/Rental"));

    parents.pump_parents();  // nothing pending any more
    EXPECT_THAT(status_reports(), IsEmpty());
    // Still the two decisions of the first pump; a request is carried out once.
    EXPECT_EQ(career.decisions.size(), 2u);
}

// The browser may send an owner with an owned target; it must play no part in choosing or verifying.
TEST_F(ParentStepTest, AnOwnedTargetSentWithAnOwnerIsSelected) {
    struct Case {
        const char* name;
        // When true, the driver has to recognise the parent in the slot despite the owner 123 in
        // the request; when false, it has to find and choose it.
        bool already_in_slot;
    };
    const Case cases[] = {{"ChosenByTheDriver", false}, {"AlreadyInTheSlot", true}};
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    std::uint64_t revision = 1;
    for (const Case& c : cases) {
        // Sets the slot for each round explicitly, because the round before leaves the character
        // in it.
        career.set_parent_in_slot(view.entry, 1, c.already_in_slot ? seven : nullptr);
        plan_parents(revision++, R"({"a":{"trained_chara_id":7,"source":"owned","owner_viewer_id":123}})");
        parents.pump_parents();
        const std::vector<nlohmann::json> reports = status_reports();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0]["state"], "selected") << c.name << ": " << write_json(reports[0]);
        // The report states the owner as null, so the 123 that was sent is dropped and not echoed.
        EXPECT_EQ(write_json(reports[0]["parents"]["a"]),
                  R"({"owner_viewer_id":null,"source":"owned","trained_chara_id":7})")
            << c.name;
        EXPECT_EQ(career.parent_in_slot(view.entry, 1), seven) << c.name;
    }
}

TEST_F(ParentStepTest, ReportsAndObservationsAreSignalledWithNoCoordinatorMutexHeld) {
    game.add_trained_chara_data(7);
    plan_parents(4, R"({"a":{"trained_chara_id":7,"source":"owned"}})");
    // Installed after the plan is handed over, so only signals from the pump are counted.
    probe_listener();
    parents.pump_parents();
    // The probes use the fixture's coordinator from other threads, and one that found a mutex held
    // may still be waiting after its 200 ms. They have to end before the results are checked.
    for (auto& probe : probes) probe.wait();
    EXPECT_EQ(listener_calls, 3) << "the first observation, the report and the observation after it";
    EXPECT_EQ(told_under_lock, 0);
}

TEST_F(ParentStepTest, DoesNothingWhileNoStepIsShown) {
    screen.hidden();
    game.add_trained_chara_data(7);
    plan_parents(4, R"({"a_trained_chara_id":7})");
    run_parent_step();
    EXPECT_THAT(capture_calls, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_THAT(career.decisions, IsEmpty());
}

// Derives from `DriverFixture` directly, since `ParentFixture` would install the resolver in its
// set-up.
class ParentStepWithoutResolverTest : public DriverFixture {};

TEST_F(ParentStepWithoutResolverTest, DoesNothing) {
    const CareerStartScreen view = career.new_screen();
    screen.shown(view.succession_step);
    game.add_trained_chara_data(7);
    plan_parents(4, R"({"a_trained_chara_id":7})");
    run_parent_step();
    EXPECT_THAT(capture_calls, IsEmpty());
    EXPECT_THAT(status_reports(), IsEmpty());
    EXPECT_FALSE(observed().parents);
}

// ---- wrapped identities ----------------------------------------------------------------------------

// The trained characters' _id and _ownerViewerId are read as their wrapper classes decode them,
// whichever generation of the wrapper library the game ships.
struct WrapperGenerationCase {
    const char* name;
    testkit::FakeWrapperStyle style;
};

class ParentWrappersTest : public DriverFixture, public ::testing::WithParamInterface<WrapperGenerationCase> {
public:
    ParentWrappersTest() : DriverFixture({}, GetParam().style) {}
    void SetUp() override {
        DriverFixture::SetUp();
        install_parent_resolver();
        screen.shown(view.succession_step);
    }
    testkit::CareerStartScreen view = career.new_screen({100101}, 100101);
};

TEST_P(ParentWrappersTest, AnOwnedAndARentalParentAreSelected) {
    game.add_trained_chara_data(1141);
    career.set_rentals(view.entry,
                       {game.new_trained_chara_data(2002, 900000000124), game.new_trained_chara_data(2002, 900000000123)},
                       {});
    plan_parents(6, R"({"a":{"trained_chara_id":1141,"source":"owned"},)"
                    R"("b":{"trained_chara_id":2002,"owner_viewer_id":900000000123,"source":"rental"}})");
    parents.pump_parents();

    EXPECT_THAT(report_states(), ElementsAre("selected"));
    const ObservedSnapshot seen = observed();
    ASSERT_TRUE(seen.parents);
    EXPECT_EQ(*seen.parents, (ParentSelection{owned(1141), rental(2002, 900000000123)}));
}

INSTANTIATE_TEST_SUITE_P(
    Generations, ParentWrappersTest,
    ::testing::Values(
        WrapperGenerationCase{"XorByDecrypt", {testkit::WrapperGeneration::Xor, testkit::WrapperMethods::DecryptAndEncrypt}},
        WrapperGenerationCase{"XorBuiltIn", {testkit::WrapperGeneration::Xor, testkit::WrapperMethods::None}},
        WrapperGenerationCase{"ShuffledByDecrypt",
                              {testkit::WrapperGeneration::XorShuffled, testkit::WrapperMethods::DecryptOnly}},
        WrapperGenerationCase{"HashedByDecrypt",
                              {testkit::WrapperGeneration::HashedAdd, testkit::WrapperMethods::DecryptAndEncrypt}},
        WrapperGenerationCase{"HashedBuiltIn", {testkit::WrapperGeneration::HashedAdd, testkit::WrapperMethods::None}},
        WrapperGenerationCase{"HashedMismatchedPair",
                              {testkit::WrapperGeneration::HashedAdd, testkit::WrapperMethods::MismatchedPair}}),
    [](const ::testing::TestParamInfo<WrapperGenerationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantile::selection
