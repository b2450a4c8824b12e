// The managed-object serializer on generated veterans, beside two peers writing the same logical
// data from plain structs: RapidJSON's streaming Writer (the fast peer) and nlohmann::json building
// a DOM and dumping it (what a reader would reach for). Peak extra memory is counted by replacing
// the global allocation functions. Beside the serializer alone, the whole veterans capture (the
// roster hook's work from the array to the stored text) and the re-publish of unchanged veterans.
// Also: the OnUpdateCard detour against a direct call.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "capture/roster_hook.h"
#include "il2cpp/obscured.h"
#include "capture/serializer.h"
#include "game/pumps.h"
#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "il2cpp/exports.h"
#include "store/snapshot_store.h"
#include "support/utf8.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/veterans_fixture.h"

#include "bench/allocation_meter.h"

using corvantile::bench::counted_allocation;
using corvantile::bench::counted_release;
using corvantile::bench::peak_extra_bytes;

namespace {

using namespace corvantile;

// ---- the same veterans as plain structs, written with RapidJSON in the serializer's key order ----
struct PlainVeterans {
    std::vector<testkit::VeteranRecord> records;
    std::vector<std::string> nicknames;  // UTF-8, as a plain-struct program would hold them
};

const char* const RUNNING_STYLES[] = {"Nige", "Senko", "Sashi", "Oikomi"};
const char* const PROPER_GRADES[] = {"G", "F", "E", "D", "C", "B", "A", "S"};

// RapidJSON's buffers allocate with malloc, past the replaced operator new; this counts them alike.
// A regrowth is counted as a fresh block and a copy, as std::string's is.
struct CountingAllocator {
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size) { return size != 0 ? counted_allocation(size) : nullptr; }
    void* Realloc(void* original, std::size_t original_size, std::size_t new_size) {
        if (new_size == 0) {
            counted_release(original);
            return nullptr;
        }
        void* block = counted_allocation(new_size);
        if (original != nullptr) std::memcpy(block, original, std::min(original_size, new_size));
        counted_release(original);
        return block;
    }
    static void Free(void* block) { counted_release(block); }
};

using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CountingAllocator>;
using Writer = rapidjson::Writer<Buffer>;

void write_ints(Writer& w, const std::vector<std::int32_t>& values) {
    w.StartArray();
    for (std::int32_t v : values) w.Int(v);
    w.EndArray();
}
void write_factors(Writer& w, const std::vector<testkit::FactorRecord>& factors) {
    w.StartArray();
    for (const auto& f : factors) {
        w.StartObject();
        w.Key("factor_id");
        w.Int(f.factor_id);
        w.Key("level");
        w.Int(f.level);
        w.EndObject();
    }
    w.EndArray();
}

void write_rapidjson(Writer& w, const PlainVeterans& veterans) {
    w.StartArray();
    for (std::size_t i = 0; i < veterans.records.size(); ++i) {
        const testkit::VeteranRecord& r = veterans.records[i];
        w.StartObject();
        w.Key("card_id"); w.Int(r.card_id);
        w.Key("create_time"); w.String(r.create_time.c_str(), static_cast<rapidjson::SizeType>(r.create_time.size()));
        w.Key("factor_id_array"); write_ints(w, r.factor_id_array);
        w.Key("factor_info_array"); write_factors(w, r.factor_info_array);
        w.Key("fans"); w.Int(r.fans);
        w.Key("guts"); w.Int(r.guts);
        w.Key("is_locked"); w.Bool(r.is_locked);
        w.Key("nickname"); w.String(veterans.nicknames[i].c_str(), static_cast<rapidjson::SizeType>(veterans.nicknames[i].size()));
        w.Key("power"); w.Int(r.power);
        w.Key("proper_distance_long"); w.String(PROPER_GRADES[r.proper_distance_long - 1]);
        w.Key("proper_distance_middle"); w.String(PROPER_GRADES[r.proper_distance_middle - 1]);
        w.Key("proper_distance_short"); w.String(PROPER_GRADES[r.proper_distance_short - 1]);
        w.Key("proper_ground_dirt"); w.String(PROPER_GRADES[r.proper_ground_dirt - 1]);
        w.Key("proper_ground_turf"); w.String(PROPER_GRADES[r.proper_ground_turf - 1]);
        w.Key("rank"); w.Int(r.rank);
        w.Key("rank_score"); w.Int(r.rank_score);
        w.Key("running_style");
        if (r.running_style >= 1 && r.running_style <= 4) {
            w.String(RUNNING_STYLES[r.running_style - 1]);
        } else {
            w.Int(r.running_style);
        }
        w.Key("skill_array");
        w.StartArray();
        for (const auto& s : r.skill_array) {
            w.StartObject();
            w.Key("level"); w.Int(s.level);
            w.Key("skill_id"); w.Int(s.skill_id);
            w.EndObject();
        }
        w.EndArray();
        w.Key("speed"); w.Int(r.speed);
        w.Key("stamina"); w.Int(r.stamina);
        w.Key("succession_chara_array");
        w.StartArray();
        for (const auto& s : r.succession_chara_array) {
            w.StartObject();
            w.Key("card_id"); w.Int(s.card_id);
            w.Key("factor_id_array"); write_ints(w, s.factor_id_array);
            w.Key("factor_info_array"); write_factors(w, s.factor_info_array);
            w.Key("owner_viewer_id"); w.Int64(s.owner_viewer_id);
            w.Key("position_id"); w.Int(s.position_id);
            w.Key("rank"); w.Int(s.rank);
            w.Key("win_saddle_id_array"); write_ints(w, s.win_saddle_id_array);
            w.EndObject();
        }
        w.EndArray();
        w.Key("talent_rate"); w.Double(static_cast<double>(r.talent_rate));
        w.Key("trained_chara_id"); w.Int(r.trained_chara_id);
        w.Key("viewer_id"); w.Int64(r.viewer_id);
        w.Key("win_saddle_id_list");
        w.StartObject();
        w.Key("_items");
        w.StartArray();
        const std::size_t capacity = testkit::list_capacity(r.win_saddle_id_list.size());
        for (std::size_t k = 0; k < capacity; ++k) w.Int(k < r.win_saddle_id_list.size() ? r.win_saddle_id_list[k] : 0);
        w.EndArray();
        w.Key("_size"); w.Uint(static_cast<unsigned>(r.win_saddle_id_list.size()));
        w.Key("_version"); w.Uint(static_cast<unsigned>(r.win_saddle_id_list.size() * 2));
        w.EndObject();
        w.Key("wiz"); w.Int(r.wiz);
        w.EndObject();
    }
    w.EndArray();
}

// ---- fixtures, one per number of veterans --------------------------------------------------------
struct Fixture {
    testkit::FakeRuntime runtime;
    il2cpp::Il2CppApi required;
    il2cpp::OptionalIl2CppApi api;
    testkit::VeteranClasses classes;
    PlainVeterans plain;
    il2cpp::Array* veterans = nullptr;
    std::size_t output_size = 0;

    explicit Fixture(std::size_t count) {
        testkit::bind_fake_host();  // the wrapper decoders log
        runtime.add_image("umamusume.dll");
        required = runtime.required_table();
        api = runtime.optional_table();
        classes = testkit::add_veteran_classes(runtime);
        plain.records = testkit::generate_veteran_records(count, 2024);
        for (const auto& r : plain.records) plain.nicknames.push_back(utf8_of_utf16(r.nickname));
        veterans = testkit::build_veterans(runtime, classes, plain.records);

        capture::EnumNameCache enums;
        il2cpp::ObscuredDecoders decoders;
        capture::ManagedObjectSerializer serializer({required, api}, enums, decoders);
        const std::string text = serializer.serialize(testkit::as_object(veterans));
        const std::string dump = testkit::veterans_json(plain.records).dump();
        // Veterans over the store's limit is given up there (8,000 records make about 48 MB).
        const bool fits = dump.size() <= capture::MAX_SERIALIZED_TEXT;
        if (fits ? text != dump : !text.empty()) {
            std::fprintf(stderr, "serializer output differs from the DOM dump\n");
            std::abort();
        }
        output_size = fits ? text.size() : capture::MAX_SERIALIZED_TEXT;  // what is written
    }
};

// Only one fake runtime may exist at a time, so the fixture follows the size being measured.
Fixture& fixture(std::size_t count) {
    static std::unique_ptr<Fixture> current;
    if (!current || current->plain.records.size() != count) {
        current.reset();
        current = std::make_unique<Fixture>(count);
    }
    return *current;
}

void report(benchmark::State& state, std::size_t output_size, long long peak_extra) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_size));
    state.counters["output_MB"] = static_cast<double>(output_size) / 1e6;
    state.counters["peak_extra_x"] = static_cast<double>(peak_extra) / static_cast<double>(output_size);
}

void BM_Serializer(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    capture::EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    capture::ManagedObjectSerializer serializer({f.required, f.api}, enums, decoders);
    // The first capture: layouts not yet cached, no earlier length to size the buffer from.
    std::size_t previous = 0;
    const long long first_peak = peak_extra_bytes([&] { previous = serializer.serialize(testkit::as_object(f.veterans)).size(); });
    // Later captures size the buffer as the roster hook does, from the previous text.
    const std::size_t expected = previous + previous / 8;
    const long long steady_peak =
        peak_extra_bytes([&] { benchmark::DoNotOptimize(serializer.serialize(testkit::as_object(f.veterans), expected)); });
    for (auto _ : state) {
        std::string text = serializer.serialize(testkit::as_object(f.veterans), expected);
        benchmark::DoNotOptimize(text.data());
    }
    report(state, previous, steady_peak);
    state.counters["first_call_peak_extra_x"] = static_cast<double>(first_peak) / static_cast<double>(previous);
}

void BM_RapidJsonWriter(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    std::size_t size = 0;
    const long long peak = peak_extra_bytes([&] {
        Buffer buffer;
        Writer writer(buffer);
        write_rapidjson(writer, f.plain);
        size = buffer.GetSize();
    });
    for (auto _ : state) {
        Buffer buffer;
        Writer writer(buffer);
        write_rapidjson(writer, f.plain);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    report(state, size, peak);
}

void BM_NlohmannDomDump(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    std::size_t size = 0;
    const long long peak = peak_extra_bytes([&] { size = testkit::veterans_json(f.plain.records).dump().size(); });
    for (auto _ : state) {
        std::string text = testkit::veterans_json(f.plain.records).dump();
        benchmark::DoNotOptimize(text.data());
    }
    report(state, size, peak);
}

BENCHMARK(BM_Serializer)->Arg(500)->Arg(2000)->Arg(5000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomDump)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// ---- the whole veterans capture, hook to stored text, beside the serializer alone -----------------
// Each capture stores changed veterans: the first record's viewer id alternates between two values
// of one length, so the store compares and takes a new text every time, as after a real change.
void BM_VeteransCapture(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    testkit::bind_fake_host();
    capture::EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    capture::ManagedObjectSerializer serializer({f.required, f.api}, enums, decoders);
    store::SnapshotStore store;
    host::ProcessFlags flags;
    capture::RosterCallbackRegistration registration;
    capture::VeteransCapture veterans_capture(f.api, serializer, store, flags, registration);
    il2cpp::Object* first = f.runtime.get_element<il2cpp::Object*>(f.veterans, 0);
    const auto viewer_id = f.runtime.get_field<std::int64_t>(first, "viewer_id");
    veterans_capture.capture(f.veterans);  // layouts cached and the buffer sized, as in a running game
    std::int64_t round = 0;
    for (auto _ : state) {
        f.runtime.set_field<std::int64_t>(first, "viewer_id", viewer_id ^ (++round & 1));
        veterans_capture.capture(f.veterans);
    }
    f.runtime.set_field<std::int64_t>(first, "viewer_id", viewer_id);
    const store::Snapshot snapshot = store.read_snapshot();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.output_size));
    state.counters["stored_revisions"] = static_cast<double>(snapshot.revision);
    state.counters["stored_MB"] = snapshot.veterans ? static_cast<double>(snapshot.veterans->size()) / 1e6 : 0;
}

// Publishing veterans equal to the stored ones: a second buffer with the same bytes, as the next
// capture of unchanged veterans brings.
void BM_UnchangedRepublish(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    testkit::bind_fake_host();
    capture::EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    capture::ManagedObjectSerializer serializer({f.required, f.api}, enums, decoders);
    store::SnapshotStore store;
    const auto stored = std::make_shared<const std::string>(serializer.serialize(testkit::as_object(f.veterans)));
    const auto again = std::make_shared<const std::string>(*stored);
    if (store.publish_veterans(stored) != store::PublishOutcome::stored) {
        return state.SkipWithError("the roster is not stored (over the store's limit)");
    }
    for (auto _ : state) {
        if (store.publish_veterans(again) != store::PublishOutcome::unchanged) {
            return state.SkipWithError("not unchanged");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.output_size));
}

// The store's veterans limit is 33,554,176 bytes: 8,000 records of about 6 KB are over it, 5,000
// are the largest round count under it.
BENCHMARK(BM_VeteransCapture)->Arg(500)->Arg(2000)->Arg(5000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedRepublish)->Arg(500)->Arg(2000)->Arg(5000)->Arg(8000)->Unit(benchmark::kMillisecond);

// ---- the OnUpdateCard detour against a direct call of the game's method -------------------------
void update_card_body(il2cpp::Object* step, il2cpp::Object* button, const il2cpp::Method*) {
    benchmark::DoNotOptimize(step);
    benchmark::DoNotOptimize(button);
}

// The steady state on the card screen: pumps enabled, a succession step shown, a pump already queued.
void prepare_queued_pump() {
    static int step;
    testkit::bind_fake_host();
    host::write_flag(host::process_flags().pumps_enabled, true);
    game::succession_screen().shown(reinterpret_cast<il2cpp::Object*>(&step));
    game::request_pump();
    game::card_select_update_card_hook.replace_original(&update_card_body);
}

void BM_OnUpdateCardDirectCall(benchmark::State& state) {
    auto* volatile body = &update_card_body;
    for (auto _ : state) body(nullptr, nullptr, nullptr);
}

void BM_OnUpdateCardDetour(benchmark::State& state) {
    prepare_queued_pump();
    auto* volatile detour = &game::card_select_update_card_detour;
    for (auto _ : state) detour(nullptr, nullptr, nullptr);
    state.counters["pump_queued"] = game::pump_queue().scheduled() ? 1 : 0;
}

BENCHMARK(BM_OnUpdateCardDirectCall);
BENCHMARK(BM_OnUpdateCardDetour);

// ---- ratios, printed after the run ---------------------------------------------------------------
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) rates_[run.benchmark_name()] = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        std::printf("\nroster capture (hook to stored text) and unchanged re-publish beside the serializer alone:\n");
        for (const char* size : {"500", "2000", "5000", "8000"}) {
            const double serializer = rate("BM_Serializer/" + std::string(size));
            const double capture = rate("BM_VeteransCapture/" + std::string(size));
            const double republish = rate("BM_UnchangedRepublish/" + std::string(size));
            if (serializer == 0) continue;
            std::printf("  %5s records:", size);
            if (capture != 0) std::printf(" capture %+.1f%% of serialization;", (serializer / capture - 1) * 100);
            if (republish != 0) std::printf(" unchanged re-publish %.2f%% of serialization", serializer / republish * 100);
            std::printf("\n");
        }
        std::printf("\nserializer speed relative to the peers (same roster, same run):\n");
        for (const char* size : {"500", "2000", "8000"}) {
            const double ours = rate("BM_Serializer/" + std::string(size));
            const double rapid = rate("BM_RapidJsonWriter/" + std::string(size));
            const double dom = rate("BM_NlohmannDomDump/" + std::string(size));
            if (ours == 0 || rapid == 0 || dom == 0) continue;
            std::printf("  %5s records: %7.0f MB/s; %.2fx RapidJSON Writer (%.0f MB/s); %.1fx nlohmann DOM+dump (%.0f MB/s)\n",
                        size, ours / 1e6, ours / rapid, rapid / 1e6, ours / dom, dom / 1e6);
        }
    }

private:
    double rate(const std::string& name) const {
        const auto found = rates_.find(name);
        return found != rates_.end() ? found->second : 0;
    }
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
