#pragma once
// One way to hook a game method: find its class, pick the method by name, parameter count and
// parameter types, refuse what the detour cannot stand in for, install the detour through the host,
// and keep the trampoline so that the detour can run the game's own code. Each hook brings its own
// wording for every failure; the finding is for install steps, never for per-frame use.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "il2cpp/api.h"
#include "support/result.h"

namespace corvantile::il2cpp {

// The mechanism's own texts, the same for every hook.
inline constexpr std::string_view GAME_IMAGE_MISSING = "game image missing";
inline constexpr std::string_view ENUMERATION_MISSING = "required IL2CPP enumeration API missing";

// Where the method's class is found.
enum class ClassSearch : std::uint8_t {
    // "Namespace.Class" asked of every image in assembly order; the method asked of the runtime by
    // name and parameter count, its parameter types checked afterwards.
    every_assembly,
    // "Namespace.Class" asked of the game's image only; the method as above.
    game_image,
    // Every class of the game's image compared by its plain name (the part after the last '.'), and
    // every method of that class by name, count and parameter types: for a method whose overloads
    // share a parameter count, which a lookup by name and count cannot tell apart.
    game_image_walk,
};

// What is done with a static method of that name and shape.
enum class StaticMethods : std::uint8_t {
    not_checked,  // the method's flags are not read
    refused,      // the detour takes an instance: a static method fails with the hook's own text
    reported,     // hooked either way; whether it is static comes back with the result
};

using SignatureCheck = bool (*)(const std::vector<std::string>& parameter_types);

struct MethodTarget {
    ClassSearch search;
    std::string_view class_name;
    std::string_view method_name;
    std::int32_t parameter_count;
    // Given the runtime's name of each parameter type ("?" where it gives none).
    SignatureCheck signature_matches;
    StaticMethods statics;
};

// The hook's own failure texts.
struct MethodHookTexts {
    std::string class_missing;
    std::string method_missing;
    std::string signature_mismatch_prefix;  // followed by the parameter type list
    std::string method_static;
    std::string code_missing;
    std::string hook_failed_prefix;  // followed by the host's reason
};

struct HookedMethod {
    bool is_static;  // false unless the target asks for static methods to be reported
};

struct InstalledDetour {
    void* trampoline;
    HookedMethod method;
};

// Finds and checks the target through `api` (a walk of the game's image needs the optional table's
// class enumeration) and installs `detour` over its compiled code.
Result<InstalledDetour> install_method_detour(const ApiTables& api, const MethodTarget& target,
                                              const MethodHookTexts& texts, void* detour);

template <class Signature>
class MethodHook;

// One hooked method of the game, typed by the game method's own signature (the method record last).
template <class Return, class... Parameters>
class MethodHook<Return(Parameters...)> {
public:
    using Function = Return (*)(Parameters...);

    // The trampoline is kept only when every check passed and the host accepted the hook.
    Result<HookedMethod> install(const ApiTables& api, const MethodTarget& target,
                                 const MethodHookTexts& texts, Function detour) {
        Result<InstalledDetour> installed = install_method_detour(api, target, texts, reinterpret_cast<void*>(detour));
        if (!installed) return fail(installed.error());
        trampoline_.store(reinterpret_cast<Function>(installed->trampoline), std::memory_order_release);
        return installed->method;
    }

    // Runs the game's own code from the detour. The host may call the detour before install has kept
    // the trampoline; the game's code is then skipped and the answer is the return type's empty value.
    Return call_original(Parameters... arguments) const {
        const Function original = trampoline_.load(std::memory_order_acquire);
        if constexpr (std::is_void_v<Return>) {
            if (original != nullptr) original(arguments...);
        } else {
            return original != nullptr ? original(arguments...) : Return{};
        }
    }

    // For a test or benchmark that stands in for the host: puts `original` where install keeps the
    // trampoline and hands back what was there.
    Function replace_original(Function original) { return trampoline_.exchange(original, std::memory_order_acq_rel); }

private:
    std::atomic<Function> trampoline_{nullptr};
};

}  // namespace corvantile::il2cpp
