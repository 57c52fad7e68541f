// The JSON text form of written documents and payload parsing.
#include "kestrove_shared/util/json.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace json = kestrove_shared::json;

namespace {
// Writes through a pipe-less temporary file and returns the text.
template <typename Fn>
std::string write_doc(Fn fn, std::size_t buffer_size = 16) {
  char path[] = "/tmp/jsonwXXXXXX";
  int fd = mkstemp(path);
  {
    json::Writer w(fd, buffer_size);  // a tiny buffer exercises the flushing
    fn(w);
    EXPECT_TRUE(w.finish().has_value());
    EXPECT_TRUE(w.write_raw("\n").has_value());
  }
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}
}  // namespace

TEST(JsonNumber, Notation) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{1e3, "1000.0"},
                                         {2.5, "2.5"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "0.00001"},
                                         {0.000001, "1e-6"},
                                         {1e15, "1000000000000000.0"},
                                         {1e16, "1e16"},
                                         {1.5e-7, "1.5e-7"},
                                         {5e-324, "5e-324"},
                                         {1e300, "1e300"},
                                         {-0.0, "-0.0"},
                                         {0.0, "0.0"},
                                         {0.1, "0.1"},
                                         {123.456, "123.456"},
                                         {1.7976931348623157e308, "1.7976931348623157e308"},
                                         {-2.5e20, "-2.5e20"},
                                         {18446744073709551616.0, "1.8446744073709552e19"}}) {
    EXPECT_EQ(json::format_number(c.value), c.text);
  }
  EXPECT_EQ(json::format_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json::format_number(std::nan("")), "null");
}

TEST(JsonParse, ValuesAreCanonicalised) {
  auto v = json::parse(R"( {"b": 1.50, "a": [true, null, "x"], "b": 2, "n": -0,
      "big": 18446744073709551615, "neg": -9223372036854775808, "huge": 18446744073709551616} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(
      json::to_compact(*v),
      R"({"a":[true,null,"x"],"b":2,"big":18446744073709551615,"huge":1.8446744073709552e19,"n":-0.0,"neg":-9223372036854775808})");
  auto f = json::parse("1.50");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(json::to_compact(*f), "1.5");
}

TEST(JsonParse, WhatIsNotOneDocument) {
  EXPECT_TRUE(json::parse("null").has_value());
  EXPECT_TRUE(json::parse("[1,2]").has_value());
  EXPECT_TRUE(json::parse(" \t\r\n\"s\"\n").has_value());
  for (std::string bad :
       {std::string(""), std::string("  "), std::string("[1,2] x"), std::string("[1,2][3]"),
        std::string("1 2"), std::string("\xff"), std::string("\"\xff\""), std::string("1e400"),
        std::string("[1e400]"), std::string("\xEF\xBB\xBF{}"), std::string("{\"a\":1,}"),
        std::string("01"), std::string("\f1")}) {
    EXPECT_FALSE(json::parse(bad).has_value()) << bad;
  }
  std::string deep(128, '['), deep_close(128, ']');
  EXPECT_TRUE(json::parse(deep + deep_close).has_value());
  EXPECT_FALSE(json::parse("[" + deep + deep_close + "]").has_value());
}

TEST(JsonWriter, PrettyFormAndEscaping) {
  std::string out = write_doc([](json::Writer& w) {
    w.begin_object();
    w.key("s");
    w.string(std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 15));
    w.key("e");
    w.begin_object();
    w.end_object();
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("list");
    w.begin_array();
    w.integer(-9223372036854775807LL - 1);
    w.unsigned_integer(18446744073709551615ULL);
    w.number(1e16);
    w.boolean(false);
    w.null();
    w.begin_object();
    w.key("k");
    w.base64_string(std::vector<std::uint8_t>{0, 1, 2});
    w.end_object();
    w.end_array();
    w.end_object();
  });
  EXPECT_EQ(out,
            "{\n"
            "  \"s\": \"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\",\n"
            "  \"e\": {},\n"
            "  \"a\": [],\n"
            "  \"list\": [\n"
            "    -9223372036854775808,\n"
            "    18446744073709551615,\n"
            "    1e16,\n"
            "    false,\n"
            "    null,\n"
            "    {\n"
            "      \"k\": \"AAEC\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(JsonWriter, WriteErrorIsReportedWithItsCause) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
  json::Writer w(fd, 16);
  w.begin_array();
  for (int i = 0; i < 100; ++i) w.string("some text that fills the buffer");
  w.end_array();
  auto r = w.finish();
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("No space left on device"), std::string::npos);
}

TEST(JsonWriter, StreamedTextMatchesTheParsedValue) {
  std::string deep(128, '['), deep_close(128, ']');
  for (std::string text :
       {std::string(R"({"b": 1.50, "a": [true, null, "x\u00e9\n"], "b": 2})"),
        std::string(R"([-0, "-0", -0.0, 0, -1, 18446744073709551615, -9223372036854775808])"),
        std::string(R"({"big": 18446744073709551616, "f": 1e16, "g": 0.000001})"),
        std::string(R"({"z": {"y": {"x": [], "w": {}}}, "date": "2024-01-05"})"),
        std::string(R"("just a string")"), std::string("null"), std::string(" 42 "),
        deep + deep_close,
        // Numbers: -0 inside containers, 1.0 against 1, exponents, the 64-bit edges.
        std::string(R"([1.0, 1, 1e2, 1E-2, -0, [-0], {"z": -0}, 0.1e1, 9223372036854775807])"),
        std::string(R"([-9223372036854775809, 18446744073709551616, -1e-400, 123456789e300])"),
        // Escapes that must come out differently, at the start, the end and in between.
        std::string(R"(["\u0041\/\u00e9\ud83d\ude00", "\u0000", "end\"", "\\start", "\t"])"),
        std::string(R"(["0123456789abcdef\u001f", "01234567\n", "\u007f\u2028", ""])"),
        // Repeated names (the last wins), unsorted names, names equal in their first eight
        // bytes, a name with a NUL against its own prefix, empty and non-ASCII names.
        std::string(R"({"b": 1, "a": 2, "b": 3, "a": {"y": 1, "x": 2, "y": [3]}})"),
        std::string(R"({"abcdefgh2": 1, "abcdefgh1": 2, "abcdefgh": 3, "abcdefg": 4})"),
        std::string(R"({"ab\u0000": 1, "ab": 2, "ab\u0000\u0000": 3, "": 4, "\u00e9": 5, "z": 6})"),
        // Objects that repeat a shape, then differ in order, in a long name's tail, in count.
        std::string(R"([{"tbl": 1, "pk": 2, "cid": 3}, {"tbl": 4, "pk": 5, "cid": 6},
                        {"pk": 7, "tbl": 8, "cid": 9}, {"tbl": 1, "pk": 2}, {},
                        {"tbl": 1, "pk": 2, "cid": 3, "seq": 4}, {"tbl": 1, "pk": 2, "pk": 3}])"),
        std::string(R"([{"long_name_a": 1, "long_name_b": 2}, {"long_name_b": 1, "long_name_a": 2},
                        {"long_name_a": 1, "long_name_c": 2}, {"long_name_c": 1, "long_name_a": 2},
                        {"long_name_c": 1, "long_name_c": 2}, {"long_name_c": 1, "long_name_b": 2}])"),
        std::string(R"([{"a": {"b": 1, "a": 2}}, {"a": [{"b": 1, "a": 2}, {"a": 1, "b": 2}]}])"),
        // More shapes than are remembered, coming back after others, with and without repeats.
        std::string(R"([{"b": 1, "a": 2}, {"c": 1, "a": 2}, {"d": 1, "a": 2}, {"e": 1, "a": 2},
                        {"f": 1, "a": 2}, {"b": 1, "a": 2}, {"d": 1, "a": 2}, {"f": 1, "a": 2},
                        {"b": 1, "a": 2, "b": 3}, {"b": 1, "a": 2}, {"a": 1}, {"b": 1, "a": 2}])")}) {
    SCOPED_TRACE(text);
    std::string padded = text + std::string(json::padding(), '\0');
    std::string streamed = write_doc([&](json::Writer& w) {
      EXPECT_TRUE(w.json_text(std::string_view(padded.data(), text.size()), padded.size()));
    });
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value());
    std::string via_value = write_doc([&](json::Writer& w) { w.value(*parsed); });
    EXPECT_EQ(streamed, via_value);
  }
  for (std::string bad : {std::string("[1,2] x"), std::string("1e400"), std::string("\xff"),
                          std::string(""), "[" + deep + deep_close + "]"}) {
    std::string padded = bad + std::string(json::padding(), '\0');
    std::string out = write_doc([&](json::Writer& w) {
      EXPECT_FALSE(w.json_text(std::string_view(padded.data(), bad.size()), padded.size())) << bad;
    });
    EXPECT_EQ(out, "\n");
  }
  // One writer, one shape of record at different indentations and in between other values.
  const std::string record = R"({"b": 1, "a": {"d": [2], "c": 3}})";
  const std::string padded = record + std::string(json::padding(), '\0');
  const auto parsed = json::parse(record);
  ASSERT_TRUE(parsed.has_value());
  auto nested_records = [&](bool streamed) {
    return write_doc([&](json::Writer& w) {
      auto put_record = [&] {
        if (streamed) {
          EXPECT_TRUE(w.json_text(std::string_view(padded.data(), record.size()), padded.size()));
        } else {
          w.value(*parsed);
        }
      };
      w.begin_array();
      put_record();
      w.begin_object();
      w.key("x");
      put_record();
      w.key("y");
      w.begin_array();
      put_record();
      w.end_array();
      w.end_object();
      put_record();
      w.end_array();
    });
  };
  EXPECT_EQ(nested_records(true), nested_records(false));
}

// An array too large to be worth a tree of its own is checked and written a slice at a time:
// what comes out, and what is refused, is what the whole text gives.
TEST(JsonWriter, LargeArraysWriteWhatTheWholeTextGives) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  std::string elements;
  while (elements.size() < (std::size_t{5} << 20)) {
    elements += R"({"b": 1, "a": [true, null, "x\u00e9\n,]"], "b": {"d": 2, "c": "]"}}, )";
    elements += R"([1.0, -1, 1e2, "\"[", {}], "s", 0, 18446744073709551615, )";
  }
  struct Case {
    std::string name;
    std::string text;
    bool json;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "[" + elements + "7]", true},
           {"padded with white space", " \n[ " + elements + deep + " ] \t", true},
           // Beyond 64 bits, and -0: the exact reader takes the whole text.
           {"a large integer", "[" + elements + "18446744073709551616]", true},
           {"a negative zero", "[" + elements + "-0]", true},
           {"nested one level too deep", "[" + elements + "[" + deep + "]]", false},
           // Inside arrays of one element each, deep but not too deep, and too deep.
           {"inside arrays of one element", "[ [\n[" + elements + "7] ]\n] ", true},
           {"inside 124 arrays",
            std::string(124, '[') + "[" + elements + "7]" + std::string(124, ']'), true},
           {"inside 127 arrays",
            std::string(127, '[') + "[" + elements + "7]" + std::string(127, ']'), false},
           {"inside arrays, beside another element", "[[[" + elements + "7]], [1]]", true},
           {"after another element inside arrays", "[[[1], [" + elements + "7]]]", true},
           {"trailing characters", "[" + elements + "7] x", false},
           {"a stray comma", "[" + elements + "7,]", false},
           {"invalid UTF-8 late", "[" + elements + "\"\xff\"]", false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string padded = c.text + std::string(json::padding(), '\0');
    auto write = [&](bool streamed) {
      return write_doc(
          [&](json::Writer& w) {
            w.begin_object();
            w.key("payload");
            if (streamed) {
              json::ParsedText parsed;
              parsed.parse(std::string_view(padded.data(), c.text.size()), padded.size());
              EXPECT_EQ(w.json_text(parsed), c.json);
              if (!c.json) w.null();
            } else {
              auto value = json::parse(c.text);
              EXPECT_EQ(value.has_value(), c.json);
              if (value) {
                w.value(*value);
              } else {
                w.null();
              }
            }
            w.end_object();
          },
          1 << 20);
    };
    EXPECT_TRUE(write(true) == write(false));
  }
}

// Texts parsed ahead on another thread, two parsers taking turns as the change-log stream's
// slots do, write exactly what json_text writes from the text itself: the fast parse, the
// exact reader's texts (-0, integers beyond 64 bits) and texts that are not one document.
TEST(JsonWriter, TextParsedAheadOnAnotherThreadWritesTheSame) {
  const std::vector<std::string> texts = {R"({"b": [1, {"d": "x\n", "c": 2}], "a": null})",
                                          R"([-0, 1])",
                                          R"({"big": 18446744073709551616})",
                                          "[1,2] x",
                                          R"({"b": [1, {"d": "y", "c": 3}], "a": true})",
                                          "\xff",
                                          R"("a string")"};
  std::vector<std::string> padded;
  for (const std::string& t : texts) padded.push_back(t + std::string(json::padding(), '\0'));
  auto view = [&](std::size_t i) { return std::string_view(padded[i].data(), texts[i].size()); };

  std::vector<bool> expected_written;
  const std::string expected = write_doc([&](json::Writer& w) {
    w.begin_array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      expected_written.push_back(w.json_text(view(i), padded[i].size()));
    }
    w.end_array();
  });
  EXPECT_EQ(expected_written, (std::vector<bool>{true, true, true, false, true, false, true}));

  std::array<json::ParsedText, 2> slots;
  for (json::ParsedText& slot : slots) slot.reserve(64);
  std::vector<bool> written;
  const std::string ahead = write_doc([&](json::Writer& w) {
    w.begin_array();
    // Text i + 1 is parsed while text i is written.
    std::thread([&] { slots[0].parse(view(0), padded[0].size()); }).join();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::thread next;
      if (i + 1 < texts.size()) {
        next = std::thread([&, i] { slots[(i + 1) % 2].parse(view(i + 1), padded[i + 1].size()); });
      }
      written.push_back(w.json_text(slots[i % 2]));
      if (next.joinable()) next.join();
    }
    w.end_array();
  });
  EXPECT_EQ(written, expected_written);
  EXPECT_EQ(ahead, expected);

  // Once cleared, nothing is written.
  slots[0].parse(view(0), padded[0].size());
  slots[0].clear();
  EXPECT_EQ(write_doc([&](json::Writer& w) { EXPECT_FALSE(w.json_text(slots[0])); }), "\n");
}

// The escaping of every string written, against a byte-at-a-time rendering of it: each
// character that needs escaping at every offset of strings long enough to cross the
// scanner's sixteen- and eight-byte steps, and strings longer than one piece of the buffer.
TEST(JsonWriter, EscapingAtEveryOffset) {
  auto reference = [](std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::vector<std::string> texts;
  for (char special : {'"', '\\', '\n', '\0', '\x1f', '\x01'}) {
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'a');
        text[at] = special;
        texts.push_back(text);
      }
    }
  }
  // Bytes close to the escaped ones that are written as they are: 0x20, 0x7f, 0x80-0xff.
  texts.push_back(" \x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80 0123456789abcdef\xff");
  // Long strings go out piecewise: escapes on both sides of each piece's end.
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += i % 997 == 0 ? '"' : static_cast<char>('a' + i % 26);
  texts.push_back(long_text);
  texts.push_back(std::string(70000, '\n'));
  std::string expected = "[";
  for (const std::string& text : texts) {
    expected += (expected.size() > 1 ? ",\n  " : "\n  ") + reference(text);
    std::string compact;
    json::append_quoted(compact, text);
    EXPECT_EQ(compact, reference(text));
  }
  EXPECT_EQ(write_doc([&](json::Writer& w) {
              w.begin_array();
              for (const std::string& text : texts) w.string(text);
              w.end_array();
            }),
            expected + "\n]\n");
  // A member name longer than one piece is written whole too, and so is deep indentation.
  std::string name(70000, 'n');
  name.back() = '"';
  EXPECT_EQ(write_doc([&](json::Writer& w) {
              w.begin_object();
              w.key(name);
              w.null();
              w.end_object();
            }),
            "{\n  " + reference(name) + ": null\n}\n");
  // Indentation deeper than the writer puts out in one step.
  constexpr int LEVELS = 300;
  std::string nested = write_doc([](json::Writer& w) {
    for (int i = 0; i < LEVELS; ++i) w.begin_array();
    w.null();
    for (int i = 0; i < LEVELS; ++i) w.end_array();
  });
  const std::size_t at = nested.find("null");
  ASSERT_EQ(at, LEVELS + LEVELS + LEVELS * (LEVELS + 1));
  EXPECT_EQ(nested.substr(at - 2 * LEVELS - 1, 2 * LEVELS + 1),
            "\n" + std::string(2 * LEVELS, ' '));
  EXPECT_EQ(nested.substr(at + 4, 2 * LEVELS), "\n" + std::string(2 * LEVELS - 2, ' ') + "]");
  EXPECT_EQ(nested.size(), 4 * LEVELS + 2 * LEVELS * LEVELS + 5);
}
