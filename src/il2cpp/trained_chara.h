#pragma once
// A trained character found through the game's own work data, by id.

#include <cstdint>
#include <mutex>
#include <optional>

#include "il2cpp/api.h"
#include "il2cpp/lookups.h"

namespace corvantile::il2cpp {

// The compiled Get(int, bool) of Gallop.WorkTrainedCharaData, stored by the parent resolver once it
// has checked the method's signature; until then the lookup finds nothing.
class TrainedCharaGetMethod {
public:
    void store(const CompiledMethod& get);
    std::optional<CompiledMethod> load() const;

private:
    mutable std::mutex mutex_;
    std::optional<CompiledMethod> get_;
};

TrainedCharaGetMethod& trained_chara_get_method();

// WorkDataManager.Instance.TrainedCharaData.Get(id, true), or null when any piece is missing.
Object* lookup_trained_chara(std::int32_t character_id, const TrainedCharaGetMethod& get_method);
Object* lookup_trained_chara(std::int32_t character_id);

}  // namespace corvantile::il2cpp
