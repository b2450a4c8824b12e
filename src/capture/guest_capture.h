#pragma once
// Guest characters (friends' rental characters and event-rental characters) as guest records: one
// JSON object per character, marked with the plug-in's "_corvantile_" members and its owner. They
// come from the server responses that carry succession data (the packet capture) and from the
// rental lists that the succession screen holds (the screen capture). The packet capture also keeps
// the rental owner index that the parent driver uses to attribute a rental character to its owner.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/msgpack.h"
#include "capture/serializer.h"
#include "il2cpp/api.h"

namespace corvantile::capture {

// Source words, as the records carry them in "_corvantile_source".
inline constexpr std::string_view RENTAL_SOURCE = "rental";
inline constexpr std::string_view EVENT_RENTAL_SOURCE = "event_rental";

// The keys of the response's "data" map under which the two kinds of succession data arrive.
inline constexpr std::string_view RENTAL_DATA_KEY = "succession_trained_chara_data";
inline constexpr std::string_view EVENT_RENTAL_DATA_KEY = "event_succession_trained_chara_data";

// Owner names of screen records whose owner the screen does not name.
inline constexpr std::string_view FRIEND_RENTAL_OWNER_NAME = "Friend rental";
inline constexpr std::string_view EVENT_RENTAL_OWNER_NAME = "Event rental";

// Longest rental list of the screen that is captured.
inline constexpr std::size_t MAX_SCREEN_RENTAL_LIST = 4096;

// trained_chara_id -> the owner viewer ids seen with that character in the rental data of the last
// response that carried rental succession data. Replaced by the packet capture on the game's main
// thread, read by the parent driver.
class RentalOwnerIndex {
public:
    // Ascending, without repeats.
    using Owners = std::vector<std::int64_t>;

    void replace(std::unordered_map<std::int32_t, Owners> owners);
    // Nothing when the last rental data did not hold the character with an owner.
    std::optional<Owners> owners_of(std::int32_t trained_chara_id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, Owners> owners_;
};

RentalOwnerIndex& rental_owner_index();

// The guest records of one kind of succession data in a response's "data" value, as one compact JSON
// array text; nothing when the value, the kind's map under `key` or its characters' array is missing
// or of another type. `response_length` is the size of the MessagePack response the value was
// decoded from; the text's first room is taken from it. Only the rental kind (event flag false)
// replaces `index`. Never throws: a failed allocation gives nothing and leaves the index as it was,
// so a capture is kept whole or not at all.
std::optional<std::string> capture_packet_guests(const MsgpackValue& data, std::size_t response_length,
                                                 std::string_view key, std::string_view source, bool event_rental,
                                                 RentalOwnerIndex& index = rental_owner_index());

// The records of one rental list of the succession screen's entry object, and their number.
struct ScreenGuests {
    std::string text;
    std::size_t count = 0;
};

// Reads the parent array (and, when there is one, the user array naming the owners) at the given
// field offsets of the entry, serializes them and builds one record per parent with a usable
// trained_chara_id. Nothing when the entry is null, the parent offset is implausible, the parent
// array is null or longer than MAX_SCREEN_RENTAL_LIST, or its serialized text cannot be read as an
// array. Runs on the game's main thread; never throws.
std::optional<ScreenGuests> capture_screen_guests(il2cpp::Object* entry, std::size_t parent_array_offset,
                                                  std::size_t user_array_offset, std::string_view source);
// The same on the given export table and serializer instead of the process-wide ones.
std::optional<ScreenGuests> capture_screen_guests(il2cpp::Object* entry, std::size_t parent_array_offset,
                                                  std::size_t user_array_offset, std::string_view source,
                                                  const il2cpp::OptionalIl2CppApi& api,
                                                  ManagedObjectSerializer& serializer);

// The screen capture's record building, from the serialized parent array and the serialized user
// array (null when there is none): one record per parent object with a trained_chara_id from 1 to
// 2,147,483,647.
nlohmann::json screen_guest_records(const nlohmann::json& parents, const nlohmann::json& users,
                                    std::string_view source);

}  // namespace corvantile::capture
