#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantile {

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
void append_utf16_as_utf8(std::string& out, const char16_t* units, std::size_t count);

// A copy in which every invalid sequence is replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace corvantile
