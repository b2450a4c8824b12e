#include "il2cpp/method_hook.h"

#include "host/hooks.h"
#include "il2cpp/game_image.h"
#include "il2cpp/lookups.h"
#include "il2cpp/type_names.h"

namespace corvantile::il2cpp {
namespace {

constexpr const char* UNNAMED_TYPE = "?";

bool is_text(const char* text, std::string_view expected) { return text != nullptr && expected == text; }

std::string_view plain_class_name(std::string_view full_name) {
    const std::size_t dot = full_name.rfind('.');
    return dot == std::string_view::npos ? full_name : full_name.substr(dot + 1);
}

bool offers_enumeration(const OptionalIl2CppApi& optional) {
    return optional.image_get_class_count != nullptr && optional.image_get_class != nullptr;
}

Class* walk_to_class(const ApiTables& api, const Image* image, std::string_view name) {
    const std::size_t count = api.optional.image_get_class_count(image);
    for (std::size_t i = 0; i < count; ++i) {
        auto* klass = const_cast<Class*>(api.optional.image_get_class(image, i));
        if (klass != nullptr && is_text(api.required.class_get_name(klass), name)) return klass;
    }
    return nullptr;
}

std::vector<std::string> walked_parameter_types(const Il2CppApi& api, const Method* method, std::uint32_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<std::string> name = type_name(api.type_get_name, api.method_get_param(method, i));
        names.push_back(name ? std::move(*name) : std::string(UNNAMED_TYPE));
    }
    return names;
}

const Method* walk_to_method(const Il2CppApi& api, Class* klass, const MethodTarget& target) {
    void* iterator = nullptr;
    while (const Method* method = api.class_get_methods(klass, &iterator)) {
        if (!is_text(api.method_get_name(method), target.method_name)) continue;
        const std::uint32_t count = api.method_get_param_count(method);
        if (count != static_cast<std::uint32_t>(target.parameter_count)) continue;
        if (target.signature_matches(walked_parameter_types(api, method, count))) return method;
    }
    return nullptr;
}

// The method the target names, its signature checked: by walking, or by name and count.
Result<const Method*> find_target_method(const ApiTables& api, const MethodTarget& target,
                                         const MethodHookTexts& texts) {
    Class* klass = nullptr;
    if (target.search == ClassSearch::every_assembly) {
        klass = find_class(target.class_name);
    } else {
        const Image* image = find_game_image(api.required);
        if (image == nullptr) return fail(std::string(GAME_IMAGE_MISSING));
        if (target.search == ClassSearch::game_image_walk) {
            if (!offers_enumeration(api.optional)) return fail(std::string(ENUMERATION_MISSING));
            klass = walk_to_class(api, image, plain_class_name(target.class_name));
        } else {
            const std::size_t dot = target.class_name.rfind('.');
            const std::string name_space(target.class_name.substr(0, dot == std::string_view::npos ? 0 : dot));
            const std::string name(plain_class_name(target.class_name));
            klass = api.required.class_from_name(image, name_space.c_str(), name.c_str());
        }
    }
    if (klass == nullptr) return fail(texts.class_missing);

    if (target.search == ClassSearch::game_image_walk) {
        const Method* method = walk_to_method(api.required, klass, target);
        if (method == nullptr) return fail(texts.method_missing);
        return method;
    }
    const Method* method = find_method(klass, target.method_name, target.parameter_count);
    if (method == nullptr) return fail(texts.method_missing);
    const std::vector<std::string> parameters = param_type_names(method);
    if (!target.signature_matches(parameters)) {
        return fail(texts.signature_mismatch_prefix + format_type_name_list(parameters));
    }
    return method;
}

}  // namespace

Result<InstalledDetour> install_method_detour(const ApiTables& api, const MethodTarget& target,
                                              const MethodHookTexts& texts, void* detour) {
    const Result<const Method*> found = find_target_method(api, target, texts);
    if (!found) return fail(found.error());
    const Method* method = *found;

    bool is_static = false;
    if (target.statics != StaticMethods::not_checked) {
        is_static = (api.required.method_get_flags(method, nullptr) & METHOD_ATTRIBUTE_STATIC) != 0;
        if (is_static && target.statics == StaticMethods::refused) return fail(texts.method_static);
    }
    void* code = compiled_code(method);
    if (code == nullptr) return fail(texts.code_missing);
    Result<void*> trampoline = host::install_hook(code, detour);
    if (!trampoline) return fail(texts.hook_failed_prefix + trampoline.error());
    return InstalledDetour{*trampoline, HookedMethod{is_static}};
}

}  // namespace corvantile::il2cpp
