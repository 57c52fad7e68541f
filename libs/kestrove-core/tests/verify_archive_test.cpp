// The check without a secret against a key ring of the test's own (the compiled ring's
// private halves are nowhere): which ring entry is named as trusted, and what a signature
// fault says about the claimed and the trusted keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "kestrove_core/export/verify.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "test_support/temp_dir.hpp"

namespace ex = kestrove_core::export_;
namespace kt = kestrove_core::testing;
namespace fs = std::filesystem;

namespace {

std::string fingerprint(const std::string& key_base64) {
  auto key = kestrove_shared::base64::decode(key_base64);
  EXPECT_TRUE(key.has_value());
  return ex::key_fingerprint(*key);
}

class VerifyArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { signer_.add_recovery_wrap("K7QD9XWM3HTBE5RAVN2C8PJF"); }

  fs::path write(const kt::ExportBuilder& b,
                 const std::function<void(kt::BuiltArchive&)>& tamper = {}) {
    auto built = b.build();
    EXPECT_TRUE(built.has_value());
    if (tamper) tamper(*built);
    const fs::path path = tmp_.path() / "export.zip";
    fs::remove(path);
    EXPECT_TRUE(kt::write_zip(path, built->entries).has_value());
    return path;
  }

  kestrove_test::TempDir tmp_{"kestrove-verify-archive"};
  kt::ExportBuilder signer_{11};
  const std::string key_ = signer_.public_key_base64();
  const std::string other_ = kt::ExportBuilder(12).public_key_base64();
};

}  // namespace

TEST_F(VerifyArchiveTest, TheRingEntryOfTheManifestsVersionIsNamed) {
  signer_.signing_key_version = 3;
  signer_.add_changeset("cs-1", kt::sample_changesets()[0]);
  const std::string ring = "1:" + other_ + ",3:" + key_;
  auto summary = ex::verify_archive(write(signer_), std::nullopt, ring);
  ASSERT_TRUE(summary.has_value()) << summary.error().error.message();
  EXPECT_EQ(summary->signing_key_version, 3u);
  EXPECT_EQ(summary->signing_key_fingerprint, fingerprint(key_));
  EXPECT_EQ(summary->trusted_by.ring_version, 3u);
  EXPECT_EQ(summary->trusted_by.fingerprint, fingerprint(key_));
  // The fingerprint is the SHA-256 of the raw key bytes, here 32 zero bytes.
  EXPECT_EQ(ex::key_fingerprint(std::vector<std::uint8_t>(32, 0)),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST_F(VerifyArchiveTest, ASignatureFaultNamesTheClaimedAndEveryTrustedKey) {
  const std::string ring = "2:" + key_ + ",1:" + other_;
  struct Case {
    std::string name;
    std::function<void(kt::BuiltArchive&)> tamper;
    bool fingerprint_known;
  };
  const std::string document_key = key_;
  const std::vector<Case> cases = {
      // Version 1 is trusted, but as another key.
      {"another key under the version", {}, true},
      // The ring has no version 1 at all: the key text is never decoded for the check.
      {"a key text that is not Base64",
       [&document_key](kt::BuiltArchive& a) {
         auto& sig = a.entries.at("signature.json");
         std::string text(sig.begin(), sig.end());
         text.replace(text.find(document_key), document_key.size(), "not Base64!");
         sig.assign(text.begin(), text.end());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string used_ring = c.fingerprint_known ? ring : "2:" + key_;
    auto result = ex::verify_archive(write(signer_, c.tamper), std::nullopt, used_ring);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.kind(), ex::ExportError::Kind::Signature);
    ASSERT_TRUE(result.error().signature.has_value());
    const ex::SignatureMismatch& m = *result.error().signature;
    EXPECT_EQ(m.claimed_version, 1u);
    if (c.fingerprint_known) {
      EXPECT_EQ(m.claimed_fingerprint, fingerprint(key_));
      ASSERT_EQ(m.trusted.size(), 2u);
      EXPECT_EQ(m.trusted[0].ring_version, 1u);
      EXPECT_EQ(m.trusted[0].fingerprint, fingerprint(other_));
      EXPECT_EQ(m.trusted[1].ring_version, 2u);
      EXPECT_EQ(m.trusted[1].fingerprint, fingerprint(key_));
    } else {
      EXPECT_EQ(m.claimed_fingerprint, std::nullopt);
      ASSERT_EQ(m.trusted.size(), 1u);
    }
  }

  // Any other fault names no key.
  auto extra =
      ex::verify_archive(write(signer_, [](kt::BuiltArchive& a) { a.entries["extra.bin"] = {1}; }),
                         std::nullopt, "1:" + key_);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().error.kind(), ex::ExportError::Kind::UnsafeEntry);
  EXPECT_FALSE(extra.error().signature.has_value());
}
