// The game's protected values come out as the clear values they stand for whichever generation of
// the wrapper library the game ships: decoded by each wrapper class's own Decrypt where it has one
// that undoes its Encrypt, else by the built-in rule the class's fields call for, which one line per
// class names. A Decrypt that raises is the game's exception: that value is null (natively the
// capture fails, the exception passing our frames) and the class decodes by its built-in rule after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <bit>
#include <cstring>
#include <string>

#include "capture/serializer.h"
#include "il2cpp/obscured.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"
#include "testkit/fake_wrappers.h"
#include "testkit/game_exceptions.h"

namespace corvantile::capture {
namespace {

using il2cpp::Class;
using il2cpp::Object;
using testkit::FakeHost;
using testkit::FakeRuntime;
using testkit::FakeWrappers;
using testkit::WrapperGeneration;
using testkit::WrapperMethods;

struct WrapperCase {
    const char* name;
    WrapperGeneration generation;
    WrapperMethods methods;
    const char* builtin_reason;  // why every class decodes by its built-in rule; null: by its Decrypt
    bool reals_clear;            // false where the built-in rule cannot undo the generation's shuffle
};

const nlohmann::json CLEAR_VALUES = {
    {"i", 1141},    {"n", -7},     {"l", 900000000123LL}, {"t", true}, {"f", false}, {"r", 21.5}, {"d", 0.75},
    {"k", 77},      {"kt", true},  {"u", 0},              {"ub", false}, {"a", {5, -6}},
};

class ObscuredValuesTest : public ::testing::TestWithParam<WrapperCase> {
protected:
    ObscuredValuesTest() {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
        testkit::game_exceptions().reset();
        runtime.add_image("umamusume.dll");
    }

    // A record holding every wrapper kind, each under its own key; "k" and "kt" under the class's
    // default key (the key field 0), "u" and "ub" never set.
    Object* wrapped_record(const FakeWrappers& w) {
        Class* holder = runtime.add_class("Gallop", "WrappedRecord")
                            .field("i", w.int_class)
                            .field("n", w.int_class)
                            .field("l", w.long_class)
                            .field("t", w.bool_class)
                            .field("f", w.bool_class)
                            .field("r", w.float_class)
                            .field("d", w.double_class)
                            .field("k", w.int_class)
                            .field("kt", w.bool_class)
                            .field("u", w.int_class)
                            .field("ub", w.bool_class)
                            .field("a", runtime.array_class(w.int_class));
        Object* record = runtime.new_object(holder);
        const auto at = [&](const char* field) {
            return reinterpret_cast<unsigned char*>(record) + runtime.field_offset(holder, field);
        };
        w.set_int(at("i"), 1141, 0x2468ACE1);
        w.set_int(at("n"), -7, 0x13579BDF);
        w.set_long(at("l"), 900000000123LL, 0x0F1E2D3C4B5A6978);
        w.set_bool(at("t"), true, 0x3C);
        w.set_bool(at("f"), false, 0x5A);
        w.set_float(at("r"), 21.5f, 0x0BADF00D);
        w.set_double(at("d"), 0.75, 0x7766554433221100);
        w.set_int(at("k"), 77, 0);
        w.set_bool(at("kt"), true, 0);
        il2cpp::Array* array = runtime.new_array(w.int_class, 2);
        w.set_int(runtime.element_address(array, 0), 5, 0x11);
        w.set_int(runtime.element_address(array, 1), -6, 0x7123);
        runtime.set_field(record, "a", array);
        return record;
    }

    nlohmann::json serialize(Object* object) {
        const std::string text = serializer.serialize(object);
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

    std::vector<std::string> builtin_lines() {
        std::vector<std::string> lines;
        for (const std::string& line : FakeHost::instance().log_messages()) {
            if (line.find("decoded by built-in rule") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    FakeRuntime runtime;
    const il2cpp::Il2CppApi required = runtime.required_table();
    il2cpp::OptionalIl2CppApi api = runtime.optional_table();
    EnumNameCache enums;
    il2cpp::ObscuredDecoders decoders;
    ManagedObjectSerializer serializer{{required, api}, enums, decoders};
};

TEST_P(ObscuredValuesTest, EveryWrapperKindGivesItsClearValue) {
    const WrapperCase& c = GetParam();
    FakeWrappers wrappers(runtime, {c.generation, c.methods});
    Object* record = wrapped_record(wrappers);

    nlohmann::json expected = CLEAR_VALUES;
    nlohmann::json seen = serialize(record);
    if (!c.reals_clear) {
        EXPECT_NE(seen["r"], 21.5);
        EXPECT_NE(seen["d"], 0.75);
        expected.erase("r");
        expected.erase("d");
        seen.erase("r");
        seen.erase("d");
    }
    EXPECT_EQ(seen, expected);

    if (c.builtin_reason == nullptr) {
        EXPECT_THAT(builtin_lines(), ::testing::IsEmpty());
    } else {
        std::vector<std::string> wanted;
        for (const char* name : {"ObscuredInt", "ObscuredLong", "ObscuredBool", "ObscuredFloat", "ObscuredDouble"}) {
            wanted.push_back(std::string("[capture] ") + name + " decoded by built-in rule (" + c.builtin_reason + ")");
        }
        EXPECT_THAT(builtin_lines(), ::testing::UnorderedElementsAreArray(wanted));
    }
    // Worked out once per class: a second capture logs nothing more.
    (void)serialize(record);
    EXPECT_EQ(builtin_lines().size(), c.builtin_reason == nullptr ? 0u : 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Generations, ObscuredValuesTest,
    ::testing::Values(
        WrapperCase{"XorByDecrypt", WrapperGeneration::Xor, WrapperMethods::DecryptAndEncrypt, nullptr, true},
        WrapperCase{"XorByDecryptAlone", WrapperGeneration::Xor, WrapperMethods::DecryptOnly, nullptr, true},
        WrapperCase{"XorBuiltIn", WrapperGeneration::Xor, WrapperMethods::None, "no Decrypt method", true},
        WrapperCase{"ShuffledByDecrypt", WrapperGeneration::XorShuffled, WrapperMethods::DecryptAndEncrypt, nullptr,
                    true},
        WrapperCase{"ShuffledByDecryptAlone", WrapperGeneration::XorShuffled, WrapperMethods::DecryptOnly, nullptr,
                    true},
        WrapperCase{"ShuffledBuiltIn", WrapperGeneration::XorShuffled, WrapperMethods::None, "no Decrypt method",
                    false},
        WrapperCase{"HashedByDecrypt", WrapperGeneration::HashedAdd, WrapperMethods::DecryptAndEncrypt, nullptr,
                    true},
        WrapperCase{"HashedBuiltIn", WrapperGeneration::HashedAdd, WrapperMethods::None, "no Decrypt method", true},
        WrapperCase{"HashedMismatchedPair", WrapperGeneration::HashedAdd, WrapperMethods::MismatchedPair,
                    "Decrypt does not undo Encrypt", true},
        WrapperCase{"XorMismatchedPair", WrapperGeneration::Xor, WrapperMethods::MismatchedPair,
                    "Decrypt does not undo Encrypt", true}),
    [](const ::testing::TestParamInfo<WrapperCase>& info) { return std::string(info.param.name); });

// A wrapper whose hidden value is a small struct of bytes: its Decrypt takes the struct, which a call
// passes in a register as it would a 32-bit word.
struct PackedBytes {
    std::uint8_t b[4];
};
float decrypt_packed(PackedBytes hidden, std::int32_t key, const il2cpp::Method*) {
    const std::uint8_t reordered[4] = {hidden.b[3], hidden.b[0], hidden.b[2], hidden.b[1]};
    std::uint32_t bits;
    std::memcpy(&bits, reordered, 4);
    return std::bit_cast<float>(bits ^ static_cast<std::uint32_t>(key));
}
PackedBytes encrypt_packed(float value, std::int32_t key, const il2cpp::Method*) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value) ^ static_cast<std::uint32_t>(key);
    std::uint8_t b[4];
    std::memcpy(b, &bits, 4);
    return PackedBytes{{b[1], b[3], b[2], b[0]}};
}

class ObscuredPackedTest : public ObscuredValuesTest {};

TEST_F(ObscuredPackedTest, AHiddenStructOfBytesIsDecodedByTheClassesDecrypt) {
    Class* packed = runtime.add_class("CodeStage.AntiCheat.Common", "PackedBytes", testkit::ClassKind::value_type)
                        .field("b1", runtime.system.byte)
                        .field("b2", runtime.system.byte)
                        .field("b3", runtime.system.byte)
                        .field("b4", runtime.system.byte);
    Class* wrapper = runtime.add_class("CodeStage.AntiCheat.ObscuredTypes", "ObscuredFloat", testkit::ClassKind::value_type)
                         .field("currentCryptoKey", runtime.system.int32)
                         .field("hiddenValue", packed)
                         .static_method("Decrypt", {packed, runtime.system.int32}, reinterpret_cast<void*>(&decrypt_packed))
                         .static_method("Encrypt", {runtime.system.single, runtime.system.int32},
                                        reinterpret_cast<void*>(&encrypt_packed));
    Class* holder = runtime.add_class("Gallop", "Rates").field("rate", wrapper);
    Object* record = runtime.new_object(holder);
    auto* value = reinterpret_cast<unsigned char*>(record) + runtime.field_offset(holder, "rate");
    const PackedBytes hidden = encrypt_packed(21.5f, 0x600DCAFE, nullptr);
    runtime.set_inline_field<PackedBytes>(value, wrapper, "hiddenValue", hidden);
    runtime.set_inline_field<std::int32_t>(value, wrapper, "currentCryptoKey", 0x600DCAFE);

    EXPECT_EQ(serialize(record), (nlohmann::json{{"rate", 21.5}}));
    EXPECT_THAT(builtin_lines(), ::testing::IsEmpty());
}

class ObscuredDecryptRaisingTest : public ObscuredValuesTest {};

TEST_F(ObscuredDecryptRaisingTest, TheValueIsNullAndTheClassFallsBackToItsBuiltInRule) {
    FakeWrappers wrappers(runtime, {WrapperGeneration::HashedAdd, WrapperMethods::DecryptAndEncrypt});
    Object* record = wrapped_record(wrappers);
    ASSERT_EQ(serialize(record), CLEAR_VALUES);  // every class worked out, by its Decrypt

    testkit::game_exceptions().raise_next("Decrypt");
    const nlohmann::json interrupted = serialize(record);
#ifdef _WIN32
    // Stopped at our guard: the one value is null, logged as the game's exception.
    nlohmann::json expected = CLEAR_VALUES;
    expected["a"][0] = nullptr;  // the first Decrypt called: the array's elements come first
    EXPECT_EQ(interrupted, expected);
    EXPECT_TRUE(FakeHost::instance().logged(
        "[capture] game code raised exception 0xE06D7363 in ObscuredInt.Decrypt"));
#else
    EXPECT_TRUE(interrupted.is_null());  // the exception passed the serializer, which gave up
#endif
    EXPECT_EQ(testkit::game_exceptions().raised(), 1);
    EXPECT_THAT(builtin_lines(), ::testing::ElementsAre("[capture] ObscuredInt decoded by built-in rule (Decrypt raised)"));

    // The class now decodes by the rule of its layout, the others still by their Decrypt.
    EXPECT_EQ(serialize(record), CLEAR_VALUES);
    const il2cpp::ObscuredDecoder* int_decoder = decoders.decoder(wrappers.int_class, {required, api});
    ASSERT_NE(int_decoder, nullptr);
    EXPECT_FALSE(int_decoder->decodes_by_game_code());
    EXPECT_EQ(int_decoder->builtin_rule(), il2cpp::BuiltinRule::XorThenAdd);
    EXPECT_TRUE(decoders.decoder(wrappers.long_class, {required, api})->decodes_by_game_code());
}

TEST_F(ObscuredDecryptRaisingTest, AnEncryptRaisingDuringTheCheckLeavesTheClassToItsBuiltInRule) {
    FakeWrappers wrappers(runtime, {WrapperGeneration::Xor, WrapperMethods::DecryptAndEncrypt});
    Object* record = wrapped_record(wrappers);
    testkit::game_exceptions().raise_next("Encrypt");
    const nlohmann::json first = serialize(record);
#ifdef _WIN32
    EXPECT_EQ(first, CLEAR_VALUES);
    // The class worked out first (the first wrapped member in key order) falls back.
    EXPECT_THAT(builtin_lines(),
                ::testing::ElementsAre("[capture] ObscuredDouble decoded by built-in rule (Encrypt or Decrypt raised)"));
#else
    EXPECT_TRUE(first.is_null());  // passed our frames; the class is worked out again next time
#endif
    EXPECT_EQ(serialize(record), CLEAR_VALUES);
}

}  // namespace
}  // namespace corvantile::capture
