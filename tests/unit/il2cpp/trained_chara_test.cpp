/*
 * Follows the lookup of a trained character by id through the fake game's singletons: the
 * manager's get_Instance, its get_TrainedCharaData, then the stored Get method on the object that
 * returns. The fixture stores Get's code and method before each test, and the fake records each
 * Get call so that the tests can check its arguments. A parameterised suite breaks one link of
 * this chain at a time and expects null with no Get call recorded.
 */
#include "il2cpp/trained_chara.h"

#include <gtest/gtest.h>

#include "testkit/fake_game.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

namespace corvantile::il2cpp {
namespace {

using testkit::FakeGame;
using testkit::FakeHost;
using testkit::FakeRuntime;

class LookupTrainedCharaTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        ASSERT_TRUE(testkit::bind_runtime_tables());
        const Method* get = runtime.method(game.work_trained_chara_data, "Get", 2);
        // Code and method are stored together because the lookup needs both: it calls the code and
        // passes the method along as an argument.
        get_method.store({compiled_code(get), get});
    }

    FakeRuntime runtime;
    // Built from runtime, so it must stay declared after it; members are constructed in
    // declaration order.
    FakeGame game{runtime};
    TrainedCharaGetMethod get_method;
};

TEST_F(LookupTrainedCharaTest, AsksTheWorkDataForTheIdWithTrue) {
    Object* chara = game.add_trained_chara_data(1001);
    EXPECT_EQ(lookup_trained_chara(1001, get_method), chara);
    ASSERT_EQ(game.get_calls.size(), 1u);
    EXPECT_EQ(game.get_calls[0].self, game.work_trained_chara_data_instance);
    EXPECT_EQ(game.get_calls[0].id, 1001);
    EXPECT_TRUE(game.get_calls[0].flag);
    EXPECT_EQ(game.get_calls[0].method, runtime.method(game.work_trained_chara_data, "Get", 2));
    // Get is reachable here, so this null means that the id is unknown.
    EXPECT_EQ(lookup_trained_chara(1002, get_method), nullptr);
}

TEST_F(LookupTrainedCharaTest, FindsNothingBeforeTheGetMethodIsStored) {
    game.add_trained_chara_data(1001);
    const TrainedCharaGetMethod empty;
    EXPECT_EQ(lookup_trained_chara(1001, empty), nullptr);
    EXPECT_TRUE(game.get_calls.empty());
}

struct MissingPiece {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    void (*damage)(FakeRuntime&, FakeGame&);
};

// GoogleTest finds this overload by argument type and prints the name in its messages instead of
// the raw bytes.
void PrintTo(const MissingPiece& piece, std::ostream* out) { *out << piece.name; }

// The base fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class LookupTrainedCharaWithoutPieceTest : public LookupTrainedCharaTest,
                                           public ::testing::WithParamInterface<MissingPiece> {};

TEST_P(LookupTrainedCharaWithoutPieceTest, FindsNothing) {
    game.add_trained_chara_data(1001);
    // Runs after SetUp has stored Get and after the character was added, so the damaged piece
    // alone accounts for the null result.
    GetParam().damage(runtime, game);
    EXPECT_EQ(lookup_trained_chara(1001, get_method), nullptr);
    EXPECT_TRUE(game.get_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, LookupTrainedCharaWithoutPieceTest,
    ::testing::Values(
        MissingPiece{"ManagerClass", [](FakeRuntime& r, FakeGame& g) { r.remove_class(g.work_data_manager); }},
        MissingPiece{"GetInstance", [](FakeRuntime& r, FakeGame& g) { r.remove_method(g.work_data_manager, "get_Instance"); }},
        MissingPiece{"GetInstanceCode",
                     [](FakeRuntime& r, FakeGame& g) {
                         // The method stays registered and only its code goes, which is a
                         // different failure from the removed method above.
                         r.set_method_code(r.method(g.work_data_manager, "get_Instance"), nullptr);
                     }},
        MissingPiece{"ManagerInstance", [](FakeRuntime&, FakeGame& g) { g.work_data_manager_instance = nullptr; }},
        MissingPiece{"GetTrainedCharaData",
                     [](FakeRuntime& r, FakeGame& g) { r.remove_method(g.work_data_manager, "get_TrainedCharaData"); }},
        MissingPiece{"GetTrainedCharaDataCode",
                     [](FakeRuntime& r, FakeGame& g) {
                         r.set_method_code(r.method(g.work_data_manager, "get_TrainedCharaData"), nullptr);
                     }},
        MissingPiece{"WorkDataInstance", [](FakeRuntime&, FakeGame& g) { g.work_trained_chara_data_instance = nullptr; }}),
    [](const ::testing::TestParamInfo<MissingPiece>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantile::il2cpp
