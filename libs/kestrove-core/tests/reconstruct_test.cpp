// Replaying decrypted changesets into a fresh database and reading the synchronised
// tables back: the per-item checks and their messages, the value conversion, the
// temporary directory's lifetime, and every golden history replayed through the full
// schema with our runtime.
#include "kestrove_core/export/reconstruct.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "kestrove_shared/util/json.hpp"
#include "test_support/files.hpp"
#include "test_support/golden.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = kestrove_shared::json;
using namespace kestrove_core::export_;

namespace {

const fs::path RUNTIME = fs::path(KESTROVE_CRSQLITE_PATH);

Plaintext text(std::string_view s) {
  return Plaintext::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

using kestrove_test::read_file;

// A history in memory, handed over item by item as the pipeline hands over what it decrypts;
// with `fault_at`, the source fails when asked for that item, as the pipeline does when a
// record turns out faulty.
class ListSource final : public ReplaySource {
 public:
  explicit ListSource(std::vector<ReplayItem> items,
                      std::optional<std::size_t> fault_at = std::nullopt)
      : items_(std::move(items)), fault_at_(fault_at) {}
  std::size_t size() const override { return items_.size(); }
  std::size_t text_bytes() const override {
    std::size_t bytes = 0;
    for (const ReplayItem& item : items_) bytes += item.plaintext.size();
    return bytes;
  }
  std::expected<ReplayItem, ExportError> next() override {
    const std::size_t index = asked++;
    if (index == fault_at_) return std::unexpected(ExportError::decrypt(items_[index].id));
    return std::move(items_[index]);
  }
  std::size_t asked = 0;  // how many items the replay asked for

 private:
  std::vector<ReplayItem> items_;
  std::optional<std::size_t> fault_at_;
};

// Family name to row objects, as the document holds them.
using EntityFamilies = std::map<std::string, std::vector<json::Value>>;

// The entity_families object a state streams, read back from the written bytes.
// `text_out` receives the bytes as written.
std::expected<EntityFamilies, ExportError> written_families(const ReconstructedState& state,
                                                            std::string* text_out = nullptr) {
  int fd = ::memfd_create("entity-families", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string text;
  {
    json::Writer w(fd);
    if (auto r = state.write_entity_families(w); !r) {
      ::close(fd);
      return std::unexpected(r.error());
    }
    EXPECT_TRUE(w.finish().has_value());
  }
  text.resize(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  if (text_out) *text_out = text;
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  EntityFamilies families;
  for (const auto& [name, rows] : value->get<json::Object>())
    families[name] = rows.get<json::Array>();
  return families;
}

// A private TMPDIR, so the test can see that nothing is left behind.
class ReconstructTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(RUNTIME)) GTEST_SKIP() << "runtime not built";
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  std::expected<EntityFamilies, ExportError> replay(
      const std::vector<std::pair<std::string, Plaintext>>& items,
      const std::optional<std::pair<std::string, Plaintext>>& cp = {},
      const fs::path& runtime = RUNTIME, std::string* text_out = nullptr,
      const ReplayLimits& limits = {}) {
    std::vector<ReplayItem> list;
    if (cp) list.push_back({cp->first, cp->second});
    for (const auto& [id, p] : items) list.push_back({id, p});
    ListSource source(std::move(list));
    auto state = reconstruct_entity_state(source, runtime, limits);
    if (!state) return std::unexpected(state.error());
    return written_families(*state, text_out);
  }

  kestrove_test::TempDir tmp_dir_{"kestrove-tmpdir"};
  const fs::path tmp_ = tmp_dir_.path();
  std::optional<std::string> old_tmpdir_;
};

const char* CONTACT_ROW =
    R"({"tbl":"contact","pk":"AQsFY29uLTE=","cid":"first_name","val":"Ann","vt":"t","cv":1,"dv":1,)"
    R"("sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":0})";

}  // namespace

TEST_F(ReconstructTest, NoHistoryGivesElevenEmptyFamilies) {
  {
    // The database stays open, in its temporary directory, until the state goes.
    ListSource none({});
    auto state = reconstruct_entity_state(none, RUNTIME);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_FALSE(tmp_is_empty());
    ASSERT_TRUE(written_families(*state).has_value());
  }
  EXPECT_TRUE(tmp_is_empty());
  auto r = replay({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 11u);
  for (const auto& [name, rows] : *r) EXPECT_TRUE(rows.empty()) << name;
  EXPECT_TRUE(r->contains("activity_history"));
  EXPECT_TRUE(r->contains("synced_pref"));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ReconstructTest, ItemChecksAndTheirMessages) {
  struct Case {
    std::string plaintext, message;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "changeset c1 is invalid JSON: invalid type: map, expected a sequence"},
           {"[]", "changeset c1 contains no change rows"},
           {" [] ", "changeset c1 contains no change rows"},
           {"[5]", "changeset c1 has a row without a table"},
           {"[{}]", "changeset c1 has a row without a table"},
           {R"([{"tbl": 5}])", "changeset c1 has a row without a table"},
           {R"([{"tbl": "message"}])", "changeset c1 references unexpected table message"},
           {R"([{"tbl": "Contact"}])", "changeset c1 references unexpected table Contact"},
           {std::string("[") + CONTACT_ROW + R"(, {"tbl": "message"}])",
            "changeset c1 references unexpected table message"},
           {R"([{"tbl": "contact", "cid": "x"}])",
            "changeset c1 could not be applied: malformed changeset row: missing 'pk'"},
       }) {
    SCOPED_TRACE(c.plaintext);
    auto r = replay({{"c1", text(c.plaintext)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ExportError::Kind::Reconstruction);
    EXPECT_EQ(r.error().message(), "export reconstruction failed: " + c.message);
    EXPECT_TRUE(tmp_is_empty());
  }
  auto r = replay({{"c1", text("[1,")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(
      "export reconstruction failed: changeset c1 is invalid JSON: "));
}

// Items are checked one ahead of the one being applied: whatever the next item holds, the
// first faulty item in history order is the one reported, and nothing of it stays behind.
TEST_F(ReconstructTest, TheFirstFaultyItemInHistoryOrderIsReported) {
  const std::string good = std::string("[") + CONTACT_ROW + "]";
  const std::string refused = R"([{"tbl": "contact", "cid": "x"}])";
  const std::string invalid = "[1,";
  std::string large = "[";
  for (int i = 0; i < 64; ++i) large += std::string(i ? "," : "") + CONTACT_ROW;
  large += "]";
  const std::string refused_text =
      "changeset c2 could not be applied: malformed changeset row: missing 'pk'";
  const std::string invalid_text = "is invalid JSON: ";
  struct Case {
    std::vector<std::string> items;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{good, refused, invalid}, refused_text},
           {{good, refused, "[5]"}, refused_text},
           {{good, invalid, refused}, "changeset c2 " + invalid_text},
           {{good, "[]", invalid}, "changeset c2 contains no change rows"},
           {{refused, good},
            "changeset c1 could not be applied: malformed changeset row: "
            "missing 'pk'"},
           {{good, large, invalid}, "changeset c3 " + invalid_text},
           {{good, large, refused},
            "changeset c3 could not be applied: malformed changeset "
            "row: missing 'pk'"},
           {{large, invalid, good}, "changeset c2 " + invalid_text},
       }) {
    std::vector<std::pair<std::string, Plaintext>> items;
    for (const auto& item : c.items) {
      items.emplace_back("c" + std::to_string(items.size() + 1), text(item));
    }
    SCOPED_TRACE(c.message);
    // Items above 4 KiB are walked in slices, and are never checked ahead.
    auto r = replay(items, {}, RUNTIME, nullptr, ReplayLimits{.slice_above = 4096});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("export reconstruction failed: " + c.message))
        << r.error().message();
    EXPECT_TRUE(tmp_is_empty());
  }
}

// A fault of the source (a record that did not decrypt, say) ends the replay when the
// faulty item is asked for: it is the outcome, nothing later is asked for, and nothing is
// left behind. The items before it are replayed, or fail, as they would without it.
TEST_F(ReconstructTest, AFaultOfTheSourceEndsTheReplay) {
  const std::string good = std::string("[") + CONTACT_ROW + "]";
  std::string large = "[";
  for (int i = 0; i < 64; ++i) large += std::string(i ? "," : "") + CONTACT_ROW;
  large += "]";
  const std::string source_fault = "ciphertext authentication failed for c";
  struct Case {
    std::vector<std::string> items;
    std::size_t fault_at;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{good, good, good}, 0, source_fault + "1"},
           {{good, good, good, good}, 2, source_fault + "3"},
           // Large items are walked in slices and never checked ahead.
           {{large, good, large}, 2, source_fault + "3"},
           {{good, large, good}, 1, source_fault + "2"},
           // An item that fails its checks before the faulty one is asked for.
           {{"[1,", good}, 1, "export reconstruction failed: changeset c1 is invalid JSON: "},
       }) {
    SCOPED_TRACE(c.message);
    std::vector<ReplayItem> items;
    for (const auto& item : c.items) {
      items.push_back({"c" + std::to_string(items.size() + 1), text(item)});
    }
    ListSource source(std::move(items), c.fault_at);
    auto r = reconstruct_entity_state(source, RUNTIME, ReplayLimits{.slice_above = 4096});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_LE(source.asked, c.fault_at + 1);
    EXPECT_TRUE(tmp_is_empty());
  }
}

// Integers beyond 64 bits are JSON the fast reader refuses: such a document is checked and
// applied from the full reader's value, with the same texts; a number beyond a double is
// still invalid.
TEST_F(ReconstructTest, IntegersBeyond64BitsAreStillJson) {
  const std::string big = "123456789012345678901234567890";
  struct Case {
    std::string plaintext, message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"n": )" + big + "}",
            "changeset c1 is invalid JSON: invalid type: expected a sequence"},
           {"[" + big + "]", "changeset c1 has a row without a table"},
           {R"([{"tbl": "message", "n": )" + big + "}]",
            "changeset c1 references unexpected table message"},
           {R"([{"tbl":"contact","cid":"x","pk":"AQ==","sid":"","cv":)" + big + "}]",
            "changeset c1 could not be applied: malformed changeset row: missing/non-int 'cv'"},
           {"[" + std::string(CONTACT_ROW) + R"(, {"tbl": "contact", "n": 1e400}])",
            "changeset c1 is invalid JSON: Problem while parsing a number"},
       }) {
    SCOPED_TRACE(c.plaintext);
    auto r = replay({{"c1", text(c.plaintext)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "export reconstruction failed: " + c.message);
  }
  // Applied: an unknown member holding one, and a real column given one.
  const std::string rows =
      std::string("[") + CONTACT_ROW + R"(,{"tbl":"work_log","pk":"AQsFbG9nLTE=","n":)" + big +
      R"(,"cid":"started_at","val":18446744073709551616,"vt":"f","cv":1,"dv":1,)"
      R"("sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":1}])";
  auto r = replay({{"c1", text(rows)}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->at("contacts").size(), 1u);
  ASSERT_EQ(r->at("work_logs").size(), 1u);
  std::string log = json::to_compact(r->at("work_logs")[0]);
  EXPECT_NE(log.find(R"("started_at":1.8446744073709552e19)"), std::string::npos) << log;
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ReconstructTest, CheckpointIsCheckedFirstUnderItsOwnId) {
  auto r = replay({{"c1", text("[]")}}, std::pair<std::string, Plaintext>{"cp-9", text("[\xff]")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "export reconstruction failed: changeset cp-9 is not UTF-8 JSON");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ReconstructTest, ValuesAndMemberOrder) {
  // A BLOB in a text column, a negative integer, a real; members sorted by name.
  std::string rows =
      std::string("[") + CONTACT_ROW +
      R"(,{"tbl":"contact","pk":"AQsFY29uLTE=","cid":"last_name","val":"AAEC","vt":"b","cv":1,"dv":1,)"
      R"("sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":1})"
      R"(,{"tbl":"work_log","pk":"AQsFbG9nLTE=","cid":"duration_seconds","val":-1,"vt":"i","cv":1,"dv":1,)"
      R"("sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":2})"
      R"(,{"tbl":"work_log","pk":"AQsFbG9nLTE=","cid":"started_at","val":1.5,"vt":"f","cv":1,"dv":1,)"
      R"("sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":3}])";
  std::string written;
  auto r = replay({{"c1", text(rows)}}, std::nullopt, RUNTIME, &written);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // As written, not only as read back: families and columns in byte order of their names.
  auto at = [&](std::string_view name) { return written.find("\"" + std::string(name) + "\""); };
  EXPECT_LT(at("activity_items"), at("activity_resources"));
  EXPECT_LT(at("contact_notes"), at("contacts"));
  EXPECT_LT(at("first_name"), at("last_name"));
  EXPECT_LT(at("data"), at("encoding"));
  ASSERT_EQ(r->at("contacts").size(), 1u);
  const auto& contact = r->at("contacts")[0].get<json::Object>();
  for (std::size_t i = 1; i < contact.size(); ++i)
    EXPECT_LT(contact[i - 1].first, contact[i].first);
  std::string compact = json::to_compact(r->at("contacts")[0]);
  EXPECT_NE(compact.find(R"("first_name":"Ann")"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("last_name":{"data":"AAEC","encoding":"base64","sqlite_type":"blob"})"),
            std::string::npos)
      << compact;
  std::string log = json::to_compact(r->at("work_logs")[0]);
  EXPECT_NE(log.find(R"("duration_seconds":-1)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("started_at":1.5)"), std::string::npos) << log;
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ReconstructTest, RuntimeThatIsNotALibrary) {
  fs::path fake = tmp_ / "fake.so";
  std::ofstream(fake) << "not a library";
  auto r = replay({}, std::nullopt, fake);
  fs::remove(fake);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(
      "export reconstruction failed: cr-sqlite: failed to load cr-sqlite extension at " +
      fake.string() + ": "))
      << r.error().message();
  EXPECT_TRUE(tmp_is_empty());
}

namespace {

// The outcome of one replay, comparable across ways of walking the items: the error's text,
// or the document as written.
std::string outcome_of(const std::expected<EntityFamilies, ExportError>& r,
                       const std::string& written) {
  return r ? "written: " + written : "error: " + r.error().message();
}

const std::string SECOND_ROW =
    R"({"tbl":"contact","pk":"AQsFY29uLTI=","cid":"last_name","val":"],[{\"tbl\":\"x\"},\\","vt":"t",)"
    R"("cv":2,"dv":1,"sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":1})";
const std::string LOG_ROW =
    R"({"tbl":"work_log","pk":"AQsFbG9nLTE=","cid":"duration_seconds","val":-7,"vt":"i","cv":1,)"
    R"("dv":1,"sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":2})";

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

// A large item is walked in slices of elements, each parsed on its own; whatever it holds,
// the result is the one-tree parse's: the same text for every fault (a syntax error or a
// depth beyond the parser's anywhere outranks an earlier row's table fault), the same
// document for every item applied. Each document runs whole, then sliced at every element,
// every few elements and in one slice.
TEST_F(ReconstructTest, SlicedWalkAgreesWithTheWholeDocument) {
  const std::string r1 = CONTACT_ROW;
  const std::string big = "123456789012345678901234567890";
  const std::vector<std::string> documents = {
      "[" + r1 + "]",
      " \n[" + r1 + " ,\r\n" + SECOND_ROW + "\t, " + LOG_ROW + "]\n ",
      "[" + r1 + "," + r1 + "]",
      "[" + r1 + "," + R"({"tbl":"work_log","n":)" + big + "," + LOG_ROW.substr(1) + "]",
      "[" + r1 + ",]",
      "[," + r1 + "]",
      "[" + r1 + "] x",
      "[" + r1 + "][" + r1 + "]",
      "[" + r1,
      "\xEF\xBB\xBF[" + r1 + "]",
      "[ ]",
      "{}",
      "[" + r1 + R"(, {"tbl":"message"}, {])",
      "[" + r1 + R"(, {"tbl":"message"}, 1e400])",
      "[" + r1 + R"(, {"tbl":"message"}, ")" + r1 + "]",
      R"([{"tbl":"message"}, )" + r1 + "]",
      "[" + r1 + R"(, {"tbl":"contact","tbl":"message"}])",
      "[" + r1 + R"(, {"tbl":"message","tbl":"contact","cid":"x"}])",
      "[" + r1 + R"(, {"tbl":"contact","x":"a)" + "\t" + R"(b"}])",
      "[" + r1 + R"(, {"tbl":"contact","x":"\xff"}])",
      "[" + r1 + ", -0, 0.5]",
      "[" + r1 + "," + nested(1022) + "]",
      "[" + r1 + "," + nested(1023) + "]",
      "[" + r1 + "," + nested(1024) + "]",
      "[" + r1 + R"(, {"tbl":"contact","x":)" + nested(1022) + "}]",
      "[" + r1 + R"(, {"tbl":"contact","x":)" + nested(1023) + "}]",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc.substr(0, 200));
    std::string written;
    auto whole = replay({{"c1", text(doc)}}, std::nullopt, RUNTIME, &written);
    const std::string expected = outcome_of(whole, written);
    for (std::size_t slice_bytes : {std::size_t{0}, std::size_t{200}, std::size_t{1} << 20}) {
      SCOPED_TRACE(slice_bytes);
      auto sliced = replay({{"c1", text(doc)}}, std::nullopt, RUNTIME, &written, {0, slice_bytes});
      EXPECT_EQ(outcome_of(sliced, written), expected);
    }
  }
  EXPECT_TRUE(tmp_is_empty());
}

// Seeded random edits of a valid history (bytes deleted, inserted, replaced, ranges
// repeated) replayed whole and sliced: the same text or the same document every time.
TEST_F(ReconstructTest, SlicedWalkAgreesOnRandomEdits) {
  const std::string base =
      std::string("[") + CONTACT_ROW + "," + SECOND_ROW + ", " + LOG_ROW + "," +
      R"({"tbl":"work_log","pk":"AQsFbG9nLTE=","cid":"started_at",)" +
      R"("val":1.5e3,"vt":"f","cv":1,"dv":1,"sid":"qV3aQHydgwkqN7j7VwSvSA==",)" +
      R"("cl":1,"seq":3}])";
  const std::string alphabet = " \n[]{},:\"\\-.0123456789eatlru";
  std::mt19937 random(20261215);
  auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int applied = 0;
  for (int round = 0; round < 80; ++round) {
    std::string doc = base;
    for (std::size_t edits = 1 + below(3); edits > 0 && !doc.empty(); --edits) {
      const std::size_t at = below(doc.size());
      switch (below(4)) {
        case 0:
          doc.erase(at, 1);
          break;
        case 1:
          doc.insert(at, 1, alphabet[below(alphabet.size())]);
          break;
        case 2:
          doc[at] = alphabet[below(alphabet.size())];
          break;
        default:
          doc.insert(at, doc.substr(at, below(40)));
      }
    }
    SCOPED_TRACE(doc);
    std::string written;
    auto whole = replay({{"c1", text(doc)}}, std::nullopt, RUNTIME, &written);
    const std::string expected = outcome_of(whole, written);
    if (whole) ++applied;
    const std::size_t slice_bytes = below(3) == 0 ? std::size_t{1} << 20 : below(120);
    auto sliced = replay({{"c1", text(doc)}}, std::nullopt, RUNTIME, &written, {0, slice_bytes});
    ASSERT_EQ(outcome_of(sliced, written), expected) << "slice bytes " << slice_bytes;
  }
  // The edits leave some histories applicable, so applied state is compared too.
  EXPECT_GT(applied, 0);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ReconstructTest, GoldenHistoriesThroughTheFullSchema) {
  const std::vector<std::string> scenarios = kestrove_test::golden_scenarios();
  ASSERT_FALSE(scenarios.empty()) << "golden histories missing: " << kestrove_test::golden_dir();
  for (const auto& name : scenarios) {
    SCOPED_TRACE(name);
    const fs::path dir = kestrove_test::golden_scenario(name);
    auto history = json::parse(read_file(dir / "changesets.json"));
    auto expected = json::parse(read_file(dir / "expected.json"));
    ASSERT_TRUE(history && expected);
    std::vector<std::pair<std::string, Plaintext>> items;
    int n = 0;
    for (const auto& cs : history->get<json::Array>()) {
      items.emplace_back("cs-" + std::to_string(++n), text(json::to_compact(cs)));
    }
    // Whole, and with every item walked one element per slice.
    for (const ReplayLimits& limits : {ReplayLimits{}, ReplayLimits{0, 0}}) {
      SCOPED_TRACE(limits.slice_above);
      auto r = replay(items, std::nullopt, RUNTIME, nullptr, limits);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      for (const auto& [family, rows] : expected->get<json::Object>()) {
        SCOPED_TRACE(family);
        ASSERT_TRUE(r->contains(family));
        const auto& got = r->at(family);
        json::Array want = rows.get<json::Array>();
        if (family == "synced_pref") {
          // That table has no id column: its recorded rows are in storage order, which
          // depends on replay history; key order, which we read in, does not.
          auto key_of = [](const json::Value& row) {
            std::pair<std::string, std::string> k;
            for (const auto& [name, v] : row.get<json::Object>()) {
              if (name == "namespace") k.first = v.get<std::string>();
              if (name == "key") k.second = v.get<std::string>();
            }
            return k;
          };
          std::sort(want.begin(), want.end(), [&](const json::Value& a, const json::Value& b) {
            return key_of(a) < key_of(b);
          });
        }
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(json::to_compact(got[i]), json::to_compact(want[i])) << "row " << i;
        }
      }
    }
  }
  EXPECT_TRUE(tmp_is_empty());
}
