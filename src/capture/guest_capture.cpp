#include "capture/guest_capture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include "capture/marker_scan.h"
#include "capture/msgpack_json_writer.h"
#include "capture/serialized_members.h"
#include "il2cpp/exports.h"
#include "support/json_record.h"

namespace corvantile::capture {
namespace {

using Json = nlohmann::json;

// The owner index is keyed by 32-bit ids, so both paths treat an id above 2147483647 as unusable.
constexpr std::int64_t LARGEST_TRAINED_CHARA_ID = std::numeric_limits<std::int32_t>::max();

// ---- members the plug-in adds -------------------------------------------------------------------
constexpr std::string_view GUEST_MEMBER = "_corvantile_guest";
constexpr std::string_view SOURCE_MEMBER = "_corvantile_source";
constexpr std::string_view OWNER_VIEWER_ID_MEMBER = "_corvantile_owner_viewer_id";
constexpr std::string_view OWNER_NAME_MEMBER = "_corvantile_owner_name";
constexpr std::string_view EVENT_RENTAL_MEMBER = "_corvantile_event_rental";

// ---- packet capture: members of the response's succession data ----------------------------------
constexpr std::string_view SUMMARIES_KEY = "summary_user_info_array";
constexpr std::string_view VIEWER_ID_KEY = "viewer_id";
constexpr std::string_view OWNER_VIEWER_ID_KEY = "owner_viewer_id";
constexpr std::string_view TRAINED_CHARA_ID_KEY = "trained_chara_id";
constexpr std::array<std::string_view, 3> SUMMARY_NAME_KEYS = {"name", "user_name", "trainer_name"};

// Room for the records of one response, so that the text is rarely copied while it grows: the
// records' JSON is about one and a half times their MessagePack, and no more records can arrive
// than the response holds. The element count alone says nothing: a response of one-byte elements
// declares one per byte.
std::size_t expected_records_length(std::size_t response_length) {
    // A response of 1000 bytes reserves 1502; the last 2 cover the enclosing brackets.
    return response_length + response_length / 2 + 2;
}

// ---- screen capture: the game's field names, tried in order --------------------------------------
using Names = std::span<const std::string_view>;
constexpr std::string_view SCREEN_USER_VIEWER_ID[] = {"viewer_id", "ViewerId", "_viewerId",
                                                      "<ViewerId>k__BackingField"};
constexpr std::string_view SCREEN_USER_NAME[] = {"name", "user_name", "trainer_name",
                                                 "Name", "_name",     "<Name>k__BackingField"};
constexpr std::string_view SCREEN_TRAINED_CHARA_ID[] = {"trained_chara_id", "TrainedCharaId", "trainedCharaId", "_id"};
constexpr std::string_view SCREEN_CARD_ID[] = {"card_id", "CardId", "_cardId", "<CardId>k__BackingField"};
constexpr std::string_view SCREEN_RANK[] = {"rank", "Rank", "_rank"};
constexpr std::string_view SCREEN_RANK_SCORE[] = {"rank_score", "RankScore", "_rankScore"};
constexpr std::string_view SCREEN_FACTORS[] = {"factor_info_array", "FactorInfoArray",
                                               "<FactorDataArray>k__BackingField"};
constexpr std::string_view SCREEN_FACTOR_ID[] = {"factor_id", "FactorId", "<FactorId>k__BackingField"};
constexpr std::string_view SCREEN_WIN_SADDLES[] = {"win_saddle_id_array", "WinSaddleIdArray", "_winSaddleIdArray"};
constexpr std::string_view SCREEN_SUCCESSION_CHARAS[] = {"succession_chara_array", "SuccessionCharaArray",
                                                         "<SuccessionCharaList>k__BackingField"};
constexpr std::string_view SCREEN_POSITION_ID[] = {"position_id", "PositionId", "_positionId"};
constexpr std::string_view SCREEN_OWNER_VIEWER_ID[] = {"_ownerViewerId", "viewer_id",     "owner_viewer_id",
                                                       "ViewerId",       "OwnerViewerId", "_viewerId"};
// A managed List<T> as the serializer writes it.
constexpr std::string_view LIST_ITEMS = "_items";
// The backing array of a List<T> is as long as the list's capacity, so only its first _size slots
// are items.
constexpr std::string_view LIST_SIZE = "_size";

// Field offsets that can hold a reference of the entry object.
constexpr std::size_t SMALLEST_FIELD_OFFSET = 16;
constexpr std::size_t LARGEST_FIELD_OFFSET = 1024;

// ---- packet capture -----------------------------------------------------------------------------

// The members a character's owner and its index entry come from: of each key the last entry, the one
// that the record's JSON form keeps. One pass, as every character is looked at.
struct CharacterMembers {
    // These point into the character's own entries and stay null for a key that does not occur, so
    // they must not outlive the decoded response.
    const MsgpackValue* viewer_id = nullptr;
    const MsgpackValue* owner_viewer_id = nullptr;
    const MsgpackValue* trained_chara_id = nullptr;
};

CharacterMembers character_members(const MsgpackValue& character) {
    CharacterMembers found;
    for (const MsgpackEntry& entry : character.entries()) {
        // MessagePack allows keys of any type, and only text can match the names below.
        if (!entry.key.is_text()) continue;
        const std::string_view key = entry.key.bytes();
        if (key == VIEWER_ID_KEY) {
            found.viewer_id = &entry.value;
        } else if (key == OWNER_VIEWER_ID_KEY) {
            found.owner_viewer_id = &entry.value;
        } else if (key == TRAINED_CHARA_ID_KEY) {
            found.trained_chara_id = &entry.value;
        }
    }
    return found;
}

// An absent value, a non-integer, zero and a negative number all come out as no value, so callers
// need a single test.
std::optional<std::int64_t> positive_integer(const MsgpackValue* value) {
    if (value == nullptr) return std::nullopt;
    const std::optional<std::int64_t> number = value->as_int64();
    if (!number || *number <= 0) return std::nullopt;
    return number;
}

// The second key is a real fallback: viewer_id 0 with owner_viewer_id 42 gives 42. The screen path
// differs, since there the first spelling present decides even when its value is unusable.
std::optional<std::int64_t> packet_owner(const CharacterMembers& members) {
    if (auto owner = positive_integer(members.viewer_id)) return owner;
    return positive_integer(members.owner_viewer_id);
}

// viewer id -> the owner's name as JSON text; a later summary replaces the name of an earlier one.
std::unordered_map<std::int64_t, std::string> packet_owner_names(const MsgpackValue* summaries) {
    std::unordered_map<std::int64_t, std::string> names;
    // Null stands for a response without a usable summary array; its characters are still
    // captured, only without owner names.
    if (summaries == nullptr) return names;
    for (const MsgpackValue& summary : summaries->elements()) {
        const MsgpackValue* viewer_id = summary.find(VIEWER_ID_KEY);
        if (viewer_id == nullptr) continue;
        const std::optional<std::int64_t> id = viewer_id->as_int64();
        if (!id) continue;
        // The first key holding text wins, so a nil name followed by a user_name still gives a
        // name.
        for (const std::string_view key : SUMMARY_NAME_KEYS) {
            const MsgpackValue* name = summary.find(key);
            if (name != nullptr && name->type() == MsgpackType::string) {
                // Stored already encoded as JSON, because the writer puts an added member's value
                // into the record as it stands.
                names.insert_or_assign(*id, MsgpackJsonWriter::text_of(*name));
                break;
            }
        }
    }
    return names;
}

// Owners are collected with repeats, one per character record. std::unique removes only
// neighbouring duplicates, so the sort must come first: 9, 4, 9 becomes 4, 9.
void sort_owner_sets(std::unordered_map<std::int32_t, RentalOwnerIndex::Owners>& owners) {
    for (auto& [id, set] : owners) {
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
    }
}

// ---- screen capture -----------------------------------------------------------------------------

// An array as it is, or the items of a managed list cut to its size.
std::optional<Json> list_items(const Json& value) {
    if (value.is_array()) return value;
    if (!value.is_object()) return std::nullopt;
    const auto items = value.find(LIST_ITEMS);
    if (items == value.end() || !items->is_array()) return std::nullopt;
    Json result = *items;
    const auto size = value.find(LIST_SIZE);
    if (size != value.end()) {
        const std::optional<std::int64_t> count = signed_64_member(&*size);
        if (count && *count >= 0 && static_cast<std::uint64_t>(*count) < result.size()) {
            result.erase(result.begin() + static_cast<std::ptrdiff_t>(*count), result.end());
        }
    }
    return result;
}

void copy_first(Json& record, std::string_view member, const Json& source, Names names) {
    if (const Json* value = first_present_member(source, names)) record[member] = *value;
}

void copy_factors(Json& record, const Json& source) {
    const Json* value = first_present_member(source, SCREEN_FACTORS);
    if (value == nullptr) return;
    std::optional<Json> items = list_items(*value);
    if (!items) return;
    Json factors = Json::array();
    for (const Json& factor : *items) {
        const Json* id = first_present_member(factor, SCREEN_FACTOR_ID);
        const std::optional<std::int64_t> factor_id = signed_64_member(id);
        if (factor_id && *factor_id > 0) factors.push_back(Json{{"factor_id", *id}});
    }
    record["factor_info_array"] = std::move(factors);
}

void copy_win_saddles(Json& record, const Json& source) {
    const Json* value = first_present_member(source, SCREEN_WIN_SADDLES);
    if (value == nullptr) return;
    if (std::optional<Json> items = list_items(*value)) record["win_saddle_id_array"] = std::move(*items);
}

void copy_succession_charas(Json& record, const Json& source) {
    const Json* value = first_present_member(source, SCREEN_SUCCESSION_CHARAS);
    if (value == nullptr) return;
    std::optional<Json> items = list_items(*value);
    if (!items) return;
    Json charas = Json::array();
    for (const Json& chara : *items) {
        if (!chara.is_object()) continue;
        Json entry = Json::object();
        copy_first(entry, "position_id", chara, SCREEN_POSITION_ID);
        copy_first(entry, "card_id", chara, SCREEN_CARD_ID);
        copy_first(entry, "rank", chara, SCREEN_RANK);
        copy_factors(entry, chara);
        copy_win_saddles(entry, chara);
        charas.push_back(std::move(entry));
    }
    record["succession_chara_array"] = std::move(charas);
}

std::map<std::int64_t, std::string> screen_owner_names(const Json& users) {
    std::map<std::int64_t, std::string> names;
    if (!users.is_array()) return names;
    for (const Json& user : users) {
        const std::optional<std::int64_t> viewer_id =
            signed_64_member(first_present_member(user, SCREEN_USER_VIEWER_ID));
        const Json* name = first_present_member(user, SCREEN_USER_NAME);
        if (viewer_id && name != nullptr && name->is_string()) {
            names.insert_or_assign(*viewer_id, name->get<std::string>());
        }
    }
    return names;
}

std::optional<std::int64_t> screen_owner(const Json& parent) {
    const std::optional<std::int64_t> owner = signed_64_member(first_present_member(parent, SCREEN_OWNER_VIEWER_ID));
    if (owner && *owner >= 0) return owner;
    return std::nullopt;
}

// A 64-bit il2cpp object begins with 16 bytes of header, and references are 8-byte aligned: 24
// passes, while 8, 20 and 1032 do not.
bool plausible_field_offset(std::size_t offset) {
    return offset >= SMALLEST_FIELD_OFFSET && offset <= LARGEST_FIELD_OFFSET && offset % 8 == 0;
}

// The object must not be null and the offset must be that of one of its reference fields; the
// plausibility test checks only range and alignment.
il2cpp::Object* read_reference(il2cpp::Object* object, std::size_t offset) {
    il2cpp::Object* value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(object) + offset, sizeof value);
    return value;
}

std::optional<Json> serialized_array(ManagedObjectSerializer& serializer, il2cpp::Object* array) {
    Result<Json> value = parse_json(serializer.serialize(array));
    // Valid JSON of another kind, such as null, is refused as well, so callers can rely on getting
    // an array.
    if (!value || !value->is_array()) return std::nullopt;
    return std::move(*value);
}

}  // namespace

// ---- RentalOwnerIndex ---------------------------------------------------------------------------

void RentalOwnerIndex::replace(std::unordered_map<std::int32_t, Owners> owners) {
    // Declared ahead of the locked block so that it outlives the lock. The first swap empties
    // owners_ into it and the second brings in the new map, so a reader sees either the old index
    // or the new one, never a mixture.
    std::unordered_map<std::int32_t, Owners> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced.swap(owners_);
        owners_.swap(owners);
    }
    // The old map is freed outside the lock.
}

std::optional<RentalOwnerIndex::Owners> RentalOwnerIndex::owners_of(std::int32_t trained_chara_id) const {
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(trained_chara_id);
    if (it == owners_.end()) return std::nullopt;
    // The copy is made under the lock, so the caller's list stays valid after a later replace.
    return it->second;
}

RentalOwnerIndex& rental_owner_index() {
    static RentalOwnerIndex index;
    return index;
}

// ---- packet capture -----------------------------------------------------------------------------

std::optional<std::string> capture_packet_guests(const MsgpackValue& data, std::size_t response_length,
                                                 std::string_view key, std::string_view source, bool event_rental,
                                                 RentalOwnerIndex& index) {
    try {
        const MsgpackValue* kind = data.find(key);
        if (kind == nullptr || kind->type() != MsgpackType::map) return std::nullopt;
        const MsgpackValue* characters = kind->find(GUEST_MARKER);
        if (characters == nullptr || characters->type() != MsgpackType::array) return std::nullopt;
        const MsgpackValue* summaries = kind->find(SUMMARIES_KEY);
        const auto names =
            packet_owner_names(summaries != nullptr && summaries->type() == MsgpackType::array ? summaries : nullptr);

        const std::string encoded_source = write_json(Json(source));
        std::unordered_map<std::int32_t, RentalOwnerIndex::Owners> owners;
        MsgpackJsonWriter writer(expected_records_length(response_length));
        writer.put("[");
        bool first = true;
        for (const MsgpackValue& character : characters->elements()) {
            if (character.type() != MsgpackType::map) continue;
            const CharacterMembers members = character_members(character);
            const std::optional<std::int64_t> owner = packet_owner(members);

            // In ascending key order, as the writer merges them into the record's own members.
            std::array<AddedMember, 5> added;
            std::size_t count = 0;
            added[count++] = {EVENT_RENTAL_MEMBER, event_rental ? "true" : "false"};
            added[count++] = {GUEST_MEMBER, "true"};
            char owner_digits[20];  // the longest positive 64-bit integer
            if (owner) {
                if (const auto name = names.find(*owner); name != names.end()) {
                    added[count++] = {OWNER_NAME_MEMBER, name->second};
                }
                const char* end = std::to_chars(owner_digits, owner_digits + sizeof owner_digits, *owner).ptr;
                added[count++] = {OWNER_VIEWER_ID_MEMBER,
                                  std::string_view(owner_digits, static_cast<std::size_t>(end - owner_digits))};
            }
            added[count++] = {SOURCE_MEMBER, encoded_source};

            if (!first) writer.put(",");
            first = false;
            writer.write_object(character, std::span<const AddedMember>(added.data(), count));

            if (!event_rental && owner) {
                const std::optional<std::int64_t> id =
                    members.trained_chara_id != nullptr ? members.trained_chara_id->as_int64() : std::nullopt;
                if (id && *id >= 1 && *id <= LARGEST_TRAINED_CHARA_ID) {
                    owners[static_cast<std::int32_t>(*id)].push_back(*owner);
                }
            }
        }
        writer.put("]");
        std::string text = writer.take();
        if (!event_rental) {
            sort_owner_sets(owners);
            index.replace(std::move(owners));
        }
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- screen capture -----------------------------------------------------------------------------

nlohmann::json screen_guest_records(const nlohmann::json& parents, const nlohmann::json& users,
                                    std::string_view source) {
    const std::map<std::int64_t, std::string> names = screen_owner_names(users);
    const std::string_view default_name =
        source == EVENT_RENTAL_SOURCE ? EVENT_RENTAL_OWNER_NAME : FRIEND_RENTAL_OWNER_NAME;
    Json records = Json::array();
    if (!parents.is_array()) return records;
    for (const Json& parent : parents) {
        const Json* id_value = first_present_member(parent, SCREEN_TRAINED_CHARA_ID);
        const std::optional<std::int64_t> id = signed_64_member(id_value);
        if (!id || *id < 1 || *id > LARGEST_TRAINED_CHARA_ID) continue;

        Json record = Json::object();
        record["trained_chara_id"] = *id;
        copy_first(record, "card_id", parent, SCREEN_CARD_ID);
        copy_first(record, "rank", parent, SCREEN_RANK);
        copy_first(record, "rank_score", parent, SCREEN_RANK_SCORE);
        copy_factors(record, parent);
        copy_win_saddles(record, parent);
        copy_succession_charas(record, parent);

        const std::optional<std::int64_t> owner = screen_owner(parent);
        record[GUEST_MEMBER] = true;
        record[SOURCE_MEMBER] = source;
        if (owner) record[OWNER_VIEWER_ID_MEMBER] = *owner;

        const auto known = owner ? names.find(*owner) : names.end();
        const auto carried = parent.find(OWNER_NAME_MEMBER);
        if (known != names.end()) {
            record[OWNER_NAME_MEMBER] = known->second;
        } else if (carried != parent.end() && carried->is_string()) {
            record[OWNER_NAME_MEMBER] = *carried;
        } else {
            record[OWNER_NAME_MEMBER] = default_name;
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<ScreenGuests> capture_screen_guests(il2cpp::Object* entry, std::size_t parent_array_offset,
                                                  std::size_t user_array_offset, std::string_view source) {
    // Supplies the process-wide runtime table and serializer; the overload below does the work.
    return capture_screen_guests(entry, parent_array_offset, user_array_offset, source, il2cpp::optional_api(),
                                 managed_object_serializer());
}

std::optional<ScreenGuests> capture_screen_guests(il2cpp::Object* entry, std::size_t parent_array_offset,
                                                  std::size_t user_array_offset, std::string_view source,
                                                  const il2cpp::OptionalIl2CppApi& api,
                                                  ManagedObjectSerializer& serializer) {
    try {
        // The parent array is required, so an implausible offset or a null reference ends the
        // capture.
        if (entry == nullptr || !plausible_field_offset(parent_array_offset)) return std::nullopt;
        il2cpp::Object* parent_array = read_reference(entry, parent_array_offset);
        if (parent_array == nullptr) return std::nullopt;
        // Checked before serializing, so an oversized array costs nothing. Without array_length
        // the limit is not applied.
        if (api.array_length != nullptr &&
            api.array_length(reinterpret_cast<il2cpp::Array*>(parent_array)) > MAX_SCREEN_RENTAL_LIST) {
            return std::nullopt;
        }
        const std::optional<Json> parents = serialized_array(serializer, parent_array);
        if (!parents) return std::nullopt;

        Json users = nullptr;
        // The user array is optional: with an implausible offset, a null reference or a failed
        // serialization, users stays JSON null, which yields no names, and the records are still
        // built.
        if (plausible_field_offset(user_array_offset)) {
            if (il2cpp::Object* user_array = read_reference(entry, user_array_offset)) {
                if (std::optional<Json> serialized = serialized_array(serializer, user_array)) {
                    users = std::move(*serialized);
                }
            }
        }
        const Json records = screen_guest_records(*parents, users, source);
        // The count is of the records kept, not of the array's slots. No usable parent still means
        // success, with an empty array and a count of 0.
        return ScreenGuests{write_json(records), records.size()};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace corvantile::capture
