// Unicode text helpers shared by the validators, the recovery-code normaliser and the
// contact helpers: UTF-8 checks, the White_Space property, full case mapping (ICU), and
// the escaping of outside text shown in messages.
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

// Outside text as a message shows it: control characters (U+0000-U+001F, U+007F-U+009F)
// as \n, \r, \t or \u{hex} and invalid UTF-8 as U+FFFD, so that it cannot drive the
// terminal the message is read on; everything else as it is. Idempotent.
std::string escape_controls(std::string_view text);
// The same in double quotes, with " and \ escaped too.
std::string quote_for_message(std::string_view text);

}  // namespace kestrove_shared::text
