#pragma once
// The game's protected-value wrappers ("ObscuredInt", "ObscuredLong", "ObscuredBool", "ObscuredFloat",
// "ObscuredDouble") as three generations of the wrapper library might lay them out and encode them,
// each with its static Decrypt(hidden, key) and Encrypt(value, key) as compiled methods (or without
// them), so that tests see what the plug-in meets whichever generation the game ships:
//
//     FakeWrappers wrappers(runtime, {WrapperGeneration::HashedAdd, WrapperMethods::None});
//     runtime.add_class("Gallop", "Stats").field("speed", wrappers.int_class);
//     wrappers.set_int(address_of_speed, 1141, 0x2468ACE1);
//
//   Xor          currentCryptoKey, hiddenValue, ...: hidden = clear ^ key (booleans: the true or false
//                mark ^ key, under a one-byte key)
//   XorShuffled  as Xor, but a float's or a double's bytes are shuffled after the XOR
//   HashedAdd    hash, hiddenValue, currentCryptoKey, ...: hidden = (clear ^ key) + key, booleans
//                under a 32-bit key
//
// Every generation keeps a static `cryptoKey`, the key a default wrapper was made with: such a
// wrapper stores the key 0 (set_* with key 0 writes one). Each Decrypt and Encrypt first calls
// game_exceptions().entered("Decrypt" / "Encrypt"), so a test can make it raise, and answers wrongly
// unless it is handed its own method record after its two parameters, as the runtime calls it.
//
// The classes go into the image added last.

#include <cstdint>

#include "il2cpp/api.h"
#include "testkit/fake_runtime.h"

namespace corvantile::testkit {

enum class WrapperGeneration : std::uint8_t { Xor, XorShuffled, HashedAdd };

enum class WrapperMethods : std::uint8_t {
    DecryptAndEncrypt,
    DecryptOnly,
    None,
    MismatchedPair,  // a Decrypt that does not undo its Encrypt
};

struct FakeWrapperStyle {
    WrapperGeneration generation = WrapperGeneration::Xor;
    WrapperMethods methods = WrapperMethods::DecryptAndEncrypt;
};

// The static default keys (`cryptoKey`) of the classes.
inline constexpr std::int32_t WRAPPER_DEFAULT_INT_KEY = 0x0E5C3A71;
inline constexpr std::int64_t WRAPPER_DEFAULT_LONG_KEY = 0x1B2C3D4E5F607182;
inline constexpr std::uint8_t WRAPPER_DEFAULT_BOOL_KEY = 0x6E;

class FakeWrappers {
public:
    FakeWrappers(FakeRuntime& runtime, FakeWrapperStyle style);

    // The wrapped form of `clear` written into the unboxed wrapper at `value`, under `key` (cut to the
    // key field's width); key 0 encodes under the class's default key and stores 0.
    void set_int(void* value, std::int32_t clear, std::int64_t key) const;
    void set_long(void* value, std::int64_t clear, std::int64_t key) const;
    void set_bool(void* value, bool clear, std::int64_t key) const;
    void set_float(void* value, float clear, std::int64_t key) const;
    void set_double(void* value, double clear, std::int64_t key) const;

    // The clear values, as the game itself reads them.
    std::int32_t int_value(const void* value) const;
    std::int64_t long_value(const void* value) const;

    FakeWrapperStyle style;
    il2cpp::Class* int_class;
    il2cpp::Class* long_class;
    il2cpp::Class* bool_class;
    il2cpp::Class* float_class;
    il2cpp::Class* double_class;

private:
    template <class Word>
    void write(void* value, il2cpp::Class* wrapper, Word bits, std::int64_t key, bool real) const;
    template <class Word>
    Word read(const void* value, il2cpp::Class* wrapper, bool real) const;

    FakeRuntime& runtime_;
};

}  // namespace corvantile::testkit
