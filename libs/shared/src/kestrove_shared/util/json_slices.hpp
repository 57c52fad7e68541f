// A JSON array read a slice of whole elements at a time, so that a large array is checked,
// replayed or written without a tree of all of it: changesets too large to parse whole and
// large payloads share it.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrove_shared::json {

// A top-level array walked a slice of whole elements at a time, each slice parsed on its
// own as "[slice]", so that a large array never needs a tree of its own. Every
// slice holding elements and parsing as an array, with only whitespace around the brackets,
// is exactly the whole text being a valid array of those elements (depth included, as each
// slice keeps the enclosing array); anything else is an error, and the caller then judges the
// whole document. The cuts found by the first walk are kept for the next.
class ArraySlices {
 public:
  // `text` must outlive the walk. A slice ends at the first element boundary past
  // `slice_bytes` bytes (0: after every element). `readable`: the bytes readable from text.data(),
  // as for parse(); an array taken in one slice is then parsed in place rather than copied. Nesting
  // deeper than `max_depth` (the array's own level included) is an error.
  ArraySlices(std::string_view text, std::size_t slice_bytes, std::size_t readable = 0,
              std::size_t max_depth = simdjson::DEFAULT_MAX_DEPTH);

  // The next slice's elements, valid until the next call; nullopt after the last one.
  std::expected<std::optional<simdjson::dom::array>, simdjson::error_code> next();
  // Back to the first slice.
  void rewind();

 private:
  std::expected<std::size_t, simdjson::error_code> find_cut(std::size_t from) const;

  std::string_view text_;
  std::size_t slice_bytes_;
  std::size_t readable_;
  std::size_t first_ = 0;  // just after the opening bracket; 0: the text is no array
  std::size_t start_ = 0;  // where the next slice starts
  std::size_t index_ = 0;  // of the next slice in `cuts_`
  bool done_ = false;
  std::vector<std::size_t> cuts_;  // offset of the comma or bracket ending each slice
  std::vector<char> buffer_;       // "[slice]" and the parser's padding
  simdjson::dom::parser parser_;
};

}  // namespace kestrove_shared::json
