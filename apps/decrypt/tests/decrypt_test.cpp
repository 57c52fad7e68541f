// Whole runs of the real binary on generated archives: both unlock methods, both modes,
// and one failing run per error kind with its exact report, exit status and no output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "export_builder.hpp"
#include "kestrove_shared/util/json.hpp"
#include "support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrove_core::testing::BuiltArchive;
using kestrove_core::testing::ExportBuilder;

namespace {

// Builds signed exports, writes them as ZIP files into a temporary folder, runs the decryptor on
// them and checks its status, its streams and the JSON it leaves. A test fills an ExportBuilder,
// archive_from turns it into a file, and decrypt runs the binary with one of the secret files made
// in SetUp and the builder's public key. Faults enter at two points: an edit of the builder
// happens before signing and passes the signature, so a later step has to catch it, while a tamper
// callback changes the finished entries, which then no longer agree with what was signed.
const std::string RECOVERY_CODE = "k7qd-9xwm-3htb-e5ra-vn2c-8pjf";
// The spaces at both ends belong to the secret. The wrap is made with them and the secret file
// adds a line end, so unlocking works if the line end is dropped and the spaces are kept.
const std::string PASSPHRASE = "  spaced passphrase  ";

class DecryptTest : public ::testing::Test {
 protected:
  // The recovery code is followed by two CRLF line ends, which must not count as part of it.
  // wrong-code.txt has the right form, six groups of four characters, and so fails at unwrapping;
  // bad-code.txt is already refused for its form. The two give different reports.
  void SetUp() override {
    write_secret("recovery.txt", RECOVERY_CODE + "\r\n\r\n");
    write_secret("passphrase.txt", PASSPHRASE + "\n");
    write_secret("wrong.txt", "not the passphrase");
    write_secret("wrong-code.txt", "0123-4567-89ab-cdef-ghjk-mnpq");
    write_secret("bad-code.txt", "not a recovery code");
  }

  void write_secret(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // The sample export shared by most tests. The first sample changeset becomes the checkpoint and
  // the rest become cs-1, cs-2 and so on; later tests name cs-3, so the sample must hold at least
  // four. Ids and entry names such as datasets/ds-1.bin are repeated in the expected reports, so
  // renaming one here means changing those too.
  static ExportBuilder standard_builder() {
    ExportBuilder b;
    auto history = kestrove_core::testing::sample_changesets();
    b.set_checkpoint("cp-1", history[0], 3);
    for (std::size_t i = 1; i < history.size(); ++i)
      b.add_changeset("cs-" + std::to_string(i), history[i]);
    b.add_dataset("ds-1", "message", "m1", R"({"b": 1.50, "a": true})", R"({"k": "v"})");
    // The explicit length is needed: without it the string would end at the leading zero byte and
    // be empty. Neither the payload nor the metadata is JSON, so both take the base64 form in the
    // output.
    b.add_dataset("ds-2", "Message", "m2", std::string("\x00\x01", 2), "not json");
    b.add_dataset("ds-3", "labels", "l1", "[1,2]");
    b.add_dataset("ds-4", "label", "l2", "\"x\"");
    b.add_recovery_wrap(RECOVERY_CODE);
    // Placed before the wrap that fits, so a passphrase run must go on to the next wrap when the
    // first one does not open.
    b.add_passphrase_wrap("some other passphrase");
    b.add_passphrase_wrap(PASSPHRASE);
    return b;
  }

  // Builds, signs and writes the archive and returns its path. The tamper callback runs between
  // building and writing, so its changes are not covered by the signed digests. The checks are
  // EXPECT because ASSERT can be used only in functions that return void.
  std::string archive_from(const ExportBuilder& b, const std::string& name = "export.zip",
                           const std::function<void(BuiltArchive&)>& tamper = {}) {
    auto built = b.build();
    EXPECT_TRUE(built.has_value());
    if (tamper) tamper(*built);
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(kestrove_core::testing::write_zip(path, built->entries).has_value());
    return path;
  }

  // Runs the decryptor with paths inside dir_. An empty public_key leaves the option out
  // altogether, which is how the untrusted signature case is made. Raw mode is the default here,
  // unlike in the binary, so tests of the reconstruction must pass false.
  e2e::Result decrypt(const std::string& archive, const std::string& method,
                      const std::string& secret_file, const std::string& public_key,
                      bool raw = true, const std::string& output = "out.json") {
    std::vector<std::string> args = {archive, (dir_ / output).string(), method, "--secret-file",
                                     (dir_ / secret_file).string()};
    if (!public_key.empty()) args.insert(args.end(), {"--public-key", public_key});
    if (raw) args.push_back("--raw-change-log");
    return e2e::run(e2e::decryptor(), args);
  }

  // True if the output is absent and no file starting with .tmp lies directly in dir_, which would
  // be a half-written output left behind. Subfolders are not searched, so an output placed in one
  // needs checks of its own.
  bool no_output_left(const std::string& output = "out.json") const {
    if (fs::exists(dir_ / output)) return false;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".tmp")) return false;
    }
    return true;
  }

  kestrove_test::TempDir tmp_{"kestrove-e2e"};
  // Must stay below tmp_, from which it is initialised.
  const fs::path dir_ = tmp_.path();
};

// Comes first on stderr in raw mode, before any error report, so exact comparisons put it in front
// or cut it off.
const std::string WARNING =
    "WARNING: --raw-change-log is diagnostic history, not reconstructed current state.\n";

}  // namespace

TEST_F(DecryptTest, RawChangeLogWithBothUnlockMethods) {
  ExportBuilder b = standard_builder();
  std::string archive = archive_from(b);
  for (const auto& [method, secret] : std::vector<std::pair<std::string, std::string>>{
           {"recovery-code", "recovery.txt"}, {"passphrase", "passphrase.txt"}}) {
    // The decryptor refuses to overwrite, so the first round's file has to go before the second.
    // In the first round there is nothing to remove, which is not an error.
    fs::remove(dir_ / "out.json");
    auto r = decrypt(archive, method, secret, b.public_key_base64());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, WARNING);
    EXPECT_EQ(r.out, "Verified and decrypted export to " + (dir_ / "out.json").string() + "\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ / "out.json").c_str(), &st), 0);
    // The mask drops the file type bits. The file holds decrypted data, so its owner alone may
    // read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = e2e::read_file((dir_ / "out.json").string());
    // Exactly one line end closes the document.
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("}\n\n"));
    auto doc = kestrove_shared::json::parse(text);
    ASSERT_TRUE(doc.has_value());
    const auto& o = doc->get<kestrove_shared::json::Object>();
    // Members of a written record keep their declared order.
    EXPECT_LT(text.find("\"schema_version\""), text.find("\"export_id\""));
    EXPECT_LT(text.find("\"checkpoint_base\""), text.find("\"crdt_change_log\""));
    EXPECT_EQ(o.size(), 8u);
    // The payload went in as {"b": 1.50, "a": true}. It is parsed and printed anew, so its members
    // come out sorted and 1.50 becomes 1.5, in contrast to the records around it, which keep their
    // declared order.
    EXPECT_NE(
        text.find("\"plaintext\": {\n          \"a\": true,\n          \"b\": 1.5\n        }"),
        std::string::npos);
    EXPECT_NE(text.find("\"Message\": ["), std::string::npos);
    EXPECT_NE(text.find("\"labels\": ["), std::string::npos);
    // The metadata of ds-2, the text "not json", in base64. Here data comes before encoding, while
    // the payload below has them the other way round, so the two searches cannot match the same
    // object.
    EXPECT_NE(text.find("\"data\": \"bm90IGpzb24=\",\n          \"encoding\": \"base64\""),
              std::string::npos);
    // The payload bytes 00 01 give the 6-bit groups 000000, 000000 and 000100, hence A, A, E and
    // one padding sign.
    EXPECT_NE(text.find("\"encoding\": \"base64\",\n          \"data\": \"AAE=\""),
              std::string::npos);
  }
}

TEST_F(DecryptTest, SuccessLineShowsTheOutputPathAsTyped) {
  ExportBuilder b;
  b.add_recovery_wrap(RECOVERY_CODE);
  std::string archive = archive_from(b);
  auto r =
      decrypt(archive, "recovery-code", "recovery.txt", b.public_key_base64(), true, "o\xff.json");
  ASSERT_EQ(r.status, 0) << r.err;
  // The byte 0xff is not valid UTF-8, so the message shows the replacement character U+FFFD in its
  // place. The file itself must still carry the raw byte in its name, as the next check shows.
  EXPECT_EQ(r.out, "Verified and decrypted export to " + dir_.string() + "/o\uFFFD.json\n");
  EXPECT_TRUE(fs::exists(dir_ / "o\xff.json"));
}

TEST_F(DecryptTest, RuntimeBesideTheExecutableDylibNameFirst) {
  ExportBuilder b;
  b.add_recovery_wrap(RECOVERY_CODE);
  std::string archive = archive_from(b);
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  fs::copy_file(e2e::decryptor(), bin / "kestrove-decrypt");
  fs::copy_file(fs::path(KESTROVE_CRSQLITE_PATH), bin / "libcrsqlite.so");
  // A decoy that exists but cannot be loaded. The error naming it proves that this name is tried
  // before libcrsqlite.so, and that a load failure ends the run instead of moving on to the next
  // name.
  std::ofstream(bin / "crsqlite.dylib") << "not a library";
  std::vector<std::string> args = {archive,
                                   (dir_ / "out.json").string(),
                                   "recovery-code",
                                   "--secret-file",
                                   (dir_ / "recovery.txt").string(),
                                   "--public-key",
                                   b.public_key_base64()};
  // Runs the copy without --raw-change-log, since raw mode does not use a runtime, and without
  // CRSQLITE_PATH, so that the folder of the executable decides.
  auto r = e2e::run((bin / "kestrove-decrypt").string(), args, {{"CRSQLITE_PATH", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: export reconstruction failed: cr-sqlite: failed to load cr-sqlite "
                        "extension at " +
                        (bin / "crsqlite.dylib").string() + ": "))
      << r.err;
  EXPECT_TRUE(no_output_left());
  // With the decoy gone the same arguments succeed, so the library beside it was usable all along.
  fs::remove(bin / "crsqlite.dylib");
  r = e2e::run((bin / "kestrove-decrypt").string(), args, {{"CRSQLITE_PATH", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DecryptTest, BareRuntimeNameIsTheFileInTheWorkingDirectory) {
  ExportBuilder b;
  b.add_recovery_wrap(RECOVERY_CODE);
  std::string archive = archive_from(b);
  // The loader's search path offers a library of the same name that is not the runtime.
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  // dlopen looks up a name without a slash in LD_LIBRARY_PATH and does not try the working
  // directory by itself. If the bare name were handed on unchanged, this decoy would be loaded and
  // the run would fail.
  std::ofstream(elsewhere / "libcrsqlite.so") << "not a library";
  fs::path work = dir_ / "work";
  fs::create_directory(work);
  fs::copy_file(fs::path(KESTROVE_CRSQLITE_PATH), work / "libcrsqlite.so");
  std::vector<std::string> args = {archive,
                                   (dir_ / "out.json").string(),
                                   "recovery-code",
                                   "--secret-file",
                                   (dir_ / "recovery.txt").string(),
                                   "--public-key",
                                   b.public_key_base64()};
  // CRSQLITE_PATH is set in both rounds below; the round with no extra arguments depends on it
  // alone.
  const std::map<std::string, std::optional<std::string>> env = {
      {"LD_LIBRARY_PATH", elsewhere.string()}, {"CRSQLITE_PATH", "libcrsqlite.so"}};
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{"--crsqlite", "libcrsqlite.so"}, {}}) {
    SCOPED_TRACE(extra.empty() ? "CRSQLITE_PATH" : "--crsqlite");
    auto with = args;
    with.insert(with.end(), extra.begin(), extra.end());
    auto r = e2e::run(e2e::decryptor(), with, env, work.string());
    EXPECT_EQ(r.status, 0) << r.err;
    // Clears the way for the next round, which would otherwise be refused because the output
    // exists.
    fs::remove(dir_ / "out.json");
  }

  // A file that does not load is named once, as the user wrote it, with the loader's reason
  // (which must not repeat the name, absolute or not).
  fs::remove(work / "libcrsqlite.so");
  std::ofstream(work / "libcrsqlite.so") << "not a library either";
  fs::create_directory(work / "rt");
  std::ofstream(work / "rt" / "dummy.so") << "nor this";
  // A bare name, a relative path and a path with dots in it: the report must repeat each spelling
  // unchanged, not a resolved form.
  for (const std::string given : {"libcrsqlite.so", "rt/dummy.so", "./rt/../rt/dummy.so"}) {
    SCOPED_TRACE(given);
    auto with = args;
    with.insert(with.end(), {"--crsqlite", given});
    auto r = e2e::run(e2e::decryptor(), with, env, work.string());
    EXPECT_EQ(r.status, 1);
    const std::string start =
        "Error: export reconstruction failed: cr-sqlite: failed to load cr-sqlite extension at " +
        given + ": ";
    EXPECT_TRUE(r.err.starts_with(start)) << r.err;
    // The search begins after the expected start, so it skips the one mention that is wanted and
    // finds a second one in the loader's reason.
    EXPECT_EQ(r.err.find(fs::path(given).filename().string(), start.size()), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(work.string()), std::string::npos) << r.err;
    // The start plus a line end would be start.size() + 1 bytes; anything longer means that a
    // reason was really given.
    EXPECT_GT(r.err.size(), start.size() + 1);
    EXPECT_TRUE(no_output_left());
  }
}

TEST_F(DecryptTest, EmptyExportInBothModes) {
  ExportBuilder b;
  b.add_recovery_wrap(RECOVERY_CODE);
  std::string archive = archive_from(b);
  auto r = decrypt(archive, "recovery-code", "recovery.txt", b.public_key_base64());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = e2e::read_file((dir_ / "out.json").string());
  // The search text runs to the closing brace, so it also pins these three members as the last
  // ones, with null for the missing checkpoint and empty containers instead of left-out members.
  EXPECT_NE(text.find("\"checkpoint_base\": null,\n  \"crdt_change_log\": [],\n  "
                      "\"dataset_families\": {}\n}\n"),
            std::string::npos)
      << text;

  // A second output name, as the first file is still there and would not be overwritten.
  r = decrypt(archive, "recovery-code", "recovery.txt", b.public_key_base64(), false,
              "rebuilt.json");
  ASSERT_EQ(r.status, 0) << r.err;
  text = e2e::read_file((dir_ / "rebuilt.json").string());
  // The reconstruction lists these families even when they have no rows, so a reader of the file
  // need not handle a missing key.
  for (const char* family : {"activities", "activity_groups", "activity_history",
                             "activity_resources", "activity_items", "contacts", "contact_notes",
                             "contact_channels", "focus_sessions", "synced_pref", "work_logs"}) {
    EXPECT_NE(text.find("\"" + std::string(family) + "\": []"), std::string::npos) << family;
  }
  // Without a checkpoint the source is the changeset log alone; the standard export, which has
  // one, reports a different text.
  EXPECT_NE(text.find("\"source\": \"signed retained changeset log\""), std::string::npos);
}

TEST_F(DecryptTest, ReconstructsCurrentState) {
  ExportBuilder b = standard_builder();
  std::string archive = archive_from(b);
  auto r = decrypt(archive, "passphrase", "passphrase.txt", b.public_key_base64(), false);
  ASSERT_EQ(r.status, 0) << r.err;
  // The default mode prints no warning, so a successful run leaves stderr empty.
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::string text = e2e::read_file((dir_ / "out.json").string());
  auto doc = kestrove_shared::json::parse(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(text.find("\"changesets_applied\": 4"), std::string::npos);
  EXPECT_NE(text.find("\"source\": \"verified checkpoint plus exact signed relay tail\""),
            std::string::npos);
  EXPECT_NE(text.find("\"archive_self_verifies_history_completeness\": true"), std::string::npos);
  // The activity was completed later; the temporary contact was deleted.
  EXPECT_NE(text.find("\"status\": \"done\""), std::string::npos);
  EXPECT_NE(text.find("\"id\": \"con-1\""), std::string::npos);
  // The deleted contact must be gone from the result, not merely marked, while con-1 shows that
  // the family was written at all.
  EXPECT_EQ(text.find("\"id\": \"con-2\""), std::string::npos);
  EXPECT_NE(text.find("\"first_name\": \"Chlo\xc3\xa9\""), std::string::npos);
}

TEST_F(DecryptTest, FailuresReportTheirKindAndLeaveNothing) {
  ExportBuilder good = standard_builder();
  std::string good_archive = archive_from(good, "good.zip");
  const std::string good_key = good.public_key_base64();
  using Made = std::pair<std::string, std::string>;  // archive path, public key

  // The good archive as it is, for the cases where only the secret is wrong.
  auto untouched = [&]() -> Made { return {good_archive, good_key}; };
  // Changes entries of the good archive after signing. The returned function keeps its own copies
  // of name and t because it runs later, in the loop, when the parameters are gone; good and
  // good_key are locals of the test and still alive then.
  auto tampered = [&](const std::string& name, std::function<void(BuiltArchive&)> t) {
    return [&, name, t]() -> Made { return {archive_from(good, name, t), good_key}; };
  };
  // Changes a new standard builder before it is built, so the signature fits and the fault shows
  // up in a later step. The key is taken from that same builder.
  auto edited = [&](const std::string& name, std::function<void(ExportBuilder&)> edit) {
    return [&, name, edit]() -> Made {
      ExportBuilder b = standard_builder();
      edit(b);
      return {archive_from(b, name), b.public_key_base64()};
    };
  };
  // Starts from an empty builder, so fill must add a wrap itself or there would be nothing to
  // unlock.
  auto fresh = [&](const std::string& name, std::function<void(ExportBuilder&)> fill) {
    return [&, name, fill]() -> Made {
      ExportBuilder b;
      fill(b);
      return {archive_from(b, name), b.public_key_base64()};
    };
  };
  // One failing run. make is called inside the loop, so an archive is not built until its case is
  // reached. A case gives either the whole report or, where the rest depends on a library's
  // wording or on positions, a prefix.
  struct Case {
    std::string name;
    std::function<Made()> make;
    std::string method, secret;
    std::string report;  // empty: only the first line's prefix is checked
    std::string prefix = "";
    bool raw = true;
  };
  std::vector<Case> cases = {
      {"io",
       [&]() -> Made {
         return {(dir_ / "missing.zip").string(), good_key};
       },
       "recovery-code", "recovery.txt",
       "Error: archive I/O failed: No such file or directory (os error 2)\n\nCaused by:\n"
       "    No such file or directory (os error 2)\n"},
      {"zip",
       [&]() -> Made {
         std::ofstream(dir_ / "junk.zip") << "not a zip archive at all";
         return {(dir_ / "junk.zip").string(), good_key};
       },
       "recovery-code", "recovery.txt", "", "Error: invalid ZIP archive: "},
      {"manifest",
       tampered("manifest.zip", [](BuiltArchive& a) { a.entries["manifest.json"].push_back('x'); }),
       "recovery-code", "recovery.txt", "",
       "Error: invalid export manifest: trailing characters at line "},
      {"signature",
       [&]() -> Made {
         // With no key given, the builder's signature is not accepted, although the archive itself
         // is intact.
         return {good_archive, ""};
       },
       "recovery-code", "recovery.txt", "Error: archive signature is invalid or untrusted\n"},
      {"unsafe", tampered("extra.zip", [](BuiltArchive& a) { a.entries["extra.bin"] = {1}; }),
       "recovery-code", "recovery.txt", "",
       "Error: archive contains an unsafe or unexpected entry: "},
      {"digest",
       tampered("digest.zip", [](BuiltArchive& a) { a.entries["changesets/cs-1.bin"][40] ^= 1; }),
       "passphrase", "wrong.txt", "Error: ciphertext digest mismatch for changesets/cs-1.bin\n"},
      // The wrapping key is derived while the blobs are checked, but a digest error,
      // the wrapped key's own included, still comes before anything about the secret.
      {"digest of the wrapped key, wrong recovery code",
       tampered("key-digest.zip", [](BuiltArchive& a) { a.entries["keys/wrap-1.bin"][5] ^= 1; }),
       "recovery-code", "wrong-code.txt",
       "Error: ciphertext digest mismatch for keys/wrap-1.bin\n"},
      {"digest, malformed recovery code",
       tampered("code-digest.zip",
                [](BuiltArchive& a) { a.entries["changesets/cs-2.bin"][40] ^= 1; }),
       "recovery-code", "bad-code.txt",
       "Error: ciphertext digest mismatch for changesets/cs-2.bin\n"},
      {"unlock", untouched, "passphrase", "wrong.txt",
       "Error: unlock failed: unlock failed (wrong secret or tampered wrapped key)\n\nCaused by:\n"
       "    unlock failed (wrong secret or tampered wrapped key)\n"},
      {"unlock, wrong recovery code", untouched, "recovery-code", "wrong-code.txt",
       "Error: unlock failed: unlock failed (wrong secret or tampered wrapped key)\n\nCaused by:\n"
       "    unlock failed (wrong secret or tampered wrapped key)\n"},
      {"unlock, malformed recovery code", untouched, "recovery-code", "bad-code.txt",
       "Error: unlock failed: recovery code must contain exactly 24 Crockford base32 "
       "characters\n\nCaused by:\n"
       "    recovery code must contain exactly 24 Crockford base32 characters\n"},
      {"unsupported",
       fresh("nowrap.zip", [](ExportBuilder& b) { b.add_recovery_wrap(RECOVERY_CODE); }),
       "passphrase", "passphrase.txt",
       "Error: no supported wrapped key matches the selected unlock method\n"},
      {"decrypt",
       edited("suite.zip",
              [](ExportBuilder& b) {
                b.edit_manifest = [](std::string& m) {
                  // The long search text finds the first changeset, cs-1, but the length 10 covers
                  // just "suite": 1, so the rest of the entry stays. The manifest is edited before
                  // signing, which lets the run get as far as decrypting the record.
                  m.replace(m.find("\"suite\": 1, \"entity_type\": \"changeset\""), 10,
                            "\"suite\": 2");
                };
              }),
       "recovery-code", "recovery.txt", "Error: ciphertext authentication failed for cs-1\n"},
      {"base64",
       edited("site.zip",
              [](ExportBuilder& b) {
                b.edit_manifest = [](std::string& m) {
                  // Replaces the 24 characters with the same text without its two padding signs.
                  // The signature still fits, so the fault is met when the value is decoded.
                  m.replace(m.find("qV3aQHydgwkqN7j7VwSvSA=="), 24, "qV3aQHydgwkqN7j7VwSvSA");
                };
              }),
       "recovery-code", "recovery.txt",
       "Error: invalid base64 metadata\n\nCaused by:\n    Invalid padding\n"},
      {"reconstruction",
       fresh("table.zip",
             [](ExportBuilder& b) {
               b.add_recovery_wrap(RECOVERY_CODE);
               // Decrypts without trouble, but message is not a table the reconstruction accepts.
               // The case passes false for raw, because raw mode copies the changeset out and does
               // not replay it.
               b.add_changeset("cs-x", R"([{"tbl": "message", "pk": "AQ==", "cid": "a"}])");
             }),
       "recovery-code", "recovery.txt",
       "Error: export reconstruction failed: changeset cs-x references unexpected table message\n",
       "", false},
      // Text of a signed archive reaches the terminal with its control characters escaped.
      {"reconstruction, terminal controls in a table name",
       fresh("controls.zip",
             [](ExportBuilder& b) {
               b.add_recovery_wrap(RECOVERY_CODE);
               b.add_changeset(
                   "cs-x", R"([{"tbl": "\u001b]0;t\u0007\u009b2J", "pk": "AQ==", "cid": "a"}])");
             }),
       "recovery-code", "recovery.txt",
       "Error: export reconstruction failed: changeset cs-x references unexpected table "
       "\\u{1b}]0;t\\u{7}\\u{9b}2J\n",
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [archive, key] = c.make();
    auto r = decrypt(archive, c.method, c.secret, key, c.raw);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    std::string report = r.err;
    if (c.raw) {
      // ASSERT, because the cut in the next line makes sense only if the warning is there.
      ASSERT_TRUE(report.starts_with(WARNING)) << report;
      report = report.substr(WARNING.size());
    }
    if (!c.report.empty()) {
      EXPECT_EQ(report, c.report);
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(report.starts_with(c.prefix)) << report;
    }
    // Checked after each case: a file left by one would also make the following ones fail with the
    // overwrite error.
    EXPECT_TRUE(no_output_left());
  }
}

// The change log is decrypted and written record by record, in document order (the
// checkpoint, the changesets, then the datasets family by family), but with two faults the
// run still reports the one a check of the whole archive meets first: read faults, then
// digests (changesets, datasets with their metadata, wrapped keys, checkpoint), the unlock,
// decryption (changesets, checkpoint, datasets), and the output last. The default mode
// checks the whole archive before decrypting anything and must agree: a fault of the replay
// counts only after every record's, and before the output's.
TEST_F(DecryptTest, TwoFaultsReportTheFaultOfTheWholeArchiveOrder) {
  // A record that no longer opens: its signed suite is one the reader does not know.
  auto undecryptable = [](std::vector<std::string> entities) {
    // Takes pieces of manifest text that follow "entity_type": and sets the suite of the matching
    // entries to 2. Several entries can be given, so that two records fail in one archive.
    return [entities](ExportBuilder& b) {
      b.edit_manifest = [entities](std::string& m) {
        for (const std::string& e : entities) {
          auto at = m.find("\"suite\": 1, \"entity_type\": " + e);
          // A piece that is not found would leave the archive intact and the case without its
          // fault, so it is reported here. ASSERT leaves only this inner function, not the test.
          ASSERT_NE(at, std::string::npos) << e;
          m.replace(at, 10, "\"suite\": 2");
        }
      };
    };
  };
  auto flip = [](std::vector<std::string> entries) {
    return [entries](BuiltArchive& a) {
      // at() throws on an unknown name, where [] would quietly add an entry and cause a different
      // error. Flipping the lowest bit of one byte is enough to change the digest.
      for (const std::string& e : entries) a.entries.at(e)[5] ^= 1;
    };
  };
  // Type and id as they stand next to each other in the manifest. The checkpoint text below has no
  // id, as the export holds a single checkpoint.
  const std::string cs1 = R"("changeset", "entity_id": "cs-1")";
  const std::string cs2 = R"("changeset", "entity_id": "cs-2")";
  const std::string cp = R"("changeset_checkpoint")";
  const std::string ds4 = R"("label", "entity_id": "ds-4")";
  struct Case {
    std::string name;
    std::function<void(ExportBuilder&)> edit;
    std::function<void(BuiltArchive&)> tamper;
    std::string secret = "recovery.txt";
    std::string report;
    std::string output = "out.json";
    std::string default_report = "";  // when the default mode's differs: the replay's fault
  };
  const std::string auth = "Error: ciphertext authentication failed for ";
  // A changeset the replay refuses, after the standard ones and before the datasets.
  const auto unreplayable = [](ExportBuilder& b) {
    // Harmless in raw mode, which does not replay, so there only the second fault of a case
    // counts. In the default mode the two compete.
    b.add_changeset("cs-x", R"([{"tbl": "message", "pk": "AQ==", "cid": "a"}])");
  };
  const auto unreplayable_and = [&](std::function<void(ExportBuilder&)> edit) {
    return [unreplayable, edit](ExportBuilder& b) {
      unreplayable(b);
      edit(b);
    };
  };
  const std::string replay_fault =
      "Error: export reconstruction failed: changeset cs-x references unexpected table "
      "message\n";
  const std::string digest = "Error: ciphertext digest mismatch for ";
  const std::vector<Case> cases = {
      {"decryption: the checkpoint is written first, cs-2 is decrypted first",
       undecryptable({cp, cs2}),
       {},
       "recovery.txt",
       auth + "cs-2\n"},
      {"digests: the checkpoint is written first, changesets are checked first",
       {},
       flip({"checkpoint/cp-1.bin", "changesets/cs-3.bin"}),
       "recovery.txt",
       digest + "changesets/cs-3.bin\n"},
      {"digests: ds-1 is written last but checked before ds-2's metadata",
       {},
       flip({"datasets/ds-2.meta", "datasets/ds-1.bin"}),
       "recovery.txt",
       digest + "datasets/ds-1.bin\n"},
      {"a digest after a decryption fault", undecryptable({cs1}), flip({"datasets/ds-1.meta"}),
       "recovery.txt", digest + "datasets/ds-1.meta\n"},
      {"a read fault after a digest fault",
       {},
       [](BuiltArchive& a) {
         // The digest fault sits in the first changeset and the read fault in a dataset that comes
         // later, yet the read fault is the one expected.
         a.entries.at("changesets/cs-1.bin")[5] ^= 1;
         // Zeros deflate far beyond the compression-ratio limit.
         a.entries.at("datasets/ds-4.bin").assign(100000, 0);
       },
       "recovery.txt",
       "Error: archive exceeds safety limits\n"},
      {"a digest after a wrong secret",
       {},
       flip({"datasets/ds-1.bin"}),
       "wrong-code.txt",
       digest + "datasets/ds-1.bin\n"},
      {"a wrong secret and a decryption fault",
       undecryptable({cs1}),
       {},
       "wrong-code.txt",
       "Error: unlock failed: unlock failed (wrong secret or tampered wrapped key)\n\n"
       "Caused by:\n    unlock failed (wrong secret or tampered wrapped key)\n"},
      {"a decryption fault and an existing output",
       undecryptable({cs1}),
       {},
       "recovery.txt",
       auth + "cs-1\n",
       "existing.json"},
      {"a decryption fault and an output that cannot be begun",
       undecryptable({ds4}),
       {},
       "recovery.txt",
       auth + "ds-4\n",
       "blocker/out.json"},
      {"a replay fault and a later decryption fault",
       unreplayable_and(undecryptable({ds4})),
       {},
       "recovery.txt",
       auth + "ds-4\n"},
      {"a replay fault and a later digest fault", unreplayable, flip({"datasets/ds-2.meta"}),
       "recovery.txt", digest + "datasets/ds-2.meta\n"},
      {"a replay fault and a digest fault of the first record replayed", unreplayable,
       flip({"checkpoint/cp-1.bin"}), "recovery.txt", digest + "checkpoint/cp-1.bin\n"},
      {"a replay fault and a read fault", unreplayable,
       [](BuiltArchive& a) { a.entries.at("datasets/ds-4.bin").assign(100000, 0); }, "recovery.txt",
       "Error: archive exceeds safety limits\n"},
      {"a replay fault and a wrong secret",
       unreplayable,
       {},
       "wrong-code.txt",
       "Error: unlock failed: unlock failed (wrong secret or tampered wrapped key)\n\n"
       "Caused by:\n    unlock failed (wrong secret or tampered wrapped key)\n"},
      {"a replay fault and an existing output",
       unreplayable,
       {},
       "recovery.txt",
       "Error: archive I/O failed: refusing to overwrite output\n\nCaused by:\n"
       "    refusing to overwrite output\n",
       "existing.json",
       replay_fault},
  };
  // existing.json is an output that must not be overwritten. blocker is a file where
  // blocker/out.json needs a folder, so that output cannot be begun. Both are made once and must
  // survive the whole loop.
  std::ofstream(dir_ / "existing.json") << "precious";
  std::ofstream(dir_ / "blocker") << "a file, not a folder";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case, so that edits do not pile up.
    ExportBuilder b = standard_builder();
    if (c.edit) c.edit(b);
    const std::string archive = archive_from(b, "two-faults.zip", c.tamper);
    // Both modes read the same archive and are expected to report the same fault, apart from the
    // warning. The exception is the replay fault with an existing output: raw mode does not replay
    // and meets the output, the default mode reports the replay first.
    for (const bool raw : {true, false}) {
      SCOPED_TRACE(raw ? "raw" : "default");
      auto r = decrypt(archive, "recovery-code", c.secret, b.public_key_base64(), raw, c.output);
      EXPECT_EQ(r.status, 1);
      if (raw || c.default_report.empty()) {
        EXPECT_EQ(r.err, (raw ? WARNING : "") + c.report);
      } else {
        EXPECT_EQ(r.err, c.default_report);
      }
      // Looks for out.json and for temporary files, so it also holds for the cases that write to
      // another name.
      EXPECT_TRUE(no_output_left());
    }
  }
  // Neither file may have been emptied or replaced by the runs above.
  EXPECT_EQ(e2e::read_file((dir_ / "existing.json").string()), "precious");
  EXPECT_EQ(e2e::read_file((dir_ / "blocker").string()), "a file, not a folder");
}

// The change log is written while its records are still being checked, into missing folders
// made for the output; a fault found part way leaves none of them behind, while a folder
// that was there before stays.
TEST_F(DecryptTest, AFailedRunLeavesNoFolderItMade) {
  ExportBuilder b = standard_builder();
  const std::string archive = archive_from(b, "late-digest.zip", [](BuiltArchive& a) {
    a.entries.at("datasets/ds-1.bin")[5] ^= 1;  // the last record written
  });
  fs::create_directory(dir_ / "there");
  // The first path needs two new folders, the second one new folder inside a folder that already
  // exists. Cleaning up must stop at the existing one.
  for (const std::string output : {"new/deeper/out.json", "there/new/out.json"}) {
    SCOPED_TRACE(output);
    auto r = decrypt(archive, "recovery-code", "recovery.txt", b.public_key_base64(), true, output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, WARNING + "Error: ciphertext digest mismatch for datasets/ds-1.bin\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_TRUE(fs::is_directory(dir_ / "there"));
  // Empty means that the folder made inside is gone too, along with any temporary file in it.
  EXPECT_TRUE(fs::is_empty(dir_ / "there"));
  // A run that succeeds keeps the folders it made.
  auto ok = decrypt(archive_from(b, "good.zip"), "recovery-code", "recovery.txt",
                    b.public_key_base64(), true, "new/deeper/out.json");
  // Uses the path of the first failed run again, so the folders removed there have to be made
  // anew.
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(dir_ / "new/deeper/out.json"));
}

TEST_F(DecryptTest, ExistingOutputIsNeverTouched) {
  ExportBuilder b = standard_builder();
  std::string archive = archive_from(b);
  std::ofstream(dir_ / "out.json") << "precious";
  // Archive, secret and key are all good, so the existing file is the sole reason for the failure.
  auto r = decrypt(archive, "recovery-code", "recovery.txt", b.public_key_base64());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, WARNING +
                       "Error: archive I/O failed: refusing to overwrite output\n\nCaused by:\n"
                       "    refusing to overwrite output\n");
  EXPECT_EQ(e2e::read_file((dir_ / "out.json").string()), "precious");
}
