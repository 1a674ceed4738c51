#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vr::utf8 {

// Replaces every invalid or truncated sequence with one U+FFFD per maximal invalid subpart,
// the rule of the Unicode standard and WHATWG (and of Rust's from_utf8_lossy).
std::string decodeLossy(std::string_view bytes);

bool isAscii(std::string_view text);

// Reads the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t codePoint);

std::size_t length(std::string_view text);

} // namespace vr::utf8
