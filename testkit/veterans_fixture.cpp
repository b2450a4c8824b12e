#include "testkit/veterans_fixture.h"

#include <random>

#include "support/utf8.h"

namespace corvantile::testkit {
namespace {

const char* const RUNNING_STYLES[] = {"Nige", "Senko", "Sashi", "Oikomi"};  // 1 to 4
const char* const PROPER_GRADES[] = {"G", "F", "E", "D", "C", "B", "A", "S"};  // 1 to 8

class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    std::int32_t between(std::int32_t low, std::int32_t high) {
        return std::uniform_int_distribution<std::int32_t>(low, high)(random_);
    }

    std::vector<std::int32_t> ids(std::size_t count, std::int32_t low, std::int32_t high) {
        std::vector<std::int32_t> values(count);
        for (auto& value : values) value = between(low, high);
        return values;
    }

    std::vector<FactorRecord> factors(std::size_t count) {
        std::vector<FactorRecord> values(count);
        for (auto& factor : values) factor = {between(100, 2'099'999), between(1, 3)};
        return values;
    }

    std::u16string nickname() {
        static const std::u16string names[] = {u"スペシャル", u"ウイニング", u"\"Ace\" of turf", u"桜花",
                                               u"Line\nbreak", u"サイレンス", u"Tab\tand \\ slash", u"Rin"};
        return names[between(0, 7)] + u" " + static_cast<char16_t>(u'A' + between(0, 25));
    }

    VeteranRecord record(std::int32_t index) {
        VeteranRecord r;
        r.trained_chara_id = 1000 + index;
        r.viewer_id = 100'000'000'000LL + between(0, 999'999'999);
        r.card_id = between(100'101, 112'099);
        r.speed = between(300, 1200);
        r.stamina = between(300, 1200);
        r.power = between(300, 1200);
        r.guts = between(300, 1200);
        r.wiz = between(300, 1200);
        r.fans = between(0, 400'000);
        r.rank = between(1, 18);
        r.rank_score = between(5'000, 25'000);
        r.running_style = between(1, 10) == 10 ? 9 : between(1, 4);
        r.proper_distance_short = between(1, 8);
        r.proper_distance_middle = between(1, 8);
        r.proper_distance_long = between(1, 8);
        r.proper_ground_turf = between(1, 8);
        r.proper_ground_dirt = between(1, 8);
        r.is_locked = between(0, 1) == 1;
        r.is_new = index % 2 == 0;  // any two or more veterans hold both wrapped values
        r.talent_rate = static_cast<float>(between(0, 100'000)) / 997.0f;
        char time[32];
        std::snprintf(time, sizeof time, "2024-%02d-%02d %02d:%02d:%02d", between(1, 12), between(1, 28),
                      between(0, 23), between(0, 59), between(0, 59));
        r.create_time = time;
        r.nickname = nickname();
        r.factor_id_array = ids(static_cast<std::size_t>(between(20, 32)), 100, 2'099'999);
        r.factor_info_array = factors(r.factor_id_array.size());
        r.skill_array.resize(static_cast<std::size_t>(between(55, 90)));
        for (auto& skill : r.skill_array) skill = {between(200'011, 210'999), between(1, 6)};
        for (std::int32_t position = 10; position <= 20; position += 10) {
            SuccessionCharaRecord s;
            s.position_id = position;
            s.card_id = between(100'101, 112'099);
            s.rank = between(1, 18);
            s.owner_viewer_id = 100'000'000'000LL + between(0, 999'999'999);
            s.factor_id_array = ids(static_cast<std::size_t>(between(16, 28)), 100, 2'099'999);
            s.factor_info_array = factors(s.factor_id_array.size());
            s.win_saddle_id_array = ids(static_cast<std::size_t>(between(5, 25)), 1, 150);
            r.succession_chara_array.push_back(std::move(s));
        }
        r.win_saddle_id_list = ids(static_cast<std::size_t>(between(10, 60)), 1, 150);
        return r;
    }

private:
    std::mt19937 random_;
};

struct Builder {
    FakeRuntime& runtime;
    const VeteranClasses& classes;
    std::mt19937 keys{7};

    // Wrapped fields stored in place, each under a fresh key, as the game's wrapper library writes them.
    void* field(il2cpp::Object* object, std::string_view name) {
        return reinterpret_cast<std::byte*>(object) + runtime.field_offset(classes.trained_chara, name);
    }
    void set_obscured(il2cpp::Object* object, std::string_view name, std::int32_t clear) {
        classes.wrappers->set_int(field(object, name), clear, static_cast<std::int32_t>(keys()));
    }
    void set_obscured_bool(il2cpp::Object* object, std::string_view name, bool clear) {
        classes.wrappers->set_bool(field(object, name), clear, static_cast<std::int32_t>(keys()));
    }

    il2cpp::Array* int_array(const std::vector<std::int32_t>& values, std::size_t length) {
        il2cpp::Array* array = runtime.new_array(runtime.system.int32, length);
        for (std::size_t i = 0; i < values.size(); ++i) runtime.set_element(array, i, values[i]);
        return array;
    }

    il2cpp::Array* factor_array(const std::vector<FactorRecord>& factors) {
        il2cpp::Array* array = runtime.new_array(classes.factor_info, factors.size());
        for (std::size_t i = 0; i < factors.size(); ++i) {
            il2cpp::Object* factor = runtime.new_object(classes.factor_info);
            runtime.set_field(factor, "factor_id", factors[i].factor_id);
            runtime.set_field(factor, "level", factors[i].level);
            runtime.set_element(array, i, factor);
        }
        return array;
    }

    il2cpp::Object* succession(const SuccessionCharaRecord& s) {
        il2cpp::Object* object = runtime.new_object(classes.succession_chara);
        runtime.set_field(object, "position_id", s.position_id);
        runtime.set_field(object, "card_id", s.card_id);
        runtime.set_field(object, "rank", s.rank);
        runtime.set_field(object, "owner_viewer_id", s.owner_viewer_id);
        runtime.set_field(object, "factor_id_array", int_array(s.factor_id_array, s.factor_id_array.size()));
        runtime.set_field(object, "factor_info_array", factor_array(s.factor_info_array));
        runtime.set_field(object, "win_saddle_id_array", int_array(s.win_saddle_id_array, s.win_saddle_id_array.size()));
        return object;
    }

    il2cpp::Object* trained_chara(const VeteranRecord& r) {
        il2cpp::Object* object = runtime.new_object(classes.trained_chara);
        set_obscured(object, "trained_chara_id", r.trained_chara_id);
        set_obscured(object, "speed", r.speed);
        set_obscured(object, "stamina", r.stamina);
        set_obscured(object, "power", r.power);
        set_obscured(object, "guts", r.guts);
        set_obscured(object, "wiz", r.wiz);
        runtime.set_field(object, "viewer_id", r.viewer_id);
        runtime.set_field(object, "card_id", r.card_id);
        runtime.set_field(object, "fans", r.fans);
        runtime.set_field(object, "rank", r.rank);
        runtime.set_field(object, "rank_score", r.rank_score);
        runtime.set_field(object, "running_style", r.running_style);
        runtime.set_field(object, "proper_distance_short", r.proper_distance_short);
        runtime.set_field(object, "proper_distance_middle", r.proper_distance_middle);
        runtime.set_field(object, "proper_distance_long", r.proper_distance_long);
        runtime.set_field(object, "proper_ground_turf", r.proper_ground_turf);
        runtime.set_field(object, "proper_ground_dirt", r.proper_ground_dirt);
        runtime.set_field(object, "is_locked", r.is_locked);
        set_obscured_bool(object, "is_new", r.is_new);
        runtime.set_field(object, "talent_rate", r.talent_rate);
        runtime.set_field(object, "create_time", runtime.new_string_utf8(r.create_time));
        runtime.set_field(object, "nickname", runtime.new_string(r.nickname));
        runtime.set_field(object, "factor_id_array", int_array(r.factor_id_array, r.factor_id_array.size()));
        runtime.set_field(object, "factor_info_array", factor_array(r.factor_info_array));

        il2cpp::Array* skills = runtime.new_array(classes.skill_data, r.skill_array.size());
        for (std::size_t i = 0; i < r.skill_array.size(); ++i) {
            il2cpp::Object* skill = runtime.new_object(classes.skill_data);
            runtime.set_field(skill, "skill_id", r.skill_array[i].skill_id);
            runtime.set_field(skill, "level", r.skill_array[i].level);
            runtime.set_element(skills, i, skill);
        }
        runtime.set_field(object, "skill_array", skills);

        il2cpp::Array* successions = runtime.new_array(classes.succession_chara, r.succession_chara_array.size());
        for (std::size_t i = 0; i < r.succession_chara_array.size(); ++i) {
            runtime.set_element(successions, i, succession(r.succession_chara_array[i]));
        }
        runtime.set_field(object, "succession_chara_array", successions);

        il2cpp::Object* list = runtime.new_object(classes.int_list);
        runtime.set_field(list, "_items", int_array(r.win_saddle_id_list, list_capacity(r.win_saddle_id_list.size())));
        runtime.set_field(list, "_size", static_cast<std::int32_t>(r.win_saddle_id_list.size()));
        runtime.set_field(list, "_version", static_cast<std::int32_t>(r.win_saddle_id_list.size() * 2));
        runtime.set_field(object, "win_saddle_id_list", list);
        return object;
    }
};

nlohmann::json factors_json(const std::vector<FactorRecord>& factors) {
    nlohmann::json array = nlohmann::json::array();
    for (const FactorRecord& factor : factors) array.push_back({{"factor_id", factor.factor_id}, {"level", factor.level}});
    return array;
}

nlohmann::json grade_json(std::int32_t grade) { return PROPER_GRADES[grade - 1]; }

}  // namespace

std::vector<VeteranRecord> generate_veteran_records(std::size_t count, std::uint32_t seed) {
    Generator generator(seed);
    std::vector<VeteranRecord> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) records.push_back(generator.record(static_cast<std::int32_t>(i)));
    return records;
}

VeteranClasses add_veteran_classes(FakeRuntime& runtime) {
    VeteranClasses classes;
    const auto& sys = runtime.system;
    // The generation whose wrappers decode by their own Decrypt, checked against Encrypt.
    classes.wrappers = std::make_unique<FakeWrappers>(runtime, FakeWrapperStyle{});
    classes.obscured_int = classes.wrappers->int_class;
    classes.obscured_bool = classes.wrappers->bool_class;
    ClassBuilder running_style = runtime.add_class("Gallop", "RunningStyle", ClassKind::enumeration);
    for (int i = 0; i < 4; ++i) running_style.literal(RUNNING_STYLES[i], i + 1);
    classes.running_style = running_style;
    ClassBuilder proper_grade = runtime.add_class("Gallop", "ProperGrade", ClassKind::enumeration);
    for (int i = 0; i < 8; ++i) proper_grade.literal(PROPER_GRADES[i], i + 1);
    classes.proper_grade = proper_grade;

    il2cpp::Class* int_array = runtime.array_class(sys.int32);
    classes.int_list = runtime.add_class("System.Collections.Generic", "List`1")
                           .field("_items", int_array)
                           .field("_size", sys.int32)
                           .field("_version", sys.int32)
                           .static_field("s_emptyArray", int_array);
    classes.int_list_type = std::make_unique<FakeType>();
    classes.int_list_type->kind = il2cpp::TYPE_GENERICINST;
    classes.int_list_type->klass = as_fake(classes.int_list);
    classes.int_list_type->name = "System.Collections.Generic.List`1<System.Int32>";

    classes.factor_info = runtime.add_class("Gallop", "FactorInfo").field("factor_id", sys.int32).field("level", sys.int32);
    classes.skill_data = runtime.add_class("Gallop", "SkillData").field("skill_id", sys.int32).field("level", sys.int32);
    classes.succession_chara = runtime.add_class("Gallop", "SuccessionChara")
                                   .field("position_id", sys.int32)
                                   .field("card_id", sys.int32)
                                   .field("rank", sys.int32)
                                   .field("owner_viewer_id", sys.int64)
                                   .field("factor_id_array", int_array)
                                   .field("factor_info_array", runtime.array_class(classes.factor_info))
                                   .field("win_saddle_id_array", int_array);
    classes.trained_chara = runtime.add_class("Gallop", "TrainedChara")
                                .field("trained_chara_id", classes.obscured_int)
                                .field("viewer_id", sys.int64)
                                .field("card_id", sys.int32)
                                .field("speed", classes.obscured_int)
                                .field("stamina", classes.obscured_int)
                                .field("power", classes.obscured_int)
                                .field("guts", classes.obscured_int)
                                .field("wiz", classes.obscured_int)
                                .field("fans", sys.int32)
                                .field("rank", sys.int32)
                                .field("rank_score", sys.int32)
                                .field("running_style", classes.running_style)
                                .field("proper_distance_short", classes.proper_grade)
                                .field("proper_distance_middle", classes.proper_grade)
                                .field("proper_distance_long", classes.proper_grade)
                                .field("proper_ground_turf", classes.proper_grade)
                                .field("proper_ground_dirt", classes.proper_grade)
                                .field("is_locked", sys.boolean)
                                .field("is_new", classes.obscured_bool)
                                .field("talent_rate", sys.single)
                                .field("create_time", sys.string)
                                .field("nickname", sys.string)
                                .field("factor_id_array", int_array)
                                .field("factor_info_array", runtime.array_class(classes.factor_info))
                                .field("skill_array", runtime.array_class(classes.skill_data))
                                .field("succession_chara_array", runtime.array_class(classes.succession_chara))
                                .field("win_saddle_id_list", as_handle(classes.int_list_type.get()))
                                .static_field("instance_count", sys.int32);
    return classes;
}

il2cpp::Array* build_veterans(FakeRuntime& runtime, const VeteranClasses& classes,
                            const std::vector<VeteranRecord>& records) {
    Builder builder{runtime, classes};
    il2cpp::Array* veterans = runtime.new_array(classes.trained_chara, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) runtime.set_element(veterans, i, builder.trained_chara(records[i]));
    return veterans;
}

std::size_t list_capacity(std::size_t size) {
    std::size_t capacity = 4;
    while (capacity < size) capacity *= 2;
    return capacity;
}

nlohmann::json veterans_json(const std::vector<VeteranRecord>& records) {
    nlohmann::json veterans = nlohmann::json::array();
    for (const VeteranRecord& r : records) {
        nlohmann::json chara;
        chara["trained_chara_id"] = r.trained_chara_id;
        chara["viewer_id"] = r.viewer_id;
        chara["card_id"] = r.card_id;
        chara["speed"] = r.speed;
        chara["stamina"] = r.stamina;
        chara["power"] = r.power;
        chara["guts"] = r.guts;
        chara["wiz"] = r.wiz;
        chara["fans"] = r.fans;
        chara["rank"] = r.rank;
        chara["rank_score"] = r.rank_score;
        chara["running_style"] = r.running_style >= 1 && r.running_style <= 4
                                     ? nlohmann::json(RUNNING_STYLES[r.running_style - 1])
                                     : nlohmann::json(r.running_style);
        chara["proper_distance_short"] = grade_json(r.proper_distance_short);
        chara["proper_distance_middle"] = grade_json(r.proper_distance_middle);
        chara["proper_distance_long"] = grade_json(r.proper_distance_long);
        chara["proper_ground_turf"] = grade_json(r.proper_ground_turf);
        chara["proper_ground_dirt"] = grade_json(r.proper_ground_dirt);
        chara["is_locked"] = r.is_locked;
        chara["is_new"] = r.is_new;
        chara["talent_rate"] = static_cast<double>(r.talent_rate);
        chara["create_time"] = r.create_time;
        chara["nickname"] = utf8_of_utf16(r.nickname);
        chara["factor_id_array"] = r.factor_id_array;
        chara["factor_info_array"] = factors_json(r.factor_info_array);
        nlohmann::json skills = nlohmann::json::array();
        for (const SkillRecord& skill : r.skill_array) skills.push_back({{"level", skill.level}, {"skill_id", skill.skill_id}});
        chara["skill_array"] = skills;
        nlohmann::json successions = nlohmann::json::array();
        for (const SuccessionCharaRecord& s : r.succession_chara_array) {
            successions.push_back({{"card_id", s.card_id},
                                   {"factor_id_array", s.factor_id_array},
                                   {"factor_info_array", factors_json(s.factor_info_array)},
                                   {"owner_viewer_id", s.owner_viewer_id},
                                   {"position_id", s.position_id},
                                   {"rank", s.rank},
                                   {"win_saddle_id_array", s.win_saddle_id_array}});
        }
        chara["succession_chara_array"] = successions;
        std::vector<std::int32_t> items = r.win_saddle_id_list;
        items.resize(list_capacity(items.size()), 0);
        chara["win_saddle_id_list"] = {{"_items", items},
                                       {"_size", r.win_saddle_id_list.size()},
                                       {"_version", r.win_saddle_id_list.size() * 2}};
        veterans.push_back(std::move(chara));
    }
    return veterans;
}

}  // namespace corvantile::testkit
