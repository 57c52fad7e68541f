// Reading the manifest and signature documents: both record forms, optional fields, and
// one row per reader fault with the position where reading stopped.
#include "kestrove_shared/export/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ex = kestrove_shared::export_;

namespace {

// A complete manifest, one top-level field per line so that positions are easy to read.
const std::vector<std::string> MANIFEST_LINES = {
    R"({)",
    R"(  "schema_version": 2,)",
    R"(  "export_id": "exp-1",)",
    R"(  "account_id": "acct-1",)",
    R"(  "created_at": "2024-05-01T10:00:00Z",)",
    R"(  "expires_at": "2024-06-01T10:00:00Z",)",
    R"(  "signing_key_version": 3,)",
    R"(  "counts": {"changesets": 1, "datasets": 1, "wrapped_keys": 1, "ciphertext_bytes": 100},)",
    R"(  "changesets": [{"id": "cs-1", "blob_path": "changesets/1.bin", "ciphertext_sha256": "aa", "ciphertext_bytes": 10, "aad": {"suite": 1, "entity_type": "changeset", "entity_id": "cs-1", "db_version": 8, "site_id_base64": "AQID"}, "created_at": "t1", "relay_sequence": 6}],)",
    R"(  "datasets": [{"id": "ds-1", "data_type": "contact", "key": "k1", "blob_path": "datasets/1.bin", "ciphertext_sha256": "bb", "ciphertext_bytes": 20, "metadata_path": null, "aad": {"suite": 1, "entity_type": "dataset", "entity_id": "ds-1", "db_version": 9, "site_id_base64": "AQID"}, "created_at": "t2", "updated_at": "t3"}],)",
    R"(  "wrapped_keys": [{"id": "wk-1", "kind": "passphrase", "version": 1, "blob_path": "keys/pass.bin", "blob_sha256": "cc", "blob_bytes": 30, "salt_base64": "c2FsdA==", "created_at": "t4"}],)",
    R"(  "checkpoint": {"id": "cp-1", "blob_path": "checkpoint.bin", "ciphertext_sha256": "dd", "ciphertext_bytes": 40, "aad": {"suite": 1, "entity_type": "changeset_checkpoint", "entity_id": "cp-1", "db_version": 5, "site_id_base64": "AQID"}, "coverage_relay_sequence": 5, "verified_at": "t5", "created_at": "t6"},)",
    R"(  "relay_head_sequence": 6)",
    R"(})",
};

// Puts a newline between lines and none after the last, so element i of the vector is line i + 1
// of the document and a column is the 1-based offset within that element. The positions expected
// in the fault table rest on this.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Builds a fresh string on every call, so callers may edit the result without touching the shared
// lines.
std::string manifest() {
  return join(MANIFEST_LINES);
}

// The manifest with line `n` (counted from 1) replaced; an empty text removes the line.
std::string with_line(std::size_t n, const std::string& text) {
  // Works on a copy, since MANIFEST_LINES is shared by the tests. The number n has to lie between
  // 1 and 14; neither branch checks it.
  auto lines = MANIFEST_LINES;
  if (text.empty()) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n - 1));
  } else {
    lines[n - 1] = text;
  }
  return join(lines);
}

// The manifest with the first occurrence of `from` replaced by `to`.
std::string replaced(const std::string& from, const std::string& to) {
  std::string doc = manifest();
  auto at = doc.find(from);
  // This check does not stop the function. When the text is not found, replace() below throws
  // std::out_of_range for the position npos, so a mistyped pattern ends the test instead of
  // testing an unchanged document.
  EXPECT_NE(at, std::string::npos) << from;
  return doc.replace(at, from.size(), to);
}

// Turns success into a text as well, so the fault table can hold a row that must parse ("nesting
// of 128 levels passes") beside rows that must fail and compare both in the same way.
std::string error_of(const std::string& doc) {
  auto result = ex::parse_manifest(doc);
  if (result) return "(parsed)";
  return result.error().message();
}

const std::string AAD =
    R"({"suite": 1, "entity_type": "changeset", "entity_id": "cs-1", "db_version": 8, "site_id_base64": "AQID"})";

}  // namespace

// Starts from the unmodified manifest, so the other tests can attribute a failure to the one edit
// they make. Comparisons with optional fields also prove presence, since an empty optional is
// unequal to any value.
TEST(ParseManifest, ReadsEveryFieldOfTheObjectForm) {
  auto m = ex::parse_manifest(manifest());
  // Has to stop the test on failure, because the lines below dereference the result. The error
  // text is evaluated only when the assertion fails.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->schema_version, 2u);
  EXPECT_EQ(m->export_id, "exp-1");
  EXPECT_EQ(m->expires_at, "2024-06-01T10:00:00Z");
  EXPECT_EQ(m->signing_key_version, 3u);
  // The braces follow the order changesets, datasets, wrapped keys, ciphertext bytes; comparing
  // the whole struct catches two counts that were swapped with the byte total.
  EXPECT_EQ(m->counts, (ex::ExportCounts{1, 1, 1, 100}));
  ASSERT_EQ(m->changesets.size(), 1u);
  EXPECT_EQ(m->changesets[0].blob_path, "changesets/1.bin");
  // The site id is expected as the base64 text "AQID" itself, so the reader hands it on undecoded.
  EXPECT_EQ(m->changesets[0].aad, (ex::SyncAadManifest{1, "changeset", "cs-1", 8, "AQID"}));
  EXPECT_EQ(m->changesets[0].relay_sequence, 6);
  ASSERT_EQ(m->datasets.size(), 1u);
  // In the sample dataset metadata_path is an explicit null while metadata_sha256 has no key; both
  // must come out empty.
  EXPECT_FALSE(m->datasets[0].metadata_path.has_value());
  EXPECT_FALSE(m->datasets[0].metadata_sha256.has_value());
  ASSERT_EQ(m->wrapped_keys.size(), 1u);
  EXPECT_EQ(m->wrapped_keys[0].salt_base64, "c2FsdA==");
  ASSERT_TRUE(m->checkpoint.has_value());
  EXPECT_EQ(m->checkpoint->coverage_relay_sequence, 5);
  EXPECT_EQ(m->checkpoint->aad.entity_type, "changeset_checkpoint");
  EXPECT_EQ(m->relay_head_sequence, 6);
}

TEST(ParseManifest, NullAndAbsentOptionalsAreTheSame) {
  // checkpoint and relay head: null, or no key at all.
  std::string nulls = with_line(12, R"(  "checkpoint": null,)");
  // The length 24 is exactly that of the text searched for, quotes, colon, space and digit
  // included. A change to the sample value's width needs a change here too.
  nulls.replace(nulls.find("\"relay_head_sequence\": 6"), 24, "\"relay_head_sequence\": null");
  std::vector<std::string> lines = MANIFEST_LINES;
  lines.erase(lines.begin() + 11, lines.begin() + 13);
  lines[10].pop_back();  // the comma after wrapped_keys
  // Both spellings run through the same checks, so a difference between null and absent shows up
  // as a failure of one of them.
  for (const std::string& doc : {nulls, join(lines)}) {
    auto m = ex::parse_manifest(doc);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_FALSE(m->checkpoint.has_value());
    EXPECT_FALSE(m->relay_head_sequence.has_value());
  }
  // The same inside records: relay_sequence, the metadata triple, salt_base64.
  auto no_sequence =
      ex::parse_manifest(replaced(R"("relay_sequence": 6)", R"("relay_sequence": null)"));
  ASSERT_TRUE(no_sequence.has_value());
  EXPECT_FALSE(no_sequence->changesets[0].relay_sequence.has_value());
  // The pattern includes the comma and space after the value, so the record stays well formed once
  // the key is cut out.
  auto no_salt = ex::parse_manifest(replaced(R"("salt_base64": "c2FsdA==", )", ""));
  ASSERT_TRUE(no_salt.has_value());
  EXPECT_FALSE(no_salt->wrapped_keys[0].salt_base64.has_value());
  // The replacement ends without a comma because the one after the original null is still in the
  // text. One null thus becomes three filled fields.
  auto metadata = ex::parse_manifest(
      replaced(R"("metadata_path": null)",
               R"("metadata_path": "meta/1.json", "metadata_sha256": "ee", "metadata_bytes": 7)"));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->datasets[0].metadata_path, "meta/1.json");
  EXPECT_EQ(metadata->datasets[0].metadata_bytes, 7u);
}

TEST(ParseManifest, UnknownKeysAreSkippedWithTheirWholeValue) {
  // Nested values, the same unknown key twice, a key differing only in case, an unknown
  // key inside a record; an empty datasets array is fine.
  auto lines = MANIFEST_LINES;
  lines[2] = R"(  "extra": {"a": [1, {"b": null}, "x\u00e9"]}, "extra": [true, -2.5e3],)"
             R"( "Export_Id": 7, "export_id": "exp-1",)";
  // Inserts the unknown key ahead of "id", so the record's own fields must still be found after a
  // nested value has been skipped.
  lines[8].replace(lines[8].find(R"([{)"), 2, R"([{"note": {"deep": [[]]}, )");
  lines[9] = R"(  "datasets": [],)";
  auto m = ex::parse_manifest(join(lines));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->export_id, "exp-1");
  EXPECT_EQ(m->changesets.size(), 1u);
  EXPECT_EQ(m->changesets[0].id, "cs-1");
  EXPECT_TRUE(m->datasets.empty());
}

TEST(ParseManifest, ArrayForms) {
  // The counts are positional too, so the outer array holds a nested record in array form, while
  // the wrapped key below is an object inside an array.
  const std::string counts = "[0, 0, 1, 30]";
  const std::string key =
      R"([{"id": "wk-1", "kind": "passphrase", "version": 1, "blob_path": "k", "blob_sha256": "cc", "blob_bytes": 30, "created_at": "t4"}])";
  // Holds the ten values up to the wrapped keys and leaves the bracket open, so that the cases
  // below can append the optional eleventh and twelfth.
  const std::string head = R"([1, "e", "a", "c", "x", 1, )" + counts + ", [], [], " + key;

  // Ten is the shortest accepted form: the last two fields are optional and may be left off. Nine
  // values are a fault, as the fault table shows.
  auto ten = ex::parse_manifest(head + "]");
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->counts, (ex::ExportCounts{0, 0, 1, 30}));
  EXPECT_FALSE(ten->checkpoint.has_value());
  EXPECT_FALSE(ten->relay_head_sequence.has_value());

  auto eleven = ex::parse_manifest(head + ", null]");
  ASSERT_TRUE(eleven.has_value()) << eleven.error().message();
  // Fields are matched by position, so a relay head can be given only after something stands in
  // the checkpoint's place; null fills it.
  auto twelve = ex::parse_manifest(head + ", null, 4]");
  ASSERT_TRUE(twelve.has_value()) << twelve.error().message();
  EXPECT_EQ(twelve->relay_head_sequence, 4);

  // A changeset may leave off its relay sequence; records nest in either form.
  const std::string changeset = R"(["cs-1", "p", "aa", 10, )" + AAD + R"(, "t1"])";
  // Three forms are mixed here: the manifest is an array, the changeset inside it is an array of
  // six values, and its aad is an object. The missing seventh value is the relay sequence.
  auto short_changeset = ex::parse_manifest(R"([1, "e", "a", "c", "x", 1, [1, 0, 0, 10], [)" +
                                            changeset + "], [], []]");
  ASSERT_TRUE(short_changeset.has_value()) << short_changeset.error().message();
  EXPECT_EQ(short_changeset->changesets[0].created_at, "t1");
  EXPECT_EQ(short_changeset->changesets[0].aad.db_version, 8);
  EXPECT_FALSE(short_changeset->changesets[0].relay_sequence.has_value());
}

// One row per fault description; the position is where reading stopped.
TEST(ParseManifest, FaultTable) {
  // Nine values on one line, 48 characters long. Its closing bracket is where the reader notices
  // the shortage, hence column 48 in the row that uses it.
  const std::string array9 = R"([1, "e", "a", "c", "x", 1, [0, 0, 0, 0], [], []])";
  // The manifest's own object is the first level, so 128 brackets make 129 levels. Ten characters
  // stand before the brackets, and the one that goes too deep is the 128th: 10 + 128 gives column
  // 138.
  std::string deep = "  \"deep\": " + std::string(128, '[') + std::string(128, ']') + ",";
  // With the enclosing object, 127 brackets make exactly 128 levels, the deepest that is accepted.
  std::string deep_ok = "  \"deep\": " + std::string(127, '[') + std::string(127, ']') + ",";
  struct Case {
    const char* name;
    std::string doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing field", with_line(10, ""), "missing field `datasets` at line 13 column 1"},
      {"first missing in declaration order",
       with_line(8, "").replace(manifest().find(R"(  "export_id")"), 23, ""),
       "missing field `export_id` at line 13 column 1"},
      {"key differing in case is unknown", with_line(2, R"(  "Schema_Version": 2,)"),
       "missing field `schema_version` at line 14 column 1"},
      {"duplicate field", with_line(4, R"(  "export_id": "exp-2",)"),
       "duplicate field `export_id` at line 4 column 3"},
      {"duplicate even when first null", with_line(13, R"(  "checkpoint": null)"),
       "duplicate field `checkpoint` at line 13 column 3"},
      {"record of the wrong type", with_line(8, R"(  "counts": "x",)"),
       R"(invalid type: string "x", expected struct ExportCounts at line 8 column 13)"},
      {"optional record of the wrong type", with_line(12, R"(  "checkpoint": 5,)"),
       "invalid type: integer `5`, expected struct CheckpointExportRecord at line 12 column 17"},
      {"float for an integer", with_line(2, R"(  "schema_version": 2.0,)"),
       "invalid type: floating point `2.0`, expected u32 at line 2 column 21"},
      {"exponent for an integer", with_line(2, R"(  "schema_version": 1e5,)"),
       "invalid type: floating point `100000.0`, expected u32 at line 2 column 21"},
      {"string for an integer", with_line(2, R"(  "schema_version": "2\n",)"),
       R"(invalid type: string "2\n", expected u32 at line 2 column 21)"},
      {"boolean for an integer", with_line(2, R"(  "schema_version": true,)"),
       "invalid type: boolean `true`, expected u32 at line 2 column 21"},
      {"null for a required field", with_line(2, R"(  "schema_version": null,)"),
       "invalid type: null, expected u32 at line 2 column 21"},
      {"sequence for an integer", with_line(2, R"(  "schema_version": [2],)"),
       "invalid type: sequence, expected u32 at line 2 column 21"},
      {"map for a sequence", with_line(9, R"(  "changesets": {},)"),
       "invalid type: map, expected a sequence at line 9 column 17"},
      {"integer for a string", with_line(3, R"(  "export_id": 5,)"),
       "invalid type: integer `5`, expected a string at line 3 column 16"},
      {"negative for unsigned", with_line(2, R"(  "schema_version": -1,)"),
       "invalid value: integer `-1`, expected u32 at line 2 column 21"},
      {"u32 overflow", with_line(7, R"(  "signing_key_version": 4294967296,)"),
       "invalid value: integer `4294967296`, expected u32 at line 7 column 26"},
      {"u8 overflow", replaced(R"("suite": 1)", R"("suite": 256)"),
       "invalid value: integer `256`, expected u8 at line 9 column 134"},
      {"i32 overflow", replaced(R"("version": 1)", R"("version": 2147483648)"),
       "invalid value: integer `2147483648`, expected i32 at line 11 column 68"},
      {"i64 overflow", with_line(13, R"(  "relay_head_sequence": 9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 13 column 26"},
      {"beyond u64 is a float", replaced("100}", "18446744073709551616}"),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 8 column 85"},
      {"second value after the document", manifest() + "\n{}",
       "trailing characters at line 15 column 1"},
      {"scalar after the document", manifest() + " 1", "trailing characters at line 14 column 3"},
      {"a fault inside comes before trailing text",
       with_line(2, R"(  "schema_version": -1,)") + " x",
       "invalid value: integer `-1`, expected u32 at line 2 column 21"},
      {"nesting beyond 128 levels", with_line(3, deep + R"( "export_id": "e",)"),
       "recursion limit exceeded at line 3 column 138"},
      {"nesting of 128 levels passes", with_line(3, deep_ok + R"( "export_id": "e",)"), "(parsed)"},
      {"array form too short", array9,
       "invalid length 9, expected struct ExportManifest with 12 elements at line 1 column 48"},
      {"nested array form too short",
       replaced(R"([{"id": "wk-1")", R"([["wk-1", "k", 1]], "x": [{"id": "wk-1")"),
       "invalid length 3, expected struct WrappedKeyExportRecord with 8 elements at line 11 "
       "column 35"},
      {"array form too long", array9.substr(0, array9.size() - 1) + R"(, [], null, 1, "x"])",
       "trailing characters at line 1 column 63"},
      // Plain JSON faults; their wording is ours.
      {"malformed literal in a skipped value", with_line(3, R"(  "x": tru, "export_id": "e",)"),
       "expected value at line 3 column 8"},
      {"missing comma in a skipped value", with_line(3, R"(  "x": [1 2], "export_id": "e",)"),
       "The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc. at line 3 column 11"},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest(), "expected value at line 1 column 1"},
      {"empty document", "  \n", "EOF while parsing a value at line 2 column 1"},
      {"document cut short", manifest().substr(0, 40),
       "EOF while parsing a list or object at line 3 column 16"},
      {"raw control character in a string", with_line(3, "  \"export_id\": \"a\tb\","),
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 18"},
      {"invalid UTF-8", with_line(3, "  \"export_id\": \"a\xC3\x28\","),
       "invalid UTF-8 at line 3 column 18"},
      {"lone surrogate escape", with_line(3, R"(  "export_id": "\ud800",)"),
       "invalid string escape at line 3 column 16"},
  };
  // A mismatch does not end the loop, so one run reports every differing row by name. The whole
  // message is compared, which makes wording and position both part of what is tested.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.doc), c.message) << c.name;
  }
}

TEST(ParseManifest, TextIsKeptExactly) {
  // No trimming or normalisation; escapes are decoded.
  auto m = ex::parse_manifest(with_line(3, R"(  "export_id": "  e\u0301\t",)"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The escape U+0301 becomes the bytes CC 81 and stays a separate combining mark after the "e";
  // composing the two into one character would change the text. The leading spaces and the final
  // tab stay too.
  EXPECT_EQ(m->export_id, "  e\xCC\x81\t");
  // Minus zero has no fraction and is in range.
  auto zero = ex::parse_manifest(with_line(7, R"(  "signing_key_version": -0,)"));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->signing_key_version, 0u);
  // This field is a signed i32, so a negative number is a valid value here, whereas -1 for the
  // unsigned schema_version is a fault.
  auto wrapped = ex::parse_manifest(replaced(R"("version": 1)", R"("version": -5)"));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->wrapped_keys[0].version, -5);
}

TEST(ParseManifest, ReadsInPlaceWhenTheBufferIsPadded) {
  std::string doc = manifest();
  // The view passed below covers the document alone, while the second argument gives the size of
  // the whole buffer, 64 bytes more.
  std::string buffer = doc + std::string(64, ' ');
  auto m = ex::parse_manifest(std::string_view(buffer.data(), doc.size()), buffer.size());
  ASSERT_TRUE(m.has_value());
  auto bad = ex::parse_manifest(std::string_view(buffer.data(), 40), buffer.size());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "EOF while parsing a list or object at line 3 column 16");
}

TEST(ParseSignature, ReadsTheSameWayAsTheManifest) {
  // The raw string contains a real line break between two fields, and a key the signature does not
  // have, which must be skipped as in the manifest.
  const std::string doc =
      R"({"algorithm": "ed25519", "signing_key_version": 3, "public_key_base64": "cGs=",
 "manifest_signature_base64": "c2ln", "comment": "extra keys are fine"})";
  auto s = ex::parse_signature(doc);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->algorithm, "ed25519");
  EXPECT_EQ(s->signing_key_version, 3u);
  EXPECT_EQ(s->manifest_signature_base64, "c2ln");

  // Only success is checked for the array form; the fields that the values end up in are not
  // compared.
  auto positional = ex::parse_signature(R"(["ed25519", 1, "a", "b"])");
  ASSERT_TRUE(positional.has_value());
  struct Case {
    std::string doc;
    std::string message;
  };
  // The signature has no optional tail: three values or three keys are a fault, while the manifest
  // may leave off its last two fields. Positions follow the same rules, so the missing field is
  // reported at the closing brace in column 76.
  for (
      const Case& c : std::vector<Case>{
          {R"({"algorithm": "ed25519", "signing_key_version": 1, "public_key_base64": "a"})",
           "missing field `manifest_signature_base64` at line 1 column 76"},
          {R"(["ed25519", 1, "a"])",
           "invalid length 3, expected struct ExportSignature with 4 elements at line 1 column 19"},
          {R"("ed25519")",
           R"(invalid type: string "ed25519", expected struct ExportSignature at line 1 column 1)"},
          {R"({"algorithm": "ed25519", "signing_key_version": 1.5})",
           "invalid type: floating point `1.5`, expected u32 at line 1 column 49"},
      }) {
    auto r = ex::parse_signature(c.doc);
    // Stops at the first document that parses against expectation, because error() may not be read
    // from a successful result.
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().message(), c.message) << c.doc;
  }
}
