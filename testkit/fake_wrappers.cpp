#include "testkit/fake_wrappers.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "testkit/game_exceptions.h"

namespace corvantile::testkit {
namespace {

using Gen = WrapperGeneration;

constexpr std::uint32_t TRUE_MARK = 213;
constexpr std::uint32_t FALSE_MARK = 181;
constexpr const char* WRAPPER_NAMESPACE = "CodeStage.AntiCheat.ObscuredTypes";

// Byte i of the shuffled word is byte PERMUTATION[i] of the word before.
constexpr std::array<int, 4> FLOAT_PERMUTATION = {2, 0, 3, 1};
constexpr std::array<int, 8> DOUBLE_PERMUTATION = {5, 2, 7, 0, 3, 6, 1, 4};

template <class Word>
constexpr auto& permutation() {
    if constexpr (sizeof(Word) == 4) {
        return FLOAT_PERMUTATION;
    } else {
        return DOUBLE_PERMUTATION;
    }
}

template <class Word>
Word shuffle(Word word, bool inverse) {
    std::array<unsigned char, sizeof(Word)> in;
    std::array<unsigned char, sizeof(Word)> out;
    std::memcpy(in.data(), &word, sizeof word);
    const auto& order = permutation<Word>();
    for (std::size_t i = 0; i < sizeof(Word); ++i) {
        if (inverse) {
            out[static_cast<std::size_t>(order[i])] = in[i];
        } else {
            out[i] = in[static_cast<std::size_t>(order[i])];
        }
    }
    std::memcpy(&word, out.data(), sizeof word);
    return word;
}

template <class Word>
Word encode(Gen generation, bool real, Word bits, Word key) {
    switch (generation) {
        case Gen::Xor: return bits ^ key;
        case Gen::XorShuffled: return real ? shuffle<Word>(bits ^ key, false) : bits ^ key;
        case Gen::HashedAdd: return static_cast<Word>((bits ^ key) + key);
    }
    return 0;
}

template <class Word>
Word decode(Gen generation, bool real, Word hidden, Word key) {
    switch (generation) {
        case Gen::Xor: return hidden ^ key;
        case Gen::XorShuffled: return real ? shuffle<Word>(hidden, true) ^ key : hidden ^ key;
        case Gen::HashedAdd: return static_cast<Word>(hidden - key) ^ key;
    }
    return 0;
}

std::uint32_t bool_mark(bool value) { return value ? TRUE_MARK : FALSE_MARK; }

// ---- the classes' compiled Decrypt and Encrypt, per generation -----------------------------------
// `Off` makes a Decrypt that does not undo its Encrypt (one off, or the other boolean).
//
// The runtime passes compiled code its own method record after the declared parameters. Each method
// here answers one off (or the other boolean) unless it gets the record of its own code, so a call
// that passes another record, or none, decodes wrongly.

bool own_record(const il2cpp::Method* method, void* code) {
    return method != nullptr && il2cpp::compiled_code(method) == code;
}

template <Gen G, bool Off, class Clear>
Clear decrypt_integer(Clear hidden, Clear key, const il2cpp::Method* method) {
    using Word = std::make_unsigned_t<Clear>;
    game_exceptions().entered("Decrypt");
    const auto clear = static_cast<Clear>(decode<Word>(G, false, static_cast<Word>(hidden), static_cast<Word>(key)));
    const bool off = Off || !own_record(method, reinterpret_cast<void*>(&decrypt_integer<G, Off, Clear>));
    return off ? static_cast<Clear>(clear + 1) : clear;
}
template <Gen G, class Clear>
Clear encrypt_integer(Clear value, Clear key, const il2cpp::Method* method) {
    using Word = std::make_unsigned_t<Clear>;
    game_exceptions().entered("Encrypt");
    const bool off = !own_record(method, reinterpret_cast<void*>(&encrypt_integer<G, Clear>));
    return static_cast<Clear>(encode<Word>(G, false, static_cast<Word>(value), static_cast<Word>(key)) + off);
}

template <Gen G, bool Off, class Key>
bool decrypt_bool(std::int32_t hidden, Key key, const il2cpp::Method* method) {
    game_exceptions().entered("Decrypt");
    const bool clear =
        decode<std::uint32_t>(G, false, static_cast<std::uint32_t>(hidden), static_cast<std::make_unsigned_t<Key>>(key)) !=
        FALSE_MARK;
    const bool off = Off || !own_record(method, reinterpret_cast<void*>(&decrypt_bool<G, Off, Key>));
    return off ? !clear : clear;
}
template <Gen G, class Key>
std::int32_t encrypt_bool(bool value, Key key, const il2cpp::Method* method) {
    game_exceptions().entered("Encrypt");
    const bool off = !own_record(method, reinterpret_cast<void*>(&encrypt_bool<G, Key>));
    return static_cast<std::int32_t>(
        encode<std::uint32_t>(G, false, bool_mark(off ? !value : value), static_cast<std::make_unsigned_t<Key>>(key)));
}

template <Gen G, bool Off>
float decrypt_float(std::int32_t hidden, std::int32_t key, const il2cpp::Method* method) {
    game_exceptions().entered("Decrypt");
    const float clear = std::bit_cast<float>(
        decode<std::uint32_t>(G, true, static_cast<std::uint32_t>(hidden), static_cast<std::uint32_t>(key)));
    const bool off = Off || !own_record(method, reinterpret_cast<void*>(&decrypt_float<G, Off>));
    return off ? clear + 1 : clear;
}
template <Gen G>
std::int32_t encrypt_float(float value, std::int32_t key, const il2cpp::Method* method) {
    game_exceptions().entered("Encrypt");
    const bool off = !own_record(method, reinterpret_cast<void*>(&encrypt_float<G>));
    return static_cast<std::int32_t>(
        encode<std::uint32_t>(G, true, std::bit_cast<std::uint32_t>(off ? value + 1 : value),
                              static_cast<std::uint32_t>(key)));
}

template <Gen G, bool Off>
double decrypt_double(std::int64_t hidden, std::int64_t key, const il2cpp::Method* method) {
    game_exceptions().entered("Decrypt");
    const double clear = std::bit_cast<double>(
        decode<std::uint64_t>(G, true, static_cast<std::uint64_t>(hidden), static_cast<std::uint64_t>(key)));
    const bool off = Off || !own_record(method, reinterpret_cast<void*>(&decrypt_double<G, Off>));
    return off ? clear + 1 : clear;
}
template <Gen G>
std::int64_t encrypt_double(double value, std::int64_t key, const il2cpp::Method* method) {
    game_exceptions().entered("Encrypt");
    const bool off = !own_record(method, reinterpret_cast<void*>(&encrypt_double<G>));
    return static_cast<std::int64_t>(
        encode<std::uint64_t>(G, true, std::bit_cast<std::uint64_t>(off ? value + 1 : value),
                              static_cast<std::uint64_t>(key)));
}

struct MethodCodes {
    void* decrypt;
    void* encrypt;
};

struct ClassCodes {
    MethodCodes int_codes, long_codes, bool_codes, float_codes, double_codes;
};

template <Gen G, bool Off, class BoolKey>
ClassCodes codes_of() {
    return {{reinterpret_cast<void*>(&decrypt_integer<G, Off, std::int32_t>),
             reinterpret_cast<void*>(&encrypt_integer<G, std::int32_t>)},
            {reinterpret_cast<void*>(&decrypt_integer<G, Off, std::int64_t>),
             reinterpret_cast<void*>(&encrypt_integer<G, std::int64_t>)},
            {reinterpret_cast<void*>(&decrypt_bool<G, Off, BoolKey>), reinterpret_cast<void*>(&encrypt_bool<G, BoolKey>)},
            {reinterpret_cast<void*>(&decrypt_float<G, Off>), reinterpret_cast<void*>(&encrypt_float<G>)},
            {reinterpret_cast<void*>(&decrypt_double<G, Off>), reinterpret_cast<void*>(&encrypt_double<G>)}};
}

template <bool Off>
ClassCodes codes_for(Gen generation) {
    switch (generation) {
        case Gen::Xor: return codes_of<Gen::Xor, Off, std::uint8_t>();
        case Gen::XorShuffled: return codes_of<Gen::XorShuffled, Off, std::uint8_t>();
        case Gen::HashedAdd: return codes_of<Gen::HashedAdd, Off, std::int32_t>();
    }
    return {};
}

}  // namespace

FakeWrappers::FakeWrappers(FakeRuntime& runtime, FakeWrapperStyle wrapper_style)
    : style(wrapper_style), runtime_(runtime) {
    const FakeRuntime::SystemClasses& sys = runtime.system;
    const bool hashed = style.generation == Gen::HashedAdd;
    const ClassCodes codes = style.methods == WrapperMethods::MismatchedPair ? codes_for<true>(style.generation)
                                                                             : codes_for<false>(style.generation);

    const auto wrapper = [&](const char* name, il2cpp::Class* hidden, il2cpp::Class* key, il2cpp::Class* clear,
                             const MethodCodes& methods) {
        ClassBuilder builder = runtime.add_class(WRAPPER_NAMESPACE, name, ClassKind::value_type);
        // The newer layout leads with a hash and keeps the key after the value.
        if (hashed) {
            builder.field("hash", sys.int32).field("hiddenValue", hidden).field("currentCryptoKey", key);
        } else {
            builder.field("currentCryptoKey", key).field("hiddenValue", hidden);
        }
        builder.field("inited", sys.boolean).field("fakeValue", clear).field("fakeValueActive", sys.boolean);
        builder.static_field("cryptoKey", key);
        if (style.methods != WrapperMethods::None) builder.static_method("Decrypt", {hidden, key}, methods.decrypt);
        if (style.methods == WrapperMethods::DecryptAndEncrypt || style.methods == WrapperMethods::MismatchedPair) {
            builder.static_method("Encrypt", {clear, key}, methods.encrypt);
        }
        return builder.get();
    };
    int_class = wrapper("ObscuredInt", sys.int32, sys.int32, sys.int32, codes.int_codes);
    long_class = wrapper("ObscuredLong", sys.int64, sys.int64, sys.int64, codes.long_codes);
    bool_class = wrapper("ObscuredBool", sys.int32, hashed ? sys.int32 : sys.byte, sys.boolean, codes.bool_codes);
    float_class = wrapper("ObscuredFloat", sys.int32, sys.int32, sys.single, codes.float_codes);
    double_class = wrapper("ObscuredDouble", sys.int64, sys.int64, sys.double_, codes.double_codes);

    runtime.set_static_field<std::int32_t>(int_class, "cryptoKey", WRAPPER_DEFAULT_INT_KEY);
    runtime.set_static_field<std::int64_t>(long_class, "cryptoKey", WRAPPER_DEFAULT_LONG_KEY);
    if (hashed) {
        runtime.set_static_field<std::int32_t>(bool_class, "cryptoKey", WRAPPER_DEFAULT_INT_KEY);
    } else {
        runtime.set_static_field<std::uint8_t>(bool_class, "cryptoKey", WRAPPER_DEFAULT_BOOL_KEY);
    }
    runtime.set_static_field<std::int32_t>(float_class, "cryptoKey", WRAPPER_DEFAULT_INT_KEY);
    runtime.set_static_field<std::int64_t>(double_class, "cryptoKey", WRAPPER_DEFAULT_LONG_KEY);
}

namespace {

std::uint64_t default_key_of(il2cpp::Class* wrapper, const FakeWrappers& wrappers, std::size_t key_size) {
    if (wrapper == wrappers.long_class || wrapper == wrappers.double_class) {
        return static_cast<std::uint64_t>(WRAPPER_DEFAULT_LONG_KEY);
    }
    return key_size == 1 ? WRAPPER_DEFAULT_BOOL_KEY : static_cast<std::uint32_t>(WRAPPER_DEFAULT_INT_KEY);
}

std::size_t key_size_of(il2cpp::Class* wrapper, const FakeWrappers& wrappers) {
    if (wrapper == wrappers.long_class || wrapper == wrappers.double_class) return 8;
    if (wrapper == wrappers.bool_class && wrappers.style.generation != Gen::HashedAdd) return 1;
    return 4;
}

}  // namespace

template <class Word>
void FakeWrappers::write(void* value, il2cpp::Class* wrapper, Word bits, std::int64_t key, bool real) const {
    const std::size_t key_size = key_size_of(wrapper, *this);
    const std::uint64_t key_mask = key_size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * key_size)) - 1;
    const std::uint64_t stored_key = static_cast<std::uint64_t>(key) & key_mask;
    const std::uint64_t used_key = stored_key != 0 ? stored_key : default_key_of(wrapper, *this, key_size);
    const Word hidden = encode<Word>(style.generation, real, bits, static_cast<Word>(used_key));
    runtime_.set_inline_field<Word>(value, wrapper, "hiddenValue", hidden);
    switch (key_size) {
        case 1: runtime_.set_inline_field<std::uint8_t>(value, wrapper, "currentCryptoKey", static_cast<std::uint8_t>(stored_key)); break;
        case 4: runtime_.set_inline_field<std::uint32_t>(value, wrapper, "currentCryptoKey", static_cast<std::uint32_t>(stored_key)); break;
        default: runtime_.set_inline_field<std::uint64_t>(value, wrapper, "currentCryptoKey", stored_key); break;
    }
    runtime_.set_inline_field<bool>(value, wrapper, "inited", true);
    if (style.generation == Gen::HashedAdd) {
        runtime_.set_inline_field<std::uint32_t>(value, wrapper, "hash",
                                                 static_cast<std::uint32_t>(bits * 2654435761u));
    }
}

template <class Word>
Word FakeWrappers::read(const void* value, il2cpp::Class* wrapper, bool real) const {
    void* address = const_cast<void*>(value);
    const std::size_t key_size = key_size_of(wrapper, *this);
    std::uint64_t key = 0;
    switch (key_size) {
        case 1: key = runtime_.get_inline_field<std::uint8_t>(address, wrapper, "currentCryptoKey"); break;
        case 4: key = runtime_.get_inline_field<std::uint32_t>(address, wrapper, "currentCryptoKey"); break;
        default: key = runtime_.get_inline_field<std::uint64_t>(address, wrapper, "currentCryptoKey"); break;
    }
    const Word hidden = runtime_.get_inline_field<Word>(address, wrapper, "hiddenValue");
    if (hidden == 0 && key == 0) return 0;
    if (key == 0) key = default_key_of(wrapper, *this, key_size);
    return decode<Word>(style.generation, real, hidden, static_cast<Word>(key));
}

void FakeWrappers::set_int(void* value, std::int32_t clear, std::int64_t key) const {
    write<std::uint32_t>(value, int_class, static_cast<std::uint32_t>(clear), key, false);
}
void FakeWrappers::set_long(void* value, std::int64_t clear, std::int64_t key) const {
    write<std::uint64_t>(value, long_class, static_cast<std::uint64_t>(clear), key, false);
}
void FakeWrappers::set_bool(void* value, bool clear, std::int64_t key) const {
    write<std::uint32_t>(value, bool_class, bool_mark(clear), key, false);
}
void FakeWrappers::set_float(void* value, float clear, std::int64_t key) const {
    write<std::uint32_t>(value, float_class, std::bit_cast<std::uint32_t>(clear), key, true);
}
void FakeWrappers::set_double(void* value, double clear, std::int64_t key) const {
    write<std::uint64_t>(value, double_class, std::bit_cast<std::uint64_t>(clear), key, true);
}

std::int32_t FakeWrappers::int_value(const void* value) const {
    return static_cast<std::int32_t>(read<std::uint32_t>(value, int_class, false));
}
std::int64_t FakeWrappers::long_value(const void* value) const {
    return static_cast<std::int64_t>(read<std::uint64_t>(value, long_class, false));
}

}  // namespace corvantile::testkit
