// Builds a randomly shaped graph of managed objects in the fake runtime from the input and
// serializes it: classes with fields of every type kind (explicit offsets, statics and literals
// among them), parents with like-named fields, nested and inline value types, enums, protected
// numbers, boxed values, strings, jagged and long arrays, long chains and cycles, with some of the
// runtime's optional exports missing. The text must be what the JSON library writes for the value it
// parses back to, and the same on a second call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "capture/serializer.h"
#include "il2cpp/obscured.h"
#include "il2cpp/exports.h"
#include "support/json_record.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

using namespace corvantile;
using il2cpp::Class;
using testkit::ClassKind;
using testkit::FakeClass;
using testkit::FakeField;
using testkit::FakeRuntime;
using testkit::FakeType;

namespace {

// Reads decisions from the input; past its end every decision is 0 (null references, empty arrays).
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t below(std::uint32_t bound) { return bound == 0 ? 0 : byte() % bound; }
    bool chance(std::uint8_t in256) { return byte() < in256; }
    void fill(void* out, std::size_t count) {
        auto* bytes = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < count; ++i) bytes[i] = byte();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::string_view FIELD_NAMES[] = {
    "_id", "id", "viewer_id", "_viewerId", "<ViewerId>k__BackingField", "name", "value", "next", "items",
    "hiddenValue", "currentCryptoKey", "fakeValue", "a", "B", "\xE5\x90\x8D\xE5\x89\x8D", "\"q\\\n", "\x01",
    "\xFF\xFE", "", "value__",
};
constexpr std::string_view CLASS_NAMES[] = {"TrainedChara", "FactorInfo", "Entry", "Node", "List`1", "Pair"};
constexpr std::string_view OBSCURED_NAMES[] = {"ObscuredInt",   "ObscuredLong",   "ObscuredBool", "ObscuredFloat",
                                               "ObscuredDouble", "ObscuredString", "Obscured"};

constexpr std::size_t MAX_CLASSES = 10;
constexpr std::size_t MAX_POOL_OBJECTS = 80;
constexpr std::size_t ALLOCATION_BUDGET = 400;  // strings, arrays and boxed values made while filling
constexpr std::size_t MAX_SERIALIZED_OBJECTS = 20'000;

class GraphBuilder {
public:
    GraphBuilder(FakeRuntime& runtime, Input& input) : runtime_(runtime), in_(input) {}

    il2cpp::Object* build() {
        chain_bias_ = in_.byte();
        const std::size_t class_count = 1 + in_.below(MAX_CLASSES);
        for (std::size_t i = 0; i < class_count; ++i) add_class(i == 0);
        const std::size_t pool_size = 1 + in_.below(MAX_POOL_OBJECTS);
        for (std::size_t i = 0; i < pool_size; ++i) pool_.push_back(runtime_.new_object(pick_reference_class()));
        for (std::size_t i = 0; i < pool_.size(); ++i) {
            current_ = i;
            fill_object(pool_[i]);
        }
        current_ = 0;
        switch (in_.below(4)) {
            case 1: return make_array(runtime_.array_class(object_class(pool_[0])));  // an array, as the veterans come
            case 2: return make_reference(il2cpp::TYPE_OBJECT);
            default: return pool_[0];
        }
    }

    // True when serializing from `root` visits at most `budget` objects. An object reached along two
    // paths is written twice, so a graph with shared objects can unfold to far more objects than it
    // has; this walks the recorded references the way the serializer does, with its path set and
    // depth limit, and stops counting at the budget.
    bool unfolds_within(il2cpp::Object* root, std::size_t budget) const {
        std::vector<const void*> path;
        std::size_t visits = 0;
        return unfold(root, 0, path, visits, budget);
    }

private:
    static Class* object_class(il2cpp::Object* object) { return *reinterpret_cast<Class**>(object); }

    // Only finished classes are picked; before the first one is done, System.Object stands in.
    Class* pick_reference_class() {
        if (reference_classes_.empty()) return runtime_.system.object;
        return reference_classes_[in_.below(reference_classes_.size())];
    }
    Class* pick_class() {
        if (classes_.empty()) return runtime_.system.object;
        return classes_[in_.below(classes_.size())];
    }

    const FakeType* own_type(int kind, FakeClass* klass) {
        FakeType& type = extra_types_.emplace_back();
        type.kind = kind;
        type.klass = klass;
        return &type;
    }

    // A field type; value types only from the finished value classes, so no value holds itself.
    testkit::TypeRef pick_type() {
        const auto& sys = runtime_.system;
        Class* const primitives[] = {sys.boolean, sys.char16, sys.sbyte, sys.byte,   sys.int16,  sys.uint16, sys.int32,
                                     sys.uint32,  sys.int64,  sys.uint64, sys.single, sys.double_, sys.intptr, sys.uintptr};
        switch (in_.below(12)) {
            case 0: case 1: case 2: case 3: return primitives[in_.below(std::size(primitives))];
            case 4: return sys.string;
            case 5: return pick_class();  // a reference, or a value class's by-value type
            case 6: return sys.object;
            case 7: return runtime_.array_class(pick_element_class());
            case 8:
                if (!value_classes_.empty()) return value_classes_[in_.below(value_classes_.size())];
                return sys.int32;
            case 9: {
                // List<T> and friends: a reference, or a small generic value stored in place.
                if (!small_value_classes_.empty() && in_.chance(96)) {
                    return as_handle(own_type(il2cpp::TYPE_GENERICINST,
                                              testkit::as_fake(small_value_classes_[in_.below(small_value_classes_.size())])));
                }
                return as_handle(own_type(il2cpp::TYPE_GENERICINST, testkit::as_fake(pick_reference_class())));
            }
            case 10: return as_handle(own_type(il2cpp::TYPE_ARRAY, testkit::as_fake(runtime_.array_class(pick_element_class()))));
            default:
                // Kinds the serializer writes as null: pointers and generic parameters.
                return as_handle(own_type(in_.chance(128) ? 0x0F : 0x13, nullptr));
        }
    }

    Class* pick_element_class() {
        const auto& sys = runtime_.system;
        switch (in_.below(6)) {
            case 0: {
                Class* const primitives[] = {sys.byte,   sys.int32,   sys.uint32, sys.int64,
                                             sys.single, sys.boolean, sys.int16,  sys.double_};
                return primitives[in_.below(std::size(primitives))];
            }
            case 1: return sys.string;
            case 2: return in_.chance(64) ? runtime_.array_class(pick_class()) : sys.object;
            default: return pick_class();
        }
    }

    std::string field_name() {
        if (in_.chance(24)) {
            std::string name(1 + in_.below(6), '\0');
            in_.fill(name.data(), name.size());
            return name;
        }
        return std::string(FIELD_NAMES[in_.below(std::size(FIELD_NAMES))]);
    }

    void add_obscured_fields(testkit::ClassBuilder& builder, std::string_view name) {
        const auto& sys = runtime_.system;
        const bool wide = name == "ObscuredLong" || name == "ObscuredDouble";
        Class* key = name == "ObscuredBool" ? sys.byte : wide ? sys.int64 : sys.int32;
        if (in_.chance(240)) builder.field("currentCryptoKey", key);
        if (in_.chance(240)) builder.field("hiddenValue", wide ? sys.int64 : sys.int32);
        if (in_.chance(64)) builder.field("fakeValue", wide ? sys.int64 : sys.int32);
    }

    void add_class(bool first) {
        const std::uint32_t roll = in_.below(8);
        const ClassKind kind = first || roll < 4 ? ClassKind::reference
                               : roll < 6        ? ClassKind::value_type
                                                 : ClassKind::enumeration;
        std::string name(CLASS_NAMES[in_.below(std::size(CLASS_NAMES))]);
        if (kind == ClassKind::value_type && in_.chance(112)) name = OBSCURED_NAMES[in_.below(std::size(OBSCURED_NAMES))];
        testkit::ClassBuilder builder = runtime_.add_class("Gallop", name, kind);
        const bool value = kind != ClassKind::reference;
        if (!value && !reference_classes_.empty() && in_.chance(64)) builder.parent(pick_reference_class());

        if (kind == ClassKind::enumeration) {
            const std::size_t members = in_.below(5);
            for (std::size_t i = 0; i < members; ++i) builder.literal(field_name(), static_cast<std::int8_t>(in_.byte()) / 16);
        } else {
            if (name.starts_with("Obscured")) add_obscured_fields(builder, name);
            const std::size_t field_count = in_.below(7);
            for (std::size_t i = 0; i < field_count; ++i) {
                const std::uint32_t form = in_.below(16);
                if (form == 0) {
                    builder.static_field(field_name(), pick_type());
                } else if (form == 1) {
                    builder.literal(field_name(), in_.byte());
                } else if (form == 2) {
                    // Overlapping numbers; inside a value, offsets below the header read as null.
                    const std::size_t offset = value ? in_.below(24) : il2cpp::OBJECT_HEADER_SIZE + in_.below(32);
                    builder.field_at(field_name(), runtime_.system.int32, offset);
                } else {
                    builder.field(field_name(), pick_type());
                }
            }
        }
        Class* klass = builder.get();
        if (kind == ClassKind::value_type && in_.chance(16)) builder.value_size(0);  // a size the runtime cannot give
        classes_.push_back(klass);
        if (value) {
            value_classes_.push_back(klass);
            if (testkit::as_fake(klass)->instance_size - il2cpp::OBJECT_HEADER_SIZE <= 8) small_value_classes_.push_back(klass);
        } else {
            reference_classes_.push_back(klass);
        }
    }

    static bool is_reference_kind(int kind, const FakeClass* klass) {
        switch (kind) {
            case il2cpp::TYPE_STRING:
            case il2cpp::TYPE_CLASS:
            case il2cpp::TYPE_ARRAY:
            case il2cpp::TYPE_OBJECT:
            case il2cpp::TYPE_SZARRAY: return true;
            case il2cpp::TYPE_GENERICINST: return klass == nullptr || klass->kind == ClassKind::reference;
            default: return false;
        }
    }
    static bool is_inline_kind(int kind, const FakeClass* klass) {
        return kind == il2cpp::TYPE_VALUETYPE ||
               (kind == il2cpp::TYPE_GENERICINST && klass != nullptr && klass->kind != ClassKind::reference);
    }

    bool unfold(const void* object, int depth, std::vector<const void*>& path, std::size_t& visits,
                std::size_t budget) const {
        if (++visits > budget) return false;
        if (std::find(path.begin(), path.end(), object) != path.end() || depth > capture::MAX_SERIALIZED_DEPTH) return true;
        const auto found = references_.find(object);
        if (found == references_.end()) return true;
        path.push_back(object);
        for (const auto& [target, steps] : found->second) {
            if (!unfold(target, depth + steps, path, visits, budget)) return false;
        }
        path.pop_back();
        return true;
    }

    // References are recorded from the object being filled, with the depth steps they add: one, and
    // one more for each value stored in place on the way.
    void record_reference(const void* target) {
        if (target != nullptr) references_[owners_.back()].emplace_back(target, 1 + inline_depth_);
    }

    void fill_object(il2cpp::Object* object) {
        owners_.push_back(object);
        const int outer_inline_depth = std::exchange(inline_depth_, 0);
        fill(reinterpret_cast<std::byte*>(object), *testkit::as_fake(object_class(object)), false);
        inline_depth_ = outer_inline_depth;
        owners_.pop_back();
    }

    void fill_inline(std::byte* value, FakeClass& klass) {
        ++inline_depth_;
        fill(value, klass, true);
        --inline_depth_;
    }

    // Writes every instance field of a class (and its parents) into an object or an unboxed value.
    // Numbers go first, then values in place, then references, so an overlapping number never
    // breaks an address.
    void fill(std::byte* base, FakeClass& klass, bool unboxed) {
        std::vector<const FakeField*> fields;
        for (FakeClass* walked = &klass; walked != nullptr; walked = walked->parent) {
            for (const auto& field : walked->fields) {
                if ((field->flags & il2cpp::FIELD_ATTRIBUTE_STATIC) != 0) continue;
                if (field->offset < il2cpp::OBJECT_HEADER_SIZE) continue;  // the header, or before the value
                fields.push_back(field.get());
            }
        }
        auto storage = [&](const FakeField* field) {
            return base + field->offset - (unboxed ? il2cpp::OBJECT_HEADER_SIZE : 0);
        };
        for (const FakeField* field : fields) {
            if (!is_reference_kind(field->type->kind, field->type->klass) && !is_inline_kind(field->type->kind, field->type->klass)) {
                in_.fill(storage(field), field->size);
            }
        }
        for (const FakeField* field : fields) {
            if (is_inline_kind(field->type->kind, field->type->klass)) fill_inline(storage(field), *field->type->klass);
        }
        for (const FakeField* field : fields) {
            if (is_reference_kind(field->type->kind, field->type->klass)) {
                il2cpp::Object* target = make_reference(*field->type);
                record_reference(target);
                std::memcpy(storage(field), &target, sizeof target);
            }
        }
    }

    // A quarter of the references are null; past the end of the input none is, and each object
    // then points to the next one, which makes chains deeper than the depth limit cheap to reach.
    bool null_reference() { return in_.byte() >= 192; }

    il2cpp::Object* pooled() {
        if (in_.chance(chain_bias_) && current_ + 1 < pool_.size()) return pool_[current_ + 1];
        return pool_[in_.below(pool_.size())];
    }

    il2cpp::Object* make_reference(const FakeType& type) {
        if (null_reference()) return nullptr;
        switch (type.kind) {
            case il2cpp::TYPE_STRING: return make_string();
            case il2cpp::TYPE_SZARRAY:
            case il2cpp::TYPE_ARRAY: return make_array(as_handle(type.klass));
            default: break;
        }
        if (type.kind != il2cpp::TYPE_OBJECT || budget_ == 0) return pooled();
        switch (in_.below(5)) {
            case 1: return make_string();
            case 2: return make_array(runtime_.array_class(pick_element_class()));
            case 3:
                if (!value_classes_.empty()) {
                    --budget_;
                    Class* boxed_class = value_classes_[in_.below(value_classes_.size())];
                    il2cpp::Object* boxed = runtime_.new_object(boxed_class);
                    fill_object(boxed);
                    return boxed;
                }
                return pooled();
            default: return pooled();
        }
    }
    il2cpp::Object* make_reference(int kind) {
        FakeType type;
        type.kind = kind;
        return make_reference(type);
    }

    il2cpp::Object* make_string() {
        if (budget_ == 0) return nullptr;
        --budget_;
        std::u16string text(in_.below(12), u'\0');
        for (char16_t& unit : text) {
            const std::uint8_t roll = in_.byte();
            unit = roll < 160 ? static_cast<char16_t>(roll) : static_cast<char16_t>(0xD7F0 + (roll - 160));  // surrogates too
            if (roll >= 250) unit = static_cast<char16_t>(0x3000 + in_.byte());
        }
        return testkit::as_object(runtime_.new_string(text));
    }

    il2cpp::Object* make_array(Class* array_class) {
        if (budget_ == 0) return nullptr;
        --budget_;
        FakeClass& element = *testkit::as_fake(array_class)->element;
        std::size_t length = in_.below(9);
        if (in_.byte() == 255) length = capture::MAX_SERIALIZED_ARRAY_LENGTH + in_.below(2);  // the limit and one past it
        il2cpp::Array* array = runtime_.new_array(as_handle(&element), length);
        if (length > 16) return testkit::as_object(array);  // zeroed elements: numbers, nulls, zero values
        owners_.push_back(array);
        const int outer_inline_depth = std::exchange(inline_depth_, 0);
        for (std::size_t k = 0; k < length; ++k) {
            auto* slot = static_cast<std::byte*>(runtime_.element_address(array, k));
            if (element.kind != ClassKind::reference) {
                if (element.fields.empty()) {
                    in_.fill(slot, element.instance_size - il2cpp::OBJECT_HEADER_SIZE);  // a primitive
                } else {
                    fill_inline(slot, element);
                }
                continue;
            }
            il2cpp::Object* target = nullptr;
            if (&element == testkit::as_fake(runtime_.system.string)) {
                target = make_reference(il2cpp::TYPE_STRING);
            } else if (&element == testkit::as_fake(runtime_.system.object)) {
                target = make_reference(il2cpp::TYPE_OBJECT);
            } else if (element.element != nullptr) {
                target = null_reference() ? nullptr : make_array(as_handle(&element));  // jagged
            } else {
                target = null_reference() ? nullptr : pooled();
            }
            record_reference(target);
            std::memcpy(slot, &target, sizeof target);
        }
        inline_depth_ = outer_inline_depth;
        owners_.pop_back();
        return testkit::as_object(array);
    }

    FakeRuntime& runtime_;
    Input& in_;
    std::deque<FakeType> extra_types_;
    std::vector<Class*> classes_;
    std::vector<Class*> reference_classes_;
    std::vector<Class*> value_classes_;
    std::vector<Class*> small_value_classes_;
    std::vector<il2cpp::Object*> pool_;
    std::size_t current_ = 0;
    std::vector<const void*> owners_;  // the objects being filled, innermost last
    int inline_depth_ = 0;
    std::unordered_map<const void*, std::vector<std::pair<const void*, int>>> references_;
    std::uint8_t chain_bias_ = 0;  // how often a reference goes to the next object of the pool
    std::size_t budget_ = ALLOCATION_BUDGET;
};

il2cpp::OptionalIl2CppApi optional_table(const FakeRuntime& runtime, Input& input) {
    il2cpp::OptionalIl2CppApi api;
    const bool thin = input.chance(24);
    for (const il2cpp::ExportSlot& slot : il2cpp::OPTIONAL_EXPORTS) {
        void* address = thin && input.chance(40) ? nullptr : runtime.export_address(slot.name);
        std::memcpy(reinterpret_cast<char*>(&api) + slot.offset, &address, sizeof address);
    }
    return api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testkit::bind_fake_host();  // the wrapper decoders log
    Input input(data, size);
    FakeRuntime runtime;
    runtime.add_image("umamusume.dll");
    const il2cpp::Il2CppApi required = runtime.required_table();
    const il2cpp::OptionalIl2CppApi api = optional_table(runtime, input);
    GraphBuilder graph(runtime, input);  // owns type records the classes point to
    il2cpp::Object* root = graph.build();
    if (!graph.unfolds_within(root, MAX_SERIALIZED_OBJECTS)) return -1;  // too much work for one input

    capture::EnumNameCache enums;

    il2cpp::ObscuredDecoders decoders;
    capture::ManagedObjectSerializer serializer({required, api}, enums, decoders);
    const std::string text = serializer.serialize(root);
    if (text.empty()) __builtin_trap();
    const Result<nlohmann::json> value = parse_json(text);
    if (!value || write_json(*value) != text) __builtin_trap();
    if (serializer.serialize(root) != text) __builtin_trap();  // cached layouts give the same text
    return 0;
}
