// The ZIP container: the archive and entry limits, entry names and file types, refusals
// of the reader mapped to their texts, repeated names, and the entry set against the
// manifest.
#include "kestrove_core/export/archive.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_shared/util/json.hpp"
#include "test_support/temp_dir.hpp"
#include "zip_writer.hpp"

namespace ex = kestrove_core::export_;
namespace km = kestrove_shared::export_;
namespace kt = kestrove_core::testing;
namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary directory and writes archives into it under numbered names, so
// one test can use several side by side. raw goes through the byte-by-byte builder and libzip
// through the library; which one a test uses decides how far its archive can depart from an
// ordinary one.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path raw(const std::vector<kt::RawZipEntry>& entries, kt::RawZipOptions options = {}) {
    fs::path path = dir_ / ("raw" + std::to_string(counter_++) + ".zip");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path.
    EXPECT_TRUE(kt::write_file(path, kt::build_raw_zip(entries, options)).has_value());
    return path;
  }

  fs::path libzip(const std::vector<kt::ZipEntry>& entries) {
    fs::path path = dir_ / ("lib" + std::to_string(counter_++) + ".zip");
    auto written = kt::write_libzip_archive(path, entries);
    EXPECT_TRUE(written.has_value()) << written.error();
    return path;
  }

  // Must be declared before dir_, which is initialised from it.
  kestrove_test::TempDir tmp_{"kestrove-archive"};
  const fs::path dir_ = tmp_.path();
  int counter_ = 0;
};

kt::RawZipEntry entry(std::string name, std::string content = "data") {
  kt::RawZipEntry e;
  e.name = std::move(name);
  e.content = kt::to_bytes(content);
  return e;
}

// Turns a result into text, so a check on a refusal compares the whole message and an unexpected
// success shows up as (opened). For archives this overload is chosen over the template below.
std::string failure(const std::expected<ex::ExportArchive, ex::ExportError>& r) {
  return r ? "(opened)" : r.error().message();
}

template <typename T>
std::string failure(const std::expected<T, ex::ExportError>& r) {
  return r ? "(ok)" : r.error().message();
}

std::string text(const ex::EntryBytes& b) {
  return std::string(b.begin(), b.end());
}

// Letters that deflate to well under the ratio limit.
std::string noise(std::size_t size) {
  std::string out(size, 'a');
  // The fixed seed makes the text the same on every run, and a shorter result is a prefix of a
  // longer one. With 26 letters a byte carries about 4.7 of its 8 bits, so deflate gets it to
  // roughly 60 percent.
  std::uint32_t state = 7;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return out;
}

const std::string SIZE_LIMIT = "archive exceeds safety limits";
const std::string PASSWORD =
    "invalid ZIP archive: unsupported Zip archive: Password required to decrypt file";

// A manifest naming one of each kind of entry.
km::ExportManifest manifest_naming(std::vector<std::string> changeset_paths) {
  // Fills changesets alone, in the order given, with nothing but the path set. Tests add sizes,
  // datasets, keys and a checkpoint themselves.
  km::ExportManifest m;
  for (auto& p : changeset_paths) {
    km::ChangesetExportRecord c;
    c.blob_path = std::move(p);
    m.changesets.push_back(std::move(c));
  }
  return m;
}

}  // namespace

TEST_F(ArchiveTest, OpensAndReadsStoredAndDeflatedEntries) {
  std::string big = noise(100000);
  // The entries are written out of name order and mix both methods with an empty one; the set
  // compared below is sorted, so archive order does not matter.
  auto path = libzip({{"manifest.json", kt::to_bytes("{}"), true},
                      {"signature.json", kt::to_bytes("sig"), false},
                      {"blobs/b", kt::to_bytes(big), true},
                      {"blobs/a", {}, false}});
  auto archive = ex::open_export_archive(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->entry_names(), (std::set<std::string, std::less<>>{
                                        "blobs/a", "blobs/b", "manifest.json", "signature.json"}));
  auto manifest = ex::read_entry_bounded(*archive, "manifest.json", ex::MAX_MANIFEST_BYTES);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(text(*manifest), "{}");
  // Documents can be parsed where they were read.
  EXPECT_GE(manifest->capacity(), manifest->size() + kestrove_shared::json::padding());
  auto b = ex::read_entry_bounded(*archive, "blobs/b", big.size());
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(text(*b), big);
  auto a = ex::read_entry_bounded(*archive, "blobs/a", 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "blobs/b", big.size() - 1)), SIZE_LIMIT);
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "blobs/c", 10)),
            "invalid ZIP archive: specified file not found in archive");
}

// Entries are read through a window of the file that grows while reads run on and starts
// small where they jump: entries larger than any window, and entries read out of archive
// order and again, come back whole, also into one buffer reused from entry to entry.
TEST_F(ArchiveTest, EntriesReadInAnyOrderAcrossReadWindows) {
  const std::vector<std::pair<std::string, std::size_t>> sizes = {{"blobs/a", 9 << 20},
                                                                  {"blobs/b", 70000},
                                                                  {"blobs/c", 0},
                                                                  {"blobs/d", 5 << 20},
                                                                  {"blobs/e", 1}};
  // The manifest takes the first place, so the parity test below starts at 1: blobs/a, c and e are
  // stored, blobs/b and d deflated.
  std::vector<kt::ZipEntry> entries = {{"manifest.json", kt::to_bytes("{}"), true}};
  std::map<std::string, std::string> content;
  for (const auto& [name, size] : sizes) {
    content[name] = noise(size);
    // Stored and deflated by turns, so both read paths cross the windows.
    entries.push_back({name, kt::to_bytes(content[name]), entries.size() % 2 == 0});
  }
  auto archive = ex::open_export_archive(libzip(entries));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  ex::EntryBytes reused;
  // The order jumps backwards, repeats d and b, and reads the empty c after entries with data, so
  // bytes left in the buffer from an earlier entry would show in the comparison.
  for (const char* name :
       {"blobs/d", "blobs/b", "blobs/a", "blobs/e", "blobs/c", "blobs/d", "blobs/b"}) {
    SCOPED_TRACE(name);
    auto read = ex::read_entry_into(*archive, name, ex::MAX_BLOB_BYTES,
                                    std::numeric_limits<std::uint64_t>::max(), reused);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(text(reused), content[name]);
    EXPECT_GE(reused.capacity(), reused.size() + kestrove_shared::json::padding());
  }
}

TEST_F(ArchiveTest, ArchiveSizeLimitIsInclusive) {
  auto at_limit = dir_ / "at.zip";
  auto above = dir_ / "above.zip";
  // The padding is a hole in a sparse file, so an archive of the full permitted size costs little
  // disk. Its entry sits at the far end, and the read below shows that the offsets pointing there
  // are followed.
  ASSERT_TRUE(kt::write_padded_archive(at_limit, {entry("manifest.json")}, ex::MAX_ARCHIVE_BYTES));
  ASSERT_EQ(fs::file_size(at_limit), ex::MAX_ARCHIVE_BYTES);
  ASSERT_TRUE(kt::write_padded_archive(above, {entry("manifest.json")}, ex::MAX_ARCHIVE_BYTES + 1));
  auto opened = ex::open_export_archive(at_limit);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto read = ex::read_entry_bounded(*opened, "manifest.json", 100);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(text(*read), "data");
  EXPECT_EQ(failure(ex::open_export_archive(above)), SIZE_LIMIT);
  // Refused before it is read as a ZIP: the bulk is not a ZIP at all.
  ASSERT_TRUE(kt::write_file(above, {}));
  // The file is now nothing but zeros. Were the size checked after parsing, the refusal would be
  // the text for a missing end record instead.
  fs::resize_file(above, ex::MAX_ARCHIVE_BYTES + 1);
  EXPECT_EQ(failure(ex::open_export_archive(above)), SIZE_LIMIT);
}

TEST_F(ArchiveTest, FileAndStructureFailures) {
  EXPECT_EQ(failure(ex::open_export_archive(dir_ / "missing.zip")),
            "archive I/O failed: No such file or directory (os error 2)");
  EXPECT_EQ(failure(ex::open_export_archive(dir_)),
            "archive I/O failed: Is a directory (os error 21)");
  auto not_zip = dir_ / "not.zip";
  ASSERT_TRUE(kt::write_file(not_zip, kt::to_bytes("this is not a zip archive at all")));
  EXPECT_EQ(failure(ex::open_export_archive(not_zip)),
            "invalid ZIP archive: invalid Zip archive: Could not find EOCD");
  auto empty = dir_ / "empty.zip";
  ASSERT_TRUE(kt::write_file(empty, {}));
  EXPECT_EQ(failure(ex::open_export_archive(empty)),
            "invalid ZIP archive: invalid Zip archive: Could not find EOCD");
  kt::RawZipOptions multi;
  multi.disk_number = 1;
  EXPECT_EQ(failure(ex::open_export_archive(raw({entry("a")}, multi))),
            "invalid ZIP archive: unsupported Zip archive: Multi-disk ZIP files are not supported");
  auto bad_header = entry("b");
  // The central directory still lists b correctly, so the refusal shows that opening reads local
  // headers too, beyond that of the first entry.
  bad_header.bad_local_signature = true;
  EXPECT_EQ(failure(ex::open_export_archive(raw({entry("a"), bad_header}))),
            "invalid ZIP archive: invalid Zip archive: Invalid local file header");
  // An archive without entries opens; its documents are then missing.
  auto nothing = ex::open_export_archive(raw({}));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_EQ(failure(ex::read_entry_bounded(*nothing, "manifest.json", ex::MAX_MANIFEST_BYTES)),
            "invalid ZIP archive: specified file not found in archive");
}

TEST_F(ArchiveTest, EntryCountLimit) {
  // ZIP64 end records carry counts beyond 65535; the limit counts names, checked before
  // any entry is opened (the encrypted entry would fail that).
  std::vector<kt::RawZipEntry> entries;
  entries.reserve(ex::MAX_ARCHIVE_ENTRIES + 1);
  for (std::uint64_t i = 0; i < ex::MAX_ARCHIVE_ENTRIES; ++i) {
    entries.push_back(entry("e" + std::to_string(i), ""));
  }
  kt::RawZipOptions zip64;
  // Without it the 16-bit count would be cut to its low bits for a number of entries above 65535.
  zip64.zip64 = true;
  auto at_limit = ex::open_export_archive(raw(entries, zip64));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->entry_names().size(), ex::MAX_ARCHIVE_ENTRIES);

  auto encrypted = entry("z");
  encrypted.flags = 1;
  entries.push_back(encrypted);
  // The archive breaks two rules, one name too many and an encrypted entry. The size text, not the
  // password one, shows which check comes first.
  EXPECT_EQ(failure(ex::open_export_archive(raw(entries, zip64))), SIZE_LIMIT);
  // A repeated name counts once.
  entries.back() = entry("e0");
  // There are still MAX_ARCHIVE_ENTRIES + 1 records, but the last repeats e0, so the number of
  // distinct names is back at the limit.
  EXPECT_TRUE(ex::open_export_archive(raw(entries, zip64)).has_value());
}

TEST_F(ArchiveTest, DirectoryClaimsBeyondTwiceTheLimitAreRefusedFirst) {
  // The end records claim more records than the directory holds: refused from the claim
  // alone, before libzip would size its index by it (or find the directory short).
  auto claim = [&](std::uint64_t records) {
    // This archive is 312 bytes long: local headers with data take 95, the directory 119 and the
    // end records 98. The ZIP64 record thus starts at 214, and its counts at 238 and 246.
    auto bytes = kt::build_raw_zip({entry("manifest.json"), entry("signature.json")},
                                   kt::RawZipOptions{.zip64 = true});
    // The ZIP64 end record's two counts sit 24 and 32 bytes into it; it starts 76 bytes
    // before the end (56 + the 20-byte locator; the end record is 22).
    const std::size_t end64 = bytes.size() - 22 - 20 - 56;
    for (std::size_t at : {end64 + 24, end64 + 32}) {
      for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(records >> (8 * i));
    }
    fs::path path = dir_ / ("claim" + std::to_string(records) + ".zip");
    EXPECT_TRUE(kt::write_file(path, bytes).has_value());
    return path;
  };
  EXPECT_EQ(failure(ex::open_export_archive(claim(2 * ex::MAX_ARCHIVE_ENTRIES + 1))), SIZE_LIMIT);
  EXPECT_EQ(failure(ex::open_export_archive(claim(5000000))), SIZE_LIMIT);
  // 2^62 records times 46 bytes, the least a record takes, no longer fits in 64 bits, so a check
  // that multiplied first could wrap round.
  EXPECT_EQ(failure(ex::open_export_archive(claim(std::uint64_t{1} << 62))), SIZE_LIMIT);
  // At the ceiling, the claim is libzip's to judge: the directory is short.
  EXPECT_EQ(failure(ex::open_export_archive(claim(2 * ex::MAX_ARCHIVE_ENTRIES))),
            "invalid ZIP archive: invalid Zip archive: Invalid central directory");
}

TEST_F(ArchiveTest, LibzipWrittenZip64ArchiveOpens) {
  std::vector<kt::ZipEntry> entries;
  // More than 65535 entries make libzip write ZIP64 end records of its own accord, which tries the
  // reader on a layout not built by hand here.
  for (int i = 0; i < 70000; ++i) entries.push_back({"e" + std::to_string(i), {}, false});
  auto archive = ex::open_export_archive(libzip(entries));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->entry_names().size(), 70000u);
}

TEST_F(ArchiveTest, UnsafeNamesFailTheOpen) {
  // In these two lists a .. part fails wherever it stands, a single . just at the front; a leading
  // slash and a backslash fail too. The message repeats the name as it was given.
  for (const char* name : {"../x", "./x", "/x", "a/../b", "a\\b", "", ".", "..", "a/.."}) {
    auto path = raw({entry("manifest.json"), entry(name)});
    EXPECT_EQ(failure(ex::open_export_archive(path)),
              std::string("archive contains an unsafe or unexpected entry: ") + name)
        << name;
  }
  // Left for the entry-set comparison.
  for (const char* name : {"a//b", "a/./b", "a/", "a/.", "blobs/"}) {
    auto path = raw({entry(name)});
    // Opening accepts these; EntrySetAgainstTheManifest shows a name such as blobs/ being refused
    // at the later comparison.
    EXPECT_TRUE(ex::open_export_archive(path).has_value()) << name;
  }
}

TEST_F(ArchiveTest, NamesAreDecodedAsFlagged) {
  // IBM code page 437 unless the entry says UTF-8.
  auto cp437 = entry("\x81.bin");
  // The literal is split because a hex escape takes as many hex digits as follow: \xBC2 would be
  // read as one escape.
  auto utf8 = entry(
      "\xC3\xBC"
      "2.bin");
  utf8.flags = 0x800;
  auto archive = ex::open_export_archive(raw({cp437, utf8}));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->entry_names(), (std::set<std::string, std::less<>>{"\xC3\xBC.bin",
                                                                        "\xC3\xBC"
                                                                        "2.bin"}));
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "\xC3\xBC.bin", 10)), "(ok)");
}

TEST_F(ArchiveTest, BytesBelow0x80AreThemselvesWithoutTheUtf8Flag) {
  // Code page 437 draws symbols for control bytes (0x01 is U+263A, 0x7F U+2302), but a
  // writer that leaves the flag off means ASCII by them; only bytes from 0x80 translate.
  struct Row {
    std::string raw;
    std::uint16_t flags;
    std::string decoded;
  };
  // The third row mixes both kinds: 0x01 and 0x02 stay, while 0x81, 0xE1 and 0xFF become two UTF-8
  // bytes each. In the fourth the flag is set and the name passes through unchanged.
  for (const Row& r : std::vector<Row>{
           {"a:b/c\x01"
            "d",
            0,
            "a:b/c\x01"
            "d"},
           {"tab\there\x1f\x7f", 0, "tab\there\x1f\x7f"},
           {"\x01\x81\x02\xe1\xff", 0, "\x01\xC3\xBC\x02\xC3\x9F\xC2\xA0"},  // ü, ß, no-break space
           {"tab\t\xC3\xBC", 0x800, "tab\t\xC3\xBC"},
           {"plain/name.bin", 0, "plain/name.bin"},
       }) {
    auto e = entry(r.raw);
    e.flags = r.flags;
    auto archive = ex::open_export_archive(raw({e}));
    ASSERT_TRUE(archive.has_value()) << r.raw << ": " << archive.error().message();
    EXPECT_EQ(archive->entry_names(), (std::set<std::string, std::less<>>{r.decoded})) << r.raw;
    EXPECT_EQ(failure(ex::read_entry_bounded(*archive, r.decoded, 10)), "(ok)") << r.raw;
  }
}

TEST_F(ArchiveTest, ReaderRefusalsAnywhereFailTheOpen) {
  // open_export_archive is given no manifest, so it cannot tell which entries matter; an encrypted
  // one fails the open even though nothing has asked for it.
  auto encrypted = entry("unnamed/by/manifest");
  encrypted.flags = 1;
  EXPECT_EQ(failure(ex::open_export_archive(raw({entry("manifest.json"), encrypted}))), PASSWORD);
  // build_raw_zip compresses for method 8 alone, so here the data goes in as is and the number in
  // the headers is what the reader refuses.
  for (std::uint16_t method : {1, 12, 14, 93, 95, 98}) {
    auto odd = entry("x");
    odd.method = method;
    EXPECT_EQ(failure(ex::open_export_archive(raw({odd}))),
              "invalid ZIP archive: unsupported Zip archive: Compression method not supported")
        << method;
  }
}

TEST_F(ArchiveTest, FileTypeFromExternalAttributes) {
  struct Row {
    const char* name;
    std::uint8_t system;
    std::uint32_t attributes;
    bool refused;
  };
  // The creator system decides how the attributes are read. For Unix the type bits in the upper 16
  // count, and no type at all passes. For MS-DOS the value 0x10 is refused but 0x11 is not, so a
  // directory with the read-only bit also set gets through. System 10 passes even with a symbolic
  // link mode.
  for (const Row& r : std::vector<Row>{
           {"unix regular file", kt::SYSTEM_UNIX, kt::UNIX_REGULAR_FILE, false},
           {"unix symbolic link", kt::SYSTEM_UNIX, kt::UNIX_SYMLINK, true},
           {"unix directory", kt::SYSTEM_UNIX, kt::UNIX_DIRECTORY, true},
           {"unix fifo", kt::SYSTEM_UNIX, 0010644u << 16, true},
           {"unix socket", kt::SYSTEM_UNIX, 0140644u << 16, true},
           {"unix, no attributes", kt::SYSTEM_UNIX, 0, false},
           {"ms-dos archive bit", kt::SYSTEM_MS_DOS, 0x20, false},
           {"ms-dos directory", kt::SYSTEM_MS_DOS, 0x10, true},
           {"ms-dos read-only directory", kt::SYSTEM_MS_DOS, 0x11, false},
           {"ntfs with a link mode", 10, kt::UNIX_SYMLINK, false},
       }) {
    auto e = entry("blob");
    e.creator_system = r.system;
    e.external_attributes = r.attributes;
    auto archive = ex::open_export_archive(raw({e}));
    // Opening succeeds for the refused rows as well; the type is judged when the entry is read.
    ASSERT_TRUE(archive.has_value()) << r.name;
    EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "blob", 100)),
              r.refused ? "archive contains an unsafe or unexpected entry: blob" : "(ok)")
        << r.name;
  }
}

TEST_F(ArchiveTest, CompressionRatioLimit) {
  // With 100 compressed bytes the ratio in whole numbers is 2099 / 100 = 20 and 2100 / 100 = 21.
  // One more byte of content moves the entry from accepted to refused.
  auto ratio20 = kt::deflate_to_exact_size(2099, 100);
  auto ratio21 = kt::deflate_to_exact_size(2100, 100);
  ASSERT_TRUE(ratio20 && ratio21);
  auto deflated = [](const char* name, const kt::ExactDeflate& d) {
    kt::RawZipEntry e;
    e.name = name;
    e.method = 8;
    e.content = d.content;
    // The search may have stopped at a level below 9, so compressing content again at the default
    // level could miss 100 bytes. content is still set, because the CRC and declared size come
    // from it.
    e.stored = d.compressed;
    return e;
  };
  auto zeros = entry("stored");
  // Stored data has a ratio of 1 however uniform it is, so 100000 zeros pass.
  zeros.content.assign(100000, 0);
  auto archive =
      ex::open_export_archive(raw({deflated("r20", *ratio20), deflated("r21", *ratio21), zeros}));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  auto r20 = ex::read_entry_bounded(*archive, "r20", 4096);
  ASSERT_TRUE(r20.has_value()) << r20.error().message();
  EXPECT_EQ(*r20, ratio20->content);
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "r21", 4096)), SIZE_LIMIT);
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "stored", 100000)), "(ok)");
}

TEST_F(ArchiveTest, DeclaredSizesThatLie) {
  std::string content = noise(5000);
  // The data, its CRC and its compressed size are true; the declared uncompressed size alone is
  // replaced.
  auto liar = [&](const char* name, std::uint64_t declared) {
    auto e = entry(name, content);
    e.method = 8;
    e.declared_size = declared;
    return e;
  };
  auto archive = ex::open_export_archive(raw({liar("small", 100), liar("exact", 5000)}));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  // More data than the cap arrives although the declared size is within it.
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "small", 1000)), SIZE_LIMIT);
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "exact", 4999)), SIZE_LIMIT);
  // Within the cap the data is what it is; the manifest's size and digest judge it later.
  auto small = ex::read_entry_bounded(*archive, "small", 10000);
  // A cap of 10000 covers the 5000 bytes that arrive, so the declared 100 neither cuts the data
  // short nor fails the read.
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(text(*small), content);
  auto exact = ex::read_entry_bounded(*archive, "exact", 5000);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(text(*exact), content);
}

TEST_F(ArchiveTest, OversizedDeclarationsDoNotClaimMemory) {
  // Twenty entries with no compressed data that each declare 200 MiB: reading them must
  // not make their declared sizes resident.
  std::vector<kt::RawZipEntry> entries;
  for (int i = 0; i < 20; ++i) {
    auto e = entry("blob" + std::to_string(i), "");
    e.declared_size = std::uint64_t{200} << 20;
    e.declared_compressed_size = 0;
    entries.push_back(std::move(e));
  }
  auto archive = ex::open_export_archive(raw(entries));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < 20; ++i) {
    auto bytes = ex::read_entry_bounded(*archive, "blob" + std::to_string(i), ex::MAX_BLOB_BYTES);
    // The read may fail or give an empty result; the test settles just that no data appears and
    // that memory stays low.
    if (bytes) {
      EXPECT_TRUE(bytes->empty());
    }
  }
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a peak in KiB on Linux, so the bound is 64 MiB. Filling a single buffer of the
  // declared 200 MiB could already go past it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory grew";
}

TEST_F(ArchiveTest, ReadErrorsAreReportedAsThemselves) {
  // "a" and "c" hold 64 KiB each, so that reading one moves the reader's window of the file
  // away from the local header of "b" between them.
  const std::string big(64 << 10, 'x');
  const fs::path path = raw({entry("a", big), entry("b", "data"), entry("c", big)});
  // The fixed part of a local header is 30 bytes, the name a is 1 and its data 65536, so b starts
  // at 65567.
  const std::uint64_t b_header = 30 + 1 + big.size();
  const std::string eio = "invalid ZIP archive: i/o error: Input/output error (os error 5)";
  // archive_faults is shared state that outlasts the test. The destructor clears it even when an
  // ASSERT returns early, so later tests do not inherit the fault.
  struct Reset {
    ~Reset() { ex::archive_faults() = {}; }
  } reset;

  // While the archive is opened: every local header is read then.
  ex::archive_faults() = {EIO, b_header, b_header + 30};
  EXPECT_EQ(failure(ex::open_export_archive(path)), eio);

  // Once it is open: the local header read when the entry is opened, then its data.
  ex::archive_faults() = {};
  auto archive = ex::open_export_archive(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  ASSERT_TRUE(ex::read_entry_bounded(*archive, "c", big.size()).has_value());
  ex::archive_faults() = {EIO, b_header, b_header + 30};
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "b", 100)), eio);
  // Offset 40000 lies in the data of a, which runs from 31 to 65566. The fault leaves the local
  // header alone, so the error takes the form of a data failure instead of an invalid archive.
  ex::archive_faults() = {EIO, 40000, 40001};
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "a", big.size())),
            "archive I/O failed: Input/output error (os error 5)");
}

TEST_F(ArchiveTest, DataFailuresAreIoErrors) {
  auto bad_crc = entry("crc", "hello");
  bad_crc.crc32 = 1234;
  auto bad_crc_deflated = bad_crc;
  bad_crc_deflated.name = "crc8";
  bad_crc_deflated.method = 8;
  auto corrupt = entry("corrupt", "hello");
  corrupt.method = 8;
  // Replaces the compressed form alone; the CRC and size still describe hello, so the broken
  // stream is the sole fault.
  corrupt.stored = kt::ZipBytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto archive = ex::open_export_archive(raw({bad_crc, bad_crc_deflated, corrupt}));
  // Opening does not check entry data, so the damage shows up at the read.
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "crc", 100)),
            "archive I/O failed: Invalid checksum");
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "crc8", 100)),
            "archive I/O failed: Invalid checksum");
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "corrupt", 100)),
            "archive I/O failed: corrupt deflate stream");
}

TEST_F(ArchiveTest, RepeatedNameMeansTheLastRecord) {
  auto path = raw(
      {entry("manifest.json", "first"), entry("signature.json"), entry("manifest.json", "second")});
  auto archive = ex::open_export_archive(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->entry_names().size(), 2u);
  auto bytes = ex::read_entry_bounded(*archive, "manifest.json", 100);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text(*bytes), "second");
  // Only the last record is an entry: an encrypted earlier one is never opened.
  auto hidden = entry("blob", "old");
  hidden.flags = 1;
  auto shadowed = ex::open_export_archive(raw({hidden, entry("blob", "new")}));
  ASSERT_TRUE(shadowed.has_value()) << shadowed.error().message();
  EXPECT_EQ(text(*ex::read_entry_bounded(*shadowed, "blob", 100)), "new");
}

TEST_F(ArchiveTest, DocumentCaps) {
  auto path = raw({entry("signature.json", std::string(ex::MAX_SIGNATURE_BYTES + 1, ' ')),
                   entry("manifest.json", std::string(ex::MAX_SIGNATURE_BYTES, ' '))});
  auto archive = ex::open_export_archive(path);
  ASSERT_TRUE(archive.has_value());
  // The cap comes from the argument, not the name: one byte over it fails, and manifest.json with
  // exactly that many passes.
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "signature.json", ex::MAX_SIGNATURE_BYTES)),
            SIZE_LIMIT);
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "manifest.json", ex::MAX_SIGNATURE_BYTES)),
            "(ok)");
}

TEST_F(ArchiveTest, EntrySetAgainstTheManifest) {
  km::ExportManifest m = manifest_naming({"changesets/1"});
  km::DatasetExportRecord d;
  d.blob_path = "datasets/1";
  d.metadata_path = "datasets/1.meta";
  m.datasets.push_back(d);
  km::WrappedKeyExportRecord w;
  w.blob_path = "keys/1";
  m.wrapped_keys.push_back(w);
  m.checkpoint.emplace().blob_path = "checkpoint";
  // The two documents belong to the expected set though no record names them, and a dataset adds
  // two names, its blob and its metadata.
  EXPECT_EQ(
      ex::expected_entry_names(m),
      (std::set<std::string_view>{"changesets/1", "checkpoint", "datasets/1", "datasets/1.meta",
                                  "keys/1", "manifest.json", "signature.json"}));

  std::vector<kt::RawZipEntry> exact;
  for (std::string_view name : ex::expected_entry_names(m))
    exact.push_back(entry(std::string(name)));
  auto archive = ex::open_export_archive(raw(exact));
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(failure(ex::check_entry_set(*archive, m)), "(ok)");

  const std::string mismatch =
      "archive contains an unsafe or unexpected entry: entry set does not match signed manifest";
  auto extra = exact;
  extra.push_back(entry("readme.txt"));
  auto directory = exact;
  // UnsafeNamesFailTheOpen lets this name through, so it is this comparison that has to catch it.
  directory.push_back(entry("blobs/", ""));
  auto missing = exact;
  // The names came out of a sorted set, so the last one, dropped here, is signature.json.
  missing.pop_back();
  for (const auto* entries : {&extra, &directory, &missing}) {
    auto other = ex::open_export_archive(raw(*entries));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(failure(ex::check_entry_set(*other, m)), mismatch);
  }
}

TEST_F(ArchiveTest, BlobMapHoldsEveryBlobAndNoDocument) {
  auto m = manifest_naming({"b/2", "b/1"});
  for (auto& c : m.changesets) c.ciphertext_bytes = 3;
  auto archive = ex::open_export_archive(raw(
      {entry("manifest.json"), entry("signature.json"), entry("b/1", "one"), entry("b/2", "two")}));
  ASSERT_TRUE(archive.has_value());
  auto blobs = ex::read_blob_map(*archive, m);
  ASSERT_TRUE(blobs.has_value()) << blobs.error().message();
  ASSERT_EQ(blobs->size(), 2u);
  EXPECT_EQ(text(blobs->at("b/1")), "one");
  EXPECT_EQ(text(blobs->at("b/2")), "two");

  auto link = entry("b/2", "target");
  link.external_attributes = kt::UNIX_SYMLINK;
  // The link mode does not fail the open; reading the blob map does. b/1 holds 4 bytes against a
  // signed 3, which is within the one extra byte a read takes, so b/2 is what fails.
  auto with_link = ex::open_export_archive(
      raw({entry("manifest.json"), entry("signature.json"), entry("b/1"), link}));
  ASSERT_TRUE(with_link.has_value());
  EXPECT_EQ(failure(ex::read_blob_map(*with_link, m)),
            "archive contains an unsafe or unexpected entry: b/2");
}

TEST_F(ArchiveTest, BlobsAreReadOnlyUpToTheirSignedSizePlusOne) {
  // Trusted sizes bound the reads: a longer entry arrives one byte over its signed size
  // (its length check fails later); a shorter or exact one arrives whole and checked.
  std::string content = noise(50000);
  // Three sizes disagree: the entry holds 50000 bytes, declares 100 and is signed as 10.
  auto liar = entry("b/long", content);
  liar.method = 8;
  liar.declared_size = 100;
  auto bad_crc = entry("b/crc", "hello");
  bad_crc.crc32 = 1234;
  auto m = manifest_naming({"b/long", "b/exact", "b/short", "b/crc"});
  m.changesets[0].ciphertext_bytes = 10;
  m.changesets[1].ciphertext_bytes = 5;
  m.changesets[2].ciphertext_bytes = 9;
  m.changesets[3].ciphertext_bytes = 5;
  auto archive =
      ex::open_export_archive(raw({entry("manifest.json"), entry("signature.json"), liar,
                                   entry("b/exact", "exact"), entry("b/short", "short")}));
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  // The archive has no b/crc, so its record is dropped before the blobs are read; a later part of
  // the test uses that entry on its own.
  m.changesets.pop_back();
  auto blobs = ex::read_blob_map(*archive, m);
  ASSERT_TRUE(blobs.has_value()) << blobs.error().message();
  // Signed as 10, so 11 bytes arrive: enough for a later length check to see that the entry is too
  // long, without keeping the rest.
  EXPECT_EQ(text(blobs->at("b/long")), content.substr(0, 11));
  EXPECT_EQ(text(blobs->at("b/exact")), "exact");
  EXPECT_EQ(text(blobs->at("b/short")), "short");
  // The data of an entry within its signed size is still checked to its end.
  auto with_crc =
      ex::open_export_archive(raw({entry("manifest.json"), entry("signature.json"), bad_crc}));
  ASSERT_TRUE(with_crc.has_value());
  auto crc_only = manifest_naming({"b/crc"});
  // The 5 bytes of hello match the signed size, so the read reaches the end of the entry and the
  // CRC is compared. A read cut short, as for b/long, has no complete data to check.
  crc_only.changesets[0].ciphertext_bytes = 5;
  EXPECT_EQ(failure(ex::read_blob_map(*with_crc, crc_only)),
            "archive I/O failed: Invalid checksum");
  // Caps still hold: more than MAX_BLOB_BYTES is refused however large the signed size.
  EXPECT_EQ(failure(ex::read_entry_bounded(*archive, "b/long", 1000, 5000)), SIZE_LIMIT);
  // The stop at 11 comes before the cap of 100, and the result is a short read rather than a
  // refusal.
  auto stopped = ex::read_entry_bounded(*archive, "b/long", 100, 11);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->size(), 11u);
}

TEST_F(ArchiveTest, BlobsLargeEnoughForArenasArriveWhole) {
  // Megabytes of blobs go into arenas (changesets and checkpoint apart from the rest):
  // every blob, stored or deflated, longer or shorter than signed, arrives as it would
  // without them, with zeroed padding after it, and outlives the archive.
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const std::string big = noise(3 * MIB);
  // noise has a fixed seed, so without the shift of 5 this would be a prefix of big, and blobs put
  // in each other's place could go unnoticed. The result is exactly 2 MiB long.
  const std::string other = noise(2 * MIB + 5).substr(5);
  auto deflated = entry("c/1", big);
  deflated.method = 8;
  auto longer = entry("c/2", other);
  longer.method = 8;
  auto m = manifest_naming({"c/1", "c/2", "c/3"});
  m.changesets[0].ciphertext_bytes = big.size();
  // Signed 10 bytes short: one byte past that is kept, so size - 9 arrive.
  m.changesets[1].ciphertext_bytes = other.size() - 10;
  // The opposite case: 3 MiB signed, 5 bytes present, so the blob must end at its real length.
  m.changesets[2].ciphertext_bytes = 3 * MIB;
  km::CheckpointExportRecord checkpoint;
  checkpoint.blob_path = "k";
  checkpoint.ciphertext_bytes = 4;
  m.checkpoint = checkpoint;
  km::DatasetExportRecord dataset;
  dataset.blob_path = "d/1";
  dataset.ciphertext_bytes = other.size();
  dataset.metadata_path = "d/1.meta";
  dataset.metadata_bytes = 2 * MIB;
  m.datasets.push_back(dataset);

  // Declared outside the block, so the archive is destroyed before the blobs are compared.
  std::optional<ex::BlobMap> blobs;
  {
    auto archive = ex::open_export_archive(raw(
        {entry("manifest.json"), entry("signature.json"), deflated, longer, entry("c/3", "short"),
         entry("k", "ckpt"), entry("d/1", other), entry("d/1.meta", big.substr(0, 2 * MIB))}));
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    auto read = ex::read_blob_map(*archive, m);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    blobs = std::move(*read);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"c/1", big},   {"c/2", other.substr(0, other.size() - 9)}, {"c/3", "short"}, {"k", "ckpt"},
      {"d/1", other}, {"d/1.meta", big.substr(0, 2 * MIB)},
  };
  ASSERT_EQ(blobs->size(), expected.size());
  for (const auto& [name, content] : expected) {
    const ex::EntryBytes& b = blobs->at(name);
    // EXPECT_TRUE with == keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(text(b) == content) << name << ": " << b.size() << " bytes";
    // ASSERT, because the next check reads past end() and needs this capacity to be there.
    ASSERT_GE(b.capacity(), b.size() + kestrove_shared::json::padding()) << name;
    EXPECT_TRUE(std::all_of(b.end(), b.end() + kestrove_shared::json::padding(),
                            [](std::uint8_t x) { return x == 0; }))
        << name;
  }
}

// No fixture is needed, as the limit is checked on the manifest's own total without an archive.
TEST(SignedByteLimit, IsInclusive) {
  km::ExportManifest m;
  m.counts.ciphertext_bytes = ex::MAX_SIGNED_CIPHERTEXT_BYTES;
  EXPECT_TRUE(ex::check_signed_byte_limit(m).has_value());
  m.counts.ciphertext_bytes += 1;
  EXPECT_EQ(failure(ex::check_signed_byte_limit(m)), SIZE_LIMIT);
}
