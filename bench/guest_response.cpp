// Guest responses of 1 MB and 5 MB: our MessagePack reader beside msgpack-cxx unpacking the same bytes
// zero-copy (both leave the bodies in the input), and the whole guest path (decode, guest records,
// sorted JSON text) beside the value path (each record through msgpack_to_json, the plug-in's members
// set on the value, write_json) and nlohmann's own MessagePack reader followed by the same record
// building. The records-only run shows what the path costs beyond the decode. The dump runs convert
// and write the whole document.
//
// The readers allocate a few megabytes per decode and free them again. By default glibc hands freed
// memory at the top of the heap back to the system, and whether a run's blocks land there depends on
// the heap's layout at start, so each figure swung by a factor of two between runs with page faults.
// The heap therefore keeps its memory here (pass --default-heap to measure with glibc's defaults).
//
// Peak decode memory (the most bytes allocated at once while decoding, over the input's size) is
// reported beside the decode times, for the guest fixture and for the worst case of one value per
// input byte.

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "capture/msgpack.h"
#include "capture/response_hook.h"
#include "support/json_record.h"
#include "testkit/guest_response_fixture.h"
#include "testkit/msgpack_to_json.h"

#include "bench/allocation_meter.h"

using corvantile::bench::peak_extra_bytes;

namespace {

using corvantile::capture::RentalOwnerIndex;
using Json = nlohmann::json;

const std::vector<std::uint8_t>& response(std::int64_t megabytes) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[megabytes];
    if (bytes.empty()) bytes = corvantile::testkit::guest_like_response(static_cast<std::size_t>(megabytes) * 1000000);
    return bytes;
}

void count_bytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Peak decode memory as a multiple of the input, beside the time.
void decode(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    const long long peak = peak_extra_bytes([&] { benchmark::DoNotOptimize(corvantile::capture::decode_msgpack(bytes)); });
    for (auto _ : state) {
        auto document = corvantile::capture::decode_msgpack(bytes);
        if (!document) state.SkipWithError(document.error().c_str());
        benchmark::DoNotOptimize(document);
    }
    count_bytes(state, bytes);
    state.counters["peak_memory_x_input"] = static_cast<double>(peak) / static_cast<double>(bytes.size());
}

void BM_corvantile_decode(benchmark::State& state) {
    decode(state, response(state.range(0)));
    // The decoded values of the records are what the decode holds, about two and a half times the input.
    if (state.counters["peak_memory_x_input"] > 3) state.SkipWithError("peak decode memory over 3 times the input");
}

// The worst case for memory: one value per input byte, an array of nils.
void BM_corvantile_decode_one_value_per_byte(benchmark::State& state) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[state.range(0)];
    if (bytes.empty()) {
        const auto count = static_cast<std::uint32_t>(state.range(0) * 1000000 - 5);
        bytes = {0xDD, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                 static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
        bytes.resize(count + 5, 0xC0);
    }
    decode(state, bytes);
    // Twelve bytes per value is what a decoded value takes; a copy of the values would pass 17.
    if (state.counters["peak_memory_x_input"] > 17) state.SkipWithError("peak decode memory over 17 times the input");
}

bool refer_to_input(msgpack::type::object_type, std::size_t, void*) { return true; }

void BM_msgpack_cxx_unpack_zero_copy(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        msgpack::object_handle handle =
            msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), refer_to_input);
        benchmark::DoNotOptimize(handle.get());
    }
    count_bytes(state, bytes);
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
            corvantile::capture::response_guests(document->root(), bytes.size(), owners);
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
            corvantile::capture::response_guests(document->root(), bytes.size(), owners);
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
        std::string text = records_from_value(corvantile::testkit::msgpack_to_json(document->root()));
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

void BM_corvantile_decode_to_json_dump(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        auto document = corvantile::capture::decode_msgpack(bytes);
        if (!document) state.SkipWithError(document.error().c_str());
        std::string text = corvantile::testkit::msgpack_to_json(document->root()).dump();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}

void BM_nlohmann_from_msgpack_dump(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        std::string text = Json::from_msgpack(bytes).dump();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}

BENCHMARK(BM_corvantile_decode)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_corvantile_decode_one_value_per_byte)->Arg(1)->Arg(5)->Arg(49)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_msgpack_cxx_unpack_zero_copy)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_corvantile_response_guests)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_corvantile_guest_records_of_decoded_response)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_value_path_response_guests)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nlohmann_from_msgpack_response_guests)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_corvantile_decode_to_json_dump)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nlohmann_from_msgpack_dump)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    bool default_heap = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--default-heap") == 0) {
            default_heap = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (!default_heap) {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
