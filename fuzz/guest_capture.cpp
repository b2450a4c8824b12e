// Decodes arbitrary bytes as a response would be decoded and runs the guest and favourite builders on
// them: no input may crash or allocate without bound, and every text they give must be the one the
// JSON value path gives (each record through msgpack_to_json, the plug-in's members set on the value,
// write_json), which is how the records are defined.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/guest_capture.h"
#include "capture/msgpack.h"
#include "capture/msgpack_json_writer.h"
#include "capture/response_hook.h"
#include "support/json_record.h"

namespace {

using corvantile::capture::MsgpackType;
using corvantile::capture::MsgpackValue;
using Json = nlohmann::json;

std::optional<std::int64_t> positive(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    const auto value = it->get<std::int64_t>();
    return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

// The guest records of one kind as their definition builds them, on JSON values.
std::optional<std::string> value_path_guests(const MsgpackValue& data, std::string_view key, std::string_view source,
                                             bool event_rental) {
    const MsgpackValue* kind = data.find(key);
    if (kind == nullptr || kind->type() != MsgpackType::map) return std::nullopt;
    const MsgpackValue* characters = kind->find("succession_trained_chara_array");
    if (characters == nullptr || characters->type() != MsgpackType::array) return std::nullopt;

    std::map<std::int64_t, Json> names;
    if (const MsgpackValue* summaries = kind->find("summary_user_info_array")) {
        for (const MsgpackValue& summary : summaries->elements()) {
            const MsgpackValue* viewer_id = summary.find("viewer_id");
            if (viewer_id == nullptr || !viewer_id->as_int64()) continue;
            for (const char* name_key : {"name", "user_name", "trainer_name"}) {
                const MsgpackValue* name = summary.find(name_key);
                if (name != nullptr && name->type() == MsgpackType::string) {
                    names[*viewer_id->as_int64()] = corvantile::capture::msgpack_to_json(*name);
                    break;
                }
            }
        }
    }
    Json records = Json::array();
    for (const MsgpackValue& character : characters->elements()) {
        Json record = corvantile::capture::msgpack_to_json(character);
        if (!record.is_object()) continue;
        std::optional<std::int64_t> owner = positive(record, "viewer_id");
        if (!owner) owner = positive(record, "owner_viewer_id");
        if (owner) {
            record["_corvantile_owner_viewer_id"] = *owner;
            if (const auto name = names.find(*owner); name != names.end()) {
                record["_corvantile_owner_name"] = name->second;
            }
        }
        record["_corvantile_guest"] = true;
        record["_corvantile_source"] = source;
        record["_corvantile_event_rental"] = event_rental;
        records.push_back(std::move(record));
    }
    return corvantile::write_json(records);
}

void expect_same(const std::optional<std::string>& built, const std::optional<std::string>& defined, const char* what) {
    if (built == defined) return;
    std::fprintf(stderr, "%s differs from its definition:\n  built:   %s\n  defined: %s\n", what,
                 built ? built->c_str() : "<none>", defined ? defined->c_str() : "<none>");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document = corvantile::capture::decode_msgpack(std::span<const std::uint8_t>(data, size));
    if (!document) return 0;
    const MsgpackValue& response = document->root();

    expect_same(corvantile::capture::MsgpackJsonWriter::text_of(response),
                corvantile::write_json(corvantile::capture::msgpack_to_json(response)), "the response's JSON text");

    corvantile::capture::RentalOwnerIndex owners;
    const corvantile::capture::ResponseGuests guests = corvantile::capture::response_guests(response, owners);
    const MsgpackValue* response_data = response.find("data");
    if (response_data == nullptr) {
        expect_same(guests.rental, std::nullopt, "the rental text without data");
        expect_same(guests.event_rental, std::nullopt, "the event-rental text without data");
    } else {
        expect_same(guests.rental,
                    value_path_guests(*response_data, corvantile::capture::RENTAL_DATA_KEY,
                                      corvantile::capture::RENTAL_SOURCE, false),
                    "the rental text");
        expect_same(guests.event_rental,
                    value_path_guests(*response_data, corvantile::capture::EVENT_RENTAL_DATA_KEY,
                                      corvantile::capture::EVENT_RENTAL_SOURCE, true),
                    "the event-rental text");
    }

    std::optional<std::string> favorites_defined;
    if (response_data != nullptr) {
        const MsgpackValue* favorites = response_data->find("trained_chara_favorite_array");
        if (favorites != nullptr && favorites->type() == MsgpackType::array) {
            favorites_defined = corvantile::write_json(corvantile::capture::msgpack_to_json(*favorites));
        }
    }
    expect_same(corvantile::capture::response_favorites(response), favorites_defined, "the favourite text");
    return 0;
}
