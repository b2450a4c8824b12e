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
#include <vector>

#include "testkit/fake_runtime.h"

namespace corvantile::testkit {

inline constexpr const char* FAKE_GAME_IMAGE_NAME = "umamusume.dll";

class FakeGame {
public:
    explicit FakeGame(FakeRuntime& runtime);
    ~FakeGame();
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    static FakeGame& current();

    // A trained character held by the work data, found by WorkTrainedCharaData.Get(id, ...).
    il2cpp::Object* add_trained_chara_data(std::int32_t id);

    FakeRuntime& runtime;
    il2cpp::Image* image;

    il2cpp::Class* work_data_manager;        // Gallop.WorkDataManager: static get_Instance(), get_TrainedCharaData()
    il2cpp::Class* work_trained_chara_data;  // Gallop.WorkTrainedCharaData: Get(Int32, Boolean)
    il2cpp::Class* trained_chara_data;       // its nested class TrainedCharaData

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
    std::map<std::int32_t, il2cpp::Object*> trained_charas_;
    friend struct FakeGameMethods;
};

}  // namespace corvantile::testkit
