// Contact identity: the one canonical form of an email address used to match messages and
// activities to contacts, and the splitter for address-list header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_core::channel_normalization {

// The webmail provider whose mailboxes ignore dots in the local part, and its alias domain
// naming the same mailboxes (both lower case, fixed at build time).
extern const std::string_view DOT_INSENSITIVE_DOMAIN;
extern const std::string_view DOT_INSENSITIVE_DOMAIN_ALIAS;

// Lower-case "local@domain" with the plus-tag cut and, for the dot-insensitive provider,
// the dots removed and the alias domain mapped; absent when no usable address remains.
// Input is valid UTF-8.
std::optional<std::string> canonical_email(std::optional<std::string_view> value);

// The comma-separated entries of an address header, trimmed, empty ones dropped. Commas
// inside double quotes or angle brackets do not separate.
std::vector<std::string> split_address_header(std::string_view header);

// The address part of one entry: what lies between the first "<" and the next ">" when
// both exist, else the whole entry; trimmed of spaces and tabs and lower-cased.
std::string extract_address(std::string_view entry);

}  // namespace kestrove_core::channel_normalization
