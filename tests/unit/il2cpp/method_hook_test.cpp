#include "il2cpp/method_hook.h"

#include "il2cpp/exports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "il2cpp/exports.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

namespace corvantile::il2cpp {
namespace {

using testkit::FakeHost;
using testkit::FakeRuntime;

// The game's own body of the hooked method, Gallop.Meter.Scale(Int32): it doubles what it is given.
std::vector<std::int32_t> scaled_by_the_game;
std::int32_t game_scale(Object*, std::int32_t value, const Method*) {
    scaled_by_the_game.push_back(value);
    return value * 2;
}
using Scale = std::int32_t(Object* meter, std::int32_t value, const Method* method);
using GameScale = testkit::Patchable<&game_scale>;

MethodHook<Scale> scale_hook;
std::int32_t scale_detour(Object* meter, std::int32_t value, const Method* method) {
    return scale_hook.call_original(meter, value, method) + 1;
}

bool takes_one_int32(const std::vector<std::string>& types) { return types == std::vector<std::string>{"System.Int32"}; }

constexpr MethodTarget METER_SCALE = {.search = ClassSearch::every_assembly,
                                      .class_name = "Gallop.Meter",
                                      .method_name = "Scale",
                                      .parameter_count = 1,
                                      .signature_matches = &takes_one_int32,
                                      .statics = StaticMethods::refused};

const MethodHookTexts METER_TEXTS = {.class_missing = "meter class missing",
                                     .method_missing = "meter method missing",
                                     .signature_mismatch_prefix = "meter signature: ",
                                     .method_static = "meter static",
                                     .code_missing = "meter code missing",
                                     .hook_failed_prefix = "meter hook failed: "};

// A fresh game image holding Gallop.Meter, with the runtime tables bound; the case declares Scale.
struct MeterScene {
    explicit MeterScene(const char* image_name = "umamusume.dll") {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        runtime.add_image(image_name);
        meter = runtime.add_class("Gallop", "Meter");
        scaled_by_the_game.clear();
    }
    void declare(std::vector<testkit::TypeRef> parameters, bool is_static = false, void* code = GameScale::code()) {
        if (is_static) {
            runtime.edit(meter).static_method("Scale", std::move(parameters), code);
        } else {
            runtime.edit(meter).method("Scale", std::move(parameters), code);
        }
    }
    // The game calling Scale through its compiled code, which the hook patched.
    static std::int32_t game_calls_scale(std::int32_t value) {
        return reinterpret_cast<Scale*>(GameScale::code())(nullptr, value, nullptr);
    }

    FakeRuntime runtime;
    Class* meter;
};

TEST(MethodHookInstall, EachFailureHasItsTextAndKeepsNoTrampoline) {
    struct Case {
        const char* name;
        std::function<void(MeterScene&, MethodTarget&)> damage;
        std::string text;
    };
    const Case cases[] = {
        {"ClassMissing", [](MeterScene& s, MethodTarget&) { s.runtime.remove_class(s.meter); }, "meter class missing"},
        {"MethodMissing", [](MeterScene&, MethodTarget&) {}, "meter method missing"},
        {"WrongParameterCount",
         [](MeterScene& s, MethodTarget&) { s.declare({s.runtime.system.int32, s.runtime.system.int32}); },
         "meter method missing"},
        {"WrongSignature", [](MeterScene& s, MethodTarget&) { s.declare({s.runtime.system.boolean}); },
         R"(meter signature: ["System.Boolean"])"},
        {"UnnamedParameterType", [](MeterScene& s, MethodTarget&) { s.declare({s.runtime.missing_type()}); },
         R"(meter signature: ["?"])"},
        {"StaticRefused", [](MeterScene& s, MethodTarget&) { s.declare({s.runtime.system.int32}, true); },
         "meter static"},
        {"CodeMissing", [](MeterScene& s, MethodTarget&) { s.declare({s.runtime.system.int32}, false, nullptr); },
         "meter code missing"},
        {"HostRefused",
         [](MeterScene& s, MethodTarget&) {
             s.declare({s.runtime.system.int32});
             FakeHost::instance().reject_hooks = true;
         },
         "meter hook failed: host interceptor rejected hook"},
        {"HostWithoutInterceptor",
         [](MeterScene& s, MethodTarget&) {
             s.declare({s.runtime.system.int32});
             FakeHost::instance().interceptor_available = false;
         },
         "meter hook failed: host interceptor unavailable"},
        {"GameImageMissing",
         [](MeterScene& s, MethodTarget& target) {
             s.declare({s.runtime.system.int32});
             s.runtime.domain_available = false;
             target.search = ClassSearch::game_image;
         },
         "game image missing"},
        {"GameImageWithoutTheClass",
         [](MeterScene& s, MethodTarget& target) {
             s.runtime.remove_class(s.meter);
             target.search = ClassSearch::game_image;
         },
         "meter class missing"},
        {"WalkWithoutEnumeration",
         [](MeterScene& s, MethodTarget& target) {
             s.declare({s.runtime.system.int32});
             s.runtime.remove_export("il2cpp_image_get_class_count");
             target.search = ClassSearch::game_image_walk;
         },
         "required IL2CPP enumeration API missing"},
        {"WalkFindsNoOverloadOfThatShape",
         [](MeterScene& s, MethodTarget& target) {
             s.declare({s.runtime.system.boolean});
             target.search = ClassSearch::game_image_walk;
         },
         "meter method missing"},
    };
    for (const Case& c : cases) {
        MeterScene scene;
        ASSERT_TRUE(testkit::bind_runtime_tables()) << c.name;  // the required table, before any damage
        MethodTarget target = METER_SCALE;
        c.damage(scene, target);
        (void)load_optional_exports();
        MethodHook<Scale> hook;
        const Result<HookedMethod> installed = hook.install(api_tables(), target, METER_TEXTS, &scale_detour);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.text) << c.name;
        EXPECT_EQ(hook.call_original(nullptr, 5, nullptr), 0) << c.name;
        EXPECT_TRUE(scaled_by_the_game.empty()) << c.name;
    }
    FakeHost::instance().reset();
}

TEST(MethodHookInstall, TheDetourRunsTheGameThroughTheTypedOriginal) {
    MeterScene scene;
    scene.declare({scene.runtime.system.int32});
    ASSERT_TRUE(testkit::bind_runtime_tables());
    scale_hook.replace_original(nullptr);
    // Before install has kept the trampoline, the game's code is skipped and the answer is empty.
    EXPECT_EQ(scale_hook.call_original(nullptr, 4, nullptr), 0);

    const Result<HookedMethod> installed = scale_hook.install(api_tables(), METER_SCALE, METER_TEXTS, &scale_detour);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_FALSE(installed->is_static);
    EXPECT_EQ(MeterScene::game_calls_scale(5), 11);
    EXPECT_EQ(scaled_by_the_game, std::vector<std::int32_t>{5});
    FakeHost::instance().reset();
}

TEST(MethodHookInstall, StaticMethodsAreReportedOrNotLookedAt) {
    {
        MeterScene scene;
        scene.declare({scene.runtime.system.int32}, true);
        ASSERT_TRUE(testkit::bind_runtime_tables());
        MethodTarget reported = METER_SCALE;
        reported.statics = StaticMethods::reported;
        MethodHook<Scale> hook;
        const Result<HookedMethod> installed = hook.install(api_tables(), reported, METER_TEXTS, &scale_detour);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_TRUE(installed->is_static);
    }
    {
        MeterScene scene;
        scene.declare({scene.runtime.system.int32}, true);
        ASSERT_TRUE(testkit::bind_runtime_tables());
        MethodTarget unchecked = METER_SCALE;
        unchecked.statics = StaticMethods::not_checked;
        MethodHook<Scale> hook;
        const Result<HookedMethod> installed = hook.install(api_tables(), unchecked, METER_TEXTS, &scale_detour);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_FALSE(installed->is_static);
        EXPECT_EQ(scene.runtime.calls("il2cpp_method_get_flags"), 0u);
    }
    FakeHost::instance().reset();
}

// Two overloads of one count: the lookup by name takes the first and finds its signature wrong; the
// walk passes over it to the one of the right shape.
TEST(MethodHookInstall, OnlyTheWalkTellsOverloadsOfOneCountApart) {
    MethodTarget target = METER_SCALE;
    for (const ClassSearch search : {ClassSearch::game_image, ClassSearch::game_image_walk}) {
        MeterScene scene;
        scene.declare({scene.runtime.system.boolean});
        scene.declare({scene.runtime.system.int32});
        ASSERT_TRUE(testkit::bind_runtime_tables());
        target.search = search;
        MethodHook<Scale> hook;
        const Result<HookedMethod> installed = hook.install(api_tables(), target, METER_TEXTS, &scale_detour);
        if (search == ClassSearch::game_image) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error(), R"(meter signature: ["System.Boolean"])");
        } else {
            EXPECT_TRUE(installed) << installed.error();
        }
    }
    FakeHost::instance().reset();
}

}  // namespace
}  // namespace corvantile::il2cpp
