#include "il2cpp/trained_chara.h"

namespace corvantile::il2cpp {
namespace {

constexpr std::string_view WORK_DATA_MANAGER_CLASS = "Gallop.WorkDataManager";
constexpr std::string_view GET_INSTANCE_METHOD = "get_Instance";
constexpr std::string_view GET_TRAINED_CHARA_DATA_METHOD = "get_TrainedCharaData";

using StaticGetter = Object* (*)(const Method*);
using InstanceGetter = Object* (*)(Object* self, const Method*);
using GetById = Object* (*)(Object* self, std::int32_t id, bool flag, const Method*);

}  // namespace

void TrainedCharaGetMethod::store(const CompiledMethod& get) {
    std::lock_guard lock(mutex_);
    get_ = get;
}

std::optional<CompiledMethod> TrainedCharaGetMethod::load() const {
    std::lock_guard lock(mutex_);
    return get_;
}

TrainedCharaGetMethod& trained_chara_get_method() {
    static TrainedCharaGetMethod method;
    return method;
}

Object* lookup_trained_chara(std::int32_t character_id, const TrainedCharaGetMethod& get_method) {
    // The class is looked up afresh for each method, as every lookup here asks the runtime again.
    const Method* get_instance = find_method(find_class(WORK_DATA_MANAGER_CLASS), GET_INSTANCE_METHOD, 0);
    void* get_instance_code = compiled_code(get_instance);
    if (get_instance_code == nullptr) return nullptr;
    Object* manager = reinterpret_cast<StaticGetter>(get_instance_code)(get_instance);
    if (manager == nullptr) return nullptr;

    const Method* get_work_data = find_method(find_class(WORK_DATA_MANAGER_CLASS), GET_TRAINED_CHARA_DATA_METHOD, 0);
    void* get_work_data_code = compiled_code(get_work_data);
    if (get_work_data_code == nullptr) return nullptr;
    Object* work_data = reinterpret_cast<InstanceGetter>(get_work_data_code)(manager, get_work_data);
    if (work_data == nullptr) return nullptr;

    const std::optional<CompiledMethod> get = get_method.load();
    if (!get || get->code == nullptr) return nullptr;
    return reinterpret_cast<GetById>(get->code)(work_data, character_id, true, get->method);
}

Object* lookup_trained_chara(std::int32_t character_id) {
    return lookup_trained_chara(character_id, trained_chara_get_method());
}

}  // namespace corvantile::il2cpp
