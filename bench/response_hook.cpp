// What every response without a marker costs the game: the response hook's examination of 1 MB and
// 5 MB of MessagePack that holds no marker, which comes down to the byte scan.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "capture/response_hook.h"
#include "testkit/guest_response_fixture.h"

namespace {

const std::vector<std::uint8_t>& unmarked_response(std::int64_t megabytes) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& bytes = cache[megabytes];
    if (bytes.empty()) {
        bytes = corvantile::testkit::guest_like_response(static_cast<std::size_t>(megabytes) * 1000000,
                                                         "unmarked_chara_array");
    }
    return bytes;
}

void BM_corvantile_examine_unmarked_response(benchmark::State& state) {
    const auto& bytes = unmarked_response(state.range(0));
    corvantile::store::SnapshotStore store;
    corvantile::capture::RentalOwnerIndex owners;
    for (auto _ : state) {
        corvantile::capture::examine_response(bytes, false, store, owners);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    if (store.read_snapshot().revision != 0) state.SkipWithError("an unmarked response was captured");
}

BENCHMARK(BM_corvantile_examine_unmarked_response)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
