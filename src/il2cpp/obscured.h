#pragma once
// The game keeps some numbers in a protected wrapper value type stored in place: two words of the
// number's width, the crypto key and the hidden value. The number the wrapper stands for is the XOR
// of the two, so the order in which the wrapper lays them out does not matter. The integer wrappers
// have been plain XOR in every version of the wrapper library; its float and double wrappers also
// shuffle bytes in newer versions, which this rule does not undo.

#include <concepts>
#include <cstdint>
#include <cstring>

namespace corvantile::il2cpp {

template <std::integral Word>
Word obscured_clear_value(const void* wrapper) {
    Word first;
    Word second;
    std::memcpy(&first, wrapper, sizeof first);
    std::memcpy(&second, static_cast<const unsigned char*>(wrapper) + sizeof first, sizeof second);
    return static_cast<Word>(first ^ second);
}

// A wrapped boolean is not the XOR of its words: the library stores (value ? 213 : 181) ^ key and
// reads back (hidden ^ key) != 181, so a plain non-zero test would read every false as true. A
// wrapper the game never set is all zeros, which the library reads as false.
inline constexpr std::uint32_t OBSCURED_FALSE = 181;
inline constexpr std::uint32_t OBSCURED_TRUE = 213;

inline bool obscured_bool_value(std::uint32_t hidden, std::uint8_t key) {
    if (hidden == 0 && key == 0) return false;
    return (hidden ^ key) != OBSCURED_FALSE;
}

}  // namespace corvantile::il2cpp
