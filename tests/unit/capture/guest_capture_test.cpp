#include "capture/guest_capture.h"
#include "il2cpp/obscured.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "il2cpp/exports.h"
#include "support/json_record.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/msgpack_from_json.h"
#include "testkit/msgpack_writer.h"

namespace corvantile::capture {
namespace {

using Json = nlohmann::json;
using testkit::MsgpackWriter;
using Owners = RentalOwnerIndex::Owners;

// ---- packet capture -----------------------------------------------------------------------------

class PacketGuestsTest : public ::testing::Test {
protected:
    // The guest records of `data` for one kind, with the text checked to be compact JSON.
    std::optional<std::string> capture(const MsgpackWriter& data, std::string_view key = RENTAL_DATA_KEY,
                                       std::string_view source = RENTAL_SOURCE, bool event_rental = false) {
        Result<MsgpackDocument> document = decode_msgpack(data.span());
        if (!document) {
            // Bytes that do not decode are a mistake in the test's own data. Reporting them here
            // keeps this nullopt from passing for the one that means the guest data is absent.
            ADD_FAILURE() << document.error();
            return std::nullopt;
        }
        // The size is that of the whole response in bytes, not the number of characters; the room
        // for the text is worked out from it.
        return capture_packet_guests(document->root(), data.span().size(), key, source, event_rental, index);
    }
    // Convenient for ordinary data. A JSON object holds each key once and has text keys alone, so
    // tests of repeated keys, integer keys or broken UTF-8 use the writer overload directly.
    std::optional<std::string> capture(const Json& data, std::string_view key = RENTAL_DATA_KEY,
                                       std::string_view source = RENTAL_SOURCE, bool event_rental = false) {
        MsgpackWriter writer;
        testkit::write_json_value(writer, data);
        return capture(writer, key, source, event_rental);
    }
    // Character 77 owned by viewer 5 appears in none of the responses. If it is still there after
    // a capture, the index was left alone; if it is gone, the index was replaced.
    void seed_index() { index.replace({{77, {5}}}); }

    RentalOwnerIndex index;
};

TEST_F(PacketGuestsTest, CharactersBecomeRecordsWithTheirOwnersAndTheirNames) {
    // Character 12 has viewer_id 0, so its owner comes from owner_viewer_id, 901; character 14 has
    // just -3 and gets no owner. Viewer 901's name is the number 7, which is not text, so
    // user_name "Ren" is taken ahead of trainer_name. Viewer 902 has no summary and stays unnamed,
    // and the summary of 903 matches no character.
    const Json data = {{"succession_trained_chara_data",
                        {{"succession_trained_chara_array",
                          {{{"trained_chara_id", 11}, {"viewer_id", 900}, {"card_id", 100101}},
                           {{"trained_chara_id", 12}, {"viewer_id", 0}, {"owner_viewer_id", 901}},
                           {{"trained_chara_id", 13}, {"owner_viewer_id", 902}},
                           {{"trained_chara_id", 14}, {"viewer_id", -3}}}},
                         {"summary_user_info_array",
                          {{{"viewer_id", 900}, {"name", "Aoi"}},
                           {{"viewer_id", 901}, {"name", 7}, {"user_name", "Ren"}, {"trainer_name", "later"}},
                           {{"viewer_id", 903}, {"trainer_name", "Mio"}}}}}}};
    // Keys come out sorted, which puts the added members first because an underscore sorts before
    // lower-case letters. An unknown owner or name is left out, not written as null.
    EXPECT_EQ(
        capture(data),
        R"([{"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_owner_name":"Aoi",)"
        R"("_corvantile_owner_viewer_id":900,"_corvantile_source":"rental","card_id":100101,"trained_chara_id":11,"viewer_id":900},)"
        R"({"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_owner_name":"Ren",)"
        R"("_corvantile_owner_viewer_id":901,"_corvantile_source":"rental","owner_viewer_id":901,"trained_chara_id":12,"viewer_id":0},)"
        R"({"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_owner_viewer_id":902,)"
        R"("_corvantile_source":"rental","owner_viewer_id":902,"trained_chara_id":13},)"
        R"({"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_source":"rental","trained_chara_id":14,"viewer_id":-3}])");
}

TEST_F(PacketGuestsTest, SummariesThatNameNoOneArePassedOverAndALaterOneRenames) {
    // The outer braces make an array of one character, the inner ones its members.
    const Json characters = {{{"trained_chara_id", 1}, {"viewer_id", 900}}};
    struct Case {
        Json summaries;
        std::optional<std::string> name;  // of viewer 900
    };
    // A later summary replaces an earlier name when it has one to give: "Aoi again" wins, but a
    // null name leaves "Aoi". The ids "900" and 900.0 are not integers, so they name no one, and
    // entries that are not maps are skipped.
    const Case cases[] = {
        {Json::array({{{"viewer_id", 900}, {"name", "Aoi"}}, {{"viewer_id", 900}, {"name", "Aoi again"}}}),
         "Aoi again"},
        {Json::array({{{"viewer_id", 900}, {"name", "Aoi"}}, {{"viewer_id", 900}, {"name", nullptr}}}), "Aoi"},
        {Json::array({{{"viewer_id", "900"}, {"name", "text id"}}}), std::nullopt},
        {Json::array({{{"viewer_id", 900.0}, {"name", "float id"}}}), std::nullopt},
        {Json::array({{{"name", "no id"}}, 900, "900", nullptr}), std::nullopt},
        {Json::array({{{"viewer_id", 900}, {"nickname", "other member"}}}), std::nullopt},
        {Json{{"viewer_id", 900}, {"name", "not an array"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Json data = {
            {"succession_trained_chara_data",
             {{"succession_trained_chara_array", characters}, {"summary_user_info_array", c.summaries}}}};
        const std::optional<std::string> text = capture(data);
        ASSERT_TRUE(text) << c.summaries.dump();
        const Json record = parse_json(*text).value().at(0);
        // The owner id comes from the character itself, so unusable summaries cost the record its
        // name but nothing else.
        EXPECT_EQ(record.at("_corvantile_owner_viewer_id"), 900) << c.summaries.dump();
        if (c.name) {
            EXPECT_EQ(record.value("_corvantile_owner_name", ""), *c.name) << c.summaries.dump();
        } else {
            // Packet records have no fallback name, unlike screen records, which fall back to a
            // text for their source.
            EXPECT_FALSE(record.contains("_corvantile_owner_name")) << c.summaries.dump();
        }
    }
}

TEST_F(PacketGuestsTest, AnOwnerNameThatIsNotUtf8IsItsByteList) {
    // Built with the writer because the byte 0xFF occurs in no valid UTF-8 text.
    MsgpackWriter data;
    // map and array write just a count, so the calls that follow have to supply exactly that many
    // entries or elements.
    data.map(1).string(RENTAL_DATA_KEY).map(2);
    data.string("succession_trained_chara_array").array(1).map(1).string("viewer_id").integer(900);
    data.string("summary_user_info_array")
        .array(1)
        .map(2)
        .string("viewer_id")
        .integer(900)
        .string("name")
        .string("\xFF\x01");
    // The bytes are 255 and 1 in decimal. The name stays a JSON string whose text looks like a
    // list; it does not become an array.
    EXPECT_EQ(capture(data),
              R"([{"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_owner_name":"[255, 1]",)"
              R"("_corvantile_owner_viewer_id":900,"_corvantile_source":"rental","viewer_id":900}])");
}

TEST_F(PacketGuestsTest, RecordsThatAreNotMapsAreLeftOutAndTheRecordsOwnMembersFollowTheJsonForm) {
    MsgpackWriter data;
    data.map(1).string(RENTAL_DATA_KEY).map(1).string("succession_trained_chara_array").array(4);
    // The first three of the four elements are not maps, so one record remains.
    data.integer(5).string("x").array(0);
    // Integer keys are dropped, and the later "viewer_id" is the one the record keeps and is owned by.
    data.map(4)
        .integer(1)
        .integer(2)
        .string("viewer_id")
        .integer(5)
        .string("viewer_id")
        .integer(6)
        .string("_corvantile_guest")
        .boolean(false);
    // The record arrives with _corvantile_guest set to false and leaves with true: the added
    // members overwrite those of the same name in the response.
    EXPECT_EQ(capture(data),
              R"([{"_corvantile_event_rental":false,"_corvantile_guest":true,"_corvantile_owner_viewer_id":6,)"
              R"("_corvantile_source":"rental","viewer_id":6}])");
}

TEST_F(PacketGuestsTest, MissingOrMistypedShapesGiveNothingAndLeaveTheIndex) {
    const Json characters = {{{"trained_chara_id", 1}, {"viewer_id", 900}}};
    // The cases go inward from the root: a root that is not a map, another key, data that is an
    // array, no character array, an object in its place, and null in its place.
    const Json absent[] = {
        Json::array(),
        Json{{"other_data", {{"succession_trained_chara_array", characters}}}},
        Json{{"succession_trained_chara_data", Json::array({characters})}},
        Json{{"succession_trained_chara_data", {{"summary_user_info_array", Json::array()}}}},
        Json{{"succession_trained_chara_data", {{"succession_trained_chara_array", {{"trained_chara_id", 1}}}}}},
        Json{{"succession_trained_chara_data", {{"succession_trained_chara_array", nullptr}}}},
    };
    for (const Json& data : absent) {
        // Seeded again on each pass, so every case starts from the same index and is judged on its
        // own.
        seed_index();
        EXPECT_EQ(capture(data), std::nullopt) << data.dump();
        EXPECT_EQ(index.owners_of(77), Owners{5}) << data.dump();
    }
}

TEST_F(PacketGuestsTest, AnEmptyCharacterArrayGivesAnEmptyTextAndAnEmptyIndex) {
    seed_index();
    // An empty array is an answer, namely that there are no rentals, so it clears the index. A
    // missing array is no answer and leaves the index as it was.
    EXPECT_EQ(capture(Json{{"succession_trained_chara_data", {{"succession_trained_chara_array", Json::array()}}}}),
              "[]");
    EXPECT_EQ(index.owners_of(77), std::nullopt);
}

// Room for the text follows the response's size, not the element count: 40,000,000 one-byte
// elements (none of them a character record) make a 38 MiB response whose text is "[]".
TEST_F(PacketGuestsTest, ManyOneByteElementsGiveAnEmptyTextAndAnEmptyIndex) {
    constexpr std::size_t elements = 40'000'000;
    MsgpackWriter data;
    data.map(1).string(RENTAL_DATA_KEY).map(1).string("succession_trained_chara_array");
    // The elements are written as one block of raw bytes; each byte 0x01 is a complete MessagePack
    // integer, so the block matches the announced count.
    data.array(elements).raw(std::string(elements, '\x01'));
    seed_index();
    EXPECT_EQ(capture(data), "[]");
    EXPECT_EQ(index.owners_of(77), std::nullopt);
}

TEST_F(PacketGuestsTest, TheFirstEntryOfAKeyHoldsTheData) {
    MsgpackWriter data;
    data.map(2).string(RENTAL_DATA_KEY).map(1).string("succession_trained_chara_array").array(0);
    // This second entry holds a map that would give a record, so "[]" shows it is not read. Inside
    // a character record the rule is the reverse: the later of two equal keys is kept.
    data.string(RENTAL_DATA_KEY).map(1).string("succession_trained_chara_array").array(1).map(0);
    EXPECT_EQ(capture(data), "[]");
}

TEST_F(PacketGuestsTest, TheRentalCaptureReplacesTheOwnerIndexWithTheOwnersOfEveryCharacter) {
    seed_index();
    // Character 11 appears three times, with owners 902, 900 and 902, the second one given by
    // owner_viewer_id. The other entries lack an owner or test the id: zero, the largest signed
    // 32-bit value, one above it, text, and no id at all.
    const Json data = {{"succession_trained_chara_data",
                        {{"succession_trained_chara_array",
                          {{{"trained_chara_id", 11}, {"viewer_id", 902}},
                           {{"trained_chara_id", 11}, {"owner_viewer_id", 900}},
                           {{"trained_chara_id", 11}, {"viewer_id", 902}},
                           {{"trained_chara_id", 12}},
                           {{"trained_chara_id", 0}, {"viewer_id", 903}},
                           {{"trained_chara_id", 2147483647}, {"viewer_id", 904}},
                           {{"trained_chara_id", 2147483648LL}, {"viewer_id", 905}},
                           {{"trained_chara_id", "13"}, {"viewer_id", 906}},
                           {{"viewer_id", 907}}}}}}};
    // Ids that are unfit for the index do not make the capture fail; the text is still returned.
    ASSERT_TRUE(capture(data));
    // The three entries merge into one list in which the repeated 902 appears once.
    EXPECT_EQ(index.owners_of(11), (Owners{900, 902}));
    EXPECT_EQ(index.owners_of(12), std::nullopt);
    EXPECT_EQ(index.owners_of(0), std::nullopt);
    EXPECT_EQ(index.owners_of(2147483647), Owners{904});
    // The id "13" is text and is not converted to the number.
    EXPECT_EQ(index.owners_of(13), std::nullopt);
    // The seeded entry is gone, so the new owners replace the index and are not merged into it.
    EXPECT_EQ(index.owners_of(77), std::nullopt);
}

TEST_F(PacketGuestsTest, TheEventRentalCaptureMarksItsRecordsAndLeavesTheIndex) {
    seed_index();
    const Json data = {{"event_succession_trained_chara_data",
                        {{"succession_trained_chara_array", {{{"trained_chara_id", 11}, {"viewer_id", 902}}}}}}};
    // Key, source and flag describe one kind of rental together. The defaults are those of the
    // ordinary rental, so all three have to be given here.
    EXPECT_EQ(capture(data, EVENT_RENTAL_DATA_KEY, EVENT_RENTAL_SOURCE, true),
              R"([{"_corvantile_event_rental":true,"_corvantile_guest":true,"_corvantile_owner_viewer_id":902,)"
              R"("_corvantile_source":"event_rental","trained_chara_id":11,"viewer_id":902}])");
    // Character 77 stays and 11 is not added, so the index keeps what it held before the event
    // rental capture.
    EXPECT_EQ(index.owners_of(77), Owners{5});
    EXPECT_EQ(index.owners_of(11), std::nullopt);
}

// ---- screen records -----------------------------------------------------------------------------

Json screen_record(const Json& parent, const Json& users = nullptr, std::string_view source = RENTAL_SOURCE) {
    const Json records = screen_guest_records(Json::array({parent}), users, source);
    return records.empty() ? Json() : records.at(0);
}

// Being present is enough for a name to win: card_id 1 hides CardId 2 and _cardId 3, and a null
// rank is copied as null. Members without a place in the record, such as "extra", are dropped.
TEST(ScreenGuestRecords, MembersComeFromTheFirstPresentSourceName) {
    struct Case {
        // Names may be written in snake case, in Pascal case, with a leading underscore or as a
        // property's backing field; each maps to one snake-case name in the record.
        Json parent;
        Json expected;  // the record without the plug-in's members
    };
    // A list may be a plain array or a managed list with _items and _size. Items 1, 2, 0, 0 with
    // size 2 give 1, 2, because the rest is spare capacity. A size of 9 or -1 does not fit, so the
    // items are all kept; without _items the member is left out. Factors need a positive integer
    // id, so 0, "104" and the bare number 103 disappear. Succession characters follow the same
    // naming and list rules one level down.
    const Case cases[] = {
        {{{"trained_chara_id", 5}, {"TrainedCharaId", 6}, {"_id", 7}}, {{"trained_chara_id", 5}}},
        {{{"TrainedCharaId", 6}, {"_id", 7}}, {{"trained_chara_id", 6}}},
        {{{"trainedCharaId", 8}}, {{"trained_chara_id", 8}}},
        {{{"_id", 7}, {"<CardId>k__BackingField", 100101}, {"Rank", 12}, {"_rankScore", 9000}},
         {{"trained_chara_id", 7}, {"card_id", 100101}, {"rank", 12}, {"rank_score", 9000}}},
        {{{"_id", 7}, {"card_id", 1}, {"CardId", 2}, {"_cardId", 3}, {"rank", nullptr}},
         {{"trained_chara_id", 7}, {"card_id", 1}, {"rank", nullptr}}},
        {{{"_id", 7},
          {"FactorInfoArray",
           {{{"FactorId", 101}},
            {{"factor_id", 0}},
            {{"<FactorId>k__BackingField", 102}, {"level", 3}},
            103,
            {{"factor_id", "104"}}}}},
         {{"trained_chara_id", 7}, {"factor_info_array", {{{"factor_id", 101}}, {{"factor_id", 102}}}}}},
        {{{"_id", 7}, {"win_saddle_id_array", {1, 2, 3}}},
         {{"trained_chara_id", 7}, {"win_saddle_id_array", {1, 2, 3}}}},
        {{{"_id", 7}, {"_winSaddleIdArray", {{"_items", {1, 2, 0, 0}}, {"_size", 2}, {"_version", 4}}}},
         {{"trained_chara_id", 7}, {"win_saddle_id_array", {1, 2}}}},
        {{{"_id", 7}, {"WinSaddleIdArray", {{"_items", {1, 2, 0, 0}}, {"_size", 9}}}},
         {{"trained_chara_id", 7}, {"win_saddle_id_array", {1, 2, 0, 0}}}},
        {{{"_id", 7}, {"WinSaddleIdArray", {{"_items", {1, 2}}, {"_size", -1}}}},
         {{"trained_chara_id", 7}, {"win_saddle_id_array", {1, 2}}}},
        {{{"_id", 7}, {"WinSaddleIdArray", {{"_size", 1}}}}, {{"trained_chara_id", 7}}},
        {{{"_id", 7}, {"WinSaddleIdArray", 5}}, {{"trained_chara_id", 7}}},
        {{{"_id", 7},
          {"<SuccessionCharaList>k__BackingField",
           {{"_items",
             {{{"_positionId", 10},
               {"CardId", 100201},
               {"_rank", 3},
               {"FactorInfoArray", {{{"FactorId", 201}}}},
               {"WinSaddleIdArray", {4}},
               {"extra", 1}},
              {{"PositionId", 20}},
              nullptr}},
            {"_size", 2}}}},
         {{"trained_chara_id", 7},
          {"succession_chara_array",
           {{{"position_id", 10},
             {"card_id", 100201},
             {"rank", 3},
             {"factor_info_array", {{{"factor_id", 201}}}},
             {"win_saddle_id_array", {4}}},
            {{"position_id", 20}}}}}},
        {{{"_id", 7}, {"succession_chara_array", {{{"position_id", 1}}, 5}}},
         {{"trained_chara_id", 7}, {"succession_chara_array", {{{"position_id", 1}}}}}},
    };
    for (const Case& c : cases) {
        Json record = screen_record(c.parent);
        // The owner name is erased too, because a record gets its source's fallback name even
        // without users. No owner id needs erasing, since none of these parents has one. Erasing
        // an absent key does nothing.
        for (const char* added : {"_corvantile_guest", "_corvantile_source", "_corvantile_owner_name"})
            record.erase(added);
        EXPECT_EQ(record, c.expected) << c.parent.dump();
    }
}

TEST(ScreenGuestRecords, ParentsWithoutAUsableTrainedCharaIdGiveNoRecord) {
    // A usable id is an integer from 1 to 2147483647. Text and floats are not converted, and a
    // null trained_chara_id hides the usable _id 5 beside it.
    const Json parents = Json::array({
        {{"_id", 0}},
        {{"_id", -1}},
        {{"_id", 2147483648LL}},
        {{"_id", "5"}},
        {{"_id", 5.0}},
        {{"card_id", 5}},
        {{"trained_chara_id", nullptr}, {"_id", 5}},
        5,
        nullptr,
        {{"_id", 2147483647}},
        {{"_id", 1}},
    });
    const Json records = screen_guest_records(parents, nullptr, RENTAL_SOURCE);
    ASSERT_EQ(records.size(), 2u);
    // Records keep the parents' order without gaps, so the last two parents become records 0 and
    // 1.
    EXPECT_EQ(records[0].at("trained_chara_id"), 2147483647);
    EXPECT_EQ(records[1].at("trained_chara_id"), 1);
}

TEST(ScreenGuestRecords, OwnersAreNamedByTheUsersThenByTheParentThenByTheSource) {
    // Viewer 901 carries two ids and two names, and the snake-case forms win: the id is 901, not
    // 1, and the name "ren", not "Ren". The name of 902 is a number, so that viewer counts as
    // unnamed.
    const Json users = Json::array({
        {{"<ViewerId>k__BackingField", 900}, {"_name", "Aoi"}},
        {{"viewer_id", 901}, {"ViewerId", 1}, {"Name", "Ren"}, {"name", "ren"}},
        {{"_viewerId", 902}, {"name", 5}},
        {{"name", "nobody"}},
        3,
    });
    struct Case {
        Json parent;
        std::string_view source;
        Json owner;  // null when the record has no owner viewer id
        // For viewer 902, whom the users do not name, the parent's "carried" is used; for viewer
        // 900 "Aoi" beats it. A carried name of 5 is not text, so the source's fallback applies.
        std::string name;
    };
    // _ownerViewerId 900 comes before viewer_id 901. Zero is kept as an owner id, while -5 gives
    // none. The text "900" gives none either, although a usable viewer_id stands beside it,
    // because the first present name decides.
    const Case cases[] = {
        {{{"_id", 1}, {"_ownerViewerId", 900}}, RENTAL_SOURCE, 900, "Aoi"},
        {{{"_id", 1}, {"viewer_id", 901}, {"_ownerViewerId", 900}}, RENTAL_SOURCE, 900, "Aoi"},
        {{{"_id", 1}, {"OwnerViewerId", 901}}, RENTAL_SOURCE, 901, "ren"},
        {{{"_id", 1}, {"_viewerId", 902}}, RENTAL_SOURCE, 902, "Friend rental"},
        {{{"_id", 1}, {"_viewerId", 902}, {"_corvantile_owner_name", "carried"}}, RENTAL_SOURCE, 902, "carried"},
        {{{"_id", 1}, {"_ownerViewerId", 900}, {"_corvantile_owner_name", "carried"}}, EVENT_RENTAL_SOURCE, 900, "Aoi"},
        {{{"_id", 1}, {"_ownerViewerId", 0}}, EVENT_RENTAL_SOURCE, 0, "Event rental"},
        {{{"_id", 1}, {"_ownerViewerId", -5}}, EVENT_RENTAL_SOURCE, nullptr, "Event rental"},
        {{{"_id", 1}, {"_ownerViewerId", "900"}, {"viewer_id", 900}}, RENTAL_SOURCE, nullptr, "Friend rental"},
        {{{"_id", 1}, {"_corvantile_owner_name", 5}}, RENTAL_SOURCE, nullptr, "Friend rental"},
    };
    for (const Case& c : cases) {
        const Json record = screen_record(c.parent, users, c.source);
        EXPECT_EQ(record.at("_corvantile_guest"), true);
        EXPECT_EQ(record.at("_corvantile_source"), c.source);
        // Reading a missing member as null lets the same comparison cover records without an
        // owner.
        EXPECT_EQ(record.value("_corvantile_owner_viewer_id", Json()), c.owner) << c.parent.dump();
        EXPECT_EQ(record.at("_corvantile_owner_name"), c.name) << c.parent.dump();
    }
}

// ---- screen capture from the entry object ---------------------------------------------------------

class ScreenGuestsTest : public ::testing::Test {
protected:
    // Builds one entry object with a user array and a character array, both null until users() or
    // charas() fills them.
    void SetUp() override {
        testkit::FakeHost::instance().reset();
        ASSERT_TRUE(testkit::bind_runtime_tables());
        // Read after the tables are bound; the serializer was constructed with this member earlier
        // and has to see the values assigned here.
        api = il2cpp::optional_api();
        runtime.add_image("umamusume.dll");
        const testkit::FakeRuntime::SystemClasses& system = runtime.system;
        chara = runtime.add_class("Gallop", "RentalChara")
                    .field("_id", system.int32)
                    .field("_ownerViewerId", system.int64)
                    .field("_cardId", system.int32);
        user = runtime.add_class("Gallop", "UserInfo").field("_viewerId", system.int64).field("_name", system.string);
        entry_class = runtime.add_class("Gallop", "EntryInfo")
                          .field("RentalUserInfoArray", runtime.array_class(user))
                          .field("RentalTrainedCharaArray", runtime.array_class(chara));
        entry = runtime.new_object(entry_class);
        // The capture finds the arrays by byte offset within the entry, so the offsets are taken
        // from the fake class instead of being written as numbers.
        parent_offset = runtime.field_offset(entry_class, "RentalTrainedCharaArray");
        user_offset = runtime.field_offset(entry_class, "RentalUserInfoArray");
    }

    // Ids count from 1 and owners alternate between 900 and 901. Each call puts a new array into
    // the entry in place of the previous one.
    il2cpp::Array* charas(std::size_t count) {
        il2cpp::Array* array = runtime.new_array(chara, count);
        for (std::size_t i = 0; i < count; ++i) {
            il2cpp::Object* object = runtime.new_object(chara);
            runtime.set_field<std::int32_t>(object, "_id", static_cast<std::int32_t>(i + 1));
            runtime.set_field<std::int64_t>(object, "_ownerViewerId", 900 + static_cast<std::int64_t>(i % 2));
            runtime.set_field<std::int32_t>(object, "_cardId", 100101);
            runtime.set_element(array, i, object);
        }
        runtime.set_field(entry, "RentalTrainedCharaArray", array);
        return array;
    }

    // Names viewer 900 and no one else, so characters of viewer 901 show the fallback name.
    void users() {
        il2cpp::Array* array = runtime.new_array(user, 1);
        il2cpp::Object* object = runtime.new_object(user);
        runtime.set_field<std::int64_t>(object, "_viewerId", 900);
        runtime.set_field(object, "_name", runtime.new_string(u"Aoi"));
        runtime.set_element(array, 0, object);
        runtime.set_field(entry, "RentalUserInfoArray", array);
    }

    // The entry is a parameter so that a test can pass null; the api and serializer come from the
    // fixture.
    std::optional<ScreenGuests> capture(il2cpp::Object* of_entry, std::size_t parents, std::size_t users_at,
                                        std::string_view source) {
        return capture_screen_guests(of_entry, parents, users_at, source, api, serializer);
    }

    testkit::FakeRuntime runtime;
    const il2cpp::Il2CppApi required = runtime.required_table();
    il2cpp::OptionalIl2CppApi api;
    EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    ManagedObjectSerializer serializer{{required, api}, enums, decoders};
    il2cpp::Class* chara = nullptr;
    il2cpp::Class* user = nullptr;
    il2cpp::Class* entry_class = nullptr;
    il2cpp::Object* entry = nullptr;
    std::size_t parent_offset = 0;
    std::size_t user_offset = 0;
};

TEST_F(ScreenGuestsTest, TheEntrysListsBecomeRecordsNamedByTheUsers) {
    charas(2);
    users();
    const std::optional<ScreenGuests> guests = capture(entry, parent_offset, user_offset, RENTAL_SOURCE);
    ASSERT_TRUE(guests);
    EXPECT_EQ(guests->count, 2u);
    // Screen records carry no _corvantile_event_rental member, unlike packet records; the source
    // member alone tells the kind.
    EXPECT_EQ(guests->text,
              R"([{"_corvantile_guest":true,"_corvantile_owner_name":"Aoi","_corvantile_owner_viewer_id":900,)"
              R"("_corvantile_source":"rental","card_id":100101,"trained_chara_id":1},)"
              R"({"_corvantile_guest":true,"_corvantile_owner_name":"Friend rental","_corvantile_owner_viewer_id":901,)"
              R"("_corvantile_source":"rental","card_id":100101,"trained_chara_id":2}])");
}

TEST_F(ScreenGuestsTest, WithoutAUserListTheOwnersKeepTheSourcesName) {
    charas(1);
    users();
    // users() has stored a name for viewer 900, so "Event rental" proves that the list was not
    // read. A bad user offset costs the names, whereas a bad character offset stops the capture.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{12}, std::size_t{1032}}) {
        const std::optional<ScreenGuests> guests = capture(entry, parent_offset, offset, EVENT_RENTAL_SOURCE);
        ASSERT_TRUE(guests) << offset;
        EXPECT_EQ(parse_json(guests->text).value().at(0).at("_corvantile_owner_name"), "Event rental") << offset;
    }
    // The offset is good again, but the array behind it is null; the result is the same fallback.
    runtime.set_field<il2cpp::Array*>(entry, "RentalUserInfoArray", nullptr);
    const std::optional<ScreenGuests> guests = capture(entry, parent_offset, user_offset, RENTAL_SOURCE);
    ASSERT_TRUE(guests);
    EXPECT_EQ(parse_json(guests->text).value().at(0).at("_corvantile_owner_name"), "Friend rental");
}

TEST_F(ScreenGuestsTest, ListsOfUpTo4096CharactersAreCaptured) {
    charas(4096);
    const std::optional<ScreenGuests> guests = capture(entry, parent_offset, user_offset, RENTAL_SOURCE);
    ASSERT_TRUE(guests);
    EXPECT_EQ(guests->count, 4096u);
    // One character above the limit refuses the whole list; it is not cut down to 4096.
    charas(4097);
    EXPECT_EQ(capture(entry, parent_offset, user_offset, RENTAL_SOURCE), std::nullopt);
}

TEST_F(ScreenGuestsTest, NothingIsCapturedWithoutAnEntryAPlausibleOffsetOrAParentArray) {
    // This call has to come before charas(1), while the entry's character array is still null.
    EXPECT_EQ(capture(entry, parent_offset, user_offset, RENTAL_SOURCE), std::nullopt);  // null array
    charas(1);
    EXPECT_EQ(capture(nullptr, parent_offset, user_offset, RENTAL_SOURCE), std::nullopt);
    // Offsets 0 and 8 lie in the header of a 64-bit managed object, 20 is not a multiple of the
    // pointer size 8, and 1032 is aligned but too large to be accepted.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{8}, std::size_t{20}, std::size_t{1032}}) {
        EXPECT_EQ(capture(entry, offset, user_offset, RENTAL_SOURCE), std::nullopt) << offset;
    }
    // The same entry is captured once the arguments are good, so each refusal since charas(1) came
    // from the one argument that was changed.
    EXPECT_TRUE(capture(entry, parent_offset, user_offset, RENTAL_SOURCE));
}

}  // namespace
}  // namespace corvantile::capture
