// Base64, the error report, blank/trim, case mapping and the escaping of outside text.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/text.hpp"

namespace b64 = kestrove_shared::base64;
namespace text = kestrove_shared::text;

TEST(Base64, StrictRoundTripsAndDecodes) {
  struct Case {
    std::string plain, encoded;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foobar", "Zm9vYmFy"},
                                         {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(b64::encode(c.plain), c.encoded);
    auto d = b64::decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
}

TEST(Base64, StrictErrorTexts) {
  struct Case {
    std::string input, message;
  };
  for (const Case& c : std::vector<Case>{
           {"Zm9v!A==", "Invalid symbol 33, offset 4."},
           {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
           {"Zg", "Invalid padding"},
           {"Zm8", "Invalid padding"},
           {"Zg=", "Invalid padding"},
           {"Zm9vY", "Invalid input length: 5"},
           {"Z", "Invalid input length: 1"},
           {"Zh==", "Invalid last symbol 104, offset 1."},
           {"Zm9=", "Invalid last symbol 57, offset 2."},
           {"=Zg=", "Invalid symbol 61, offset 0."},
           {"Z===", "Invalid symbol 61, offset 1."},
           {"Zg=A", "Invalid symbol 61, offset 2."},
           {"Zg==Zg==", "Invalid symbol 61, offset 2."},
           {"Zm 9v", "Invalid symbol 32, offset 2."},
           {"Zm-_", "Invalid symbol 45, offset 2."},
       }) {
    auto d = b64::decode(c.input);
    ASSERT_FALSE(d.has_value()) << c.input;
    EXPECT_EQ(d.error().message(), c.message) << c.input;
  }
}

TEST(Base64, LenientRule) {
  for (std::string ok : {"AQ", "AQ==", "AQ=====", "AR"}) {
    auto d = b64::decode_lenient(ok);
    ASSERT_TRUE(d.has_value()) << ok;
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0], 1);
  }
  EXPECT_TRUE(b64::decode_lenient("").has_value());
  for (std::string bad : {"A", "AQ=A", "A Q", "AQ-_", "=AQ"}) {
    EXPECT_FALSE(b64::decode_lenient(bad).has_value()) << bad;
  }
}

// Decoding into a buffer reused row after row: nothing of the earlier, longer content
// survives, and each length of final group decodes as a fresh decode does.
TEST(Base64, LenientIntoReusedBuffer) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(b64::decode_lenient_into("AAECAwQFBgcICQoLDA0ODw==", out));
  EXPECT_EQ(out.size(), 16u);
  for (std::string text : {"AQ", "AQI", "AQID", "AQIDBA==", "", "WlpaWlpaWlpaWlpaAQAAAA"}) {
    ASSERT_TRUE(b64::decode_lenient_into(text, out)) << text;
    EXPECT_EQ(out, *b64::decode_lenient(text)) << text;
  }
  EXPECT_FALSE(b64::decode_lenient_into("AQ-_", out));
}

TEST(ErrorReport, CauseLayouts) {
  using kestrove_shared::render_error_report;
  EXPECT_EQ(render_error_report("boom", {}), "Error: boom\n");
  EXPECT_EQ(render_error_report("unlock failed: x", {"x"}),
            "Error: unlock failed: x\n\nCaused by:\n    x\n");
  EXPECT_EQ(render_error_report("m", {"a", "b"}), "Error: m\n\nCaused by:\n    0: a\n    1: b\n");
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("c" + std::to_string(i));
  std::string r = render_error_report("m", eleven);
  EXPECT_NE(r.find("\n    9: c9\n   10: c10\n"), std::string::npos) << r;
  EXPECT_EQ(render_error_report("m", {"line1\nline2"}),
            "Error: m\n\nCaused by:\n    line1\n    line2\n");
  EXPECT_EQ(render_error_report("m", {"a", "l1\nl2"}),
            "Error: m\n\nCaused by:\n    0: a\n    1: l1\n       l2\n");
}

TEST(Text, BlankAndTrimFollowWhiteSpaceProperty) {
  EXPECT_TRUE(text::is_blank(""));
  EXPECT_TRUE(text::is_blank(" \t\n"));
  EXPECT_TRUE(text::is_blank("\u00A0"));
  EXPECT_TRUE(text::is_blank("\u3000 "));
  EXPECT_FALSE(text::is_blank("\u200B"));
  EXPECT_FALSE(text::is_blank(" a "));
  EXPECT_EQ(text::trim("\u3000 ab c\u00A0\n"), "ab c");
  EXPECT_EQ(text::trim("\u200Bx"), "\u200Bx");
}

TEST(Text, FullCaseMappingAndUtf8) {
  EXPECT_EQ(text::to_upper("straße"), "STRASSE");
  EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(text::to_upper("abc-ı"), "ABC-I");
  EXPECT_TRUE(text::is_valid_utf8("h\u00e9llo"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(text::to_utf8_lossy("a\xffz"), "a\uFFFDz");
}

TEST(Text, ControlCharactersAreEscapedForMessages) {
  struct Case {
    std::string_view in;
    std::string_view escaped;
    std::string_view quoted;
  };
  for (const Case& c : std::vector<Case>{
           // Printable text, spaces and letters beyond ASCII stay as they are.
           {"changesets/a b.bin", "changesets/a b.bin", "\"changesets/a b.bin\""},
           {"caf\u00e9 \u00a0\u00ff\u0100 \U0001F600", "caf\u00e9 \u00a0\u00ff\u0100 \U0001F600",
            "\"caf\u00e9 \u00a0\u00ff\u0100 \U0001F600\""},
           {"a\\b\"c", "a\\b\"c", "\"a\\\\b\\\"c\""},
           // Terminal controls: title (OSC ... BEL), clear screen (CSI), C1 CSI, DEL.
           {"\x1b]0;owned\x07\x1b[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J",
            "\"\\u{1b}]0;owned\\u{7}\\u{1b}[2J\""},
           {"\u009b31m\u0080\u009f\x7f", "\\u{9b}31m\\u{80}\\u{9f}\\u{7f}",
            "\"\\u{9b}31m\\u{80}\\u{9f}\\u{7f}\""},
           {std::string_view("\0\n\r\t\x1f", 5), "\\u{0}\\n\\r\\t\\u{1f}",
            "\"\\u{0}\\n\\r\\t\\u{1f}\""},
           // A lone C1 byte is no character: it is replaced, never passed on.
           {"a\x9b[2Jb", "a\uFFFD[2Jb", "\"a\uFFFD[2Jb\""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::escape_controls(c.in), c.escaped);
    EXPECT_EQ(text::quote_for_message(c.in), c.quoted);
    // Escaping what is already escaped changes nothing.
    EXPECT_EQ(text::escape_controls(c.escaped), c.escaped);
  }
}
