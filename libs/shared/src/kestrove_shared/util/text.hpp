// Unicode text helpers shared by the validators, the recovery-code normaliser and the
// contact helpers: UTF-8 checks, the White_Space property, and full case mapping (ICU).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrove_shared::text {

bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view bytes);

// Text from outside made safe to show on a terminal: invalid sequences replaced as by
// to_utf8_lossy, and every control character (U+0000-U+001F, U+007F, U+0080-U+009F) written
// as \u{hex} so that none can move the cursor, retitle the window or reach the clipboard;
// everything else is kept as it is.
std::string escape_controls(std::string_view bytes);

// The Unicode White_Space property of one code point.
bool is_white_space(char32_t c);

// Empty, or only White_Space characters. Input is valid UTF-8.
bool is_blank(std::string_view utf8);

// White_Space characters removed from both ends. Input is valid UTF-8.
std::string_view trim(std::string_view utf8);

// Full case mapping in the root locale (so "ß" upper-cases to "SS"). Input is valid UTF-8.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);
// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace kestrove_shared::text
