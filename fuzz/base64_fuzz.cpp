// Both Base64 decoders on arbitrary text, with the properties the callers lean on: strict
// input is canonical (it re-encodes to itself), whatever the strict decoder accepts the
// lenient one reads the same, the lenient result survives a round trip, and the wiping
// buffer receives the same bytes as a vector.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace base64 = kestrove_shared::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = base64::decode(text);
  auto lenient = base64::decode_lenient(text);

  std::vector<std::uint8_t> into_vector{1, 2, 3};
  auto into_vector_ok = base64::decode_into(text, into_vector);
  kestrove_shared::SecretBuffer into_secret;
  auto into_secret_ok = base64::decode_into(text, into_secret);
  FUZZ_CHECK(into_vector_ok.has_value() == strict.has_value());
  FUZZ_CHECK(into_secret_ok.has_value() == strict.has_value());

  if (strict) {
    FUZZ_CHECK(base64::encode(std::span<const std::uint8_t>(*strict)) == text);
    FUZZ_CHECK(into_vector == *strict);
    FUZZ_CHECK(std::vector<std::uint8_t>(into_secret.data(),
                                         into_secret.data() + into_secret.size()) == *strict);
    FUZZ_CHECK(lenient.has_value() && *lenient == *strict);
  } else {
    FUZZ_CHECK(!strict.error().message().empty());
    FUZZ_CHECK(strict.error().message() == into_vector_ok.error().message());
  }
  if (lenient) {
    auto again = base64::decode_lenient(base64::encode(std::span<const std::uint8_t>(*lenient)));
    FUZZ_CHECK(again.has_value() && *again == *lenient);
  }

  // The input as bytes: encoding then strict decoding gives them back.
  auto encoded = base64::encode(std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  auto decoded = base64::decode(encoded);
  FUZZ_CHECK(decoded.has_value() && *decoded == std::vector<std::uint8_t>(data, data + size));
  std::string appended = "x";
  base64::encode_append(appended, std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(appended == "x" + encoded);
  return 0;
}
