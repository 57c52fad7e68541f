// The slice walk of a large changeset on arbitrary text. The walk only ever says yes for
// the whole document: when every slice parses, the text must parse whole, as an array with
// as many elements as the slices held, and a second walk after rewind() must agree with
// the first. The first byte picks the slice size, so that short inputs are cut often.
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kestrove_core/storage/crsqlite.hpp"

namespace {

// The elements of every slice, or nothing when a slice was refused.
std::optional<std::size_t> walk(kestrove_core::storage::crsqlite::ChangesetSlices& slices) {
  std::size_t elements = 0;
  while (true) {
    auto next = slices.next();
    if (!next) return std::nullopt;
    if (!*next) return elements;
    elements += (*next)->size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t slice_bytes = data[0];
  // The text with the parser's padding after it, as a decrypted record is held; the
  // padding is readable, so a text taken in one slice is parsed in place.
  std::vector<char> padded(size - 1 + simdjson::SIMDJSON_PADDING, '\0');
  if (size > 1) std::memcpy(padded.data(), data + 1, size - 1);
  const std::string_view text(padded.data(), size - 1);

  kestrove_core::storage::crsqlite::ChangesetSlices slices(text, slice_bytes, padded.size());
  const auto first = walk(slices);
  slices.rewind();
  const auto second = walk(slices);
  FUZZ_CHECK(first == second);
  if (first) {
    simdjson::dom::parser parser;
    simdjson::dom::array whole;
    FUZZ_CHECK(parser.parse(padded.data(), text.size(), false).get_array().get(whole) ==
               simdjson::SUCCESS);
    FUZZ_CHECK(whole.size() == *first);
  }
  return 0;
}
