#pragma once
// Reading game objects at offsets resolved by name. Every offset is checked for plausibility where
// it is used, so a layout the resolver did not expect never turns into a read outside the object.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "il2cpp/api.h"

namespace corvantile::selection {

inline constexpr std::size_t MIN_PLAUSIBLE_OFFSET = 16;
inline constexpr std::size_t MAX_PLAUSIBLE_OFFSET = 1024;
// The most elements the drivers read from any game list or array.
inline constexpr std::size_t MAX_DRIVER_ELEMENTS = 4096;

// Object references and 64-bit values.
inline bool plausible_reference_offset(std::size_t offset) {
    return offset >= MIN_PLAUSIBLE_OFFSET && offset <= MAX_PLAUSIBLE_OFFSET && offset % 8 == 0;
}
// 32-bit values.
inline bool plausible_int32_offset(std::size_t offset) {
    return offset >= MIN_PLAUSIBLE_OFFSET && offset <= MAX_PLAUSIBLE_OFFSET && offset % 4 == 0;
}

inline const unsigned char* field_address(const void* object, std::size_t offset) {
    return static_cast<const unsigned char*>(object) + offset;
}

template <class T>
T read_value(const void* object, std::size_t offset) {
    T value;
    std::memcpy(&value, field_address(object, offset), sizeof value);
    return value;
}

template <class T = il2cpp::Object>
T* read_reference(const void* object, std::size_t offset) {
    return read_value<T*>(object, offset);
}

inline std::uintptr_t array_length(const il2cpp::Array* array) {
    return read_value<std::uintptr_t>(array, il2cpp::ARRAY_LENGTH_OFFSET);
}

// An element of an array of object references.
inline il2cpp::Object* reference_element(const il2cpp::Array* array, std::size_t index) {
    return read_value<il2cpp::Object*>(array, il2cpp::ARRAY_ELEMENTS_OFFSET + index * sizeof(void*));
}

}  // namespace corvantile::selection
