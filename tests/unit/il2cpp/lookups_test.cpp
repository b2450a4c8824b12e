/*
 * Pins down the lookups of classes, nested classes, methods, field offsets and compiled code
 * against a fake runtime. SetUp resets the fake host, binds the runtime tables and adds the game
 * image; each test then adds its own classes and methods before it looks them up. Plain lookups
 * answer a miss or a null class with null or an empty optional, while the two resolve functions
 * return a Result whose exact error text is checked. Call counters show how many images a class
 * search asked.
 */
#include "il2cpp/lookups.h"

#include <gtest/gtest.h>

#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

namespace corvantile::il2cpp {
namespace {

using testkit::ClassKind;
using testkit::FakeHost;
using testkit::FakeRuntime;

int marker_body(int value) { return value; }
// A non-null code address that the tests recognise by comparing it.
void* const SOME_CODE = reinterpret_cast<void*>(&marker_body);

class LookupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        // A failed assertion in SetUp makes GoogleTest skip the test body, so no test runs on
        // unbound tables.
        ASSERT_TRUE(testkit::bind_runtime_tables());
        // Classes go into the image added last, so a test that adds no image of its own puts them
        // here.
        runtime.add_image("umamusume.dll");
    }

    FakeRuntime runtime;
};

TEST_F(LookupsTest, FindClassTakesTheFirstHitInAssemblyOrderAndStopsThere) {
    Class* first = runtime.add_class("UnityEngine", "Component");
    runtime.add_image("UnityEngine.CoreModule.dll");
    runtime.add_class("UnityEngine", "Component");
    runtime.add_image("Other.dll");

    // Both images hold a class of this name, and the one in the earlier image must win. The core
    // module and Other.dll are not asked at all.
    EXPECT_EQ(find_class("UnityEngine.Component"), first);
    EXPECT_EQ(runtime.calls("il2cpp_class_from_name"), 2u);  // the corlib, then the first hit
}

TEST_F(LookupsTest, FindClassAsksEveryImageAndSkipsAssembliesWithoutImages) {
    runtime.add_null_assembly();
    runtime.add_assembly_without_image();
    runtime.add_image("UnityEngine.CoreModule.dll");
    Class* component = runtime.add_class("UnityEngine", "Component");
    EXPECT_EQ(find_class("UnityEngine.Component"), component);
    // A miss has to ask all three images, and the hit above also needed three because its class
    // sits in the last one. The null assembly and the one without an image add no calls.
    EXPECT_EQ(find_class("UnityEngine.Missing"), nullptr);
    EXPECT_EQ(runtime.calls("il2cpp_class_from_name"), 3u + 3u);  // corlib, game image, core module; twice
}

TEST_F(LookupsTest, FindClassSplitsAtTheLastDotAndUsesTheEmptyNamespaceWithoutOne) {
    Class* global = runtime.add_class("", "Globals");
    runtime.add_class("Gallop", "Globals");
    Class* deep = runtime.add_class("Gallop.Model.Component", "Entry");
    // Without a dot the namespace is empty, so the class of the same name in Gallop is not taken.
    // With dots, "Gallop.Model.Component.Entry" becomes the namespace "Gallop.Model.Component" and
    // the class "Entry".
    EXPECT_EQ(find_class("Globals"), global);
    EXPECT_EQ(find_class("Gallop.Model.Component.Entry"), deep);
    // The namespace must match in full; the tail "Model.Component" is not enough.
    EXPECT_EQ(find_class("Model.Component.Entry"), nullptr);
}

TEST_F(LookupsTest, NestedClassesAreReachedOnlyThroughTheirOuterClass) {
    Class* outer = runtime.add_class("Gallop", "WorkTrainedCharaData");
    // Gives the empty name something it could match, so the null result for "" below is a rule of
    // the lookup and not just a miss.
    runtime.add_nested_class(outer, "");
    Class* nested = runtime.add_nested_class(outer, "TrainedCharaData");

    // Splitting at the last dot would make the outer class part of a namespace, and no class is
    // registered under that one.
    EXPECT_EQ(find_class("Gallop.WorkTrainedCharaData.TrainedCharaData"), nullptr);
    EXPECT_EQ(find_nested_class(outer, "TrainedCharaData"), nested);
    EXPECT_EQ(find_nested_class(outer, "trainedcharadata"), nullptr);
    EXPECT_EQ(find_nested_class(outer, ""), nullptr);
    EXPECT_EQ(find_nested_class(nullptr, "TrainedCharaData"), nullptr);
}

TEST_F(LookupsTest, FindMethodMatchesTheParameterCount) {
    Class* klass = runtime.add_class("Gallop", "WorkTrainedCharaData")
                       .method("Get", {runtime.system.int32})
                       .method("Get", {runtime.system.int32, runtime.system.boolean});
    // The overloads differ only in their parameter count, so a lookup that ignored it would return
    // the same method for both.
    EXPECT_EQ(find_method(klass, "Get", 2), runtime.method(klass, "Get", 2));
    EXPECT_EQ(find_method(klass, "Get", 1), runtime.method(klass, "Get", 1));
    EXPECT_EQ(find_method(klass, "Get", 3), nullptr);
    EXPECT_EQ(find_method(nullptr, "Get", 2), nullptr);
}

TEST_F(LookupsTest, FieldOffsetsIncludeTheObjectHeader) {
    Class* base = runtime.add_class("Gallop", "Base").field("_id", runtime.system.int32);
    Class* derived = runtime.add_class("Gallop", "Derived").parent(base).field("_name", runtime.system.string);
    // An object starts with two pointers, 16 bytes on a 64-bit target, so the first field lies at
    // 16. The int32 there ends at 20, and the string reference after it is aligned to 8 bytes,
    // which gives 24.
    EXPECT_EQ(field_offset(base, "_id"), std::optional<std::size_t>(16));
    EXPECT_EQ(field_offset(derived, "_name"), std::optional<std::size_t>(24));
    // A field declared in the parent is found through the derived class and keeps its offset.
    EXPECT_EQ(field_offset(derived, "_id"), std::optional<std::size_t>(16));
    EXPECT_EQ(field_offset(derived, "_missing"), std::nullopt);
    EXPECT_EQ(field_offset(nullptr, "_id"), std::nullopt);
}

TEST_F(LookupsTest, ObjectClassReadsTheObjectsClass) {
    Class* klass = runtime.add_class("Gallop", "TrainedChara");
    EXPECT_EQ(object_class(runtime.new_object(klass)), klass);
    EXPECT_EQ(object_class(nullptr), nullptr);
}

TEST_F(LookupsTest, ParamTypeNamesKeepTheRuntimesFormAndMarkUnknownTypes) {
    Class* outer = runtime.add_class("Gallop", "WorkTrainedCharaData");
    Class* nested = runtime.add_nested_class(outer, "TrainedCharaData");
    // The byte 0xFF cannot occur in UTF-8. The expected name holds the replacement character
    // U+FFFD, bytes EF BF BD, in its place.
    Class* odd = runtime.add_class("Gallop", "Odd\xFF");
    Class* klass = runtime.add_class("Gallop", "SingleModeStartStepSuccessionSelect")
                       .method("OnDecideSuccession", {runtime.system.boolean, nested, runtime.system.boolean})
                       .method("Mixed", {runtime.missing_type(), runtime.array_class(runtime.system.int32), odd})
                       .method("None", {});

    EXPECT_EQ(param_type_names(runtime.method(klass, "OnDecideSuccession")),
              (std::vector<std::string>{"System.Boolean", "Gallop.WorkTrainedCharaData.TrainedCharaData",
                                        "System.Boolean"}));
    // A parameter without a type still takes up its position as "?", so the list keeps its length
    // and the later names stay in place.
    EXPECT_EQ(param_type_names(runtime.method(klass, "Mixed")),
              (std::vector<std::string>{"?", "System.Int32[]", "Gallop.Odd\xEF\xBF\xBD"}));
    EXPECT_TRUE(param_type_names(runtime.method(klass, "None")).empty());
    // A null method gives the same empty list as a method without parameters, so a caller that
    // cares must check for null itself.
    EXPECT_TRUE(param_type_names(nullptr).empty());
}

TEST_F(LookupsTest, ResolveMethodCodeReportsTheFirstMissingPiece) {
    Class* klass = runtime.add_class("Gallop", "WorkDataManager")
                       .static_method("get_Instance", {}, SOME_CODE)
                       .method("Uncompiled", {runtime.system.int32});

    const Result<CompiledMethod> found = resolve_method_code("Gallop.WorkDataManager", "get_Instance", 0);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->code, SOME_CODE);
    EXPECT_EQ(found->method, runtime.method(klass, "get_Instance"));

    struct Case {
        const char* class_name;
        const char* method_name;
        std::int32_t count;
        const char* text;
    };
    // The pieces are checked in the order class, method, code, and the text names the first one
    // missing. The parameter count appears only when the method is missing, where it tells which
    // overload was asked for.
    const Case cases[] = {
        {"Gallop.Missing", "get_Instance", 0, "Gallop.Missing: class missing"},
        {"Gallop.WorkDataManager", "get_Instance", 2, "Gallop.WorkDataManager.get_Instance(2): method missing"},
        {"Gallop.WorkDataManager", "Absent", -1, "Gallop.WorkDataManager.Absent(-1): method missing"},
        {"Gallop.WorkDataManager", "Uncompiled", 1, "Gallop.WorkDataManager.Uncompiled: code missing"},
    };
    for (const Case& c : cases) {
        const Result<CompiledMethod> result = resolve_method_code(c.class_name, c.method_name, c.count);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.text);
    }
}

TEST_F(LookupsTest, ResolveCompiledMethodNamesOnlyTheMethod) {
    Class* klass = runtime.add_class("UnityEngine", "Component")
                       .method("GetComponentInParent", {runtime.system.runtime_type}, SOME_CODE)
                       .method("GetComponentInParent", {runtime.system.runtime_type, runtime.system.boolean});

    const Result<CompiledMethod> one = resolve_compiled_method(klass, "GetComponentInParent", 1);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->code, SOME_CODE);
    EXPECT_EQ(one->method, runtime.method(klass, "GetComponentInParent", 1));

    const Result<CompiledMethod> two = resolve_compiled_method(klass, "GetComponentInParent", 2);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "GetComponentInParent: compiled method is null");
    const Result<CompiledMethod> three = resolve_compiled_method(klass, "GetComponentInParent", 3);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error(), "GetComponentInParent: method not found");
    const Result<CompiledMethod> no_class = resolve_compiled_method(nullptr, "GetComponentInParent", 1);
    ASSERT_FALSE(no_class);
    // A null class reads the same as a missing method, because the text carries only the method
    // name.
    EXPECT_EQ(no_class.error(), "GetComponentInParent: method not found");
}

}  // namespace
}  // namespace corvantile::il2cpp
