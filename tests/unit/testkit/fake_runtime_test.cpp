// The fake runtime must behave like the real one where the plug-in relies on it, or every test
// built on it proves nothing. Checked through the exports, as the plug-in sees them.
#include "testkit/fake_runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "il2cpp/exports.h"
#include "testkit/fake_host.h"

namespace corvantile::testkit {
namespace {

// Nothing resets this between tests, so the check for exactly 1 in
// MethodRecordsStartWithTheirCompiledCode relies on that being the only call in the process.
int body_calls = 0;
// Shaped like a compiled instance method: the object first, then the arguments, then the method
// record as a hidden last parameter.
std::int32_t twice(il2cpp::Object*, std::int32_t value, const il2cpp::Method*) {
    ++body_calls;
    return value * 2;
}

class FakeRuntimeTest : public ::testing::Test {
protected:
    // The fake runtime is a member and is therefore constructed before this runs. The host is one
    // shared instance, so it is reset to keep one test's state out of the next. If binding the
    // tables fails, the assertion keeps the test body from running, which would otherwise call
    // through unbound entries.
    void SetUp() override {
        FakeHost::instance().reset();
        ASSERT_TRUE(bind_runtime_tables());
        runtime.add_image("umamusume.dll");
    }

    const il2cpp::Il2CppApi& api() { return il2cpp::api(); }
    const il2cpp::OptionalIl2CppApi& optional() { return il2cpp::optional_api(); }

    FakeRuntime runtime;
};

TEST_F(FakeRuntimeTest, AnswersEveryExportOfBothTablesUntilRemoved) {
    for (const auto& slot : il2cpp::REQUIRED_EXPORTS) EXPECT_NE(runtime.export_address(slot.name), nullptr) << slot.name;
    for (const auto& slot : il2cpp::OPTIONAL_EXPORTS) EXPECT_NE(runtime.export_address(slot.name), nullptr) << slot.name;
    EXPECT_EQ(FakeRuntime::export_names().size(), 49u);
    runtime.remove_export("il2cpp_array_new");
    EXPECT_EQ(runtime.export_address("il2cpp_array_new"), nullptr);
    EXPECT_EQ(host::host_api().il2cpp_resolve_symbol("il2cpp_array_new"), nullptr);
    EXPECT_EQ(host::host_api().il2cpp_resolve_symbol("il2cpp_array_length"), runtime.export_address("il2cpp_array_length"));
}

// Reads raw memory at fixed offsets and compares it with what the exports report, so that code
// using either way sees the same data. A string has its 32-bit length at byte 16 and its UTF-16
// units from byte 20; an array has its 64-bit length at byte 24 and its elements from byte 32.
TEST_F(FakeRuntimeTest, StringsAndArraysUseTheRealLayouts) {
    il2cpp::String* string = runtime.new_string(u"Ab\u00e9");
    auto* bytes = reinterpret_cast<unsigned char*>(string);
    std::int32_t length;
    std::memcpy(&length, bytes + 16, 4);
    EXPECT_EQ(length, 3);
    // Three UTF-16 units make 6 bytes.
    EXPECT_EQ(std::memcmp(bytes + 20, u"Ab\u00e9", 6), 0);
    EXPECT_EQ(api().string_length(string), 3);
    EXPECT_EQ(api().object_get_class(as_object(string)), runtime.system.string);
    // string_new takes UTF-8: the three bytes E2 82 AC become the single unit U+20AC.
    EXPECT_EQ(FakeRuntime::string_text(api().string_new("x\xE2\x82\xAC")), u"x\u20ac");

    il2cpp::Array* numbers = runtime.new_array(runtime.system.int32, 3);
    runtime.set_element<std::int32_t>(numbers, 2, -7);
    bytes = reinterpret_cast<unsigned char*>(numbers);
    std::uint64_t stored_length;
    std::memcpy(&stored_length, bytes + 24, 8);
    EXPECT_EQ(stored_length, 3u);
    std::int32_t element;
    // Element 2 of an array of 4-byte integers lies at 32 + 2 * 4 = 40.
    std::memcpy(&element, bytes + 32 + 8, 4);
    EXPECT_EQ(element, -7);
    EXPECT_EQ(optional().array_length(numbers), 3u);
    il2cpp::Class* array_class = api().object_get_class(as_object(numbers));
    // The class name comes without its namespace, while the type name carries it.
    EXPECT_STREQ(api().class_get_name(array_class), "Int32[]");
    EXPECT_EQ(optional().class_get_element_class(array_class), runtime.system.int32);
    EXPECT_STREQ(api().type_get_name(api().class_get_type(array_class)), "System.Int32[]");
    EXPECT_EQ(optional().type_get_type(api().class_get_type(array_class)), il2cpp::TYPE_SZARRAY);
}

TEST_F(FakeRuntimeTest, ObjectsStartWithTheirClassAndHoldFieldsAtTheReportedOffsets) {
    // Fields are laid out after the 16-byte object header at their natural alignment: the boolean
    // takes byte 16, the integer moves up to 20 and the string pointer follows at 24. field_at
    // bypasses this and puts _low at 8, inside the header, and the export must report that offset
    // unchanged.
    il2cpp::Class* chara = runtime.add_class("Gallop", "TrainedChara")
                               .field("_flag", runtime.system.boolean)
                               .field("_id", runtime.system.int32)
                               .field("_name", runtime.system.string)
                               .field_at("_low", runtime.system.int32, 8);
    il2cpp::Object* object = runtime.new_object(chara);
    runtime.set_field<std::int32_t>(object, "_id", 77);
    EXPECT_EQ(api().object_get_class(object), chara);
    const std::size_t id_offset = api().field_get_offset(api().class_get_field_from_name(chara, "_id"));
    EXPECT_EQ(id_offset, 20u);
    EXPECT_EQ(api().field_get_offset(api().class_get_field_from_name(chara, "_name")), 24u);
    EXPECT_EQ(api().field_get_offset(api().class_get_field_from_name(chara, "_low")), 8u);
    std::int32_t id;
    std::memcpy(&id, reinterpret_cast<unsigned char*>(object) + id_offset, 4);
    EXPECT_EQ(id, 77);
}

TEST_F(FakeRuntimeTest, EnumsListStaticLiteralMembersWithReadableValues) {
    il2cpp::Class* rarity = runtime.add_class("Gallop", "Rarity", ClassKind::enumeration).literal("Common", 1).literal("Rare", 3);
    EXPECT_TRUE(optional().class_is_enum(rarity));
    EXPECT_TRUE(optional().class_is_valuetype(rarity));
    EXPECT_EQ(optional().class_value_size(rarity, nullptr), 4);
    EXPECT_EQ(optional().class_get_parent(rarity), runtime.system.enumeration);

    std::vector<std::pair<std::string, std::int32_t>> members;
    // The cursor has to start as null; each call moves it on, and a null field ends the walk.
    void* cursor = nullptr;
    while (il2cpp::Field* field = optional().class_get_fields(rarity, &cursor)) {
        const int flags = optional().field_get_flags(field);
        // Both bits must be set for a field to count as a constant, which keeps out instance
        // fields such as value__.
        if ((flags & 0x10) == 0 || (flags & 0x40) == 0) continue;
        // A 32-bit variable is wide enough because this enum reports a size of 4; the next test
        // covers the other widths.
        std::int32_t value = 0;
        optional().field_static_get_value(field, &value);
        members.emplace_back(optional().field_get_name(field), value);
    }
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::int32_t>>{{"Common", 1}, {"Rare", 3}}));
}

// The runtime writes an enum constant at the enum's own width, which is what a reader must be ready for.
TEST_F(FakeRuntimeTest, EnumsOfOtherWidthsReportTheirUnderlyingTypeAndWriteConstantsAtThatWidth) {
    struct Case {
        il2cpp::Class* integral;
        std::int32_t size;
        int value_kind;
    };
    const Case cases[] = {
        {runtime.system.byte, 1, il2cpp::TYPE_U1},   {runtime.system.int16, 2, il2cpp::TYPE_I2},
        {runtime.system.uint32, 4, il2cpp::TYPE_U4}, {runtime.system.int64, 8, il2cpp::TYPE_I8},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The serial number gives each round a class name of its own. The constant is -1 because
        // it is all FF bytes at any width, so the bytes written show the width directly.
        il2cpp::Class* flags = runtime.add_class("Gallop", "Wide" + std::to_string(serial++), ClassKind::enumeration)
                                   .underlying(c.integral)
                                   .literal("All", -1);
        EXPECT_EQ(optional().class_value_size(flags, nullptr), c.size);
        EXPECT_EQ(optional().class_get_element_class(flags), c.integral);
        il2cpp::Field* value = api().class_get_field_from_name(flags, "value__");
        EXPECT_EQ(optional().type_get_type(optional().field_get_type(value)), c.value_kind);

        std::array<unsigned char, 16> written;
        // A marker that differs from FF: every byte beyond the enum's size must still hold it,
        // which proves that nothing was written past the constant. For the 2-byte enum, bytes 0
        // and 1 turn to FF and bytes 2 to 15 stay AB.
        written.fill(0xAB);
        optional().field_static_get_value(api().class_get_field_from_name(flags, "All"), written.data());
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i], i < static_cast<std::size_t>(c.size) ? 0xFF : 0xAB) << "byte " << i;
        }
        il2cpp::Class* holder = runtime.add_class("Gallop", "Holder" + std::to_string(serial)).field("a", flags).field("b", runtime.system.byte);
        // A byte field needs no alignment, so it comes right after the enum and reveals the space
        // taken: 16 + 8 = 24 for the 64-bit one.
        EXPECT_EQ(runtime.field_offset(holder, "b"), 16u + static_cast<std::size_t>(c.size));
    }
}

TEST_F(FakeRuntimeTest, ValueTypesReportTheirSizeAndInlineFieldsCarryTheHeaderOffset) {
    il2cpp::Class* point = runtime.add_class("Gallop", "Point", ClassKind::value_type)
                               .field("x", runtime.system.int32)
                               .field("y", runtime.system.int64);
    EXPECT_TRUE(optional().class_is_valuetype(point));
    EXPECT_FALSE(optional().class_is_enum(point));
    // x takes 4 bytes and y is aligned to 8, which makes 16 bytes without a header. The reported
    // offset of y is nevertheless 24, as field offsets count the 16-byte header even for value
    // types; code that reads an inline value must subtract it.
    EXPECT_EQ(optional().class_value_size(point, nullptr), 16);
    EXPECT_EQ(api().field_get_offset(api().class_get_field_from_name(point, "y")), 24u);

    il2cpp::Array* points = runtime.new_array(point, 2);
    runtime.set_inline_field<std::int64_t>(runtime.element_address(points, 1), point, "y", 9);
    std::int64_t y;
    // Elements start at byte 32, element 1 is 16 bytes further on, and y lies 8 bytes into it: 56
    // in all, with no header inside the element.
    std::memcpy(&y, reinterpret_cast<unsigned char*>(points) + 32 + 16 + 8, 8);
    EXPECT_EQ(y, 9);

    il2cpp::Class* holder = runtime.add_class("Gallop", "Holder").field("_point", point);
    il2cpp::Field* field = api().class_get_field_from_name(holder, "_point");
    EXPECT_EQ(optional().type_get_type(optional().field_get_type(field)), il2cpp::TYPE_VALUETYPE);
    EXPECT_EQ(optional().class_from_type(optional().field_get_type(field)), point);
    // A class can still be changed after it was built; the handle stays the same and the export
    // reports the new size at once.
    EXPECT_EQ(runtime.edit(point).value_size(0).get(), point);
    EXPECT_EQ(optional().class_value_size(point, nullptr), 0);
}

TEST_F(FakeRuntimeTest, NestedTypesAreNamedWithADotAndIteratedFromTheOuterClass) {
    il2cpp::Class* outer = runtime.add_class("Gallop", "WorkTrainedCharaData");
    il2cpp::Class* nested = runtime.add_nested_class(outer, "TrainedCharaData");
    void* cursor = nullptr;
    EXPECT_EQ(api().class_get_nested_types(outer, &cursor), nested);
    EXPECT_EQ(api().class_get_nested_types(outer, &cursor), nullptr);
    EXPECT_STREQ(api().class_get_name(nested), "TrainedCharaData");
    char* name = api().type_get_name(api().class_get_type(nested));
    EXPECT_STREQ(name, "Gallop.WorkTrainedCharaData.TrainedCharaData");  // the real runtime's form
    optional().free(name);
    EXPECT_EQ(optional().image_get_class_count(runtime.corlib()) > 0, true);
}

TEST_F(FakeRuntimeTest, AReferenceClassValueSizeIsItsInstanceSizeLessTheHeader) {
    il2cpp::Class* holder = runtime.add_class("Gallop", "Holder").field("a", runtime.system.int64).field("b", runtime.system.int32);
    EXPECT_EQ(optional().class_value_size(holder, nullptr), 16);  // 16-byte header, then 8 + 4, padded to 8
    EXPECT_EQ(optional().class_value_size(runtime.system.object, nullptr), 0);
}

// Each name is the caller's to release with il2cpp_free; the runtime counts those not released yet.
TEST_F(FakeRuntimeTest, TypeNamesAreFreshCopiesCountedUntilFreed) {
    const il2cpp::Type* type = api().class_get_type(runtime.system.int32);
    char* first = api().type_get_name(type);
    char* second = api().type_get_name(type);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "System.Int32");
    EXPECT_EQ(runtime.unfreed_names(), 2u);
    optional().free(first);
    optional().free(second);
    EXPECT_EQ(runtime.unfreed_names(), 0u);
    optional().free(nullptr);
    EXPECT_TRUE(runtime.take_breaches().empty());
    char elsewhere[] = "x";
    optional().free(elsewhere);
    EXPECT_EQ(runtime.take_breaches(), std::vector<std::string>{"il2cpp_free of memory the runtime did not hand out"});
}

TEST_F(FakeRuntimeTest, AllocatingCallsFromAThreadTheRuntimeDoesNotKnowAreBreaches) {
    il2cpp::Class* klass = runtime.add_class("Gallop", "Calc").field("_a", runtime.system.int32);
    EXPECT_TRUE(runtime.knows_current_thread());  // the thread that made it: the game's main thread
    EXPECT_NE(optional().thread_current(), nullptr);
    std::thread([&] {
        EXPECT_EQ(optional().thread_current(), nullptr);
        (void)api().class_get_field_from_name(klass, "_a");
        (void)api().type_get_object(api().class_get_type(klass));
        il2cpp::Thread* attached = api().thread_attach(api().domain_get());
        EXPECT_EQ(optional().thread_current(), attached);
        (void)api().class_get_method_from_name(klass, "Missing", 0);
        api().thread_detach(attached);
        EXPECT_EQ(optional().thread_current(), nullptr);
    }).join();
    EXPECT_EQ(runtime.take_breaches(),
              (std::vector<std::string>{"il2cpp_class_get_field_from_name called on a thread the runtime does not know",
                                        "il2cpp_type_get_object called on a thread the runtime does not know"}));
    api().thread_detach(optional().thread_current());
    EXPECT_EQ(runtime.take_breaches(), std::vector<std::string>{"il2cpp_thread_detach of the game's main thread"});
}

// A weak handle does not keep its target: once collected, the object's memory is poisoned and the
// handle reads null.
TEST_F(FakeRuntimeTest, ACollectedObjectIsPoisonedAndItsWeakHandlesReadNull) {
    il2cpp::Class* klass = runtime.add_class("Gallop", "Step").field("_a", runtime.system.int32);
    il2cpp::Object* object = runtime.new_object(klass);
    const il2cpp::GcHandle handle = optional().gchandle_new_weakref(object, false);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(optional().gchandle_get_target(handle), object);
    runtime.collect(object);
    EXPECT_TRUE(runtime.collected(object));
    EXPECT_EQ(optional().gchandle_get_target(handle), nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(object)[0], 0xDD);
    EXPECT_EQ(runtime.live_handles(), 1u);
    optional().gchandle_free(handle);
    EXPECT_EQ(runtime.live_handles(), 0u);
    optional().gchandle_free(handle);
    EXPECT_EQ(runtime.take_breaches(),
              std::vector<std::string>{"il2cpp_gchandle_free of a handle never made or already freed"});
}

TEST_F(FakeRuntimeTest, MethodRecordsStartWithTheirCompiledCode) {
    // Takes the address of the patchable entry of the function above; further down, twice names
    // the local method record instead.
    void* code = Patchable<&twice>::code();
    il2cpp::Class* klass = runtime.add_class("Gallop", "Calc").method("Twice", {runtime.system.int32}, code).static_method("Make", {});
    const il2cpp::Method* twice = api().class_get_method_from_name(klass, "Twice", 1);
    // Stops the test before the record is read through a null pointer.
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->code, code);
    using Fn = std::int32_t (*)(il2cpp::Object*, std::int32_t, const il2cpp::Method*);
    // The cast has to repeat the full signature with the trailing method record, as the call goes
    // straight to the code address.
    EXPECT_EQ(reinterpret_cast<Fn>(twice->code)(nullptr, 21, twice), 42);
    EXPECT_EQ(body_calls, 1);  // reached through the patchable entry, not the body's own address
    EXPECT_EQ(api().method_get_flags(twice, nullptr) & il2cpp::METHOD_ATTRIBUTE_STATIC, 0u);
    EXPECT_NE(api().method_get_flags(api().class_get_method_from_name(klass, "Make", 0), nullptr) & il2cpp::METHOD_ATTRIBUTE_STATIC, 0u);
    // An argument count of -1 matches a method by name whatever its number of parameters.
    EXPECT_EQ(api().class_get_method_from_name(klass, "Twice", -1), twice);
}

// Asking twice must give the same object, so callers may compare type objects by address, and the
// fake can trace an object back to its type.
TEST_F(FakeRuntimeTest, TypeObjectsLeadBackToTheirType) {
    il2cpp::Class* klass = runtime.add_class("Gallop", "CardSelect");
    const il2cpp::Type* type = api().class_get_type(klass);
    il2cpp::Object* object = api().type_get_object(type);
    EXPECT_EQ(api().type_get_object(type), object);
    EXPECT_EQ(runtime.type_of_object(object), type);
}

TEST_F(FakeRuntimeTest, CountsCallsPerExport) {
    il2cpp::Class* klass = runtime.add_class("Gallop", "Counted");
    // Building a class leaves the count at zero, so a test can measure just the calls made by the
    // code it exercises.
    EXPECT_EQ(runtime.calls("il2cpp_class_get_name"), 0u);
    (void)api().class_get_name(klass);
    (void)api().class_get_name(klass);
    EXPECT_EQ(runtime.calls("il2cpp_class_get_name"), 2u);
    EXPECT_EQ(runtime.calls("il2cpp_class_get_parent"), 0u);
}

}  // namespace
}  // namespace corvantile::testkit
