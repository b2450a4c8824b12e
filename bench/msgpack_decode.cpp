// Our MessagePack reader beside msgpack-cxx on guest-like responses of 1 MB and 5 MB.
// msgpack-cxx unpacks zero-copy (strings and bodies refer to the input); ours copies them into the
// document. The JSON runs convert and write the whole document, beside nlohmann's own reader.
//
// Both readers allocate a few megabytes per decode and free them again. By default glibc hands freed
// memory at the top of the heap back to the system, and whether a peer's blocks land there depends on
// the heap's layout at start, so each figure swung by a factor of two between runs with page faults.
// The heap therefore keeps its memory here (pass --default-heap to measure with glibc's defaults).

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "capture/msgpack.h"
#include "testkit/guest_response_fixture.h"

namespace {

const std::vector<std::uint8_t>& response(std::int64_t megabytes) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[megabytes];
    if (bytes.empty()) bytes = corvantile::testkit::guest_like_response(static_cast<std::size_t>(megabytes) * 1000000);
    return bytes;
}

void count_bytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_corvantile_decode(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        auto document = corvantile::capture::decode_msgpack(bytes);
        if (!document) state.SkipWithError(document.error().c_str());
        benchmark::DoNotOptimize(document);
    }
    count_bytes(state, bytes);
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

void BM_corvantile_decode_to_json_dump(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        auto document = corvantile::capture::decode_msgpack(bytes);
        if (!document) state.SkipWithError(document.error().c_str());
        std::string text = corvantile::capture::msgpack_to_json(document->root()).dump();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}

void BM_nlohmann_from_msgpack_dump(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        std::string text = nlohmann::json::from_msgpack(bytes).dump();
        benchmark::DoNotOptimize(text);
    }
    count_bytes(state, bytes);
}

BENCHMARK(BM_corvantile_decode)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_msgpack_cxx_unpack_zero_copy)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);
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
