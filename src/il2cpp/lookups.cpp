#include "il2cpp/lookups.h"

#include <memory>

#include "il2cpp/exports.h"
#include "support/utf8.h"

namespace corvantile::il2cpp {
namespace {

constexpr const char* UNKNOWN_TYPE_NAME = "?";

}  // namespace

Class* find_class(std::string_view full_name) {
    const Il2CppApi& runtime = api();
    const std::size_t dot = full_name.rfind('.');
    const std::string name_space(dot == std::string_view::npos ? std::string_view{} : full_name.substr(0, dot));
    const std::string name(dot == std::string_view::npos ? full_name : full_name.substr(dot + 1));

    std::size_t count = 0;
    const Assembly** assemblies = runtime.domain_get_assemblies(runtime.domain_get(), &count);
    if (assemblies == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (assemblies[i] == nullptr) continue;
        const Image* image = runtime.assembly_get_image(assemblies[i]);
        if (image == nullptr) continue;
        if (Class* klass = runtime.class_from_name(image, name_space.c_str(), name.c_str())) return klass;
    }
    return nullptr;
}

Class* find_nested_class(Class* outer, std::string_view name) {
    if (outer == nullptr) return nullptr;
    const Il2CppApi& runtime = api();
    void* cursor = nullptr;
    while (Class* nested = runtime.class_get_nested_types(outer, &cursor)) {
        const char* nested_name = runtime.class_get_name(nested);
        if (nested_name == nullptr || *nested_name == '\0') continue;
        if (name == nested_name) return nested;
    }
    return nullptr;
}

const Method* find_method(Class* klass, std::string_view name, std::int32_t parameter_count) {
    if (klass == nullptr) return nullptr;
    const std::string terminated(name);
    return api().class_get_method_from_name(klass, terminated.c_str(), parameter_count);
}

std::optional<std::size_t> field_offset(Class* klass, std::string_view name) {
    if (klass == nullptr) return std::nullopt;
    const Il2CppApi& runtime = api();
    const std::string terminated(name);
    Field* field = runtime.class_get_field_from_name(klass, terminated.c_str());
    if (field == nullptr) return std::nullopt;
    return runtime.field_get_offset(field);
}

Class* field_class(Class* klass, std::string_view name) {
    if (klass == nullptr) return nullptr;
    const OptionalIl2CppApi& optional = optional_api();
    if (optional.field_get_type == nullptr || optional.class_from_type == nullptr) return nullptr;
    const std::string terminated(name);
    Field* field = api().class_get_field_from_name(klass, terminated.c_str());
    const Type* type = field != nullptr ? optional.field_get_type(field) : nullptr;
    return type != nullptr ? optional.class_from_type(type) : nullptr;
}

bool field_holds_reference(Class* klass, std::string_view name) {
    const class_is_valuetype_fn is_valuetype = optional_api().class_is_valuetype;
    Class* field_type = field_class(klass, name);
    return field_type != nullptr && is_valuetype != nullptr && !is_valuetype(field_type);
}

bool field_holds_reference_array(Class* klass, std::string_view name) {
    const OptionalIl2CppApi& optional = optional_api();
    if (!field_holds_reference(klass, name) || optional.class_get_element_class == nullptr) return false;
    Class* element = optional.class_get_element_class(field_class(klass, name));
    return element != nullptr && !optional.class_is_valuetype(element);
}

Class* object_class(Object* object) {
    if (object == nullptr) return nullptr;
    return api().object_get_class(object);
}

std::optional<std::string> type_name(type_get_name_fn get_name, const Type* type) {
    if (type == nullptr) return std::nullopt;
    // Released on every path out, a failed copy included.
    const std::unique_ptr<char, void (*)(char*)> name(get_name(type), [](char* text) {
        if (const free_fn release = optional_api().free; release != nullptr && text != nullptr) release(text);
    });
    if (name == nullptr) return std::nullopt;
    return sanitize_utf8(name.get());
}

std::vector<std::string> param_type_names(const Method* method) {
    std::vector<std::string> names;
    if (method == nullptr) return names;
    const Il2CppApi& runtime = api();
    const std::uint32_t count = runtime.method_get_param_count(method);
    names.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<std::string> name = type_name(runtime.type_get_name, runtime.method_get_param(method, i));
        names.push_back(name ? std::move(*name) : std::string(UNKNOWN_TYPE_NAME));
    }
    return names;
}

Result<CompiledMethod> resolve_method_code(std::string_view class_name, std::string_view method_name,
                                           std::int32_t parameter_count) {
    Class* klass = find_class(class_name);
    if (klass == nullptr) return fail(std::string(class_name) + std::string(CLASS_MISSING));
    const Method* method = find_method(klass, method_name, parameter_count);
    const std::string qualified = std::string(class_name) + "." + std::string(method_name);
    if (method == nullptr) {
        return fail(qualified + "(" + std::to_string(parameter_count) + std::string(METHOD_MISSING));
    }
    void* code = compiled_code(method);
    if (code == nullptr) return fail(qualified + std::string(CODE_MISSING));
    return CompiledMethod{code, method};
}

Result<CompiledMethod> resolve_compiled_method(Class* klass, std::string_view method_name,
                                               std::int32_t parameter_count) {
    const Method* method = find_method(klass, method_name, parameter_count);
    if (method == nullptr) return fail(std::string(method_name) + std::string(METHOD_NOT_FOUND));
    void* code = compiled_code(method);
    if (code == nullptr) return fail(std::string(method_name) + std::string(COMPILED_METHOD_NULL));
    return CompiledMethod{code, method};
}

}  // namespace corvantile::il2cpp
