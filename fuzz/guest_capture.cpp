// Runs arbitrary bytes through the response capture as the response hook would: the marker scan and
// decode, the rental and event-rental guest records, the favourite array and their publication, and
// feeds the decoded value, as JSON, to the screen's guest builder and the favourite marker reducer.
// Every text they give must be a JSON array of records that carry the plug-in's members, and the
// direct MessagePack-to-JSON writer must agree with the JSON value path byte for byte, also when it
// writes the value again through the map shapes it cached the first time. Every refusal and every
// line logged is one line.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/favorite_hook.h"
#include "capture/guest_capture.h"
#include "capture/msgpack.h"
#include "capture/msgpack_json_writer.h"
#include "capture/response_hook.h"
#include "store/snapshot_store.h"
#include "support/json_record.h"
#include "testkit/fake_host.h"
#include "testkit/msgpack_to_json.h"
#include "testkit/one_line.h"

using namespace corvantile;
using namespace corvantile::capture;
using Json = nlohmann::json;

namespace {

// Deep values are fine here; the parser's own nesting limit is for received frames.
Json parse_array(const std::string& text) {
    Json value = Json::parse(text, nullptr, false);
    if (!value.is_array()) __builtin_trap();
    return value;
}

std::optional<std::int64_t> positive_int64(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const auto value = found->get<std::int64_t>();
    return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

void check_packet_guests(const std::optional<std::string>& text, std::string_view source, bool event_rental,
                         const RentalOwnerIndex& owners) {
    if (!text) return;
    for (const Json& record : parse_array(*text)) {
        if (!record.is_object() || record.value("_corvantile_guest", false) != true ||
            record.value("_corvantile_source", "") != source || record.value("_corvantile_event_rental", !event_rental) != event_rental) {
            __builtin_trap();
        }
        std::optional<std::int64_t> owner = positive_int64(record, "viewer_id");
        if (!owner) owner = positive_int64(record, "owner_viewer_id");
        if (!owner) continue;
        if (record.value("_corvantile_owner_viewer_id", std::int64_t{0}) != *owner) __builtin_trap();
        const std::optional<std::int64_t> id = positive_int64(record, "trained_chara_id");
        if (event_rental || !id || *id > std::numeric_limits<std::int32_t>::max()) continue;
        const auto indexed = owners.owners_of(static_cast<std::int32_t>(*id));
        if (!indexed || !std::binary_search(indexed->begin(), indexed->end(), *owner)) __builtin_trap();
    }
}

void check_screen_records(const Json& parents, const Json& users, std::string_view source) {
    const Json records = screen_guest_records(parents, users, source);
    if (!records.is_array() || (!parents.is_array() && !records.empty())) __builtin_trap();
    for (const Json& record : records) {
        const std::optional<std::int64_t> id = positive_int64(record, "trained_chara_id");
        if (!id || *id > std::numeric_limits<std::int32_t>::max()) __builtin_trap();
        if (record.value("_corvantile_guest", false) != true || record.value("_corvantile_source", "") != source ||
            !record.value("_corvantile_owner_name", Json()).is_string()) {
            __builtin_trap();
        }
    }
    (void)write_json(records);
}

const Json& member_or_self(const Json& value, const char* key) {
    if (value.is_object()) {
        const auto found = value.find(key);
        if (found != value.end()) return *found;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool bound = (testkit::bind_fake_host(), true);  // the store logs what it refuses
    (void)bound;
    testkit::FakeHost::instance().clear_logs();

    const std::span<const std::uint8_t> bytes(data, size);
    store::SnapshotStore store;
    RentalOwnerIndex hook_owners;
    examine_response(bytes, false, store, hook_owners);

    for (const std::string& line : testkit::FakeHost::instance().log_messages()) {
        if (!testkit::is_one_line(line)) __builtin_trap();
    }

    const auto document = decode_msgpack(bytes);
    if (!document) {
        if (document.error().empty() || !testkit::is_one_line(document.error())) __builtin_trap();
        return 0;
    }
    const MsgpackValue& response = document->root();

    const Json value = testkit::msgpack_to_json(response);
    MsgpackJsonWriter writer(64);
    writer.write(response);
    const std::string direct = writer.take();
    if (direct != write_json(value)) __builtin_trap();
    writer.write(response);  // now through the map shapes the first pass cached
    if (writer.take() != direct || MsgpackJsonWriter::text_of(response) != direct) __builtin_trap();

    RentalOwnerIndex owners;
    const ResponseGuests guests = response_guests(response, bytes.size(), owners);
    check_packet_guests(guests.rental, RENTAL_SOURCE, false, owners);
    check_packet_guests(guests.event_rental, EVENT_RENTAL_SOURCE, true, owners);
    if (const std::optional<std::string> favorites = response_favorites(response)) (void)parse_array(*favorites);

    // The screen builders read serialized managed objects; any JSON shape may reach them.
    const bool event_source = size % 2 == 1;
    check_screen_records(member_or_self(value, "parents"), member_or_self(value, "users"),
                         event_source ? EVENT_RENTAL_SOURCE : RENTAL_SOURCE);
    if (const std::optional<std::string> markers = reduce_favorite_markers(member_or_self(value, "favorites"))) {
        for (const Json& marker : parse_array(*markers)) {
            if (!marker.is_object() || marker.size() != 3 || !marker.contains("icon_type") || !marker.contains("memo") ||
                !marker.contains("trained_chara_id")) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
