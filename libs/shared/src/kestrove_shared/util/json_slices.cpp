// The slices of a JSON array: where each ends, found by a light scan of the text, and each
// parsed on its own.
#include "kestrove_shared/util/json_slices.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrove_shared::json {

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

ArraySlices::ArraySlices(std::string_view text, std::size_t slice_bytes, std::size_t readable,
                         std::size_t max_depth)
    : text_(text), slice_bytes_(slice_bytes), readable_(readable) {
  if (max_depth != simdjson::DEFAULT_MAX_DEPTH &&
      parser_.allocate(1 << 16, max_depth) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
  std::size_t at = 0;
  while (at < text_.size() && is_json_space(text_[at])) ++at;
  // The whole text is beyond what the parser takes at all: left to it to say so.
  if (text_.size() >= simdjson::SIMDJSON_MAXSIZE_BYTES) return;
  if (at < text_.size() && text_[at] == '[') first_ = at + 1;
  start_ = first_;
}

// Finds the comma or closing bracket ending the slice that starts at `from`. Strings are
// skipped whole (a quote ends one unless an odd run of backslashes precedes it); whether
// what lies between is JSON is the slice parser's to judge.
std::expected<std::size_t, simdjson::error_code> ArraySlices::find_cut(std::size_t from) const {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  std::size_t depth = 0;
  for (std::size_t at = from; at < size; ++at) {
    switch (data[at]) {
      case '"': {
        while (true) {
          const void* quote = std::memchr(data + at + 1, '"', size - at - 1);
          if (quote == nullptr) return std::unexpected(simdjson::UNCLOSED_STRING);
          at = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
          std::size_t backslashes = 0;
          while (data[at - 1 - backslashes] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
        }
        break;
      }
      case '[':
      case '{':
        ++depth;
        break;
      case '}':
        if (depth == 0) return std::unexpected(simdjson::TAPE_ERROR);
        --depth;
        break;
      case ']':
        if (depth > 0) {
          --depth;
          break;
        }
        // The closing bracket of the whole array: only whitespace may follow.
        for (std::size_t rest = at + 1; rest < size; ++rest) {
          if (!is_json_space(data[rest])) return std::unexpected(simdjson::TRAILING_CONTENT);
        }
        return at;
      case ',':
        if (depth == 0 && at - from >= slice_bytes_) return at;
        break;
      default:
        break;
    }
  }
  return std::unexpected(simdjson::TAPE_ERROR);
}

std::expected<std::optional<simdjson::dom::array>, simdjson::error_code> ArraySlices::next() {
  if (first_ == 0) return std::unexpected(simdjson::INCORRECT_TYPE);
  if (done_) return std::nullopt;
  if (index_ == cuts_.size()) {
    auto cut = find_cut(start_);
    if (!cut) return std::unexpected(cut.error());
    cuts_.push_back(*cut);
  }
  const std::size_t end = cuts_[index_++];
  const std::string_view slice = text_.substr(start_, end - start_);
  const bool whole = start_ == first_ && text_[end] == ']';
  done_ = text_[end] == ']';
  start_ = end + 1;

  // The whole array in one slice is already "[slice]" in the text: with room for the
  // parser's padding after it, it is not copied (one large element would double otherwise).
  const char* json = text_.data() + first_ - 1;
  if (!whole || end + 1 + simdjson::SIMDJSON_PADDING > readable_) {
    buffer_.resize(slice.size() + 2 + simdjson::SIMDJSON_PADDING);
    buffer_[0] = '[';
    std::memcpy(buffer_.data() + 1, slice.data(), slice.size());
    buffer_[slice.size() + 1] = ']';
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(slice.size() + 2), buffer_.end(), '\0');
    json = buffer_.data();
  }
  simdjson::dom::array elements;
  if (auto error = parser_.parse(json, slice.size() + 2, false).get_array().get(elements);
      error != simdjson::SUCCESS) {
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();
    return std::unexpected(error);
  }
  // A slice of whitespace only would hide a stray comma or an empty array.
  if (elements.size() == 0) return std::unexpected(simdjson::TAPE_ERROR);
  return elements;
}

void ArraySlices::rewind() {
  start_ = first_;
  index_ = 0;
  done_ = false;
}

}  // namespace kestrove_shared::json
