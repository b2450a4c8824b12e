// The game raising a managed exception inside a method the pump's steps call: the steps hold no
// coordinator mutex across it, report no success for what it interrupted, and the next plan and
// pump work. Under Windows the exception is a real SEH exception, stopped at our guard with its code
// logged and recorded; natively it is a C++ exception of a type the plug-in does not know, which
// passes our frames to the game's handler above the pump.
#include <algorithm>

#include "host/status_record.h"
#include "selection/card_select_driver.h"
#include "selection/selection_pump.h"
#include "testkit/game_exceptions.h"
#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

enum class CallingStep { Pump, CardButton };

struct RaisingCall {
    const char* method;  // the fake game method that raises
    const char* logged;  // what the log line names
    CallingStep step;
    bool parents;        // the interrupted request is the parents'
};

class GameExceptionTest : public DriverFixture, public ::testing::WithParamInterface<RaisingCall> {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        testkit::game_exceptions().reset();
        install_trainee_resolver();
        install_parent_resolver();
        screen.shown(view.succession_step);
        host::write_flag(flags.pumps_enabled, true);
        host::write_flag(flags.card_select_driver_enabled, true);
        const il2cpp::Method* getter = runtime.method(career.hooks.step_base, "get_ViewController", 0);
        const il2cpp::Method* step_ui = runtime.method(career.hooks.view_controller, "GetStepUI", 1);
        context.store({career.hooks.view_controller, il2cpp::compiled_code(getter), getter,
                       il2cpp::compiled_code(step_ui), step_ui});
        game.add_trained_chara_data(7);
        game.add_trained_chara_data(8);
        // Every game method, as it starts, checks from another thread that both coordinator
        // mutexes can be taken; a check still waiting after 200 ms found one held.
        testkit::game_exceptions().set_probe([this](std::string_view method) {
            auto probe = std::async(std::launch::async, [this] {
                { auto trainee_lock = coordinator.trainee().lock(); }
                { auto parents_lock = coordinator.parents().lock(); }
            });
            if (probe.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                called_under_lock.emplace_back(method);
            }
            lock_probes.push_back(std::move(probe));
        });
    }

    void TearDown() override {
        testkit::game_exceptions().reset();
        for (auto& probe : lock_probes) probe.wait();
    }

    void plan(std::uint64_t revision, const RaisingCall& call) {
        if (call.parents) {
            plan_parents(revision, R"({"a":{"trained_chara_id":7,"source":"owned"},)"
                                   R"("b":{"trained_chara_id":8,"source":"owned"}})");
        } else {
            plan_trainee(revision, 100301);
        }
    }

    // The step as the host or the companion runs it, under the handler the game has above it.
    void run_step(const RaisingCall& call) {
        testkit::game_exceptions().run_under_game_handler([&] {
            if (call.step == CallingStep::Pump) {
                pump.run();
            } else {
                now_ms += CARD_SELECT_WINDOW_LENGTH_MS;
                card_select.pump_button(button);
            }
        });
    }

    host::ProcessFlags flags;
    CardSelectContextRecord context;
    SelectionPump pump{trainee, parents, guests, screen, context, flags};
    std::uint64_t now_ms = 1'000'000;
    CardSelectDriver card_select{trainee_resolver, trainee, parents, guests, screen, flags, [this] { return now_ms; }};
    testkit::CareerStartScreen view = career.new_screen({100101, 100201, 100301}, 100101);
    il2cpp::Object* button = career.new_card_button(view.card_select_step);
    std::vector<std::string> called_under_lock;
    std::vector<std::future<void>> lock_probes;
};

TEST_P(GameExceptionTest, TheInterruptedStepClaimsNoSuccessAndTheNextPlanIsCarriedOut) {
    const RaisingCall call = GetParam();
    host::status_record().set_last_error("");
    testkit::FakeHost::instance().clear_logs();
    testkit::game_exceptions().raise_next(call.method);
    plan(5, call);
    run_step(call);

    ASSERT_EQ(testkit::game_exceptions().raised(), 1) << call.method << " was not called";
    const std::vector<std::string> interrupted = report_states();
    EXPECT_THAT(interrupted, Not(Contains("selected")));
#ifdef _WIN32
    const std::string text = std::string("game code raised exception 0xE06D7363 in ") + call.logged;
    EXPECT_EQ(testkit::game_exceptions().caught_by_game(), 0) << "our guard stops it";
    EXPECT_EQ(host::status_record().last_error(), text);
    const auto logs = testkit::FakeHost::instance().logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [&](const testkit::LoggedLine& line) { return line.message == "[pumps] " + text; }),
              1);
#else
    EXPECT_EQ(testkit::game_exceptions().caught_by_game(), 1) << "it passes our frames to the game's handler";
#endif

    // The next plan goes through: nothing is left locked (the probe's bounded waits) or half done.
    testkit::run_within_or_exit(std::chrono::seconds(10), call.method, [&] {
        plan(6, call);
        run_step(call);
    });
    EXPECT_THAT(report_states(), Contains("selected"));
    EXPECT_THAT(called_under_lock, ::testing::IsEmpty()) << "game methods called with a coordinator mutex held";
}

INSTANTIATE_TEST_SUITE_P(
    EveryGameMethodOfTheSteps, GameExceptionTest,
    ::testing::Values(RaisingCall{"UpdateEntryInfo", "UpdateEntryInfo", CallingStep::Pump, false},
                      RaisingCall{"LoadMemberInfo", "LoadMemberInfo", CallingStep::Pump, false},
                      RaisingCall{"get_ViewController", "get_ViewController", CallingStep::Pump, false},
                      RaisingCall{"GetStepUI", "GetStepUI", CallingStep::Pump, false},
                      RaisingCall{"GetComponentInParent", "GetComponentInParent", CallingStep::CardButton, false},
                      RaisingCall{"UpdateEntryInfo", "UpdateEntryInfo", CallingStep::CardButton, false},
                      RaisingCall{"OnDecideSuccession", "OnDecideSuccession", CallingStep::Pump, true},
                      RaisingCall{"Get", "WorkTrainedCharaData.Get", CallingStep::Pump, true},
                      RaisingCall{"get_Instance", "WorkTrainedCharaData.Get", CallingStep::Pump, true},
                      RaisingCall{"OnDecideSuccession", "OnDecideSuccession", CallingStep::CardButton, true}),
    [](const auto& info) {
        return std::string(info.param.method) + (info.param.step == CallingStep::Pump ? "_Pump" : "_CardButton") +
               (info.param.parents ? "_Parents" : "_Trainee");
    });

}  // namespace
}  // namespace corvantile::selection
