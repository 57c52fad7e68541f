// Canonical email, address-header splitting and address extraction: edge-case tables.
#include "kestrove_core/channel_normalization/channel_normalization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cn = kestrove_core::channel_normalization;

namespace {

const std::string WEBMAIL(cn::DOT_INSENSITIVE_DOMAIN);
const std::string WEBMAIL_ALIAS(cn::DOT_INSENSITIVE_DOMAIN_ALIAS);

TEST(ChannelNormalization, WebmailDomainsAreDistinctLowerCaseDomains) {
  for (const std::string& domain : {WEBMAIL, WEBMAIL_ALIAS}) {
    EXPECT_FALSE(domain.empty());
    EXPECT_EQ(domain.find('@'), std::string::npos);
    for (char c : domain) EXPECT_FALSE(c >= 'A' && c <= 'Z') << domain;
  }
  EXPECT_NE(WEBMAIL, WEBMAIL_ALIAS);
}

TEST(ChannelNormalization, CanonicalEmail) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u00a0\u3000", std::nullopt},  // Unicode white space only
      {"no-at-sign.example.com", std::nullopt},
      {"user@", std::nullopt},
      {"@example.com", std::nullopt},
      {"\tAlice.Smith@Example.COM\n", "alice.smith@example.com"},
      {"\u2003bob@example.com\u00a0", "bob@example.com"},
      {"\u00c9LODIE@EXAMPLE.COM", "\u00e9lodie@example.com"},  // full Unicode lower case
      // Plus-tags go for every domain; a local part that is only a tag leaves nothing.
      {"bob+news@example.com", "bob@example.com"},
      {"bob+a+b@example.com", "bob@example.com"},
      {"+news@example.com", std::nullopt},
      // Split at the last at sign; the local part keeps the first.
      {"a@b@example.com", "a@b@example.com"},
      {"\"a+b\"@c@example.com", "\"a@example.com"},  // the tag cut comes after the split
      // Dots count everywhere except at the dot-insensitive provider.
      {"first.last@example.com", "first.last@example.com"},
      {"First.Last@" + WEBMAIL, "firstlast@" + WEBMAIL},
      {"f.i.r.s.t+x.y@" + WEBMAIL, "first@" + WEBMAIL},
      {"First.Last+tag@" + WEBMAIL_ALIAS, "firstlast@" + WEBMAIL},
      {"...@" + WEBMAIL, std::nullopt},
      {".+x@" + WEBMAIL_ALIAS, std::nullopt},
      {"first.last@sub." + WEBMAIL, "first.last@sub." + WEBMAIL},
      {"first.last@" + WEBMAIL + ".evil", "first.last@" + WEBMAIL + ".evil"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> input;
    if (c.input) input = *c.input;
    EXPECT_EQ(cn::canonical_email(input), c.expected) << (c.input ? *c.input : "<absent>");
  }
}

TEST(ChannelNormalization, DotInsensitiveDomainAndAliasNameTheSameMailbox) {
  EXPECT_EQ(cn::canonical_email("j.doe@" + WEBMAIL_ALIAS), cn::canonical_email("JDoe@" + WEBMAIL));
}

TEST(ChannelNormalization, SplitAddressHeader) {
  struct Case {
    std::string header;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      {"a@example.com", {"a@example.com"}},
      {"\"Doe, John\" <john@example.com>, jane@example.com",
       {"\"Doe, John\" <john@example.com>", "jane@example.com"}},
      {"<a,b@example.com>, c@example.com", {"<a,b@example.com>", "c@example.com"}},
      {"a@example.com,, \u00a0 ,b@example.com,", {"a@example.com", "b@example.com"}},
      // No escape character: the backslash is ordinary, so the second quote closes.
      {"\"a\\\", b\" <x@example.com>", {"\"a\\\"", "b\" <x@example.com>"}},
      // Angle brackets inside quotes are ordinary characters.
      {"\"<\" a@example.com, b@example.com", {"\"<\" a@example.com", "b@example.com"}},
      {"\"a>\" <b@example.com, c>, d@example.com", {"\"a>\" <b@example.com, c>", "d@example.com"}},
      // Group syntax gets no special treatment.
      {"team: a@example.com, b@example.com;", {"team: a@example.com", "b@example.com;"}},
      // An unclosed quote swallows the rest.
      {"\"open, a@example.com, b@example.com", {"\"open, a@example.com, b@example.com"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cn::split_address_header(c.header), c.expected) << c.header;
  }
}

TEST(ChannelNormalization, ExtractAddress) {
  struct Case {
    std::string entry;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Alice <Alice@Example.com>", "alice@example.com"},
      {"<  bob@example.com\t>", "bob@example.com"},
      {" \tPlain@Example.com ", "plain@example.com"},
      {"Unclosed <Bob@Example.com", "unclosed <bob@example.com"},
      {"> a <B> c", "b"},
      {"a <b@x.com> <c@y.com>", "b@x.com"},
      {"<>", ""},
      // Only spaces and tabs are trimmed here; canonical_email trims the rest.
      {"\u00a0X@Y.com\n", "\u00a0x@y.com\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(cn::extract_address(c.entry), c.expected) << c.entry;
}

TEST(ChannelNormalization, UnclosedAngleBracketFailsOnlyWithoutAtSign) {
  EXPECT_EQ(cn::canonical_email(cn::extract_address("Bob <bob@example.com")),
            "bob <bob@example.com");
  EXPECT_EQ(cn::canonical_email(cn::extract_address("Bob <bob")), std::nullopt);
}

}  // namespace
