// The response marker scan beside glibc: memmem for one marker, memmem for each of the two, and memchr
// for a byte that does not occur, over guest-like responses without markers (1 MiB and 50 MiB) in
// which "trained_chara_id" keys are frequent.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "capture/marker_scan.h"
#include "testkit/guest_response_fixture.h"

namespace {

using corvantile::capture::FAVORITE_MARKER;
using corvantile::capture::GUEST_MARKER;

const std::vector<std::uint8_t>& response(std::int64_t mebibytes) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[mebibytes];
    if (bytes.empty()) {
        bytes = corvantile::testkit::guest_like_response(static_cast<std::size_t>(mebibytes) << 20, "trained_chara_array");
        bytes.resize(static_cast<std::size_t>(mebibytes) << 20);
    }
    return bytes;
}

const void* find(const std::vector<std::uint8_t>& bytes, std::string_view marker) {
    return memmem(bytes.data(), bytes.size(), marker.data(), marker.size());
}

void count_bytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_scan_response_markers(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        const auto found = corvantile::capture::scan_response_markers(bytes);
        if (found.guest || found.favorite) state.SkipWithError("fixture holds a marker");
        benchmark::DoNotOptimize(found);
    }
    count_bytes(state, bytes);
}

void BM_glibc_memmem_one_marker(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        const void* found = find(bytes, GUEST_MARKER);
        if (found != nullptr) state.SkipWithError("fixture holds a marker");
        benchmark::DoNotOptimize(found);
    }
    count_bytes(state, bytes);
}

void BM_glibc_memmem_both_markers(benchmark::State& state) {
    const auto& bytes = response(state.range(0));
    for (auto _ : state) {
        const void* guest = find(bytes, GUEST_MARKER);
        const void* favorite = find(bytes, FAVORITE_MARKER);
        if (guest != nullptr || favorite != nullptr) state.SkipWithError("fixture holds a marker");
        benchmark::DoNotOptimize(guest);
        benchmark::DoNotOptimize(favorite);
    }
    count_bytes(state, bytes);
}

// Every byte value occurs in the fixture's integers, so memchr runs over a copy in which the rarest
// value is replaced; with the byte absent its speed does not depend on the content.
void BM_glibc_memchr_absent_byte(benchmark::State& state) {
    std::vector<std::uint8_t> bytes = response(state.range(0));
    std::size_t counts[256] = {};
    for (std::uint8_t b : bytes) ++counts[b];
    int absent = 0;
    for (int value = 1; value < 256; ++value) {
        if (counts[value] < counts[absent]) absent = value;
    }
    for (std::uint8_t& b : bytes) {
        if (b == absent) b = static_cast<std::uint8_t>(absent ^ 1);
    }
    for (auto _ : state) {
        const void* found = std::memchr(bytes.data(), absent, bytes.size());
        if (found != nullptr) state.SkipWithError("the byte occurs");
        benchmark::DoNotOptimize(found);
    }
    count_bytes(state, bytes);
}

BENCHMARK(BM_scan_response_markers)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glibc_memmem_one_marker)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glibc_memmem_both_markers)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glibc_memchr_absent_byte)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
