// Guest responses of 1 MB and 5 MB end to end: decode, guest records, sorted JSON text. Ours writes
// the records straight from the decoded MessagePack; beside it the value path (each record through
// msgpack_to_json, the plug-in's members set on the value, write_json) and nlohmann's own MessagePack
// reader followed by the same record building. The last run is what every response without a
// marker costs the game: the byte scan alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "capture/response_hook.h"
#include "support/json_record.h"
#include "testkit/guest_response_fixture.h"

namespace {

using corvantile::capture::RentalOwnerIndex;
using Json = nlohmann::json;

const std::vector<std::uint8_t>& response(std::int64_t megabytes, bool marked = true) {
    static std::map<std::pair<std::int64_t, bool>, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[{megabytes, marked}];
    if (bytes.empty()) {
        bytes = corvantile::testkit::guest_like_response(
            static_cast<std::size_t>(megabytes) * 1000000,
            marked ? corvantile::testkit::GUEST_ARRAY_KEY : "unmarked_chara_array");
    }
    return bytes;
}

void count_bytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The records of the rental data in a JSON value of the whole response, built on JSON values.
std::string records_from_value(const Json& response) {
    const Json& kind = response.at("data").at("succession_trained_chara_data");
    std::map<std::int64_t, std::string> names;
    for (const Json& summary : kind.at("summary_user_info_array")) {
        names[summary.at("viewer_id").get<std::int64_t>()] = summary.at("name").get<std::string>();
    }
    Json records = Json::array();
    for (const Json& character : kind.at("succession_trained_chara_array")) {
        Json record = character;
        const std::int64_t owner = record.at("viewer_id").get<std::int64_t>();
        record["_corvantile_owner_viewer_id"] = owner;
        if (const auto name = names.find(owner); name != names.end()) record["_corvantile_owner_name"] = name->second;
        record["_corvantile_guest"] = true;
        record["_corvantile_source"] = "rental";
        record["_corvantile_event_rental"] = false;
        records.push_back(std::move(record));
    }
    return corvantile::write_json(records);
}

void BM_corvantile_response_guests(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    RentalOwnerIndex owners;
    std::size_t length = 0;
    for (auto _ : state) {
        auto document = corvantile::capture::decode_msgpack(bytes);
        if (!document) state.SkipWithError(document.error().c_str());
        const corvantile::capture::ResponseGuests guests =
            corvantile::capture::response_guests(document->root(), owners);
        if (!guests.rental) state.SkipWithError("no rental text");
        length = guests.rental->size();
        benchmark::DoNotOptimize(guests);
    }
    count_bytes(state, bytes);
    state.counters["json_bytes"] = static_cast<double>(length);
}

// The records alone, from a response decoded once: what the whole path costs beyond the decode.
void BM_corvantile_guest_records_of_decoded_response(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    auto document = corvantile::capture::decode_msgpack(bytes);
    if (!document) {
        state.SkipWithError(document.error().c_str());
        return;
    }
    RentalOwnerIndex owners;
    for (auto _ : state) {
        const corvantile::capture::ResponseGuests guests =
            corvantile::capture::response_guests(document->root(), owners);
        if (!guests.rental) state.SkipWithError("no rental text");
        benchmark::DoNotOptimize(guests);
    }
    count_bytes(state, bytes);
}

void BM_value_path_response_guests(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        auto document = corvantile::capture::decode_msgpack(bytes);
        if (!document) state.SkipWithError(document.error().c_str());
        std::string text = records_from_value(corvantile::capture::msgpack_to_json(document->root()));
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}

void BM_nlohmann_from_msgpack_response_guests(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        std::string text = records_from_value(Json::from_msgpack(bytes));
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}

void BM_corvantile_examine_unmarked_response(benchmark::State& state) {
    const auto& bytes = response(state.range(0), false);
    corvantile::store::SnapshotStore store;
    RentalOwnerIndex owners;
    for (auto _ : state) {
        corvantile::capture::examine_response(bytes, false, store, owners);
        benchmark::ClobberMemory();
    }
    count_bytes(state, bytes);
    if (store.read_snapshot().revision != 0) state.SkipWithError("an unmarked response was captured");
}

BENCHMARK(BM_corvantile_response_guests)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_corvantile_guest_records_of_decoded_response)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_value_path_response_guests)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_from_msgpack_response_guests)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_corvantile_examine_unmarked_response)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
