// kestrove-verify through the real binary: the sample's summary, faults reported exactly as
// the decryptor reports them (with the signing key named after a signature fault), hostile
// archives within the decryptor's memory bounds, archive text escaped, and the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "hostile_archives.hpp"
#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/json.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;
namespace json = kestrove_shared::json;
using kestrove_test::RunResult;

namespace {

const std::string BIN_DIR = KESTROVE_BIN_DIR;
// Used twice, and both uses must agree: builder() wraps the export's key with it, and SetUp writes
// it to the file that decrypt() passes as the secret.
const std::string CODE = "K7QD9XWM3HTBE5RAVN2C8PJF";
// Integer division gives 976, slightly under the exact 976.56. Bounds are multiplied from it
// because peak RSS is measured in KiB: 150 megabytes become 146400 KiB.
constexpr long MEGABYTE_KIB = 1000 * 1000 / 1024;

// The address sanitizer's shadow memory and quarantine inflate peak RSS past any bound that
// speaks of the program itself; those builds check the outcomes only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_BOUNDS_HOLD = false;
#else
constexpr bool RSS_BOUNDS_HOLD = true;
#endif

// The hash is taken over the decoded key bytes, not over the Base64 text, to match what the
// verifier prints.
std::string fingerprint_of(const std::string& key_base64) {
  auto key = kestrove_shared::base64::decode(key_base64);
  EXPECT_TRUE(key.has_value());
  return kestrove_core::crypto::sha256_hex(*key);
}

// Text that is not a JSON object is recorded as a failure and gives an empty object, so the
// caller's lookups go on to fail one by one instead of stopping the program.
json::Object parse_object(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value() && value->is<json::Object>()) << text;
  return value && value->is<json::Object>() ? value->get<json::Object>() : json::Object{};
}

// Returns a reference into the object, so callers keep the parsed document in a named variable
// while they use the result.
const json::Value& member(const json::Object& object, std::string_view name) {
  // Static, so that the reference returned for an absent name stays valid after the call.
  static const json::Value missing;
  for (const auto& [key, value] : object) {
    if (key == name) return value;
  }
  ADD_FAILURE() << "no member " << name;
  return missing;
}

class VerifyTest : public ::testing::Test {
 protected:
  // decrypt() reads its secret from this file. A test that decrypts an archive made with another
  // code must overwrite it first.
  void SetUp() override { std::ofstream(dir_ / "code.txt") << CODE; }

  RunResult verify(const std::vector<std::string>& args) {
    return kestrove_test::run(BIN_DIR + "/kestrove-verify", args);
  }
  // An empty key leaves the option out altogether, which makes the verifier fall back on its
  // compiled key ring.
  RunResult verify(const fs::path& archive, const std::string& key, bool as_json = false) {
    std::vector<std::string> args = {archive.string()};
    if (!key.empty()) args.insert(args.end(), {"--public-key", key});
    if (as_json) args.push_back("--json");
    return verify(args);
  }
  // Removes the output of an earlier call first, since one test calls this repeatedly in the same
  // directory. The run uses --raw-change-log, so its standard error opens with WARNING, which
  // callers strip before comparing reports.
  RunResult decrypt(const fs::path& archive, const std::string& key) {
    fs::remove(dir_ / "out.json");
    std::vector<std::string> args = {
        archive.string(), (dir_ / "out.json").string(), "recovery-code",
        "--secret-file",  (dir_ / "code.txt").string(), "--raw-change-log"};
    if (!key.empty()) args.insert(args.end(), {"--public-key", key});
    return kestrove_test::run(BIN_DIR + "/kestrove-decrypt", args);
  }

  // The expected summaries are read off these records: the checkpoint has the earliest time and
  // cs-2 the latest, and there are two datasets of type label and one of type note. Changing a
  // record here means changing those texts, and the entry names in the fault cases.
  static kt::ExportBuilder builder(std::uint64_t seed = 7) {
    kt::ExportBuilder b(seed);
    auto history = kt::sample_changesets();
    b.set_checkpoint("cp-1", history[0], 3, "2026-11-02T08:00:00Z");
    b.add_changeset("cs-1", history[1], "2026-11-05T09:00:00Z");
    b.add_changeset("cs-2", history[2], "2026-12-03T09:30:00Z");
    b.add_dataset("ds-1", "label", "l1", "\"x\"", R"({"k": "v"})");
    b.add_dataset("ds-2", "note", "n1", R"({"text": "hello"})");
    b.add_dataset("ds-3", "label", "l2", "\"y\"");
    b.add_recovery_wrap(CODE);
    return b;
  }

  // The tampering is applied to the finished archive, after signing, so the manifest and signature
  // still describe the original content. The builder itself is not changed, and one builder can
  // serve many differently damaged archives.
  fs::path write(const kt::ExportBuilder& b, const std::string& name,
                 const std::function<void(kt::BuiltArchive&)>& tamper = {}) {
    auto built = b.build();
    EXPECT_TRUE(built.has_value()) << built.error();
    if (tamper) tamper(*built);
    const fs::path path = dir_ / name;
    EXPECT_TRUE(kt::write_zip(path, built->entries).has_value());
    return path;
  }

  kestrove_test::TempDir tmp_{"kestrove-verify"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

const std::string WARNING =
    "WARNING: --raw-change-log is diagnostic history, not reconstructed current state.\n";

}  // namespace

TEST_F(VerifyTest, SampleIsIntactAndItsFingerprintIsTheKeysSha256) {
  RunResult made = kestrove_test::run(BIN_DIR + "/kestrove-make-sample", {dir_.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The key becomes a command-line argument and is also spliced into the shell command below; a
  // line end left on it would end up in both.
  std::string key = kestrove_test::read_file(dir_ / "public-key.txt");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();

  RunResult r = verify(dir_ / "sample-export.zip", key);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Archive intact: ")) << r.out;
  // The fingerprint a user can compute without this program.
  FILE* pipe = ::popen(("printf %s '" + key + "' | base64 -d | sha256sum").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // A SHA-256 digest prints as 64 hex digits, which sha256sum puts first on its line. The 65th
  // element keeps the zero from the initialiser and ends the string.
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_NE(r.out.find("Signing key:      version 1, SHA-256 fingerprint " + std::string(digest) +
                       "\nTrusted as:       the --public-key key\n"),
            std::string::npos)
      << r.out;

  // The sample decrypts with its secret: the verifier said nothing the decryptor disputes.
  std::ofstream(dir_ / "code.txt", std::ios::trunc)
      << kestrove_test::read_file(dir_ / "recovery-code.txt");
  // The sample has a recovery code of its own, which is why code.txt was replaced just before;
  // with the one from SetUp this call would not test the sample's secret.
  EXPECT_EQ(decrypt(dir_ / "sample-export.zip", key).status, 0);
}

TEST_F(VerifyTest, SummaryInTextAndJson) {
  kt::ExportBuilder b = builder();
  const fs::path archive = write(b, "export.zip");
  const std::string key = b.public_key_base64();
  const std::string fingerprint = fingerprint_of(key);
  // Built a second time only to count bytes, which relies on the builder giving entries of the
  // same sizes each time.
  auto built = b.build();
  ASSERT_TRUE(built.has_value());
  std::uint64_t signed_bytes = 0;
  for (const auto& [name, bytes] : built->entries) {
    // The manifest and the signature file are left out of the total, so the expected figure is the
    // sum of the blobs and metadata the manifest lists.
    if (name != "manifest.json" && name != "signature.json") signed_bytes += bytes.size();
  }

  RunResult r = verify(archive, key);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Archive intact: signed by a trusted key, every entry and digest as signed\n"
            "Export id:        export-0001\n"
            "Account id:       account-0001\n"
            "Records created:  2026-11-02T08:00:00Z to 2026-12-03T09:30:00Z\n"
            "Changesets:       2\n"
            "Checkpoint:       yes\n"
            "Datasets:         label 2, note 1\n"
            "Signed bytes:     " +
                std::to_string(signed_bytes) +
                "\n"
                "Signing key:      version 1, SHA-256 fingerprint " +
                fingerprint +
                "\n"
                "Trusted as:       the --public-key key\n");

  RunResult j = verify(archive, key, true);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  ASSERT_TRUE(j.out.ends_with("}\n"));
  // The first newline is also the last character, so there can be no other.
  EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << "one line";
  const json::Object doc = parse_object(j.out);
  EXPECT_EQ(member(doc, "status"), json::Value("intact"));
  EXPECT_EQ(member(doc, "records_created_at"),
            json::Value(json::make_object(
                {{"earliest", "2026-11-02T08:00:00Z"}, {"latest", "2026-12-03T09:30:00Z"}})));
  EXPECT_EQ(
      member(doc, "datasets_per_type"),
      json::Value(json::make_object({{"label", std::uint64_t{2}}, {"note", std::uint64_t{1}}})));
  // Compared with the count made from the entries above, not with a fixed number, so the test
  // survives a change in blob sizes.
  EXPECT_EQ(member(doc, "signed_bytes"), json::Value(signed_bytes));
  EXPECT_EQ(member(doc, "signing_key"),
            json::Value(json::make_object({{"version", std::uint64_t{1}},
                                           {"fingerprint_sha256", fingerprint},
                                           {"trusted_as", "public_key"}})));

  // Without any record there is no span.
  kt::ExportBuilder empty(8);
  // The recovery wrap is the only thing added: no checkpoint, changeset or dataset. That reaches
  // the "no records" and "none" branches of the text report.
  empty.add_recovery_wrap(CODE);
  RunResult e = verify(write(empty, "empty.zip"), empty.public_key_base64());
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("Records created:  no records\nChangesets:       0\nCheckpoint:       no\n"
                       "Datasets:         none\n"),
            std::string::npos)
      << e.out;
}

TEST_F(VerifyTest, ArchiveTextReachesTheTerminalEscaped) {
  kt::ExportBuilder b = builder();
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, \x9b31 would be read as a single escape. The bytes c2 9b are U+009B, a control
  // character that can open a terminal sequence just as ESC [ does.
  b.export_id =
      "export-\xc2\x9b"
      "31m";
  // ESC ] 0; up to BEL is the sequence that sets a terminal's window title, placed here in a
  // dataset type because the summary prints types.
  b.add_dataset("ds-4", "note\x1b]0;title\x07", "n2", "1");
  const fs::path archive = write(b, "control.zip");

  RunResult r = verify(archive, b.public_key_base64());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(r.out.find("Export id:        export-\\u{9b}31m\n"), std::string::npos) << r.out;
  // The altered type is counted apart from the plain "note", so both appear with a count of 1.
  EXPECT_NE(r.out.find("note 1, note\\u{1b}]0;title\\u{7} 1\n"), std::string::npos) << r.out;

  // In JSON the same text is escaped as JSON, and reads back unchanged.
  RunResult j = verify(archive, b.public_key_base64(), true);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(j.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(j.out.find("\"export-\\u009b31m\""), std::string::npos) << j.out;
  const json::Object doc = parse_object(j.out);
  // Parsing undoes the escape and gives back the original bytes, which shows that the escaping
  // changed only the spelling of the value.
  EXPECT_EQ(member(doc, "export_id"), json::Value(b.export_id));
}

// For each kind of damage the decryptor runs first and its report is checked against the expected
// text; the verifier must then give the same report in text and the same message in JSON. A change
// to the wording of a fault therefore has to reach both programs.
TEST_F(VerifyTest, FaultsAreReportedAsTheDecryptorReportsThem) {
  const kt::ExportBuilder good = builder();
  const std::string key = good.public_key_base64();
  // Flips the lowest bit of the sixth byte and leaves the length alone, so the digest is what must
  // catch it. The inner lambda captures the name by value because it runs after this call has
  // returned. A misspelt entry name makes at() throw.
  const auto flip = [](const std::string& entry) {
    return [entry](kt::BuiltArchive& a) { a.entries.at(entry)[5] ^= 1; };
  };
  struct Case {
    std::string name;
    std::function<void(kt::BuiltArchive&)> tamper;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"a tampered blob", flip("changesets/cs-2.bin"),
       "Error: ciphertext digest mismatch for changesets/cs-2.bin\n"},
      // Digest order: changesets, datasets, wrapped keys, then the checkpoint.
      {"two tampered blobs",
       [&](kt::BuiltArchive& a) {
         // The checkpoint is damaged as well, yet the expected report names the dataset. That pins
         // the order in which digests are checked, not merely that a fault is found.
         flip("checkpoint/cp-1.bin")(a);
         flip("datasets/ds-3.bin")(a);
       },
       "Error: ciphertext digest mismatch for datasets/ds-3.bin\n"},
      {"tampered metadata", flip("datasets/ds-1.meta"),
       "Error: ciphertext digest mismatch for datasets/ds-1.meta\n"},
      {"a tampered wrapped key", flip("keys/wrap-1.bin"),
       "Error: ciphertext digest mismatch for keys/wrap-1.bin\n"},
      {"a shortened blob",
       [](kt::BuiltArchive& a) { a.entries.at("changesets/cs-1.bin").pop_back(); },
       "Error: ciphertext digest mismatch for changesets/cs-1.bin\n"},
      {"an extra entry",
       [](kt::BuiltArchive& a) {
         a.entries["readme.txt"] = {'h', 'i'};
       },
       "Error: archive contains an unsafe or unexpected entry: entry set does not match signed "
       "manifest\n"},
      {"a missing blob", [](kt::BuiltArchive& a) { a.entries.erase("datasets/ds-2.bin"); },
       "Error: archive contains an unsafe or unexpected entry: entry set does not match signed "
       "manifest\n"},
      {"a manifest changed after signing",
       [](kt::BuiltArchive& a) { a.entries.at("manifest.json").push_back(' '); },
       "Error: archive signature is invalid or untrusted\n"},
      {"no signature", [](kt::BuiltArchive& a) { a.entries.erase("signature.json"); },
       "Error: invalid ZIP archive: specified file not found in archive\n\nCaused by:\n"
       "    specified file not found in archive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = write(good, "tampered.zip", c.tamper);
    RunResult decrypted = decrypt(archive, key);
    ASSERT_EQ(decrypted.status, 1);
    ASSERT_TRUE(decrypted.err.starts_with(WARNING));
    // Both programs are held to the same c.report; here the warning that precedes it is cut off
    // first.
    EXPECT_EQ(decrypted.err.substr(WARNING.size()), c.report);

    RunResult r = verify(archive, key);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Exactly the decryptor's report; a signature fault adds the line naming the keys.
    ASSERT_TRUE(r.err.starts_with(c.report)) << r.err;
    // Whatever follows the shared report, which the two branches below require to be the key line
    // or nothing.
    const std::string rest = r.err.substr(c.report.size());
    // Only the case of the changed manifest has this word in its report. The one with
    // signature.json removed fails earlier, on a missing ZIP entry, so no key line is expected
    // there.
    if (c.report.find("signature") != std::string::npos) {
      // The same fingerprint stands on both sides: the archive names the very key that is trusted,
      // and the fault lies in the changed manifest bytes.
      EXPECT_EQ(rest, "Signing key: the archive names version 1, SHA-256 fingerprint " +
                          fingerprint_of(key) + "; trusted: " + fingerprint_of(key) +
                          " (--public-key)\n");
    } else {
      EXPECT_EQ(rest, "");
    }

    RunResult j = verify(archive, key, true);
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.err, "");
    const json::Object doc = parse_object(j.out);
    EXPECT_EQ(member(doc, "status"), json::Value("failed"));
    const json::Value& error = member(doc, "error");
    ASSERT_TRUE(error.is<json::Object>());
    // Only the first line of the report is compared, because the causes that may follow it are a
    // separate member in the JSON. The message there has no "Error: " prefix, so it is added back.
    EXPECT_EQ("Error: " + member(error.get<json::Object>(), "message").get<std::string>(),
              c.report.substr(0, c.report.find('\n')));
  }
}

TEST_F(VerifyTest, AnUntrustedKeyIsNamedBesideTheTrustedOnes) {
  kt::ExportBuilder b = builder();
  // Differs from the ring's version 1, so the output shows which number came from the archive and
  // which from the trusted key.
  b.signing_key_version = 7;
  const fs::path archive = write(b, "export.zip");
  const std::string signer = fingerprint_of(b.public_key_base64());
  // Another seed stands for another signer; the test needs this key to differ from the one that
  // signed the archive.
  const std::string other_key = kt::ExportBuilder(99).public_key_base64();
  const std::string head =
      "Error: archive signature is invalid or untrusted\n"
      "Signing key: the archive names version 7, SHA-256 fingerprint " +
      signer + "; trusted: ";

  // Another key given: that key is the only one trusted.
  RunResult r = verify(archive, other_key);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, head + fingerprint_of(other_key) + " (--public-key)\n");

  // None given: the compiled ring, whose development key signs nothing.
  RunResult ring = verify(archive, "");
  EXPECT_EQ(ring.status, 1);
  EXPECT_TRUE(ring.err.starts_with(head + "version 1 ")) << ring.err;
  EXPECT_TRUE(ring.err.ends_with(" (compiled key ring)\n")) << ring.err;
  // The search starts after head, which contains a newline of its own. The next one must be the
  // last character of the output.
  EXPECT_EQ(ring.err.find('\n', head.size()), ring.err.size() - 1) << "one more line only";

  RunResult j = verify(archive, other_key, true);
  EXPECT_EQ(j.status, 1);
  const json::Object doc = parse_object(j.out);
  EXPECT_EQ(member(doc, "signing_key"),
            json::Value(json::make_object(
                {{"version", std::uint64_t{7}}, {"fingerprint_sha256", signer}})));
  // A key given on the command line has no ring version, so the member is present and null.
  EXPECT_EQ(member(doc, "trusted_keys"),
            json::Value(json::Array{
                json::make_object({{"source", "public_key"},
                                   {"version", nullptr},
                                   {"fingerprint_sha256", fingerprint_of(other_key)}})}));
}

TEST_F(VerifyTest, HostileArchivesKeepTheDecryptorsMemoryBounds) {
  // A signed export whose blobs are swapped for streams that declare 4 KiB and inflate to
  // 256 MiB each: each is read only as far as its signed size.
  kt::ExportBuilder b = builder();
  auto built = b.build();
  ASSERT_TRUE(built.has_value());
  const fs::path swapped = dir_ / "swapped.zip";
  // 256 << 20 is 268435456 bytes of output for each blob, against the 4096 that its entry
  // declares.
  ASSERT_TRUE(kt::write_file(
                  swapped, kt::with_inflating_blobs(built->entries, std::uint64_t{256} << 20, 4096))
                  .has_value());
  RunResult r = verify(swapped, b.public_key_base64());
  EXPECT_EQ(r.status, 1);
  // Changesets come first in digest order, so the first of the swapped blobs is the one named.
  EXPECT_EQ(r.err, "Error: ciphertext digest mismatch for changesets/cs-1.bin\n");
  if (RSS_BOUNDS_HOLD) {
    // The bound is 146400 KiB, about 143 MiB. A single blob inflated in full and held in memory
    // would take 256 MiB and break it.
    EXPECT_LT(r.peak_rss_kib, 150 * MEGABYTE_KIB) << "KiB peak RSS";
  }

  // A central directory of a million records, refused before it is indexed.
  const fs::path directory = dir_ / "directory.zip";
  ASSERT_TRUE(kt::write_large_directory(directory, 1000000).has_value());
  RunResult d = verify(directory, b.public_key_base64());
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "Error: archive exceeds safety limits\n");
  if (RSS_BOUNDS_HOLD) {
    // The bound is 97600 KiB, which leaves under 100 bytes for each of the million records, the
    // program's own memory included.
    EXPECT_LT(d.peak_rss_kib, 100 * MEGABYTE_KIB) << "KiB peak RSS";
  }
}

TEST_F(VerifyTest, CommandLine) {
  RunResult help = verify({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"ARCHIVE", "--public-key", "--json"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }

  const std::string a = (dir_ / "a.zip").string();
  // Each of these must be refused while the command line is parsed, with status 2 and nothing on
  // standard output; faults in the key or archive give status 1. The archive a.zip is never
  // created, so a case that got past parsing would show up by its status. A repeated option is an
  // error, not a case of the last one winning, and the flag takes no value, not even an empty one.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {a, a},
      {a, "--bogus"},
      {a, "--json", "--json"},
      {a, "--json=true"},
      {a, "--json="},
      {a, "--public-key", "AAAA", "--public-key", "AAAA"},
      {a, "--public-key", "\xff\xfe"},
      {a, "recovery-code"},
  };
  for (const auto& args : usage) {
    RunResult r = verify(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.back()) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }

  // A key that is not Base64 fails as it does for the decryptor, before the archive.
  RunResult bad = verify({a, "--public-key", "AAA!"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: Invalid symbol 33, offset 3.\n");
  // The same absent archive without a key: now the open itself fails, and the system's message
  // appears both within the error and as its cause.
  RunResult missing = verify({a});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: archive I/O failed: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  RunResult as_json = verify({a, "--json"});
  EXPECT_EQ(as_json.status, 1);
  // Compared byte for byte, including the order of members: they come out sorted by name, with
  // error before status, although failure_json lists status first.
  EXPECT_EQ(as_json.out,
            "{\"error\":{\"causes\":[\"No such file or directory (os error 2)\"],\"message\":"
            "\"archive I/O failed: No such file or directory (os error 2)\"},"
            "\"status\":\"failed\"}\n");
}
