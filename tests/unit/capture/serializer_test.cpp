#include "capture/serializer.h"
#include "il2cpp/obscured.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "capture/class_layout_cache.h"
#include "capture/enum_name_cache.h"
#include "il2cpp/exports.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/veterans_fixture.h"

namespace corvantile::capture {
namespace {

using il2cpp::Class;
using il2cpp::Object;
using testkit::ClassBuilder;
using testkit::ClassKind;
using testkit::FakeRuntime;

class SerializerTest : public ::testing::Test {
protected:
    // Bound because the wrapper decoders log which rule decodes each class.
    SerializerTest() {
        testkit::bind_fake_host();
        runtime.add_image("umamusume.dll");
    }

    std::string serialize(Object* object) {
        ManagedObjectSerializer serializer({required, api}, enums, decoders);
        return serializer.serialize(object);
    }
    std::string serialize(il2cpp::Array* array) { return serialize(testkit::as_object(array)); }

    const FakeRuntime::SystemClasses& sys() const { return runtime.system; }

    FakeRuntime runtime;
    const il2cpp::Il2CppApi required = runtime.required_table();
    il2cpp::OptionalIl2CppApi api = runtime.optional_table();
    EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
};

TEST_F(SerializerTest, NullObjectIsTheTextNull) { EXPECT_EQ(serialize(static_cast<Object*>(nullptr)), "null"); }

TEST_F(SerializerTest, ScalarFieldsByTypeKindWithKeysInByteOrder) {
    Class* record = runtime.add_class("Gallop", "Record")
                        .field("z_bool", sys().boolean)
                        .field("char", sys().char16)
                        .field("i1", sys().sbyte)
                        .field("u1", sys().byte)
                        .field("i2", sys().int16)
                        .field("u2", sys().uint16)
                        .field("i4", sys().int32)
                        .field("u4", sys().uint32)
                        .field("i8", sys().int64)
                        .field("u8", sys().uint64)
                        .field("r4", sys().single)
                        .field("r8", sys().double_)
                        .field("ptr", sys().intptr)
                        .field("Upper", sys().int32)
                        .field("_viewerId", sys().int32)
                        .field("<ViewerId>k__BackingField", sys().int32)
                        .static_field("shared", sys().int32);
    Object* object = runtime.new_object(record);
    runtime.set_field<bool>(object, "z_bool", true);
    runtime.set_field<char16_t>(object, "char", u'A');
    runtime.set_field<std::int8_t>(object, "i1", -5);
    runtime.set_field<std::uint8_t>(object, "u1", 250);
    runtime.set_field<std::int16_t>(object, "i2", -30000);
    runtime.set_field<std::uint16_t>(object, "u2", 65535);
    runtime.set_field<std::int32_t>(object, "i4", std::numeric_limits<std::int32_t>::min());
    runtime.set_field<std::uint32_t>(object, "u4", 4'000'000'000u);
    runtime.set_field<std::int64_t>(object, "i8", std::numeric_limits<std::int64_t>::min());
    runtime.set_field<std::uint64_t>(object, "u8", std::numeric_limits<std::uint64_t>::max());
    runtime.set_field<float>(object, "r4", 0.1f);
    runtime.set_field<double>(object, "r8", 2.0);
    runtime.set_field<std::int64_t>(object, "ptr", -1);
    runtime.set_field<std::int32_t>(object, "Upper", 1);
    runtime.set_field<std::int32_t>(object, "_viewerId", 2);
    runtime.set_field<std::int32_t>(object, "<ViewerId>k__BackingField", 3);
    EXPECT_EQ(serialize(object),
              "{\"<ViewerId>k__BackingField\":3,\"Upper\":1,\"_viewerId\":2,\"char\":65,\"i1\":-5,"
              "\"i2\":-30000,\"i4\":-2147483648,\"i8\":-9223372036854775808,\"ptr\":-1,\"r4\":0.10000000149011612,"
              "\"r8\":2.0,\"u1\":250,\"u2\":65535,\"u4\":4000000000,\"u8\":18446744073709551615,\"z_bool\":true}");
}

TEST_F(SerializerTest, NonFiniteFloatsAndDoublesBecomeNull) {
    Class* record = runtime.add_class("Gallop", "Floats").field("a", sys().single).field("b", sys().double_).field("c", sys().single);
    Object* object = runtime.new_object(record);
    runtime.set_field(object, "a", std::numeric_limits<float>::quiet_NaN());
    runtime.set_field(object, "b", -std::numeric_limits<double>::infinity());
    runtime.set_field(object, "c", std::numeric_limits<float>::infinity());
    EXPECT_EQ(serialize(object), "{\"a\":null,\"b\":null,\"c\":null}");
}

TEST_F(SerializerTest, StringsAreConvertedAndEscaped) {
    Class* record = runtime.add_class("Gallop", "Texts").field("empty", sys().string).field("text", sys().string).field("none", sys().string);
    Object* object = runtime.new_object(record);
    runtime.set_field(object, "empty", runtime.new_string(u""));
    runtime.set_field(object, "text", runtime.new_string(u"\"スペ\"\\\n\U0001F40E" + std::u16string(1, char16_t(0xD800))));
    EXPECT_EQ(serialize(object), "{\"empty\":\"\",\"none\":null,\"text\":\"\\\"\xE3\x82\xB9\xE3\x83\x9A\\\"\\\\\\n"
                                 "\xF0\x9F\x90\x8E\xEF\xBF\xBD\"}");
}

TEST_F(SerializerTest, DerivedFieldHidesLikeNamedBaseField) {
    Class* base = runtime.add_class("Gallop", "Base").field("value", sys().int32).field("base_only", sys().int32);
    Class* derived = runtime.add_class("Gallop", "Derived").parent(base).field("value", sys().int32);
    Object* object = runtime.new_object(derived);
    runtime.set_field<std::int32_t>(object, "base_only", 7);
    const std::size_t base_offset = runtime.field_offset(base, "value");
    const std::size_t derived_offset = runtime.field_offset(derived, "value");
    ASSERT_NE(base_offset, derived_offset);
    const std::int32_t base_value = 1;
    const std::int32_t derived_value = 2;
    std::memcpy(reinterpret_cast<std::byte*>(object) + base_offset, &base_value, 4);
    std::memcpy(reinterpret_cast<std::byte*>(object) + derived_offset, &derived_value, 4);
    EXPECT_EQ(serialize(object), "{\"base_only\":7,\"value\":2}");
}

TEST_F(SerializerTest, CycleIsMarkedAndSharedObjectsAreWrittenInFull) {
    ClassBuilder node = runtime.add_class("Gallop", "Node");
    node.field("id", sys().int32).field("left", node.get()).field("right", node.get());
    Object* root = runtime.new_object(node);
    Object* shared = runtime.new_object(node);
    runtime.set_field<std::int32_t>(root, "id", 1);
    runtime.set_field<std::int32_t>(shared, "id", 2);
    runtime.set_field(root, "left", shared);
    runtime.set_field(root, "right", shared);
    runtime.set_field(shared, "left", root);
    EXPECT_EQ(serialize(root), "{\"id\":1,\"left\":{\"id\":2,\"left\":\"<cycle>\",\"right\":null},"
                               "\"right\":{\"id\":2,\"left\":\"<cycle>\",\"right\":null}}");
}

TEST_F(SerializerTest, ObjectAtDepthSixtyIsWrittenAndDeeperOneIsMarked) {
    ClassBuilder link = runtime.add_class("Gallop", "Link");
    link.field("next", link.get());
    std::vector<Object*> chain;
    for (int i = 0; i <= 62; ++i) chain.push_back(runtime.new_object(link));
    for (int i = 0; i < 62; ++i) runtime.set_field(chain[i], "next", chain[i + 1]);
    std::string expected;
    for (int depth = 0; depth <= 60; ++depth) expected += "{\"next\":";
    expected += "\"<max depth>\"";
    for (int depth = 0; depth <= 60; ++depth) expected += "}";
    EXPECT_EQ(serialize(chain[0]), expected);
}

// An inline value counts one level like an object: one held at depth 60 is written, at 61 it is marked.
TEST_F(SerializerTest, InlineValuesObeyTheDepthLimitToo) {
    Class* point = runtime.add_class("Gallop", "Cell", ClassKind::value_type).field("v", sys().int32);
    ClassBuilder link = runtime.add_class("Gallop", "Holder");
    link.field("at", point).field("next", link.get());
    for (const int objects : {60, 61}) {
        std::vector<Object*> chain;
        for (int i = 0; i < objects; ++i) chain.push_back(runtime.new_object(link));
        for (int i = 0; i + 1 < objects; ++i) runtime.set_field(chain[i], "next", chain[i + 1]);
        const nlohmann::json parsed = nlohmann::json::parse(serialize(chain[0]));
        const nlohmann::json* last = &parsed;
        for (int i = 1; i < objects; ++i) last = &(*last)["next"];
        EXPECT_EQ((*last)["at"], objects == 60 ? nlohmann::json({{"v", 0}}) : nlohmann::json("<max depth>")) << objects;
        EXPECT_EQ((*last)["next"], nullptr);
    }
}

TEST_F(SerializerTest, PrimitiveArraysAreReadStraightFromMemory) {
    auto array_of = [&](Class* element, auto... values) {
        il2cpp::Array* array = runtime.new_array(element, sizeof...(values));
        std::size_t i = 0;
        (runtime.set_element(array, i++, values), ...);
        return array;
    };
    struct Case {
        il2cpp::Array* array;
        std::string json;
    };
    const Case cases[] = {
        {array_of(sys().byte, std::uint8_t{0}, std::uint8_t{255}), "[0,255]"},
        {array_of(sys().int32, -1, 2147483647), "[-1,2147483647]"},
        {array_of(sys().uint32, 4294967295u), "[4294967295]"},
        {array_of(sys().int64, std::int64_t{-9000000000}), "[-9000000000]"},
        {array_of(sys().single, 1.5f, std::numeric_limits<float>::quiet_NaN(), 3.0f), "[1.5,null,3.0]"},
        {array_of(sys().boolean, std::uint8_t{0}, std::uint8_t{2}), "[false,true]"},
        {array_of(sys().double_, 1.5, -0.25, std::numeric_limits<double>::infinity()), "[1.5,-0.25,null]"},
        {array_of(sys().int16, std::int16_t{-32768}, std::int16_t{7}), "[-32768,7]"},
        {array_of(sys().uint16, std::uint16_t{65535}), "[65535]"},
        {array_of(sys().sbyte, std::int8_t{-128}, std::int8_t{127}), "[-128,127]"},
        {array_of(sys().uint64, std::uint64_t{18446744073709551615u}), "[18446744073709551615]"},
        {array_of(sys().char16, char16_t{u'A'}, char16_t{0x3042}), "[65,12354]"},
        {array_of(sys().intptr, std::int64_t{-2}), "[-2]"},
        {array_of(sys().uintptr, std::uint64_t{3}), "[3]"},
        {runtime.new_array(sys().int32, 0), "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(serialize(c.array), c.json);
}

// A Nullable<T> is its value or null; a boxed primitive, enum or struct in an `object` field is the
// value itself, as it would be stored in place.
TEST_F(SerializerTest, NullablesAndBoxedValuesAreTheirValues) {
    Class* nullable_int = runtime.add_class("System", "Nullable`1", ClassKind::value_type)
                              .field("hasValue", sys().boolean)
                              .field("value", sys().int32);
    testkit::FakeType nullable_type{il2cpp::TYPE_GENERICINST, testkit::as_fake(nullable_int), "Nullable`1<Int32>"};
    ClassBuilder mood = runtime.add_class("Gallop", "Mood", ClassKind::enumeration);
    mood.literal("Calm", 1).literal("Bright", 2);
    Class* point = runtime.add_class("Gallop", "Point", ClassKind::value_type).field("x", sys().int32);
    Class* holder = runtime.add_class("Gallop", "Shapes")
                        .field("set", testkit::as_handle(&nullable_type))
                        .field("unset", testkit::as_handle(&nullable_type))
                        .field("nullables", runtime.array_class(nullable_int))
                        .field("boxed_int", sys().object)
                        .field("boxed_double", sys().object)
                        .field("boxed_enum", sys().object)
                        .field("boxed_point", sys().object);
    Object* object = runtime.new_object(holder);
    const auto inline_at = [&](const char* field) {
        return reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, field);
    };
    runtime.set_inline_field<bool>(inline_at("set"), nullable_int, "hasValue", true);
    runtime.set_inline_field<std::int32_t>(inline_at("set"), nullable_int, "value", 5);
    runtime.set_inline_field<std::int32_t>(inline_at("unset"), nullable_int, "value", 9);  // left without a value
    il2cpp::Array* nullables = runtime.new_array(nullable_int, 2);
    runtime.set_inline_field<bool>(runtime.element_address(nullables, 1), nullable_int, "hasValue", true);
    runtime.set_inline_field<std::int32_t>(runtime.element_address(nullables, 1), nullable_int, "value", -3);
    runtime.set_field(object, "nullables", nullables);
    Object* boxed_int = runtime.new_object(sys().int32);
    runtime.set_field<std::int32_t>(boxed_int, "m_value", 42);
    runtime.set_field(object, "boxed_int", boxed_int);
    Object* boxed_double = runtime.new_object(sys().double_);
    runtime.set_field<double>(boxed_double, "m_value", 2.25);
    runtime.set_field(object, "boxed_double", boxed_double);
    Object* boxed_enum = runtime.new_object(mood);
    runtime.set_field<std::int32_t>(boxed_enum, "value__", 2);
    runtime.set_field(object, "boxed_enum", boxed_enum);
    Object* boxed_point = runtime.new_object(point);
    runtime.set_field<std::int32_t>(boxed_point, "x", 11);
    runtime.set_field(object, "boxed_point", boxed_point);

    EXPECT_EQ(serialize(object),
              R"({"boxed_double":2.25,"boxed_enum":"Bright","boxed_int":42,"boxed_point":{"x":11},)"
              R"("nullables":[null,-3],"set":5,"unset":null})");
}

TEST_F(SerializerTest, ArrayLimitIs8192Elements) {
    il2cpp::Array* at_limit = runtime.new_array(sys().int32, 8192);
    for (std::size_t i = 0; i < 8192; ++i) runtime.set_element(at_limit, i, static_cast<std::int32_t>(i));
    const nlohmann::json parsed = nlohmann::json::parse(serialize(at_limit));
    ASSERT_EQ(parsed.size(), 8192u);
    EXPECT_EQ(parsed[8191], 8191);
    EXPECT_EQ(serialize(runtime.new_array(sys().int32, 8193)), "\"<array len=8193 truncated>\"");
    EXPECT_EQ(serialize(runtime.new_array(sys().string, 10000)), "\"<array len=10000 truncated>\"");
}

TEST_F(SerializerTest, ReferenceArraysHoldObjectsStringsAndNulls) {
    il2cpp::Array* array = runtime.new_array(sys().string, 3);
    runtime.set_element(array, 0, runtime.new_string(u"a"));
    runtime.set_element(array, 2, runtime.new_string(u"c"));
    EXPECT_EQ(serialize(array), "[\"a\",null,\"c\"]");
}

TEST_F(SerializerTest, EnumsByMemberNameOrNumber) {
    ClassBuilder style = runtime.add_class("Gallop", "Style", ClassKind::enumeration);
    style.literal("Front", 1).literal("Alias", 1).literal("Back", -2);
    Class* holder = runtime.add_class("Gallop", "Holder").field("a", style.get()).field("b", style.get()).field("c", style.get());
    Object* object = runtime.new_object(holder);
    runtime.set_field<std::int32_t>(object, "a", 1);
    runtime.set_field<std::int32_t>(object, "b", -2);
    runtime.set_field<std::int32_t>(object, "c", -7);
    EXPECT_EQ(serialize(object), "{\"a\":\"Front\",\"b\":\"Back\",\"c\":-7}");

    il2cpp::Array* array = runtime.new_array(style, 2);
    runtime.set_element<std::int32_t>(array, 0, -2);
    runtime.set_element<std::int32_t>(array, 1, 5);
    EXPECT_EQ(serialize(array), "[\"Back\",5]");
}

// An enum is stored, and its constants are written by the runtime, at the width of its underlying
// type. Each case stores a member that only a read at that width and signedness tells apart from
// the other, one value that matches no member, and a byte field right behind the enum that a wider
// read would mix in.
TEST_F(SerializerTest, EnumsOfEveryWidthAreReadAtTheirOwnWidthAndSignedness) {
    struct Case {
        const char* name;
        Class* integral;
        std::int64_t first_member;   // "First", listed first; for 64 bits equal to `stored` in the low half
        std::int64_t stored;         // "Second" when the whole width is compared
        std::int64_t unmatched;
        const char* unmatched_json;
    };
    const Case cases[] = {
        {"UInt8", sys().byte, 100, 200, 250, "250"},
        {"Int8", sys().sbyte, 1, -1, -100, "-100"},
        {"UInt16", sys().uint16, 1, 65535, 60000, "60000"},
        {"Int16", sys().int16, 1, -2, -300, "-300"},
        {"UInt32", sys().uint32, 1, 4'000'000'000, 3'000'000'000, "3000000000"},
        {"Int32", sys().int32, 1, -7, -70000, "-70000"},
        {"UInt64", sys().uint64, 0x7FFFFFFFFFFFFFFF, -1, -8'446'744'073'709'551'616, "10000000000000000000"},
        {"Int64", sys().int64, 0x100000001, 1, -5'000'000'000, "-5000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Class* kind = runtime.add_class("Gallop", std::string("Kind") + c.name, ClassKind::enumeration)
                          .underlying(c.integral)
                          .literal("First", c.first_member)
                          .literal("Second", c.stored)
                          .literal("Low", 3);
        const auto size = static_cast<std::size_t>(api.class_value_size(kind, nullptr));
        const auto store = [size](void* at, std::int64_t value) { std::memcpy(at, &value, size); };

        Class* holder = runtime.add_class("Gallop", std::string("Holder") + c.name)
                            .field("a", kind)
                            .field("b", kind)
                            .field("neighbour", sys().byte);
        ASSERT_EQ(runtime.field_offset(holder, "neighbour"), 16 + 2 * size);
        Object* object = runtime.new_object(holder);
        auto* bytes = reinterpret_cast<std::byte*>(object);
        store(bytes + runtime.field_offset(holder, "a"), c.stored);
        store(bytes + runtime.field_offset(holder, "b"), c.unmatched);
        runtime.set_field<std::uint8_t>(object, "neighbour", 5);
        EXPECT_EQ(serialize(object), std::string("{\"a\":\"Second\",\"b\":") + c.unmatched_json + ",\"neighbour\":5}");

        il2cpp::Array* array = runtime.new_array(kind, 3);
        store(runtime.element_address(array, 0), c.stored);
        store(runtime.element_address(array, 1), c.unmatched);
        store(runtime.element_address(array, 2), 3);
        EXPECT_EQ(serialize(array), std::string("[\"Second\",") + c.unmatched_json + ",\"Low\"]");
    }
}

TEST_F(SerializerTest, EnumMembersAreListedOncePerClass) {
    ClassBuilder style = runtime.add_class("Gallop", "Style", ClassKind::enumeration);
    style.literal("Front", 1);
    il2cpp::Array* array = runtime.new_array(style, 3);
    for (std::size_t i = 0; i < 3; ++i) runtime.set_element<std::int32_t>(array, i, 1);
    ASSERT_EQ(serialize(array), "[\"Front\",\"Front\",\"Front\"]");
    const std::size_t listed = runtime.calls("il2cpp_field_static_get_value");
    ASSERT_EQ(serialize(array), "[\"Front\",\"Front\",\"Front\"]");
    EXPECT_EQ(runtime.calls("il2cpp_field_static_get_value"), listed);
}

// Obscured wrappers as their clear values: hiddenValue XOR currentCryptoKey for the numbers; a
// boolean as the wrapper library encodes it, (value ? 213 : 181) ^ key, and false when never set.
TEST_F(SerializerTest, ObscuredWrappersGiveTheirClearValues) {
    auto wrapper = [&](const char* name, Class* word, Class* key) -> Class* {
        return runtime.add_class("CodeStage.AntiCheat.ObscuredTypes", name, ClassKind::value_type)
            .field("currentCryptoKey", key)
            .field("hiddenValue", word)
            .field("inited", sys().boolean);
    };
    Class* obscured_int = wrapper("ObscuredInt", sys().int32, sys().int32);
    Class* obscured_long = wrapper("ObscuredLong", sys().int64, sys().int64);
    Class* obscured_bool = wrapper("ObscuredBool", sys().int32, sys().byte);
    Class* obscured_float = wrapper("ObscuredFloat", sys().int32, sys().int32);
    Class* obscured_double = wrapper("ObscuredDouble", sys().int64, sys().int64);
    Class* holder = runtime.add_class("Gallop", "Protected")
                        .field("i", obscured_int)
                        .field("l", obscured_long)
                        .field("t", obscured_bool)
                        .field("f", obscured_bool)
                        .field("u", obscured_bool)
                        .field("r", obscured_float)
                        .field("d", obscured_double)
                        .field("n", obscured_float);
    Object* object = runtime.new_object(holder);
    auto set = [&](const char* field, Class* cls, auto clear, auto key) {
        void* value = reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, field);
        runtime.set_inline_field(value, cls, "currentCryptoKey", key);
        runtime.set_inline_field(value, cls, "hiddenValue", static_cast<decltype(clear)>(clear ^ key));
    };
    set("i", obscured_int, std::int32_t{-123456}, std::int32_t{0x5A5A5A5A});
    set("l", obscured_long, std::int64_t{-9000000000123}, std::int64_t{0x0123456789ABCDEF});
    set("t", obscured_bool, std::int32_t{213}, std::uint8_t{0x3C});
    set("f", obscured_bool, std::int32_t{181}, std::uint8_t{0x3C});  // "u" is left as a wrapper never set
    set("r", obscured_float, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(2.5f)), std::int32_t{0x1234});
    set("d", obscured_double, std::bit_cast<std::int64_t>(-0.125), std::int64_t{77});
    set("n", obscured_float, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN())),
        std::int32_t{9});
    EXPECT_EQ(serialize(object),
              "{\"d\":-0.125,\"f\":false,\"i\":-123456,\"l\":-9000000000123,\"n\":null,\"r\":2.5,\"t\":true,\"u\":false}");

    il2cpp::Array* array = runtime.new_array(obscured_int, 2);
    for (std::size_t k = 0; k < 2; ++k) {
        runtime.set_inline_field<std::int32_t>(runtime.element_address(array, k), obscured_int, "currentCryptoKey", 3);
        runtime.set_inline_field<std::int32_t>(runtime.element_address(array, k), obscured_int, "hiddenValue",
                                               static_cast<std::int32_t>(k + 10) ^ 3);
    }
    EXPECT_EQ(serialize(array), "[10,11]");
}

TEST_F(SerializerTest, UnrecognisedObscuredWrappersShowTheirRawFields) {
    Class* obscured_string = runtime.add_class("CodeStage", "ObscuredString", ClassKind::value_type)
                                 .field("currentCryptoKey", sys().int32)
                                 .field("hiddenValue", sys().int32);
    Class* keyless_int = runtime.add_class("Other", "ObscuredInt", ClassKind::value_type).field("hiddenValue", sys().int32);
    Class* holder = runtime.add_class("Gallop", "Wrapped").field("s", obscured_string).field("k", keyless_int);
    Object* object = runtime.new_object(holder);
    void* s = reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, "s");
    runtime.set_inline_field<std::int32_t>(s, obscured_string, "currentCryptoKey", 5);
    runtime.set_inline_field<std::int32_t>(s, obscured_string, "hiddenValue", 6);
    void* k = reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, "k");
    runtime.set_inline_field<std::int32_t>(k, keyless_int, "hiddenValue", 8);
    EXPECT_EQ(serialize(object), "{\"k\":{\"hiddenValue\":8},\"s\":{\"currentCryptoKey\":5,\"hiddenValue\":6}}");
}

TEST_F(SerializerTest, InlineValueTypesAndTheirArrays) {
    Class* point = runtime.add_class("Gallop", "Point", ClassKind::value_type)
                       .field("x", sys().int16)
                       .field("y", sys().int32)
                       .field("label", sys().string)
                       .field_at("header", sys().int32, 8)
                       .static_field("origin", sys().int32);
    Class* holder = runtime.add_class("Gallop", "Shape").field("at", point);
    Object* object = runtime.new_object(holder);
    void* at = reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, "at");
    runtime.set_inline_field<std::int16_t>(at, point, "x", -3);
    runtime.set_inline_field<std::int32_t>(at, point, "y", 40);
    runtime.set_inline_field(at, point, "label", runtime.new_string(u"p"));
    EXPECT_EQ(serialize(object), "{\"at\":{\"header\":null,\"label\":\"p\",\"x\":-3,\"y\":40}}");

    il2cpp::Array* array = runtime.new_array(point, 2);
    runtime.set_inline_field<std::int32_t>(runtime.element_address(array, 1), point, "y", 9);
    EXPECT_EQ(serialize(array), "[{\"header\":null,\"label\":null,\"x\":0,\"y\":0},{\"header\":null,\"label\":null,\"x\":0,\"y\":9}]");
}

TEST_F(SerializerTest, ValueTypeArrayWithoutReportedSizeIsMarked) {
    Class* opaque = runtime.add_class("Gallop", "Opaque", ClassKind::value_type).field("v", sys().int32).value_size(0);
    EXPECT_EQ(serialize(runtime.new_array(opaque, 2)), "\"<struct array: unknown stride>\"");
}

TEST_F(SerializerTest, GenericValueTypeIsWrittenInPlaceAndGenericReferenceIsFollowed) {
    Class* pair = runtime.add_class("System.Collections.Generic", "KeyValuePair`2", ClassKind::value_type)
                      .field("key", sys().int32)
                      .field("value", sys().int32);
    Class* list = runtime.add_class("System.Collections.Generic", "List`1").field("_size", sys().int32);
    testkit::FakeType pair_type{il2cpp::TYPE_GENERICINST, testkit::as_fake(pair), "KeyValuePair`2<Int32, Int32>"};
    testkit::FakeType list_type{il2cpp::TYPE_GENERICINST, testkit::as_fake(list), "List`1<Int32>"};
    Class* holder = runtime.add_class("Gallop", "Generic")
                        .field("pair", testkit::as_handle(&pair_type))
                        .field("list", testkit::as_handle(&list_type));
    Object* object = runtime.new_object(holder);
    void* inline_pair = reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, "pair");
    runtime.set_inline_field<std::int32_t>(inline_pair, pair, "key", 1);
    runtime.set_inline_field<std::int32_t>(inline_pair, pair, "value", 2);
    Object* list_object = runtime.new_object(list);
    runtime.set_field<std::int32_t>(list_object, "_size", 4);
    runtime.set_field(object, "list", list_object);
    EXPECT_EQ(serialize(object), "{\"list\":{\"_size\":4},\"pair\":{\"key\":1,\"value\":2}}");
}

// Without il2cpp_class_from_type or il2cpp_class_is_valuetype a generic field or an array element
// may be a value stored in place; its bytes are never taken for an address. The pair holds bytes
// that, read as an address, point nowhere.
TEST_F(SerializerTest, FieldsAndElementsOfUnknownKindAreNullNeverAddresses) {
    Class* pair = runtime.add_class("System.Collections.Generic", "KeyValuePair`2", ClassKind::value_type)
                      .field("key", sys().int32)
                      .field("value", sys().int32);
    Class* list = runtime.add_class("System.Collections.Generic", "List`1").field("_size", sys().int32);
    testkit::FakeType pair_type{il2cpp::TYPE_GENERICINST, testkit::as_fake(pair), "KeyValuePair`2<Int32, Int32>"};
    testkit::FakeType list_type{il2cpp::TYPE_GENERICINST, testkit::as_fake(list), "List`1<Int32>"};
    Class* holder = runtime.add_class("Gallop", "GenericHolder")
                        .field("pair", testkit::as_handle(&pair_type))
                        .field("list", testkit::as_handle(&list_type))
                        .field("pairs", runtime.array_class(pair))
                        .field("n", sys().int32);
    Object* object = runtime.new_object(holder);
    void* inline_pair = reinterpret_cast<std::byte*>(object) + runtime.field_offset(holder, "pair");
    runtime.set_inline_field<std::int32_t>(inline_pair, pair, "key", 0x1234);
    runtime.set_inline_field<std::int32_t>(inline_pair, pair, "value", 0x10);
    Object* list_object = runtime.new_object(list);
    runtime.set_field(object, "list", list_object);
    il2cpp::Array* pairs = runtime.new_array(pair, 1);
    runtime.set_inline_field<std::int32_t>(runtime.element_address(pairs, 0), pair, "key", 0x1234);
    runtime.set_inline_field<std::int32_t>(runtime.element_address(pairs, 0), pair, "value", 0x10);
    runtime.set_field(object, "pairs", pairs);
    runtime.set_field<std::int32_t>(object, "n", 7);

    il2cpp::OptionalIl2CppApi without_class_from_type = runtime.optional_table();
    without_class_from_type.class_from_type = nullptr;
    il2cpp::OptionalIl2CppApi without_is_valuetype = runtime.optional_table();
    without_is_valuetype.class_is_valuetype = nullptr;
    const std::pair<const il2cpp::OptionalIl2CppApi*, std::string> cases[] = {
        {&without_class_from_type, "{\"list\":null,\"n\":7,\"pair\":null,\"pairs\":[{\"key\":4660,\"value\":16}]}"},
        {&without_is_valuetype, "{\"list\":null,\"n\":7,\"pair\":null,\"pairs\":null}"},
    };
    for (const auto& [table, json] : cases) {
        EnumNameCache fresh_enums;
        il2cpp::ObscuredDecoders fresh_decoders;
        ManagedObjectSerializer serializer({required, *table}, fresh_enums, fresh_decoders);
        EXPECT_EQ(serializer.serialize(object), json);
    }
}

TEST_F(SerializerTest, MissingRuntimeFunctionsTurnOnlyTheAffectedValueIntoNull) {
    Class* inner = runtime.add_class("Gallop", "Inner", ClassKind::value_type).field("v", sys().int32);
    Class* record = runtime.add_class("Gallop", "Partial")
                        .field("n", sys().int32)
                        .field("list", runtime.array_class(sys().string))
                        .field("inner", inner);
    Object* object = runtime.new_object(record);
    runtime.set_field<std::int32_t>(object, "n", 5);
    runtime.set_field(object, "list", runtime.new_array(sys().string, 1));

    struct Case {
        il2cpp::OptionalIl2CppApi api;
        std::string json;
    };
    auto without = [&](auto il2cpp::OptionalIl2CppApi::*entry) {
        il2cpp::OptionalIl2CppApi table = runtime.optional_table();
        table.*entry = nullptr;
        return table;
    };
    const Case cases[] = {
        {without(&il2cpp::OptionalIl2CppApi::class_get_parent), "null"},
        {without(&il2cpp::OptionalIl2CppApi::type_get_type), "null"},
        {without(&il2cpp::OptionalIl2CppApi::array_length), "{\"inner\":{\"v\":0},\"list\":null,\"n\":5}"},
        {without(&il2cpp::OptionalIl2CppApi::class_from_type), "{\"inner\":null,\"list\":[null],\"n\":5}"},
        {without(&il2cpp::OptionalIl2CppApi::class_get_element_class), "{\"inner\":{\"v\":0},\"list\":null,\"n\":5}"},
    };
    for (const Case& c : cases) {
        EnumNameCache fresh_enums;
        il2cpp::ObscuredDecoders fresh_decoders;
        ManagedObjectSerializer serializer({required, c.api}, fresh_enums, fresh_decoders);
        EXPECT_EQ(serializer.serialize(object), c.json);
    }
}

TEST_F(SerializerTest, AnOutputThatCannotBeAllocatedGivesEmptyText) {
    Object* object = runtime.new_object(runtime.add_class("Gallop", "Small").field("v", sys().int32));
    ManagedObjectSerializer serializer({required, api}, enums, decoders);
    EXPECT_EQ(serializer.serialize(object, std::numeric_limits<std::size_t>::max() / 2), "");
    EXPECT_EQ(serializer.serialize(object), "{\"v\":0}");
}

// Each node points twice at the next, so node k is written 2^k times: 40 levels would be terabytes.
// Writing stops as soon as the output passes the longest text the store holds.
TEST_F(SerializerTest, SharedSubObjectsStopAtTheStoreLimitInsteadOfGrowingWithoutBound) {
    Class* node = runtime.add_class("Gallop", "Node");
    runtime.edit(node).field("left", node).field("right", node);
    std::vector<Object*> chain;
    for (int level = 0; level < 40; ++level) chain.push_back(runtime.new_object(node));
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        runtime.set_field(chain[k], "left", chain[k + 1]);
        runtime.set_field(chain[k], "right", chain[k + 1]);
    }
    ManagedObjectSerializer serializer({required, api}, enums, decoders);
    const auto started = std::chrono::steady_clock::now();
    const SerializedText serialized = serializer.serialize_within_limit(chain.front());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(serialized.too_large);
    EXPECT_EQ(serialized.text, "");
    EXPECT_EQ(serializer.serialize(chain.front()), "");
    // The work is bounded by the limit, not by the graph: about a quarter of a second in a release
    // build and some seconds under the sanitizers, where 40 levels unbounded would take days.
    EXPECT_LT(elapsed, std::chrono::seconds(60));

    // A graph whose text fits is written whole, each shared object once per path.
    runtime.set_field(chain[3], "left", static_cast<Object*>(nullptr));
    runtime.set_field(chain[3], "right", static_cast<Object*>(nullptr));
    EXPECT_EQ(serializer.serialize(chain[1]),
              R"({"left":{"left":{"left":null,"right":null},"right":{"left":null,"right":null}},)"
              R"("right":{"left":{"left":null,"right":null},"right":{"left":null,"right":null}}})");
}

// More classes than the per-call layout memo has slots, all in one call.
TEST_F(SerializerTest, ManyDistinctClassesInOneCall) {
    il2cpp::Array* array = runtime.new_array(sys().object, 600);
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 600; ++i) {
        const std::string field = "f" + std::to_string(i);
        Object* object = runtime.new_object(runtime.add_class("Gallop", "C" + std::to_string(i)).field(field, sys().int32));
        runtime.set_field<std::int32_t>(object, field, i);
        runtime.set_element(array, static_cast<std::size_t>(i), object);
        expected.push_back({{field, i}});
    }
    EXPECT_EQ(serialize(array), expected.dump());
}

TEST_F(SerializerTest, GeneratedVeteransAreIdenticalToADumpOfTheSameValue) {
    const testkit::VeteranClasses classes = testkit::add_veteran_classes(runtime);
    const auto records = testkit::generate_veteran_records(40, 99);
    il2cpp::Array* veterans = testkit::build_veterans(runtime, classes, records);
    ManagedObjectSerializer serializer({required, api}, enums, decoders);
    const std::string first = serializer.serialize(testkit::as_object(veterans));
    EXPECT_EQ(first, testkit::veterans_json(records).dump());
    // With the layouts cached and a buffer sized from the first text, the second text is the same.
    EXPECT_EQ(serializer.serialize(testkit::as_object(veterans), first.size()), first);
}

// ---- the caches across runtime calls ----------------------------------------------------------

// Reading an enum constant may run the class's initializer, which is game code; listing a class's
// fields asks the runtime too. Each wrapped runtime function checks, from another thread, that the
// cache's mutex can be taken meanwhile (a check still waiting after 200 ms found it held).
struct CacheProbe {
    std::function<void()> take_cache_mutex;
    il2cpp::field_static_get_value_fn static_value = nullptr;
    il2cpp::class_get_fields_fn fields = nullptr;
    std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    int held = 0;

    void probe() {
        // The check's own thread goes through the same runtime functions; only the caller probes.
        if (std::this_thread::get_id() != caller) return;
        ++calls;
        auto taken = std::async(std::launch::async, take_cache_mutex);
        if (taken.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) ++held;
        pending.push_back(std::move(taken));
    }
    std::vector<std::future<void>> pending;
};
CacheProbe* cache_probe = nullptr;

void probed_static_value(il2cpp::Field* field, void* value) {
    cache_probe->probe();
    cache_probe->static_value(field, value);
}
il2cpp::Field* probed_fields(Class* cls, void** iterator) {
    cache_probe->probe();
    return cache_probe->fields(cls, iterator);
}

TEST_F(SerializerTest, TheCachesHoldNoMutexWhileTheRuntimeRuns) {
    ClassBuilder style = runtime.add_class("Gallop", "Style", ClassKind::enumeration);
    style.literal("Front", 1).literal("Back", -2);
    Class* other_enum = runtime.add_class("Gallop", "Other", ClassKind::enumeration).literal("One", 1).get();
    Class* record = runtime.add_class("Gallop", "Record").field("id", sys().int32).get();
    Class* other_record = runtime.add_class("Gallop", "OtherRecord").field("id", sys().int32).get();

    CacheProbe probe;
    probe.static_value = api.field_static_get_value;
    probe.fields = api.class_get_fields;
    cache_probe = &probe;
    il2cpp::OptionalIl2CppApi probed = api;
    probed.field_static_get_value = &probed_static_value;

    probe.take_cache_mutex = [&] { (void)enums.type(other_enum, api); };
    const EnumType& described = enums.type(style.get(), probed);
    EXPECT_EQ(described.members.size(), 2u);

    probed = api;
    probed.class_get_fields = &probed_fields;
    ClassLayoutCache layouts({required, probed}, decoders);
    probe.take_cache_mutex = [&] { (void)layouts.object_layout(other_record); };
    const ObjectLayout& layout = layouts.object_layout(record);
    EXPECT_TRUE(layout.members_available);
    EXPECT_EQ(layout.members.members.size(), 1u);

    for (auto& taken : probe.pending) taken.wait();
    cache_probe = nullptr;
    EXPECT_GT(probe.calls, 0);
    EXPECT_EQ(probe.held, 0) << "runtime calls made with a cache mutex held";
}

}  // namespace
}  // namespace corvantile::capture
