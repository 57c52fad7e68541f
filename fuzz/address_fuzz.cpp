// Address-list header values and single addresses from arbitrary messages: the splitter,
// the address extraction and the canonical email, with the shape their results promise.
// canonical_email takes valid UTF-8 only; other input is replaced the way callers do.
#include <cstdint>
#include <string>
#include <string_view>

#include "channel_normalization/channel_normalization.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

namespace cn = kestrove_core::channel_normalization;

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = kestrove_shared::text::is_valid_utf8(raw) ? std::string(raw)
                                                                : kestrove_shared::text::to_utf8_lossy(raw);

  for (const auto& entry : cn::split_address_header(text)) {
    FUZZ_CHECK(!entry.empty());
    FUZZ_CHECK(text.find(entry) != std::string::npos);
    auto address = cn::extract_address(entry);
    if (!address.empty()) {
      FUZZ_CHECK(!is_space_or_tab(address.front()) && !is_space_or_tab(address.back()));
    }
    if (kestrove_shared::text::is_valid_utf8(address)) {
      auto canonical = cn::canonical_email(address);
      if (canonical) {
        FUZZ_CHECK(kestrove_shared::text::is_valid_utf8(*canonical));
        // The canonical form is a fixed point.
        FUZZ_CHECK(cn::canonical_email(*canonical) == canonical);
      }
    }
  }

  auto canonical = cn::canonical_email(text);
  if (canonical) {
    FUZZ_CHECK(!canonical->empty());
    FUZZ_CHECK(kestrove_shared::text::is_valid_utf8(*canonical));
  }
  return 0;
}
