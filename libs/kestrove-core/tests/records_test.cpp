// Digest checks and record decryption, and the full writing-to-reading round trip: a data
// key wrapped both ways, unlocked, turned into the sync key, and every record kind opened.
#include "kestrove_core/export/records.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto_writer.hpp"
#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_core/crypto/kdf.hpp"
#include "kestrove_core/crypto/recovery.hpp"
#include "kestrove_core/export/unlock.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/json.hpp"
#include "test_support/bytes.hpp"

namespace ex = kestrove_core::export_;
namespace envelope = kestrove_core::crypto::envelope;
namespace testing_ = kestrove_core::testing;
using Bytes = std::vector<std::uint8_t>;
using BlobMap = ex::BlobMap;
using Kind = ex::ExportError::Kind;
using Aad = kestrove_shared::export_::SyncAadManifest;

namespace {

using kestrove_test::byte_range;
using kestrove_test::bytes_of;

// Takes the bytes by reference and copies them, so the caller's vector stays intact. The tests
// rely on this when they feed one ciphertext to several decryptions.
ex::EntryBytes padded(const Bytes& bytes) {
  return ex::EntryBytes::copy_of(bytes);
}

// The elements of an initializer list are const and cannot be moved from, so each blob is copied
// into the map.
BlobMap blob_map(std::initializer_list<std::pair<std::string, Bytes>> entries) {
  BlobMap map;
  for (const auto& [name, bytes] : entries) map.emplace(name, padded(bytes));
  return map;
}

TEST(DigestCheck, Table) {
  const Bytes blob = bytes_of("stored ciphertext");
  const std::string digest = kestrove_core::crypto::sha256_hex(blob);
  // The same bytes are stored under an empty name too, for the last row of the table.
  const BlobMap blobs = blob_map({{"changesets/1.bin", blob}, {"", blob}});
  std::string upper = digest;
  // The cast to unsigned char comes first because toupper is undefined for negative values, which
  // a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_off = digest;
  // Swaps the last digit for another valid one whatever it was: 0 becomes 1, anything else becomes
  // 0. The text keeps its length and stays lower-case hex, so just the value is wrong.
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  // One byte longer than the other blob, 18 against 17. Its row declares 17 bytes but gives the
  // true digest of all 18, so the size alone has to cause the refusal.
  const Bytes longer_blob = bytes_of("stored ciphertext!");
  const BlobMap longer = blob_map({{"changesets/1.bin", longer_blob}});
  const std::string longer_digest = kestrove_core::crypto::sha256_hex(longer_blob);

  // The map is held by pointer so that each row can pick one of the two maps without copying it.
  struct Case {
    const char* name;
    const BlobMap* map;
    ex::DigestReference ref;
    std::optional<std::string> message;  // nothing: accepted
  };
  // Two messages are told apart here: a name that is not in the map is an unexpected entry, while
  // a wrong size or digest on an entry that was found is a digest mismatch.
  const std::vector<Case> cases = {
      {"match", &blobs, {"changesets/1.bin", digest, blob.size()}, std::nullopt},
      {"absent entry",
       &blobs,
       {"changesets/2.bin", digest, blob.size()},
       "archive contains an unsafe or unexpected entry: changesets/2.bin"},
      {"name compared byte for byte",
       &blobs,
       {"Changesets/1.bin", digest, blob.size()},
       "archive contains an unsafe or unexpected entry: Changesets/1.bin"},
      {"one byte longer than declared, digest of what is stored",
       &longer,
       {"changesets/1.bin", longer_digest, longer_blob.size() - 1},
       "ciphertext digest mismatch for changesets/1.bin"},
      {"upper-case hex",
       &blobs,
       {"changesets/1.bin", upper, blob.size()},
       "ciphertext digest mismatch for changesets/1.bin"},
      {"last hex digit differs",
       &blobs,
       {"changesets/1.bin", one_off, blob.size()},
       "ciphertext digest mismatch for changesets/1.bin"},
      {"digest text with a trailing newline",
       &blobs,
       {"changesets/1.bin", digest + "\n", blob.size()},
       "ciphertext digest mismatch for changesets/1.bin"},
      {"empty entry name present", &blobs, {"", digest, blob.size()}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = ex::check_digest(*c.map, c.ref);
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      // Stops the test here if the check passed, since error() may be read only from a result that
      // failed.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), *c.message) << c.name;
    }
  }
  // The table accepts this name when an entry is stored under it; with an empty map it is refused.
  // The stored entry decides, not the form of the name.
  EXPECT_EQ(ex::check_digest(BlobMap{}, {"", digest, 0}).error().message(),
            "archive contains an unsafe or unexpected entry: ");
  // A known SHA-256 value anchors the helper itself. The digests in the table come from that same
  // helper, so they would not show an error in it.
  EXPECT_EQ(kestrove_core::crypto::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each test gets a fresh fixture. Members are initialised in the order they are declared, so site_
// must stay before site_b64_, and site_b64_ before aad_, which is built from it.
class RecordDecryption : public ::testing::Test {
 protected:
  const Bytes key_ = byte_range(0x00, 32);
  const Bytes site_ = byte_range(0x01, 16);
  const std::string site_b64_ = kestrove_shared::base64::encode(site_);
  Aad aad_{1, "message", "m-1", 42, site_b64_};
  const Bytes plaintext_ = bytes_of(R"({"ok":true})");

  // The writer takes the raw site id while the manifest carries base64, so it is decoded first;
  // the manifest passed in must therefore hold valid base64.
  Bytes seal(const Aad& aad) const {
    auto site = kestrove_shared::base64::decode(aad.site_id_base64);
    auto sealed = testing_::seal_versioned(key_, plaintext_,
                                           {aad.entity_type, aad.entity_id, aad.db_version, *site});
    // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which does not compile
    // in a function returning Bytes.
    EXPECT_TRUE(sealed.has_value());
    return *sealed;
  }
};

// The same call opens both forms, and the caller does not say which one it passes. The bare form
// is sealed without any manifest data, yet opens with aad_ supplied.
TEST_F(RecordDecryption, OpensVersionedAndBare) {
  auto versioned = ex::decrypt_record(key_, padded(seal(aad_)), aad_, "cs-1");
  ASSERT_TRUE(versioned.has_value());
  EXPECT_EQ(*versioned, plaintext_);
  auto bare = testing_::seal_bare(key_, plaintext_);
  ASSERT_TRUE(bare.has_value());
  auto opened = ex::decrypt_record(key_, padded(*bare), aad_, "cs-1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext_);
}

TEST_F(RecordDecryption, Failures) {
  // One ciphertext serves every row. The rows change the manifest or the key given to the reader,
  // never the stored bytes.
  const Bytes sealed = seal(aad_);
  const std::string other_site = kestrove_shared::base64::encode(byte_range(0x02, 16));
  // Sixteen bytes encode to 24 characters ending in two padding signs; cutting those leaves 22.
  const std::string unpadded = site_b64_.substr(0, site_b64_.size() - 2);
  struct Case {
    const char* name;
    Aad aad;
    Bytes key;
    Kind kind;
  };
  // The second row has two faults, suite 0 and a site id that is not base64. Expecting Decrypt
  // instead of Base64 pins the order of the checks.
  const std::vector<Case> cases = {
      {"suite 2, even though the blob would open",
       {2, "message", "m-1", 42, site_b64_},
       key_,
       Kind::Decrypt},
      {"suite checked before the site id", {0, "message", "m-1", 42, "!"}, key_, Kind::Decrypt},
      {"site id without padding", {1, "message", "m-1", 42, unpadded}, key_, Kind::Base64},
      {"another entity_id", {1, "message", "m-2", 42, site_b64_}, key_, Kind::Decrypt},
      {"another db_version", {1, "message", "m-1", 43, site_b64_}, key_, Kind::Decrypt},
      {"another site id", {1, "message", "m-1", 42, other_site}, key_, Kind::Decrypt},
      {"wrong key", aad_, byte_range(0x01, 32), Kind::Decrypt},
      {"key of 31 bytes", aad_, byte_range(0x00, 31), Kind::Decrypt},
  };
  for (const Case& c : cases) {
    auto result = ex::decrypt_record(c.key, padded(sealed), c.aad, "record-7");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    // Authentication failures share one text that names the record but not which input was wrong.
    // The base64 error has a fixed text without the record's name and keeps the underlying cause.
    if (c.kind == Kind::Decrypt) {
      EXPECT_EQ(result.error().message(), "ciphertext authentication failed for record-7")
          << c.name;
    } else {
      EXPECT_EQ(result.error().message(), "invalid base64 metadata") << c.name;
      EXPECT_FALSE(result.error().causes().empty()) << c.name;
    }
  }
  // A blob of just 27 bytes must end in the ordinary authentication error, like a wrong key.
  EXPECT_EQ(ex::decrypt_record(key_, padded(Bytes(27, 1)), aad_, "short").error().message(),
            "ciphertext authentication failed for short");
}

TEST(RoundTrip, BothWrapsAndEveryRecordKind) {
  const Bytes data_key = testing_::random_bytes(32);
  const auto code = testing_::generate_recovery_code();
  // Confirms that the reader's own normalisation accepts the generated code, so a later unlock
  // failure cannot be blamed on its format.
  ASSERT_TRUE(kestrove_core::crypto::normalize_recovery_code(code.view()).has_value());
  // The last two bytes are one non-ASCII character in UTF-8, so the passphrase is not plain ASCII.
  const Bytes passphrase = bytes_of("pass phrase \xc3\xa9");
  const Bytes salt = testing_::random_bytes(16);
  auto recovery_wrap = testing_::wrap_for_recovery_code(data_key, code.view());
  auto passphrase_wrap = testing_::wrap_for_passphrase(data_key, passphrase, salt);
  // Both results are dereferenced below, so both must hold a value.
  ASSERT_TRUE(recovery_wrap && passphrase_wrap);
  // The 32-byte data key grows by 28 bytes when wrapped, whichever way it is wrapped.
  EXPECT_EQ(passphrase_wrap->size(), 60u);
  EXPECT_EQ(recovery_wrap->size(), 60u);
  // These names must equal the blob_path values set below, since the unlock finds each wrapped key
  // by that name.
  const BlobMap wraps = blob_map({{"keys/r", *recovery_wrap}, {"keys/p", *passphrase_wrap}});
  const std::string salt_b64 = kestrove_shared::base64::encode(salt);
  std::vector<kestrove_shared::export_::WrappedKeyExportRecord> records(2);
  records[0].kind = "recovery_code";
  records[0].version = 1;
  records[0].blob_path = "keys/r";
  records[1].kind = "passphrase";
  records[1].version = 1;
  records[1].blob_path = "keys/p";
  records[1].salt_base64 = salt_b64;

  // Both records are offered on each pass, so the unlock has to use the one that fits the method.
  for (ex::UnlockMethod method : {ex::UnlockMethod::RecoveryCode, ex::UnlockMethod::Passphrase}) {
    ex::UnlockSecret unlock{method, method == ex::UnlockMethod::RecoveryCode
                                        ? code
                                        : kestrove_shared::SecretBuffer(passphrase)};
    // The wrapped keys are fetched through a callback that borrows wraps, which therefore has to
    // outlive this call.
    auto unlocked = ex::unlock_data_key(
        records, [&wraps](std::string_view name) { return ex::find_blob(wraps, name); }, unlock);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().message();
    // Both methods must give back the same data key, byte for byte.
    ASSERT_TRUE(std::ranges::equal(unlocked->bytes(), data_key));
    // Records are sealed under a key derived from the data key for this purpose, not under the
    // data key itself.
    auto sync = kestrove_core::crypto::derive_purpose_key(unlocked->bytes(),
                                                          kestrove_core::crypto::SYNC_PURPOSE);
    ASSERT_TRUE(sync.has_value());

    const Bytes site = testing_::random_bytes(16);
    const std::string site_b64 = kestrove_shared::base64::encode(site);
    struct Record {
      const char* id;
      Aad aad;
      Bytes plaintext;
    };
    // The rows include a negative db_version, bytes that are not text and an empty plaintext. The
    // id is just the label for errors; the sealed identity is the one in aad, so changeset-1 is
    // sealed as cs-1.
    const std::vector<Record> kinds = {
        {"changeset-1", {1, "changeset", "cs-1", 7, site_b64}, bytes_of(R"([{"table":"t"}])")},
        {"checkpoint-1", {1, "changeset_checkpoint", "cp-1", 3, site_b64}, bytes_of("[]")},
        {"dataset-1", {1, "label", "inbox", -1, site_b64}, Bytes{0x00, 0xff, 0x10}},
        {"dataset-empty", {1, "thread", "", 0, ""}, Bytes{}},
    };
    for (const Record& r : kinds) {
      auto site_bytes = kestrove_shared::base64::decode(r.aad.site_id_base64);
      auto blob = testing_::seal_versioned(
          sync->bytes(), r.plaintext,
          {r.aad.entity_type, r.aad.entity_id, r.aad.db_version, *site_bytes});
      ASSERT_TRUE(blob.has_value());
      const BlobMap blobs = blob_map({{"records/x", *blob}});
      // Digest and size describe the ciphertext, so this check needs no key and can come before
      // decryption.
      ASSERT_TRUE(ex::check_digest(
          blobs, {"records/x", kestrove_core::crypto::sha256_hex(*blob), blob->size()}));
      auto plain = ex::decrypt_record(sync->bytes(), padded(*blob), r.aad, r.id);
      ASSERT_TRUE(plain.has_value()) << r.id;
      EXPECT_EQ(*plain, r.plaintext) << r.id;
      // The buffer must keep at least json::padding() spare bytes behind the plaintext. For the
      // empty record the capacity alone has to reach that amount.
      EXPECT_GE(plain->capacity(), plain->size() + kestrove_shared::json::padding()) << r.id;
      // The data key itself does not open records.
      EXPECT_FALSE(ex::decrypt_record(data_key, padded(*blob), r.aad, r.id).has_value()) << r.id;
    }
  }
}

}  // namespace
