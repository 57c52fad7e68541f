/*
 * Decodes UTF-8 one code point at a time for trimming and escaping, and leaves validation to
 * simdjson and case mapping to ICU. Trimming and both escaping functions step through text with
 * next_code_point, which turns an ill-formed sequence into U+FFFD yet still moves forward, so
 * their loops end on bad input too. The two case functions share one helper that retries with a
 * larger buffer.
 */
#include "kestrove_shared/util/text.hpp"

#include <simdjson.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace kestrove_shared::text {

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::string to_utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int32_t n = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // A negative `c` marks an ill-formed sequence; `i` has moved past it, so the loop goes on.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// `pos` must be below the size, as U8_NEXT reads a byte before comparing with the length.
char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(utf8.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// A surrogate or a value above U+10FFFF sets `error`, and `out` then stays as it was.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

bool is_blank(std::string_view utf8) {
  return trim(utf8).empty();
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte: for "a" and U+3000 (E3 80 80), `end` is
    // 4, `start` goes from 3 to 1, and `end` becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_white_space(next_code_point(utf8, probe))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (quoted && (c == U'"' || c == U'\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += "\\u{";
      if (c >= 0x10) out += HEX[c >> 4];
      out += HEX[c & 0xf];
      out += '}';
    } else if (c == U'\uFFFD') {
      // Reached for invalid bytes and for a real U+FFFD alike, so the raw bytes are never copied.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, pos - start);
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

namespace {
struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

template <typename Fn>
std::string map_case(std::string_view utf8, Fn fn) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out(utf8.size() + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t len = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                   static_cast<int32_t>(utf8.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow `len` is the full length needed, so the second call fits: twenty U+0390 take 40
    // bytes, but 120 in upper case, past the first buffer's 56. The status is reset because ICU
    // does nothing when handed a failure.
    out.assign(static_cast<std::size_t>(len), '\0');
    status = U_ZERO_ERROR;
    len = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
             static_cast<int32_t>(utf8.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(len));
  return out;
}
}  // namespace

std::string to_upper(std::string_view utf8) {
  return map_case(utf8, ucasemap_utf8ToUpper);
}
std::string to_lower(std::string_view utf8) {
  return map_case(utf8, ucasemap_utf8ToLower);
}

}  // namespace kestrove_shared::text
