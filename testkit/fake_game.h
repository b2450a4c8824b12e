#pragma once
// The game's own classes in the fake runtime: the Gallop image and the classes, fields and methods
// the plug-in resolves, with compiled methods that behave as the game's do. Tests leave a piece out
// with the runtime's remove_class / remove_method / set_method_code, or by clearing an instance.
//
//     FakeRuntime runtime;
//     FakeGame game(runtime);
//     il2cpp::Object* chara = game.add_trained_chara_data(1001);   // Get(1001, true) now finds it
//
// Only one FakeGame exists at a time; its compiled methods reach it through current().

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "testkit/fake_runtime.h"
#include "testkit/fake_wrappers.h"

namespace corvantile::testkit {

inline constexpr const char* FAKE_GAME_IMAGE_NAME = "umamusume.dll";

class FakeGame {
public:
    // The trained characters' _id and _ownerViewerId are wrapped as `wrappers` says.
    explicit FakeGame(FakeRuntime& runtime, FakeWrapperStyle wrappers = {});
    ~FakeGame();
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    static FakeGame& current();

    // A trained character held by the work data, found by WorkTrainedCharaData.Get(id, ...).
    il2cpp::Object* add_trained_chara_data(std::int32_t id);
    // Makes Get(id, ...) answer `object`, whatever it is.
    void hold_trained_chara(std::int32_t id, il2cpp::Object* object) { trained_charas_[id] = object; }
    // A trained character the work data does not hold (a friend's or an event's); owner 0 for none.
    // Its _id and _ownerViewerId are kept obscured, each under its own key.
    il2cpp::Object* new_trained_chara_data(std::int32_t id, std::int64_t owner_viewer_id = 0);
    void set_owner_viewer_id(il2cpp::Object* chara, std::int64_t owner_viewer_id);
    std::int32_t trained_chara_id(il2cpp::Object* chara) const;

    FakeRuntime& runtime;
    il2cpp::Image* image;
    FakeWrappers wrappers;  // in the game's image

    il2cpp::Class* work_data_manager;        // Gallop.WorkDataManager: static get_Instance(), get_TrainedCharaData()
    il2cpp::Class* work_trained_chara_data;  // Gallop.WorkTrainedCharaData: Get(Int32, Boolean)
    il2cpp::Class* trained_chara_data;       // its nested class TrainedCharaData: _id, _cardId, _ownerViewerId
    il2cpp::Class* obscured_int;             // wrappers.int_class: CodeStage.AntiCheat.ObscuredTypes.ObscuredInt
    il2cpp::Class* obscured_long;            // wrappers.long_class

    // What get_Instance and get_TrainedCharaData answer; null them to make the game answer null.
    il2cpp::Object* work_data_manager_instance;
    il2cpp::Object* work_trained_chara_data_instance;

    struct GetCall {
        il2cpp::Object* self;
        std::int32_t id;
        bool flag;
        const il2cpp::Method* method;
    };
    std::vector<GetCall> get_calls;  // every call of WorkTrainedCharaData.Get, in order

private:
    // A field of a trained character holding an obscured value.
    void* field_of(il2cpp::Object* chara, std::string_view field) const;
    std::int64_t next_crypto_key();

    std::map<std::int32_t, il2cpp::Object*> trained_charas_;
    std::uint32_t next_crypto_key_ = 0x3c5a9e17;
    friend struct FakeGameMethods;
};

}  // namespace corvantile::testkit
