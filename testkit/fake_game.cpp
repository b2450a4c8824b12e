#include "testkit/fake_game.h"

#include <cstdio>
#include <cstdlib>

#include "testkit/fake_host.h"
#include "testkit/game_exceptions.h"

namespace corvantile::testkit {
namespace {

// Lets the static compiled methods find the fake; set on construction, cleared on destruction.
FakeGame* live_game = nullptr;

}  // namespace

struct FakeGameMethods {
    static il2cpp::Object* get_instance(const il2cpp::Method*) {
        game_exceptions().entered("get_Instance");
        return FakeGame::current().work_data_manager_instance;
    }

    static il2cpp::Object* get_trained_chara_data(il2cpp::Object* self, const il2cpp::Method*) {
        game_exceptions().entered("get_TrainedCharaData");
        FakeGame& game = FakeGame::current();
        // Answers for the current manager instance alone; any other object gets null.
        return self == game.work_data_manager_instance ? game.work_trained_chara_data_instance : nullptr;
    }

    // The call is recorded before any check, so a lookup with a wrong instance or an unknown id
    // shows up in get_calls too. The flag is recorded but does not change the answer.
    static il2cpp::Object* get(il2cpp::Object* self, std::int32_t id, bool flag, const il2cpp::Method* method) {
        game_exceptions().entered("Get");
        FakeGame& game = FakeGame::current();
        game.get_calls.push_back({self, id, flag, method});
        if (self != game.work_trained_chara_data_instance) return nullptr;
        const auto it = game.trained_charas_.find(id);
        return it != game.trained_charas_.end() ? it->second : nullptr;
    }
};

FakeGame::FakeGame(FakeRuntime& runtime, FakeWrapperStyle wrapper_style)
    : runtime(runtime), image(runtime.add_image(FAKE_GAME_IMAGE_NAME)), wrappers(runtime, wrapper_style) {
    if (live_game != nullptr) {
        std::fputs("fake game: only one FakeGame may exist at a time\n", stderr);
        std::abort();
    }
    live_game = this;
    const FakeRuntime::SystemClasses& system = runtime.system;

    obscured_int = wrappers.int_class;
    obscured_long = wrappers.long_class;

    work_trained_chara_data = runtime.add_class(image, "Gallop", "WorkTrainedCharaData");
    trained_chara_data = runtime.add_nested_class(work_trained_chara_data, "TrainedCharaData")
                             .field("_id", obscured_int)
                             .field("_cardId", system.int32)
                             .field("_ownerViewerId", obscured_long);
    runtime.edit(work_trained_chara_data)
        .method("Get", {system.int32, system.boolean}, Patchable<&FakeGameMethods::get>::code());

    work_data_manager = runtime.add_class(image, "Gallop", "WorkDataManager")
                            .field("_trainedCharaData", work_trained_chara_data)
                            .static_method("get_Instance", {}, Patchable<&FakeGameMethods::get_instance>::code())
                            .method("get_TrainedCharaData", {}, Patchable<&FakeGameMethods::get_trained_chara_data>::code());

    work_data_manager_instance = runtime.new_object(work_data_manager);
    work_trained_chara_data_instance = runtime.new_object(work_trained_chara_data);
    runtime.set_field(work_data_manager_instance, "_trainedCharaData", work_trained_chara_data_instance);
}

FakeGame::~FakeGame() { live_game = nullptr; }

FakeGame& FakeGame::current() {
    if (live_game == nullptr) {
        std::fputs("fake game: no FakeGame exists\n", stderr);
        std::abort();
    }
    return *live_game;
}

// A second character with the same id replaces the first in the map, so Get finds the newer one.
il2cpp::Object* FakeGame::add_trained_chara_data(std::int32_t id) {
    il2cpp::Object* chara = new_trained_chara_data(id);
    hold_trained_chara(id, chara);
    return chara;
}

il2cpp::Object* FakeGame::new_trained_chara_data(std::int32_t id, std::int64_t owner_viewer_id) {
    il2cpp::Object* chara = runtime.new_object(trained_chara_data);
    wrappers.set_int(field_of(chara, "_id"), id, next_crypto_key());
    set_owner_viewer_id(chara, owner_viewer_id);
    return chara;
}

void FakeGame::set_owner_viewer_id(il2cpp::Object* chara, std::int64_t owner_viewer_id) {
    wrappers.set_long(field_of(chara, "_ownerViewerId"), owner_viewer_id, next_crypto_key());
}

std::int32_t FakeGame::trained_chara_id(il2cpp::Object* chara) const { return wrappers.int_value(field_of(chara, "_id")); }

void* FakeGame::field_of(il2cpp::Object* chara, std::string_view field) const {
    return static_cast<unsigned char*>(static_cast<void*>(chara)) + runtime.field_offset(trained_chara_data, field);
}

// Each wrapped value under its own key, as the game's are.
std::int64_t FakeGame::next_crypto_key() {
    const std::int64_t key = static_cast<std::int32_t>(next_crypto_key_);
    next_crypto_key_ = next_crypto_key_ * 1103515245u + 12345u;
    return key;
}

}  // namespace corvantile::testkit
