#pragma once
// The check every fuzz target makes of each refusal and log text it gets, written apart from the
// escaper it checks so that a fault in one is not mirrored in the other.

#include <string_view>

namespace corvantile::testkit {

// Valid UTF-8 holding no control character (C0, DEL, C1) and neither U+2028 nor U+2029: a text
// that every viewer shows as one line.
bool is_one_line(std::string_view text);

}  // namespace corvantile::testkit
