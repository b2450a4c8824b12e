#pragma once
// The image that holds the game's own classes, found by name among the domain's assemblies.

#include <array>
#include <string_view>

#include "il2cpp/api.h"

namespace corvantile::il2cpp {

inline constexpr std::array<std::string_view, 3> GAME_IMAGE_CANDIDATES = {"umamusume", "Assembly-CSharp", "Gallop"};

// Whether an image name stands for the candidate: equal ignoring ASCII case, either as it is or
// after removing every trailing ".dll" (the extension itself compared case-sensitively).
bool image_name_matches(std::string_view image_name, std::string_view candidate);

// Tries the candidates in their own order, each against every assembly in domain order; the first
// match wins. Not cached: every caller searches again.
const Image* find_game_image(const Il2CppApi& api);

}  // namespace corvantile::il2cpp
