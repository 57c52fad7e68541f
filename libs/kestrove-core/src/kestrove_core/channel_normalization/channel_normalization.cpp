// Canonical email, address-header splitting and address extraction (see the header).
#include "kestrove_core/channel_normalization/channel_normalization.hpp"

#include <algorithm>

#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::channel_normalization {

namespace text = kestrove_shared::text;

const std::string_view DOT_INSENSITIVE_DOMAIN = KESTROVE_WEBMAIL_DOMAIN;
const std::string_view DOT_INSENSITIVE_DOMAIN_ALIAS = KESTROVE_WEBMAIL_ALIAS_DOMAIN;

std::optional<std::string> canonical_email(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string lowered = text::to_lower(text::trim(*value));
  if (lowered.empty()) return std::nullopt;

  // The last at sign separates: a quoted local part may itself contain one.
  std::size_t at = lowered.rfind('@');
  // Text without an at sign is no address, so nothing is guessed from it.
  if (at == std::string::npos) return std::nullopt;
  std::string local = lowered.substr(0, at);
  std::string domain = lowered.substr(at + 1);
  if (local.empty() || domain.empty()) return std::nullopt;

  if (std::size_t plus = local.find('+'); plus != std::string::npos) local.resize(plus);
  // Mapping the alias comes before the dot test, so that "a.b" at the alias domain also loses its
  // dots and meets "ab" at the main one.
  if (domain == DOT_INSENSITIVE_DOMAIN_ALIAS) domain = DOT_INSENSITIVE_DOMAIN;
  if (domain == DOT_INSENSITIVE_DOMAIN) std::erase(local, '.');
  if (local.empty()) return std::nullopt;

  return local + "@" + domain;
}

std::vector<std::string> split_address_header(std::string_view header) {
  // Every delimiter is ASCII, so walking bytes never splits a UTF-8 sequence.
  std::vector<std::string> raw;
  std::string current;
  bool in_quotes = false;
  bool in_angle = false;
  for (char c : header) {
    if (c == '"') {
      // The quote itself stays in the entry. If it is never closed, the later commas no longer
      // split and the rest of the header is one entry.
      in_quotes = !in_quotes;
    } else if (!in_quotes && c == '<') {
      in_angle = true;
    } else if (!in_quotes && c == '>') {
      in_angle = false;
    } else if (c == ',' && !in_quotes && !in_angle) {
      raw.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // gathered.
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  // No comma follows the last entry, so it is added here; for an empty header this is one empty
  // piece, dropped below.
  raw.push_back(std::move(current));

  std::vector<std::string> entries;
  for (const std::string& entry : raw) {
    std::string_view trimmed = text::trim(entry);
    if (!trimmed.empty()) entries.emplace_back(trimmed);
  }
  return entries;
}

std::string extract_address(std::string_view entry) {
  std::string_view address = entry;
  if (std::size_t open = entry.find('<'); open != std::string_view::npos) {
    if (std::size_t close = entry.find('>', open + 1); close != std::string_view::npos) {
      address = entry.substr(open + 1, close - open - 1);
    }
  }
  std::size_t begin = address.find_first_not_of(" \t");
  // Blank input and "<>" both end here with an empty string.
  if (begin == std::string_view::npos) return {};
  std::size_t end = address.find_last_not_of(" \t");
  return text::to_lower(address.substr(begin, end - begin + 1));
}

}  // namespace kestrove_core::channel_normalization
