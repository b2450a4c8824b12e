#pragma once
// Realistic veterans (the game's trained characters) for the serializer's tests and benchmark: plain
// records made from a seed, the managed classes the game keeps them in (ids as obscured ints, a flag as an
// obscured bool, enums, nested factor, skill and succession arrays, strings, a List<int> with
// _items and _size), the same records built as managed objects in a FakeRuntime, and the JSON value
// they stand for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "il2cpp/api.h"
#include "testkit/fake_runtime.h"
#include "testkit/fake_wrappers.h"

namespace corvantile::testkit {

struct FactorRecord {
    std::int32_t factor_id;
    std::int32_t level;
};

struct SkillRecord {
    std::int32_t skill_id;
    std::int32_t level;
};

struct SuccessionCharaRecord {
    std::int32_t position_id;
    std::int32_t card_id;
    std::int32_t rank;
    std::int64_t owner_viewer_id;
    std::vector<std::int32_t> factor_id_array;
    std::vector<FactorRecord> factor_info_array;
    std::vector<std::int32_t> win_saddle_id_array;
};

// A veteran as the game's Gallop.TrainedChara holds it.
struct VeteranRecord {
    std::int32_t trained_chara_id;  // the obscured ids and stats hold these clear values
    std::int64_t viewer_id;
    std::int32_t card_id;
    std::int32_t speed, stamina, power, guts, wiz;
    std::int32_t fans;
    std::int32_t rank;
    std::int32_t rank_score;
    std::int32_t running_style;  // RunningStyle; 9 has no member name
    std::int32_t proper_distance_short, proper_distance_middle, proper_distance_long;  // ProperGrade
    std::int32_t proper_ground_turf, proper_ground_dirt;
    bool is_locked;
    bool is_new;  // kept as an ObscuredBool
    float talent_rate;
    std::string create_time;   // ASCII
    std::u16string nickname;   // Japanese, quotes and the odd control character
    std::vector<std::int32_t> factor_id_array;
    std::vector<FactorRecord> factor_info_array;
    std::vector<SkillRecord> skill_array;
    std::vector<SuccessionCharaRecord> succession_chara_array;
    std::vector<std::int32_t> win_saddle_id_list;  // a List<int>: _items has spare capacity
};

// Deterministic for a seed; about 6 KB of JSON per record.
std::vector<VeteranRecord> generate_veteran_records(std::size_t count, std::uint32_t seed);

// The classes of veterans in the image added last: Gallop.TrainedChara and what it holds.
struct VeteranClasses {
    il2cpp::Class* trained_chara;
    il2cpp::Class* factor_info;
    il2cpp::Class* skill_data;
    il2cpp::Class* succession_chara;
    std::unique_ptr<FakeWrappers> wrappers;  // every wrapper kind; records hold ints and a bool
    il2cpp::Class* obscured_int;
    il2cpp::Class* obscured_bool;
    il2cpp::Class* running_style;
    il2cpp::Class* proper_grade;
    il2cpp::Class* int_list;  // System.Collections.Generic.List`1 of Int32
    std::unique_ptr<FakeType> int_list_type;  // a GENERICINST type, as the runtime reports List<int> fields
};
VeteranClasses add_veteran_classes(FakeRuntime& runtime);

// A "TrainedChara[]" holding the records; each obscured value gets its own crypto key.
il2cpp::Array* build_veterans(FakeRuntime& runtime, const VeteranClasses& classes,
                            const std::vector<VeteranRecord>& records);

// The capacity the List<int> of a record has (its _items length): the next power of two, at least 4.
std::size_t list_capacity(std::size_t size);

// The JSON value the serializer should produce for the records.
nlohmann::json veterans_json(const std::vector<VeteranRecord>& records);

}  // namespace corvantile::testkit
