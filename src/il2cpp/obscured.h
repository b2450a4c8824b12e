#pragma once
// The game keeps some numbers in protected wrapper value types stored in place ("ObscuredInt",
// "ObscuredLong", "ObscuredBool", "ObscuredFloat", "ObscuredDouble"). Which generation of the wrapper
// library the game ships is unknown to us, and the generations differ: plain XOR of the hidden value
// with the key; XOR followed by a byte shuffle for floats and doubles; a layout that starts with a
// `hash` and stores integers as (v ^ k) + k. So a wrapper is decoded by the class's own code: its
// static Decrypt(hidden, key), found by the types of the `hiddenValue` and `currentCryptoKey`
// fields (both found by name, never by position) and checked once against its Encrypt(value, key).
// Only where the class offers no usable pair does a built-in rule decode it, chosen by the class's
// own fields, and one log line per class says so.
//
// A decoder is worked out once per class, on the game's main thread (the check calls game code),
// and is then only read; a class whose Decrypt raises falls back to its built-in rule for good.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "il2cpp/api.h"

namespace corvantile::il2cpp {

enum class ObscuredKind : std::uint8_t { Int, Long, Bool, Float, Double };

// The library's false mark for a wrapped boolean: it stores (value ? 213 : 181) under the key and
// reads back "not the false mark", so only this one decides.
inline constexpr std::uint32_t OBSCURED_FALSE = 181;

// How a wrapper is decoded without the class's own code.
enum class BuiltinRule : std::uint8_t {
    Xor,          // clear = hidden ^ key (booleans: not the false mark)
    XorThenAdd,   // the layout with a leading `hash`: hidden = (clear ^ key) + key
};

// One clear value; which member holds it follows the decoder's kind.
struct ClearValue {
    std::int64_t integer = 0;  // Int, Long
    double real = 0;           // Float, Double
    bool boolean = false;      // Bool
};

// A call of a class's Decrypt (or Encrypt) typed for its kind and key width: the compiled code, its
// method record, and the words as read from the wrapper. The decrypt thunk fills the member of
// `out` its kind uses; the encrypt thunk answers the hidden word.
using DecryptThunk = void (*)(void* code, const Method* method, std::uint64_t hidden, std::uint64_t key,
                              ClearValue& out);
using EncryptThunk = std::uint64_t (*)(void* code, const Method* method, const ClearValue& clear, std::uint64_t key);

class ObscuredDecoder {
public:
    ObscuredKind kind() const { return kind_; }
    std::string_view class_name() const { return class_name_; }
    // Whether the class's own Decrypt decodes its values (false once it raised).
    bool decodes_by_game_code() const { return game_decrypt_.load(std::memory_order_acquire); }
    BuiltinRule builtin_rule() const { return rule_; }

    // The clear value of the wrapper stored in place at `value` (an unboxed value, so the field
    // offsets here already lack the object header). Empty when the game's Decrypt raised; the class
    // then decodes by its built-in rule from the next value on.
    std::optional<ClearValue> decode(const void* value) const;

private:
    friend class ObscuredDecoders;
    friend struct ObscuredDecoderBuild;

    ClearValue builtin(std::uint64_t hidden, std::uint64_t key) const;

    ObscuredKind kind_ = ObscuredKind::Int;
    std::string class_name_;
    std::size_t hidden_offset_ = 0;
    std::size_t key_offset_ = 0;
    std::uint8_t hidden_width_ = 4;  // bytes
    std::uint8_t key_width_ = 4;
    BuiltinRule rule_ = BuiltinRule::Xor;
    std::optional<std::uint64_t> default_key_;  // the class's static cryptoKey, used where a wrapper holds key 0
    void* decrypt_code_ = nullptr;
    const Method* decrypt_method_ = nullptr;
    DecryptThunk decrypt_ = nullptr;
    mutable std::atomic<bool> game_decrypt_{false};
};

// The decoders of the wrapper classes met so far, by class handle. Tests make their own; the
// process-wide one serves the serializer and the parent driver alike, so each class is worked out
// and logged once.
class ObscuredDecoders {
public:
    // The class's decoder, worked out on first use; null when the class is no recognised wrapper
    // (another name, a missing or odd field, the reflection functions absent). Calls game code on
    // first use: the game's main thread only.
    const ObscuredDecoder* decoder(Class* cls, ApiTables api);

private:
    std::mutex mutex_;
    std::unordered_map<Class*, std::unique_ptr<ObscuredDecoder>> decoders_;  // null: not a wrapper
};

ObscuredDecoders& obscured_decoders();

// The wrapper class's name of each kind.
std::optional<ObscuredKind> obscured_kind_of(std::string_view class_name);

}  // namespace corvantile::il2cpp
