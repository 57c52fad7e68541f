// The two signed documents as an attacker hands them over: the manifest reader, the
// signature reader and the manifest's shape rules, both through a copy and read in
// place from a padded buffer (the pipeline's way), which must agree.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/json.hpp"

namespace shared = kestrove_shared::export_;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<char> padded(size + kestrove_shared::json::padding(), '\0');
  if (size != 0) std::memcpy(padded.data(), data, size);
  std::string_view in_place(padded.data(), size);

  auto manifest = shared::parse_manifest(text);
  auto manifest_in_place = shared::parse_manifest(in_place, padded.size());
  FUZZ_CHECK(manifest.has_value() == manifest_in_place.has_value());
  if (manifest) {
    FUZZ_CHECK(*manifest == *manifest_in_place);
    auto shape = manifest->validate_shape();
    if (!shape) FUZZ_CHECK(!shape.error().empty());
  } else {
    FUZZ_CHECK(manifest.error().message() == manifest_in_place.error().message());
  }

  auto signature = shared::parse_signature(text);
  auto signature_in_place = shared::parse_signature(in_place, padded.size());
  FUZZ_CHECK(signature.has_value() == signature_in_place.has_value());
  if (signature) {
    FUZZ_CHECK(*signature == *signature_in_place);
  } else {
    FUZZ_CHECK(signature.error().message() == signature_in_place.error().message());
  }
  return 0;
}
