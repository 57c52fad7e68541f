// Base64 (RFC 4648 standard alphabet). The strict decoder requires "=" padding and
// canonical input (no stray trailing bits) and reports the decoder errors users see;
// the lenient decoder is the changeset rows' own rule (trailing "=" stripped, unused
// bits not checked).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrove_shared::base64 {

class DecodeError {
 public:
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  DecodeError(Kind kind, std::size_t offset = 0, std::uint8_t byte = 0, std::size_t length = 0)
      : kind_(kind), offset_(offset), byte_(byte), length_(length) {}
  Kind kind() const { return kind_; }
  // "Invalid symbol B, offset I.", "Invalid input length: N", "Invalid last symbol B, offset I.",
  // "Invalid padding".
  std::string message() const;

 private:
  Kind kind_;
  std::size_t offset_;
  std::uint8_t byte_;
  std::size_t length_;
};

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Appends the encoding of `bytes` to `out`.
void encode_append(std::string& out, std::span<const std::uint8_t> bytes);

// Strict: padding required, canonical.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);
// Decodes into `out` (cleared first); used where the result must live in a wiping buffer.
template <typename Out>
std::expected<void, DecodeError> decode_into(std::string_view text, Out& out);

// Lenient changeset rule: every trailing "=" removed, then groups of 4/3/2 symbols
// (a final single symbol or any byte outside the alphabet is invalid), unused bits
// of the last symbol not checked. Returns nothing when the text is invalid.
std::expected<std::vector<std::uint8_t>, std::monostate> decode_lenient(std::string_view text);
// The same rule into `out`, whose bytes are replaced and whose memory is reused (for texts
// decoded row after row). False when the text is invalid; `out` is then unspecified.
bool decode_lenient_into(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace kestrove_shared::base64
