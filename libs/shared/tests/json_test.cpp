// The JSON text form of written documents and payload parsing.
#include "kestrove_shared/util/json.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace json = kestrove_shared::json;

namespace {
// Writes through a pipe-less temporary file and returns the text.
template <typename Fn>
std::string write_doc(Fn fn) {
  char path[] = "/tmp/jsonwXXXXXX";
  int fd = mkstemp(path);
  {
    json::Writer w(fd, 16);  // tiny buffer exercises the flushing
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
        deep + deep_close}) {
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
}
