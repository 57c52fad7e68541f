// The output documents' text and their atomic, never-replacing write.
#include "kestrove_core/export/output.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrove_core/export/document.hpp"
#include "kestrove_shared/util/signal_cleanup.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrove_core::export_;

namespace {

using kestrove_test::read_file;

// Takes pointer and length rather than a C string, so NUL bytes and bytes that are not UTF-8 reach
// the document unchanged.
Plaintext bytes_of(std::string_view s) {
  return Plaintext::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Each test gets a temporary directory of its own. `tmp_` has to stay declared before `dir_`:
// members are initialised in declaration order and `dir_` takes its path from `tmp_`.
class OutputTest : public ::testing::Test {
 protected:
  // The faults outlive a single test, so they are reset here. This also runs after a failed ASSERT
  // has left the test body early, which keeps one test's faults out of the next.
  void TearDown() override { output_faults() = {}; }
  // Searches the whole tree, since a temporary may lie beside an output in a subdirectory. It goes
  // by directory entries whose name begins with ".tmp", so a file opened without a name is not
  // counted.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path());
    }
    return out;
  }
  kestrove_test::TempDir tmp_{"kestrove-output"};
  const fs::path dir_ = tmp_.path();
};

const DocumentWriter SMALL_DOCUMENT = [](kestrove_shared::json::Writer& w) {
  w.begin_object();
  w.key("a");
  w.integer(1);
  w.end_object();
};

}  // namespace

// Writes through a real descriptor and compares the whole text, so member order, indentation and
// the form chosen for each plaintext are all pinned.
TEST(Documents, ChangeLogDocumentText) {
  ChangeLogDocument doc;
  doc.export_id = "exp";
  doc.account_id = "acc";
  // The members are out of order and the number has a trailing zero on purpose: the expected text
  // has "a" before "b" and 1.5, so valid JSON is parsed and written anew, not copied through.
  doc.crdt_change_log.push_back({"c1", "t1", bytes_of(R"({"b": 1.50, "a": [null]})")});
  // The explicit length 2 keeps the NUL, where a view made from the literal alone would end before
  // it. 0xff is not UTF-8, so the bytes FF 00 come out as the base64 "/wA=".
  doc.crdt_change_log.push_back({"c2", "t2", bytes_of(std::string_view("\xff\x00", 2))});
  // Empty input is not JSON either: it takes the base64 form with empty data, not null.
  doc.crdt_change_log.push_back({"c3", "t3", bytes_of("")});
  // The two plaintexts take different branches: "null" is valid JSON and is written as a bare
  // null, while "x" is not and becomes "eA==". The base64 object under "metadata" has "data"
  // before "encoding", the reverse of the change log's.
  DatasetEntry meta_not_json{"d1", "message", "k", "c", "u", bytes_of("null"), bytes_of("x")};
  doc.dataset_families[dataset_family_name("message")].push_back(std::move(meta_not_json));
  std::string text;
  char tmpl[] = "/tmp/kestrove-doc-XXXXXX";
  int fd = mkstemp(tmpl);
  {
    // The inner scope ends the writer before its descriptor is closed below.
    kestrove_shared::json::Writer w(fd);
    doc.write(w);
    ASSERT_TRUE(w.finish().has_value());
  }
  close(fd);
  text = read_file(tmpl);
  unlink(tmpl);
  EXPECT_EQ(text, R"({
  "schema_version": 2,
  "export_id": "exp",
  "account_id": "acc",
  "mode": "raw_crdt_change_log",
  "warning": "Diagnostic change history only; this is not reconstructed current entity state.",
  "checkpoint_base": null,
  "crdt_change_log": [
    {
      "id": "c1",
      "created_at": "t1",
      "plaintext": {
        "a": [
          null
        ],
        "b": 1.5
      }
    },
    {
      "id": "c2",
      "created_at": "t2",
      "plaintext": {
        "encoding": "base64",
        "data": "/wA="
      }
    },
    {
      "id": "c3",
      "created_at": "t3",
      "plaintext": {
        "encoding": "base64",
        "data": ""
      }
    }
  ],
  "dataset_families": {
    "messages": [
      {
        "id": "d1",
        "data_type": "message",
        "key": "k",
        "created_at": "c",
        "updated_at": "u",
        "plaintext": null,
        "metadata": {
          "data": "eA==",
          "encoding": "base64"
        }
      }
    ]
  }
})");
}

TEST(Documents, FamilyNamesAndProvenance) {
  EXPECT_EQ(dataset_family_name("message"), "messages");
  EXPECT_EQ(dataset_family_name("Message"), "Message");
  EXPECT_EQ(dataset_family_name("labels"), "labels");
  EXPECT_EQ(dataset_family_name("message_group_member"), "message_group_members");
  // The first argument says whether there was a checkpoint and the third comes back as
  // `changesets_applied`. Without a checkpoint the second decides the basis: 1 gives the legacy
  // text, 2 the contiguous history from sequence one.
  auto with_checkpoint = make_reconstruction_summary(true, 2, 3);
  EXPECT_EQ(with_checkpoint.source, "verified checkpoint plus exact signed relay tail");
  EXPECT_TRUE(with_checkpoint.archive_self_verifies_history_completeness);
  EXPECT_EQ(with_checkpoint.changesets_applied, 3u);
  auto legacy = make_reconstruction_summary(false, 1, 0);
  EXPECT_EQ(legacy.completeness_basis,
            "legacy retained history from before checkpoint-covered pruning");
  EXPECT_FALSE(legacy.archive_self_verifies_history_completeness);
  EXPECT_EQ(make_reconstruction_summary(false, 2, 0).completeness_basis,
            "contiguous signed relay history from sequence one through signed head");
}

TEST_F(OutputTest, CreatesMissingDirectoriesAndWritesPrivateFile) {
  fs::path out = dir_ / "a" / "b" / "out.json";
  ASSERT_TRUE(write_output_atomically(out, SMALL_DOCUMENT).has_value());
  // The closing newline comes from the atomic write: the document text in the test above, written
  // straight through a writer, ends at its brace.
  EXPECT_EQ(read_file(out), "{\n  \"a\": 1\n}\n");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(OutputTest, NeverReplacesWhatExists) {
  fs::path file = dir_ / "existing";
  std::ofstream(file) << "keep";
  fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  fs::path link = dir_ / "link";
  fs::create_symlink(file, link);
  // The link points at the existing file, so writing through it would destroy "keep". All three
  // are refused with the same message.
  for (const fs::path& p : {file, folder, link}) {
    auto r = write_output_atomically(p, SMALL_DOCUMENT);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message(), "archive I/O failed: refusing to overwrite output");
  }
  EXPECT_EQ(read_file(file), "keep");
  EXPECT_TRUE(leftovers().empty());

  // A link to nothing looks absent to a check that follows links, so its refusal carries the
  // system's "File exists" instead of the overwrite message. The link must survive, and its target
  // must not be created through it.
  fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere", dangling);
  auto r = write_output_atomically(dangling, SMALL_DOCUMENT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Io);
  EXPECT_NE(r.error().message().find("File exists"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(OutputTest, DirectoryBlockedByFile) {
  std::ofstream(dir_ / "blocker") << "x";
  auto r = write_output_atomically(dir_ / "blocker" / "out.json", SMALL_DOCUMENT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("archive I/O failed: "));
}

TEST_F(OutputTest, FullFileSystemIsAJsonErrorWithTwoCauses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tiny tmpfs";
  fs::path mnt = dir_ / "tiny";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  // 64 strings of 4096 bytes make 262144 bytes, four times the 65536 the mount holds, so space
  // runs out while the document is being written.
  const DocumentWriter big = [](kestrove_shared::json::Writer& w) {
    w.begin_array();
    std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) w.string(chunk);
    w.end_array();
  };
  auto r = write_output_atomically(mnt / "out.json", big);
  std::vector<std::string> left;
  // List the directory before unmounting, because afterwards the path shows the empty directory
  // underneath and the check for leftovers would prove nothing. Unmount before the first ASSERT,
  // which would otherwise return with the mount still in place.
  for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path());
  umount(mnt.c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Json);
  EXPECT_EQ(r.error().message(),
            "output serialization failed: No space left on device (os error 28)");
  EXPECT_EQ(r.error().causes().size(), 2u);
  EXPECT_TRUE(left.empty());
}

TEST_F(OutputTest, UnwritableDirectory) {
  fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  bool mounted = false;
  if (geteuid() == 0) {
    // Root ignores permission bits: a read-only mount stands in.
    mounted = mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  } else {
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = write_output_atomically(ro / "out.json", SMALL_DOCUMENT);
  // Undo the mount and the permissions before any ASSERT can return, so that the temporary
  // directory can be removed again.
  if (mounted) umount(ro.c_str());
  fs::permissions(ro, fs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExportError::Kind::Io);
  // The message has to name the temporary path, which shows that creating that file is the step
  // that failed.
  EXPECT_NE(r.error().message().find(".tmp"), std::string::npos) << r.error().message();
}

// Where O_TMPFILE is missing the named temporary file and, without RENAME_NOREPLACE, link
// and unlink stand in; the result and the refusals are the same.
TEST_F(OutputTest, EveryWayOfNamingTheFileGivesTheSameResult) {
  struct Way {
    const char* name;
    OutputFaults faults;
  };
  for (const Way& way :
       std::vector<Way>{{"unnamed file", {}},
                        {"named file, rename", {.no_unnamed_file = true}},
                        {"named file, link and unlink",
                         {.no_unnamed_file = true, .no_rename_noreplace = true}}}) {
    SCOPED_TRACE(way.name);
    output_faults() = way.faults;
    // Each way writes into a directory named after it, which does not exist yet, so no output of
    // an earlier way can cause a refusal here.
    fs::path out = dir_ / way.name / "out.json";
    ASSERT_TRUE(write_output_atomically(out, SMALL_DOCUMENT).has_value());
    EXPECT_EQ(read_file(out), "{\n  \"a\": 1\n}\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // In the link and unlink way the file has two names for a moment. A count of 1 shows that the
    // temporary one went again.
    EXPECT_EQ(st.st_nlink, 1u);
    auto again = write_output_atomically(out, SMALL_DOCUMENT);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "archive I/O failed: refusing to overwrite output");
    fs::path dangling = dir_ / way.name / "dangling";
    fs::create_symlink(dir_ / "nowhere", dangling);
    auto r = write_output_atomically(dangling, SMALL_DOCUMENT);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "archive I/O failed: File exists (os error 17)");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(OutputTest, NamedTemporaryExistsOnlyOnceTheDocumentGoesOut) {
  // A SIGKILL leaves a named temporary behind: there is none while the document is still
  // being made (a change log decrypts its records then), only once bytes reach the file.
  output_faults().no_unnamed_file = true;
  std::vector<std::size_t> seen;
  // The callback counts temporaries at three points: before any output, after one short string,
  // and after 3000 strings of 1000 bytes. The short string is still held in memory, so the counts
  // are 0, 0 and 1.
  auto r = write_output_atomically(dir_ / "out.json", [&](kestrove_shared::json::Writer& w) {
    seen.push_back(leftovers().size());
    w.begin_array();
    w.string("first");
    seen.push_back(leftovers().size());
    for (int i = 0; i < 3000; ++i) w.string(std::string(1000, 'x'));
    seen.push_back(leftovers().size());
    w.end_array();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(fs::status(dir_ / "out.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OutputTest, FailuresOnTheWayIntoPlaceLeaveNothing) {
  struct Case {
    const char* name;
    OutputFaults faults;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           // No random name can be made: fail rather than use unset bytes.
           {"getrandom",
            {.no_unnamed_file = true, .getrandom_errno = ENOSYS},
            "archive I/O failed: Function not implemented (os error 38)"},
           // The temporary name cannot be removed after linking: the output goes again,
           // instead of leaving a second name of the plaintext.
           {"unlink",
            {.no_unnamed_file = true, .no_rename_noreplace = true, .unlink_errno = EIO},
            "archive I/O failed: Input/output error (os error 5)"},
           // The directory cannot be flushed: the new entry is not durable.
           {"directory fsync, unnamed",
            {.fsync_dir_errno = EIO},
            "archive I/O failed: Input/output error (os error 5)"},
           {"directory fsync, named",
            {.no_unnamed_file = true, .fsync_dir_errno = EIO},
            "archive I/O failed: Input/output error (os error 5)"},
       }) {
    SCOPED_TRACE(c.name);
    output_faults() = c.faults;
    // All cases share this path, so each failure must clear it: an output left by one case would
    // turn the next case's error into the overwrite refusal.
    fs::path out = dir_ / "out.json";
    auto r = write_output_atomically(out, SMALL_DOCUMENT);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ExportError::Kind::Io);
    EXPECT_EQ(r.error().message(), c.message);
    // For the directory fsync cases the file already has its final name when the error comes, so
    // this holds only if the output is taken away again.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(OutputTest, SignalWhileWritingLeavesNothing) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "named file");
    fs::path out = dir_ / "out.json";
    // The signal has to end a process, so the write runs in a child and the parent inspects what
    // is left. The handlers and the fault set there stay in the child's copy of memory.
    pid_t pid = fork();
    if (pid == 0) {
      kestrove_shared::signal_cleanup::install();
      output_faults().no_unnamed_file = !unnamed;
      write_output_atomically(out, [](kestrove_shared::json::Writer& w) {
        w.begin_array();
        for (int i = 0; i < 1000; ++i) w.string(std::string(1000, 'x'));
        // Raised with the array still open and about a million bytes handed to the writer, so the
        // document is incomplete at that moment.
        raise(SIGTERM);
        w.end_array();
      });
      // Reached only if the signal did not end the child; the parent then sees a normal exit and
      // fails. `_exit` skips destructors and exit handlers, so the child cannot remove the
      // directory the parent still checks.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The child must die of SIGTERM itself, not exit with a code after cleaning up, so that
    // whoever waits for it sees the true cause.
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(fs::exists(out));
    // Stricter than `leftovers()`: no entry of any name may remain. It also gives the second round
    // an empty directory to start from.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}
