// Address-list header values and single addresses from arbitrary messages: the splitter,
// the address extraction and the canonical email, with the shape their results promise.
// canonical_email takes valid UTF-8 only; other input is replaced the way callers do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kestrove_core/channel_normalization/channel_normalization.hpp"
#include "kestrove_shared/util/text.hpp"

namespace cn = kestrove_core::channel_normalization;

namespace {

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// The shape every canonical address has. It is not a fixed point: trimming comes before
// the dots are removed, so ". x@<webmail>" keeps the space, as the stored forms do.
void check_canonical(const std::optional<std::string>& canonical) {
  if (!canonical) return;
  FUZZ_CHECK(kestrove_shared::text::is_valid_utf8(*canonical));
  const std::size_t at = canonical->rfind('@');
  FUZZ_CHECK(at != std::string::npos && at != 0 && at + 1 < canonical->size());
  const std::string_view local = std::string_view(*canonical).substr(0, at);
  const std::string_view domain = std::string_view(*canonical).substr(at + 1);
  FUZZ_CHECK(local.find('+') == std::string_view::npos);
  FUZZ_CHECK(domain != cn::DOT_INSENSITIVE_DOMAIN_ALIAS);
  if (domain == cn::DOT_INSENSITIVE_DOMAIN) FUZZ_CHECK(local.find('.') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = kestrove_shared::text::is_valid_utf8(raw)
                         ? std::string(raw)
                         : kestrove_shared::text::to_utf8_lossy(raw);

  for (const auto& entry : cn::split_address_header(text)) {
    FUZZ_CHECK(!entry.empty());
    FUZZ_CHECK(text.find(entry) != std::string::npos);
    auto address = cn::extract_address(entry);
    if (!address.empty()) {
      FUZZ_CHECK(!is_space_or_tab(address.front()) && !is_space_or_tab(address.back()));
    }
    if (kestrove_shared::text::is_valid_utf8(address))
      check_canonical(cn::canonical_email(address));
  }

  check_canonical(cn::canonical_email(text));
  return 0;
}
