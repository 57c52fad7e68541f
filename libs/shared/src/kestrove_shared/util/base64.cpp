/*
 * Converts bytes to base64 text and back through one alphabet string and a reverse table built
 * from it at compile time. The strict decoders share a routine that takes all but the last group
 * in a plain loop, then checks padding and leftover bits on the rest, and returns the first fault
 * it meets. The lenient decoder has its own loop: it drops trailing padding, ignores leftover bits
 * and answers only success or failure.
 */
#include "kestrove_shared/util/base64.hpp"

#include <array>

#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_shared::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t PAD = '=';

// Covers all 256 byte values, so a lookup by unsigned byte needs no range check. '=' stays
// INVALID, which is why the final group in decode_strict tests for it before the lookup.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(ALPHABET[i])] = i;
  return t;
}
constexpr auto TABLE = make_table();

// Strict decoding. The order in which problems are found, and so which one is
// reported, is part of the behaviour users see.
template <typename Out>
std::expected<void, DecodeError> decode_strict(std::string_view text, Out& out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A single trailing symbol outside the alphabet (a newline, say) is named first.
  if (rem == 1) {
    // Runs before the main loop, so a bad last byte wins over an earlier one: "QU!B" plus a
    // newline reports byte 10 at offset 4, not the '!' at offset 2. A trailing '=' is left to the
    // final group.
    std::uint8_t last = in[len - 1];
    if (last != PAD && TABLE[last] == INVALID) {
      return std::unexpected(DecodeError(DecodeError::Kind::InvalidByte, len - 1, last));
    }
  }
  // Every complete quad except the last one, which may hold padding.
  std::size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;
  out.reserve(len / 4 * 3 + 3);
  std::size_t i = 0;
  for (; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = TABLE[in[i + k]];
      if (v == INVALID) {
        return std::unexpected(DecodeError(DecodeError::Kind::InvalidByte, i + k, in[i + k]));
      }
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  // The final group.
  std::size_t morsel_count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t k = 0; i + k < len; ++k) {
    std::uint8_t b = in[i + k];
    if (b == PAD) {
      if (k < 2) return std::unexpected(DecodeError(DecodeError::Kind::InvalidByte, i + k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding blames the first '=', not the symbol: "QQ=B" reports offset 2.
    if (padding > 0) {
      return std::unexpected(DecodeError(DecodeError::Kind::InvalidByte, i + first_padding, PAD));
    }
    last_symbol = b;
    std::uint8_t v = TABLE[b];
    if (v == INVALID) return std::unexpected(DecodeError(DecodeError::Kind::InvalidByte, i + k, b));
    morsels[morsel_count++] = v;
  }
  // Reached with a single leftover symbol, as in "QUJDQ", whose six bits cannot fill a byte; the
  // reported length is then that of the whole text, 5.
  if (len != 0 && morsel_count < 2) {
    return std::unexpected(DecodeError(DecodeError::Kind::InvalidLength, 0, 0, i + morsel_count));
  }
  if ((padding + morsel_count) % 4 != 0) {
    return std::unexpected(DecodeError(DecodeError::Kind::InvalidPadding));
  }
  std::size_t bytes = morsel_count * 6 / 8;
  // Symbols are packed from the top bit down, so whole bytes sit at the left and unused bits
  // follow them. "QUJ=" yields the bytes 65 and 66, but J is 9 and leaves bit 14 set inside the
  // mask 0x0000FFFF, so it is refused; "QUI=" passes.
  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if ((n & mask) != 0) {
    return std::unexpected(
        DecodeError(DecodeError::Kind::InvalidLastSymbol, i + morsel_count - 1, last_symbol));
  }
  for (std::size_t k = 0; k < bytes; ++k)
    out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return {};
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::InvalidByte:
      return "Invalid symbol " + std::to_string(byte_) + ", offset " + std::to_string(offset_) +
             ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(length_);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte_) + ", offset " +
             std::to_string(offset_) + ".";
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

void encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t start = out.size();
  // Four symbols per started group of three: 4 bytes give 6 / 3 * 4 = 8. The pointer is taken
  // after the resize, which may move the storage; for the same reason `bytes` must not view `out`.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = ALPHABET[(n >> 18) & 63];
    *p++ = ALPHABET[(n >> 12) & 63];
    *p++ = ALPHABET[(n >> 6) & 63];
    *p++ = ALPHABET[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest != 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    *p++ = ALPHABET[(n >> 18) & 63];
    *p++ = ALPHABET[(n >> 12) & 63];
    *p++ = rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto r = decode_strict(text, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

// On failure `out` may still hold the groups decoded before the fault.
template <typename Out>
std::expected<void, DecodeError> decode_into(std::string_view text, Out& out) {
  out.clear();
  return decode_strict(text, out);
}
// The template body is in this source file, so other files can link only against the output types
// instantiated here.
template std::expected<void, DecodeError> decode_into(std::string_view, std::vector<std::uint8_t>&);
template std::expected<void, DecodeError> decode_into(std::string_view, SecretBuffer&);

bool decode_lenient_into(std::string_view text, std::vector<std::uint8_t>& out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return false;
  // Room for the longest result, cut to the real size at the end: 7 symbols get 5 bytes.
  out.resize(text.size() / 4 * 3 + 2);
  const auto sym = [&](std::size_t i) { return TABLE[static_cast<std::uint8_t>(text[i])]; };
  std::size_t size = 0;
  std::size_t i = 0;
  // Whole groups of four symbols; a symbol outside the alphabet has its top bits set.
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t a = sym(i), b = sym(i + 1), c = sym(i + 2), d = sym(i + 3);
    if (((a | b | c | d) & 0xC0) != 0) return false;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    out[size++] = static_cast<std::uint8_t>(n >> 16);
    out[size++] = static_cast<std::uint8_t>(n >> 8);
    out[size++] = static_cast<std::uint8_t>(n);
  }
  std::uint32_t n = 0;
  for (std::size_t k = i; k < text.size(); ++k) {
    const std::uint8_t v = sym(k);
    if (v == INVALID) return false;
    n = (n << 6) | v;
  }
  // Two symbols carry 12 bits and three carry 18, so the low 4 or 2 are shifted out unchecked.
  // "QUJ" gives n = 66825: >> 10 is 65, and >> 2 cut to a byte is 66.
  if (text.size() - i == 2) {
    out[size++] = static_cast<std::uint8_t>(n >> 4);
  } else if (text.size() - i == 3) {
    out[size++] = static_cast<std::uint8_t>(n >> 10);
    out[size++] = static_cast<std::uint8_t>(n >> 2);
  }
  out.resize(size);
  return true;
}

std::expected<std::vector<std::uint8_t>, std::monostate> decode_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode_lenient_into(text, out)) return std::unexpected(std::monostate{});
  return out;
}

}  // namespace kestrove_shared::base64
