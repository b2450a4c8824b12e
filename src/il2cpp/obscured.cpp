#include "il2cpp/obscured.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/game_calls.h"
#include "host/host_api.h"

namespace corvantile::il2cpp {
namespace {

constexpr std::string_view LOG_PREFIX = "[capture] ";
constexpr std::string_view BUILTIN_RULE_LOG = " decoded by built-in rule (";
constexpr std::string_view NO_DECRYPT = "no Decrypt method";
constexpr std::string_view NOT_ROUND_TRIP = "Decrypt does not undo Encrypt";
constexpr std::string_view DECRYPT_RAISED = "Decrypt raised";
constexpr std::string_view CHECK_RAISED = "Encrypt or Decrypt raised";

constexpr std::string_view HIDDEN_FIELD = "hiddenValue";
constexpr std::string_view KEY_FIELD = "currentCryptoKey";
constexpr std::string_view HASH_FIELD = "hash";
constexpr std::string_view DEFAULT_KEY_FIELD = "cryptoKey";
constexpr std::string_view DECRYPT_METHOD = "Decrypt";
constexpr std::string_view ENCRYPT_METHOD = "Encrypt";

template <ObscuredKind Kind>
struct Clear;
template <>
struct Clear<ObscuredKind::Int> {
    using type = std::int32_t;
    using hidden = std::int32_t;
};
template <>
struct Clear<ObscuredKind::Long> {
    using type = std::int64_t;
    using hidden = std::int64_t;
};
template <>
struct Clear<ObscuredKind::Bool> {
    using type = bool;
    using hidden = std::int32_t;
};
template <>
struct Clear<ObscuredKind::Float> {
    using type = float;
    using hidden = std::int32_t;
};
template <>
struct Clear<ObscuredKind::Double> {
    using type = double;
    using hidden = std::int64_t;
};

template <ObscuredKind Kind>
void store(ClearValue& out, typename Clear<Kind>::type value) {
    if constexpr (Kind == ObscuredKind::Bool) {
        out.boolean = value;
    } else if constexpr (Kind == ObscuredKind::Float || Kind == ObscuredKind::Double) {
        out.real = value;
    } else {
        out.integer = value;
    }
}

template <ObscuredKind Kind>
typename Clear<Kind>::type load(const ClearValue& in) {
    if constexpr (Kind == ObscuredKind::Bool) {
        return in.boolean;
    } else if constexpr (Kind == ObscuredKind::Float || Kind == ObscuredKind::Double) {
        return static_cast<typename Clear<Kind>::type>(in.real);
    } else {
        return static_cast<typename Clear<Kind>::type>(in.integer);
    }
}

// A static call of compiled code: the declared parameters, then the method record.
template <ObscuredKind Kind, class Key>
void decrypt_thunk(void* code, const Method* method, std::uint64_t hidden, std::uint64_t key, ClearValue& out) {
    using Hidden = typename Clear<Kind>::hidden;
    using Call = typename Clear<Kind>::type (*)(Hidden, Key, const Method*);
    store<Kind>(out, reinterpret_cast<Call>(code)(static_cast<Hidden>(hidden), static_cast<Key>(key), method));
}

template <ObscuredKind Kind, class Key>
std::uint64_t encrypt_thunk(void* code, const Method* method, const ClearValue& clear, std::uint64_t key) {
    using Hidden = typename Clear<Kind>::hidden;
    using Call = Hidden (*)(typename Clear<Kind>::type, Key, const Method*);
    const Hidden hidden = reinterpret_cast<Call>(code)(load<Kind>(clear), static_cast<Key>(key), method);
    return static_cast<std::make_unsigned_t<Hidden>>(hidden);
}

struct Thunks {
    DecryptThunk decrypt = nullptr;
    EncryptThunk encrypt = nullptr;
};

template <ObscuredKind Kind>
Thunks thunks_for_key(std::uint8_t key_width) {
    switch (key_width) {
        case 1: return {&decrypt_thunk<Kind, std::uint8_t>, &encrypt_thunk<Kind, std::uint8_t>};
        case 2: return {&decrypt_thunk<Kind, std::uint16_t>, &encrypt_thunk<Kind, std::uint16_t>};
        case 4: return {&decrypt_thunk<Kind, std::int32_t>, &encrypt_thunk<Kind, std::int32_t>};
        case 8: return {&decrypt_thunk<Kind, std::int64_t>, &encrypt_thunk<Kind, std::int64_t>};
        default: return {};
    }
}

Thunks thunks_for(ObscuredKind kind, std::uint8_t key_width) {
    switch (kind) {
        case ObscuredKind::Int: return thunks_for_key<ObscuredKind::Int>(key_width);
        case ObscuredKind::Long: return thunks_for_key<ObscuredKind::Long>(key_width);
        case ObscuredKind::Bool: return thunks_for_key<ObscuredKind::Bool>(key_width);
        case ObscuredKind::Float: return thunks_for_key<ObscuredKind::Float>(key_width);
        case ObscuredKind::Double: return thunks_for_key<ObscuredKind::Double>(key_width);
    }
    return {};
}

std::uint8_t hidden_width_of(ObscuredKind kind) {
    return kind == ObscuredKind::Long || kind == ObscuredKind::Double ? 8 : 4;
}

int clear_type_kind(ObscuredKind kind) {
    switch (kind) {
        case ObscuredKind::Int: return TYPE_I4;
        case ObscuredKind::Long: return TYPE_I8;
        case ObscuredKind::Bool: return TYPE_BOOLEAN;
        case ObscuredKind::Float: return TYPE_R4;
        case ObscuredKind::Double: return TYPE_R8;
    }
    return 0;
}

// The width of an integral field type; 0 for any other.
std::uint8_t integral_width(int type_kind) {
    switch (type_kind) {
        case TYPE_I1:
        case TYPE_U1: return 1;
        case TYPE_I2:
        case TYPE_U2: return 2;
        case TYPE_I4:
        case TYPE_U4: return 4;
        case TYPE_I8:
        case TYPE_U8:
        case TYPE_I:
        case TYPE_U: return 8;
        default: return 0;
    }
}

std::uint64_t width_mask(std::uint8_t width) { return width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1; }

template <class Word>
std::uint64_t load_word(const unsigned char* address) {
    Word word;
    std::memcpy(&word, address, sizeof word);
    return word;
}

// Each width read as one load: the decoder runs for every wrapped value of a capture.
std::uint64_t read_word(const unsigned char* address, std::uint8_t width) {
    switch (width) {
        case 1: return *address;
        case 2: return load_word<std::uint16_t>(address);
        case 4: return load_word<std::uint32_t>(address);
        default: return load_word<std::uint64_t>(address);
    }
}

// Values the check runs both directions on, per kind: 0, 1, -1 and a large one; both booleans.
std::array<ClearValue, 4> probe_values(ObscuredKind kind) {
    switch (kind) {
        case ObscuredKind::Int:
            return {{{.integer = 0}, {.integer = 1}, {.integer = -1}, {.integer = 2000000011}}};
        case ObscuredKind::Long:
            return {{{.integer = 0}, {.integer = 1}, {.integer = -1}, {.integer = 0x1234567890ABCDEF}}};
        case ObscuredKind::Bool:
            return {{{.boolean = false}, {.boolean = true}, {.boolean = false}, {.boolean = true}}};
        case ObscuredKind::Float:
            return {{{.real = 0.0}, {.real = 1.0}, {.real = -1.0}, {.real = 3.0e38}}};
        case ObscuredKind::Double:
            return {{{.real = 0.0}, {.real = 1.0}, {.real = -1.0}, {.real = 1.0e300}}};
    }
    return {};
}

bool same_clear(ObscuredKind kind, const ClearValue& a, const ClearValue& b) {
    switch (kind) {
        case ObscuredKind::Int:
            return static_cast<std::int32_t>(a.integer) == static_cast<std::int32_t>(b.integer);
        case ObscuredKind::Long: return a.integer == b.integer;
        case ObscuredKind::Bool: return a.boolean == b.boolean;
        case ObscuredKind::Float:
            return std::bit_cast<std::uint32_t>(static_cast<float>(a.real)) ==
                   std::bit_cast<std::uint32_t>(static_cast<float>(b.real));
        case ObscuredKind::Double: return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real);
    }
    return false;
}

void log_builtin_rule(std::string_view class_name, std::string_view reason) noexcept {
    try {
        host::log_line(std::string(LOG_PREFIX) + std::string(class_name) + std::string(BUILTIN_RULE_LOG) +
                       std::string(reason) + ")");
    } catch (...) {
    }
}

std::string_view text_of(const char* name) { return name != nullptr ? std::string_view(name) : std::string_view(); }

}  // namespace

std::optional<ObscuredKind> obscured_kind_of(std::string_view class_name) {
    if (class_name == "ObscuredInt") return ObscuredKind::Int;
    if (class_name == "ObscuredLong") return ObscuredKind::Long;
    if (class_name == "ObscuredBool") return ObscuredKind::Bool;
    if (class_name == "ObscuredFloat") return ObscuredKind::Float;
    if (class_name == "ObscuredDouble") return ObscuredKind::Double;
    return std::nullopt;
}

// ---- decoding ------------------------------------------------------------------------------------

ClearValue ObscuredDecoder::builtin(std::uint64_t hidden, std::uint64_t key) const {
    const std::uint64_t bits =
        (rule_ == BuiltinRule::Xor ? hidden ^ key : (hidden - key) ^ key) & width_mask(hidden_width_);
    ClearValue clear;
    switch (kind_) {
        case ObscuredKind::Int: clear.integer = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); break;
        case ObscuredKind::Long: clear.integer = static_cast<std::int64_t>(bits); break;
        case ObscuredKind::Bool: clear.boolean = static_cast<std::uint32_t>(bits) != OBSCURED_FALSE; break;
        case ObscuredKind::Float: clear.real = std::bit_cast<float>(static_cast<std::uint32_t>(bits)); break;
        case ObscuredKind::Double: clear.real = std::bit_cast<double>(bits); break;
    }
    return clear;
}

namespace {

// A Decrypt that does not come back: natively the game's exception passes our frames (running
// this destructor on its way), under Windows the guard stops it and the caller says so. Either way
// the class decodes by its built-in rule from then on, and one line says so.
struct FallBackUnlessReturned {
    std::atomic<bool>& game_decrypt;
    std::string_view class_name;
    bool returned = false;
    ~FallBackUnlessReturned() {
        if (returned) return;
        bool expected = true;
        if (game_decrypt.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
            log_builtin_rule(class_name, DECRYPT_RAISED);
        }
    }
};

}  // namespace

std::optional<ClearValue> ObscuredDecoder::decode(const void* value) const {
    const auto* bytes = static_cast<const unsigned char*>(value);
    const std::uint64_t hidden = read_word(bytes + hidden_offset_, hidden_width_);
    std::uint64_t key = read_word(bytes + key_offset_, key_width_);
    // All zeros: a wrapper the game never set, which every generation reads as the type's default.
    if (hidden == 0 && key == 0) return ClearValue{};
    if (key == 0 && default_key_) key = *default_key_;
    if (!game_decrypt_.load(std::memory_order_acquire)) return builtin(hidden, key);

    ClearValue clear;
    FallBackUnlessReturned fallback{game_decrypt_, class_name_};
    const std::optional<std::uint32_t> raised =
        host::raised_by_game_code([&] { decrypt_(decrypt_code_, decrypt_method_, hidden, key, clear); });
    if (raised) {
        host::report_game_exception(LOG_PREFIX, class_name_ + "." + std::string(DECRYPT_METHOD), *raised);
        return std::nullopt;  // the destructor falls back
    }
    fallback.returned = true;
    return clear;
}

// ---- working out a class's decoder ---------------------------------------------------------------

struct ObscuredDecoderBuild {
    ApiTables api;
    Class* cls;
    ObscuredDecoder& decoder;

    // A field's or parameter's type as far as the words go: its kind, and for a value type its class.
    struct WordType {
        int kind = 0;
        Class* value_class = nullptr;
        bool operator==(const WordType&) const = default;
    };

    struct FoundField {
        Field* field = nullptr;
        std::size_t offset = 0;
        WordType type;
    };

    bool has_reflection() const {
        const OptionalIl2CppApi& optional = api.optional;
        return optional.class_get_fields != nullptr && optional.field_get_name != nullptr &&
               optional.field_get_flags != nullptr && optional.field_get_type != nullptr &&
               optional.type_get_type != nullptr;
    }

    int type_kind(const Type* type) const { return type != nullptr ? api.optional.type_get_type(type) : 0; }

    WordType word_type(const Type* type) const {
        WordType word{type_kind(type), nullptr};
        if (word.kind == TYPE_VALUETYPE && api.optional.class_from_type != nullptr) {
            word.value_class = api.optional.class_from_type(type);
        }
        return word;
    }

    // The bytes a word of that type takes: an integral type's width, or that of a small value type
    // (a packed group of bytes), which a call passes in an integer register just the same. 0 for
    // anything else.
    std::uint8_t word_width(const WordType& type) const {
        if (const std::uint8_t width = integral_width(type.kind); width != 0) return width;
        if (type.kind != TYPE_VALUETYPE || type.value_class == nullptr || api.optional.class_value_size == nullptr) {
            return 0;
        }
        std::uint32_t alignment = 0;
        const std::int32_t size = api.optional.class_value_size(type.value_class, &alignment);
        return size == 1 || size == 2 || size == 4 || size == 8 ? static_cast<std::uint8_t>(size) : 0;
    }

    // The instance fields by name, and the static default key.
    bool find_fields() {
        const OptionalIl2CppApi& optional = api.optional;
        FoundField hidden;
        FoundField key;
        bool hash = false;
        Field* default_key = nullptr;
        WordType default_key_type;
        void* iterator = nullptr;
        while (Field* field = optional.class_get_fields(cls, &iterator)) {
            const std::string_view name = text_of(optional.field_get_name(field));
            const WordType kind = word_type(optional.field_get_type(field));
            if ((static_cast<std::uint32_t>(optional.field_get_flags(field)) & FIELD_ATTRIBUTE_STATIC) != 0) {
                if (name == DEFAULT_KEY_FIELD && default_key == nullptr) {
                    default_key = field;
                    default_key_type = kind;
                }
                continue;
            }
            const std::size_t offset = api.required.field_get_offset(field);
            if (offset < OBJECT_HEADER_SIZE) continue;
            if (name == HIDDEN_FIELD && hidden.field == nullptr) hidden = {field, offset - OBJECT_HEADER_SIZE, kind};
            if (name == KEY_FIELD && key.field == nullptr) key = {field, offset - OBJECT_HEADER_SIZE, kind};
            if (name == HASH_FIELD) hash = true;
        }
        if (hidden.field == nullptr || key.field == nullptr) return false;
        // Only words of the widths the library uses are read; anything else is no wrapper we know,
        // and its fields are shown as they are.
        if (word_width(hidden.type) != hidden_width_of(decoder.kind_)) return false;
        const std::uint8_t key_width = integral_width(key.type.kind);
        if (key_width == 0) return false;

        decoder.hidden_offset_ = hidden.offset;
        decoder.key_offset_ = key.offset;
        decoder.hidden_width_ = hidden_width_of(decoder.kind_);
        decoder.key_width_ = key_width;
        decoder.rule_ = hash && key.offset > hidden.offset ? BuiltinRule::XorThenAdd : BuiltinRule::Xor;
        hidden_type_ = hidden.type;
        key_type_ = key.type;
        if (default_key != nullptr && default_key_type == key.type && optional.field_static_get_value != nullptr) {
            std::uint64_t word = 0;
            optional.field_static_get_value(default_key, &word);
            word &= width_mask(key_width);
            if (word != 0) decoder.default_key_ = word;
        }
        return true;
    }

    // A static method of that name with two parameters of the given types, with code.
    const Method* static_method(std::string_view name, const WordType& first, const WordType& second) const {
        const Il2CppApi& required = api.required;
        void* iterator = nullptr;
        while (const Method* method = required.class_get_methods(cls, &iterator)) {
            if (text_of(required.method_get_name(method)) != name) continue;
            if ((required.method_get_flags(method, nullptr) & METHOD_ATTRIBUTE_STATIC) == 0) continue;
            if (required.method_get_param_count(method) != 2) continue;
            if (word_type(required.method_get_param(method, 0)) != first ||
                word_type(required.method_get_param(method, 1)) != second) {
                continue;
            }
            if (compiled_code(method) != nullptr) return method;
        }
        return nullptr;
    }

    // Why Decrypt does not serve, checked against Encrypt on the probe values under a key the class
    // would use; empty when it undoes Encrypt on every one.
    std::string_view check_round_trip(const Method* decrypt, const Method* encrypt, const Thunks& thunks) const {
        const std::uint64_t key =
            decoder.default_key_.value_or(0x5A3C96E1F00DB4A7ULL & width_mask(decoder.key_width_));
        for (const ClearValue& probe : probe_values(decoder.kind_)) {
            ClearValue back;
            std::uint64_t hidden = 0;
            const std::optional<std::uint32_t> raised = host::raised_by_game_code([&] {
                hidden = thunks.encrypt(compiled_code(encrypt), encrypt, probe, key) & width_mask(decoder.hidden_width_);
                thunks.decrypt(compiled_code(decrypt), decrypt, hidden, key, back);
            });
            if (raised) {
                host::report_game_exception(LOG_PREFIX, decoder.class_name_ + ".Encrypt/Decrypt", *raised);
                return CHECK_RAISED;
            }
            if (!same_clear(decoder.kind_, probe, back)) return NOT_ROUND_TRIP;
        }
        return {};
    }

    // The class's own Decrypt, when it is there and checks out; otherwise the reason it is not used.
    std::string_view choose_game_decrypt() {
        const Thunks thunks = thunks_for(decoder.kind_, decoder.key_width_);
        const Method* decrypt = static_method(DECRYPT_METHOD, hidden_type_, key_type_);
        if (decrypt == nullptr || thunks.decrypt == nullptr) return NO_DECRYPT;
        if (const Method* encrypt =
                static_method(ENCRYPT_METHOD, WordType{clear_type_kind(decoder.kind_), nullptr}, key_type_)) {
            if (const std::string_view failed = check_round_trip(decrypt, encrypt, thunks); !failed.empty()) {
                return failed;
            }
        }
        decoder.decrypt_code_ = compiled_code(decrypt);
        decoder.decrypt_method_ = decrypt;
        decoder.decrypt_ = thunks.decrypt;
        decoder.game_decrypt_.store(true, std::memory_order_release);
        return {};
    }

    WordType hidden_type_;
    WordType key_type_;
};

const ObscuredDecoder* ObscuredDecoders::decoder(Class* cls, ApiTables api) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = decoders_.find(cls); found != decoders_.end()) return found->second.get();
    }
    // Worked out with the mutex free: the check calls the game's code, which may raise past us.
    std::unique_ptr<ObscuredDecoder> built;
    const std::string_view name = text_of(api.required.class_get_name(cls));
    if (const std::optional<ObscuredKind> kind = obscured_kind_of(name)) {
        auto decoder = std::make_unique<ObscuredDecoder>();
        decoder->kind_ = *kind;
        decoder->class_name_ = std::string(name);
        ObscuredDecoderBuild build{api, cls, *decoder};
        if (build.has_reflection() && build.find_fields()) {
            if (const std::string_view reason = build.choose_game_decrypt(); !reason.empty()) {
                log_builtin_rule(name, reason);
            }
            built = std::move(decoder);
        }
    }
    std::lock_guard lock(mutex_);
    return decoders_.emplace(cls, std::move(built)).first->second.get();
}

ObscuredDecoders& obscured_decoders() {
    static ObscuredDecoders decoders;
    return decoders;
}

}  // namespace corvantile::il2cpp
