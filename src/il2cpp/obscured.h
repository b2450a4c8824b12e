#pragma once
// The game keeps some numbers in a protected wrapper value type stored in place: two words of the
// number's width, the crypto key and the hidden value. The number the wrapper stands for is the XOR
// of the two, so the order in which the wrapper lays them out does not matter.

#include <concepts>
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

}  // namespace corvantile::il2cpp
