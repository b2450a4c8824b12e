#include "il2cpp/game_image.h"

#include "il2cpp/exports.h"
#include "support/text.h"

namespace corvantile::il2cpp {
namespace {

constexpr std::string_view DLL_EXTENSION = ".dll";

const Image* find_image_named(const Il2CppApi& api, std::string_view candidate) {
    const Domain* domain = api.domain_get();
    if (domain == nullptr) return nullptr;
    std::size_t count = 0;
    const Assembly** assemblies = api.domain_get_assemblies(domain, &count);
    if (assemblies == nullptr || count == 0) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (assemblies[i] == nullptr) continue;
        const Image* image = api.assembly_get_image(assemblies[i]);
        if (image == nullptr) continue;
        const char* name = api.image_get_name(image);
        if (name == nullptr) continue;
        if (image_name_matches(name, candidate)) return image;
    }
    return nullptr;
}

}  // namespace

bool image_name_matches(std::string_view image_name, std::string_view candidate) {
    if (equals_ignoring_ascii_case(image_name, candidate)) return true;
    while (image_name.ends_with(DLL_EXTENSION)) image_name.remove_suffix(DLL_EXTENSION.size());
    return equals_ignoring_ascii_case(image_name, candidate);
}

const Image* find_game_image(const Il2CppApi& api) {
    for (std::string_view candidate : GAME_IMAGE_CANDIDATES) {
        if (const Image* image = find_image_named(api, candidate)) return image;
    }
    return nullptr;
}

}  // namespace corvantile::il2cpp
