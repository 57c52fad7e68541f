// Automation rule fingerprint: known digests of the canonical byte string, and which
// differences between two rules the fingerprint ignores and which it keeps.
#include "kestrove_core/automation/automation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrove_core::automation::rule_fingerprint;

// Expected digests are SHA-256 of the canonical text written out by hand:
// canonical(conditions) "\n" action "\n" canonical(action_params).
TEST(RuleFingerprint, KnownDigests) {
  struct Case {
    std::string conditions, action, params, expected;
  };
  const std::vector<Case> cases = {
      // Sorted members at every level, compact, minimal escapes ("/" and non-ASCII as is),
      // 1e2 is a float (100.0), integers plain. Canonical conditions:
      // {"a":"x/é\u0001\n\"\\","b":100.0,"c":[{"y":1,"z":-0.5},true,null],"d":10}
      {"{ \"d\": 10, \"c\": [ {\"z\": -0.5, \"y\": 1}, true, null ],\n"
       "  \"b\": 1e2, \"a\": \"x\\/\\u00e9\\u0001\\n\\\"\\\\\" }",
       "archive", " {\t} ", "4f024cca02ceb026a6195cec23ce0a5eb96a72caf53e5e02119383dc73b24521"},
      // Not JSON: the text trimmed of white space.
      {"\u2003 not json\n", "archive", "{}",
       "32422f19672c80b29ca9b1e07ba40c7d69f05508678d3d14b4f8b61b22d034d6"},
      // A no-break space is not JSON white space, so this is not JSON either: it keeps its
      // inner space once trimmed.
      {"\u00a0{\"a\": 1}", "label", "[2,1]",
       "4fde66190e4cb953ead36691310ff1b3aa70e1402fb7c4783a51485ae612aff4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_fingerprint(c.conditions, c.action, c.params), c.expected) << c.conditions;
  }
}

TEST(RuleFingerprint, SameRuleWrittenDifferently) {
  struct Pair {
    std::string conditions_a, params_a, conditions_b, params_b;
  };
  const std::vector<Pair> same = {
      {R"({"b":1,"a":{"y":[1,2],"x":null}})", "{}",
       "\n{\n  \"a\" : { \"x\" : null , \"y\" : [ 1 , 2 ] },\r\n  \"b\" : 1\n}\t", " { }  "},
      {"  not json ", R"({"k":"v"})", "not json", "{ \"k\":\"v\" }\n"},
      {R"({"s":"\u0041\/"})", "[]", R"({"s":"A/"})", "[ ]"},
  };
  for (const Pair& p : same) {
    EXPECT_EQ(rule_fingerprint(p.conditions_a, "archive", p.params_a),
              rule_fingerprint(p.conditions_b, "archive", p.params_b))
        << p.conditions_a;
  }
}

TEST(RuleFingerprint, DifferencesThatCount) {
  const std::string base = rule_fingerprint(R"({"ids":[1,2]})", "archive", "{}");
  const std::vector<std::string> different = {
      rule_fingerprint(R"({"ids":[2,1]})", "archive", "{}"),    // array order
      rule_fingerprint(R"({"ids":[1,2]})", "archive ", "{}"),   // the action is not trimmed
      rule_fingerprint(R"({"ids":[1,2]})", "Archive", "{}"),    // nor case-folded
      rule_fingerprint(R"({"ids":[1,2.0]})", "archive", "{}"),  // 2.0 is not 2
      rule_fingerprint(R"({"ids":[1,2]})", "archive", "[]"),
      rule_fingerprint("{}", "archive", R"({"ids":[1,2]})"),  // the parts keep their places
  };
  for (std::size_t i = 0; i < different.size(); ++i) EXPECT_NE(different[i], base) << i;
}

TEST(RuleFingerprint, AlwaysSixtyFourLowerCaseHexDigits) {
  for (const std::string& conditions : {std::string(), std::string("{}"), std::string("\xff")}) {
    std::string fp = rule_fingerprint(conditions, "", "");
    ASSERT_EQ(fp.size(), 64u);
    for (char c : fp) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << fp;
  }
}

}  // namespace
