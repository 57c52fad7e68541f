// Recovery-code normalisation, the two version-1 unwraps (against independently made
// wraps) and the choice of wrapped key. Each key derivation costs 310000 iterations, so
// the cases that reach one are kept few.
#include "kestrove_core/crypto/recovery.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_writer.hpp"
#include "kestrove_core/export/unlock.hpp"
#include "test_support/bytes.hpp"

namespace crypto = kestrove_core::crypto;
namespace ex = kestrove_core::export_;
namespace testing_ = kestrove_core::testing;
using Bytes = std::vector<std::uint8_t>;
using RecoveryKind = crypto::RecoveryError::Kind;

namespace {

using kestrove_test::byte_range;
using kestrove_test::bytes_of;
using kestrove_test::from_hex;

// Bytes a0 to bf, the key inside both fixed wraps below. Each wrap is 60 bytes long: 32 for this
// key and 28 of envelope, the first 12 of which are the nonce. A change to this constant, CODE,
// PASSPHRASE or SALT makes the hex strings stop matching.
const Bytes DATA_KEY = byte_range(0xa0, 32);
// Already in normalised form: 24 characters, digits and capitals without I, L, O and U.
constexpr std::string_view CODE = "0123456789ABCDEFGHJKMNPQ";
constexpr std::string_view PASSPHRASE = "correct horse battery";
const Bytes SALT = byte_range(0x10, 16);
// Made outside this code base (Python "cryptography" and hashlib.pbkdf2_hmac) from
// DATA_KEY: CODE under the fixed salt with nonce 11..11, PASSPHRASE under SALT with
// nonce 22..22.
const Bytes RECOVERY_WRAP = from_hex(
    "1111111111111111111111117d106c75426fea30d6ad6df4dbed7c9dde7af29a1a02fe8b0ac9fdb5038a38558120"
    "92971ec3f8834a84102ba3c19095");
const Bytes PASSPHRASE_WRAP = from_hex(
    "222222222222222222222222d6680cce86cb7adbc60aa2b6249d4b95191b1b04ecffbdf41cf001084f9291ebf7c6"
    "ea6fd4f4855666d539155696b575");

TEST(RecoveryCode, Normalisation) {
  struct Case {
    std::string typed;
    std::optional<std::string> normalised;
  };
  const std::vector<Case> cases = {
      {"0123456789ABCDEFGHJKMNPQ", "0123456789ABCDEFGHJKMNPQ"},
      {"0123-4567-89ab-cdef-ghjk-mnpq", "0123456789ABCDEFGHJKMNPQ"},
      {" 0123 4567\t89AB\ncdef ghjk mnpq ", "0123456789ABCDEFGHJKMNPQ"},
      {"0123\u00a04567\u00a089AB\u3000CDEF\u3000GHJK\u2028MNPQ", "0123456789ABCDEFGHJKMNPQ"},
      {"OoIiLl6789ABCDEFGHJKMNPQ", "0011116789ABCDEFGHJKMNPQ"},
      // Full case mapping: one "ß" is two "S".
      {"0123456789ABCDEFGHJKMN\u00df", "0123456789ABCDEFGHJKMNSS"},
      {"U123456789ABCDEFGHJKMNPQ", std::nullopt},
      {"u123456789ABCDEFGHJKMNPQ", std::nullopt},
      {"0123456789ABCDEFGHJKMNP", std::nullopt},    // 23
      {"0123456789ABCDEFGHJKMNPQR", std::nullopt},  // 25
      {"0123456789ABCDEFGHJKMNPQ-----", "0123456789ABCDEFGHJKMNPQ"},
      {"0123_4567_89AB_CDEF_GHJK_MNPQ", std::nullopt},
      {"0123\u20144567\u201489AB\u2014CDEF\u2014GHJK\u2014MNPQ", std::nullopt},  // em dash
      {"0123456789ABCDEFGHJKMNP\uff31", std::nullopt},                           // fullwidth Q
      {"", std::nullopt},
      {" - \u3000", std::nullopt},
      {"0123456789ABCDEFGHJKMNP\xff", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto result = crypto::normalize_recovery_code(c.typed);
    if (c.normalised) {
      // ASSERT guards the dereference on the next line; it also ends the whole test at the first
      // row that fails, so later rows are then not run.
      ASSERT_TRUE(result.has_value()) << c.typed;
      EXPECT_EQ(result->view(), *c.normalised) << c.typed;
    } else {
      ASSERT_FALSE(result.has_value()) << c.typed;
      EXPECT_EQ(result.error().kind(), RecoveryKind::InvalidRecoveryCode) << c.typed;
    }
  }
}

// The code is passed with dashes and lower-case letters, so the unwrap has to normalise it before
// deriving. The blob was not made by this code base, which means a matching mistake in wrap and
// unwrap could not hide here.
TEST(RecoveryUnwrap, IndependentWrapOpensWithTheCodeAsTyped) {
  auto key = crypto::unwrap_recovery_v1(RECOVERY_WRAP, "0123-4567-89ab-cdef-ghjk-mnpq");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::ranges::equal(key->bytes(), DATA_KEY));
}

TEST(RecoveryUnwrap, Failures) {
  Bytes tampered = RECOVERY_WRAP;
  // Changes one bit of the last byte and leaves the length at 60, so the failure has to come from
  // authentication and not from a length check.
  tampered.back() ^= 1;
  // A wrong code and a tampered blob read the same; a malformed code fails before any
  // derivation; a blob too short to be an envelope is an unlock failure too.
  struct Case {
    const char* name;
    Bytes blob;
    std::string code;
    RecoveryKind kind;
  };
  // The wrong code differs from CODE in its first character but is well formed, so it gets as far
  // as the derivation. The malformed one has the right length and fails on its final U. The
  // 27-byte blob is one byte short of the 28 that an envelope needs even around an empty
  // plaintext.
  const std::vector<Case> cases = {
      {"wrong code", RECOVERY_WRAP, "1123456789ABCDEFGHJKMNPQ", RecoveryKind::UnlockFailed},
      {"tampered blob", tampered, std::string(CODE), RecoveryKind::UnlockFailed},
      {"27-byte blob", Bytes(27, 0), std::string(CODE), RecoveryKind::UnlockFailed},
      {"malformed code", RECOVERY_WRAP, "0123456789ABCDEFGHJKMNPU",
       RecoveryKind::InvalidRecoveryCode},
  };
  for (const Case& c : cases) {
    auto key = crypto::unwrap_recovery_v1(c.blob, c.code);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().kind(), c.kind) << c.name;
  }
}

TEST(RecoveryUnwrap, AuthenticPlaintextOfWrongLengthIsRejected) {
  // A 31-byte key gives a 59-byte blob that is genuine under CODE. The secret is right, so the
  // rejection can rest on nothing but the length, and it must carry the same kind as a wrong code.
  auto wrapped = testing_::wrap_for_recovery_code(byte_range(0, 31), CODE);
  ASSERT_TRUE(wrapped.has_value());
  auto key = crypto::unwrap_recovery_v1(*wrapped, CODE);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), RecoveryKind::UnlockFailed);
}

TEST(PassphraseUnwrap, IndependentWrapOpens) {
  // Unlike the recovery unwrap, this one takes its salt from the caller, and the passphrase goes
  // in as raw bytes.
  auto key = crypto::unwrap_passphrase_v1(PASSPHRASE_WRAP, SALT, bytes_of(PASSPHRASE));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::ranges::equal(key->bytes(), DATA_KEY));
}

TEST(PassphraseUnwrap, Failures) {
  Bytes tampered = PASSPHRASE_WRAP;
  // Byte 20 lies behind the 12-byte nonce, so the changed bit falls in the sealed part.
  tampered[20] ^= 1;
  struct Case {
    const char* name;
    Bytes blob;
    Bytes salt;
    std::string passphrase;
    RecoveryKind kind;
  };
  // Input that cannot be a wrap at all, a short blob or an empty salt, reports InvalidWrap here,
  // whereas the recovery unwrap reports UnlockFailed for the same short blob. The passphrase is
  // used as typed: one trailing space makes it a different secret.
  const std::vector<Case> cases = {
      {"27-byte blob", Bytes(27, 0), SALT, std::string(PASSPHRASE), RecoveryKind::InvalidWrap},
      {"empty salt", PASSPHRASE_WRAP, {}, std::string(PASSPHRASE), RecoveryKind::InvalidWrap},
      {"trailing space is part of the passphrase", PASSPHRASE_WRAP, SALT,
       std::string(PASSPHRASE) + " ", RecoveryKind::UnlockFailed},
      {"tampered blob", tampered, SALT, std::string(PASSPHRASE), RecoveryKind::UnlockFailed},
  };
  for (const Case& c : cases) {
    auto key = crypto::unwrap_passphrase_v1(c.blob, c.salt, bytes_of(c.passphrase));
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().kind(), c.kind) << c.name;
  }
}

TEST(PassphraseUnwrap, AuthenticBlobNotSixtyBytesIsRejected) {
  auto wrapped = testing_::wrap_for_passphrase(byte_range(0, 33), bytes_of(PASSPHRASE), SALT);
  ASSERT_TRUE(wrapped.has_value());
  // 33 bytes of plaintext and 28 of envelope make 61. The check ties the blob to the length this
  // test is about before the unwrap is judged.
  ASSERT_EQ(wrapped->size(), 61u);
  auto key = crypto::unwrap_passphrase_v1(*wrapped, SALT, bytes_of(PASSPHRASE));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), RecoveryKind::UnlockFailed);
}

// The choice of wrapped key. Blobs: "r.bin" opens with CODE, "p.bin" with PASSPHRASE,
// "r-other.bin" and "p-other.bin" with other secrets.
class UnlockSelection : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the two extra wraps cost one key derivation each, however
  // many tests share the fixture. The map is owned through a raw static pointer and released in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    blobs_ = new ex::BlobMap;
    (*blobs_)["r.bin"] = ex::EntryBytes::copy_of(RECOVERY_WRAP);
    (*blobs_)["p.bin"] = ex::EntryBytes::copy_of(PASSPHRASE_WRAP);
    // Both other wraps hold the same DATA_KEY and differ only in their secret, so a table row that
    // expects failure shows that the secret did not fit, not that a different key came out.
    auto r_other = testing_::wrap_for_recovery_code(DATA_KEY, "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
    auto p_other = testing_::wrap_for_passphrase(DATA_KEY, bytes_of("another one"), SALT);
    ASSERT_TRUE(r_other && p_other);
    (*blobs_)["r-other.bin"] = ex::EntryBytes::copy_of(*r_other);
    (*blobs_)["p-other.bin"] = ex::EntryBytes::copy_of(*p_other);
    (*blobs_)["short.bin"] = ex::EntryBytes::copy_of(Bytes(27, 0));
  }
  static void TearDownTestSuite() { delete blobs_; }
  static ex::BlobMap* blobs_;
};
ex::BlobMap* UnlockSelection::blobs_ = nullptr;

TEST_F(UnlockSelection, Table) {
  // Padded Base64 of the 16 bytes 10 to 1f. The "bad salt" row uses the same text without its two
  // "=" signs, which must count as an error.
  const std::string salt = "EBAOOuKXHltNITicHZ3nKe==";  // SALT
  using W = kestrove_shared::export_::WrappedKeyExportRecord;
  // Only the members the choice reads.
  auto w = [](std::string kind, std::int32_t version, std::string blob_path,
              std::optional<std::string> salt) {
    W record;
    record.kind = std::move(kind);
    record.version = version;
    record.blob_path = std::move(blob_path);
    record.salt_base64 = std::move(salt);
    return record;
  };
  const W recovery = w("recovery_code", 1, "r.bin", std::nullopt);
  const W recovery_other = w("recovery_code", 1, "r-other.bin", std::nullopt);
  const W passphrase = w("passphrase", 1, "p.bin", salt);
  const W passphrase_other = w("passphrase", 1, "p-other.bin", salt);
  struct Case {
    const char* name;
    ex::UnlockMethod method;
    std::string secret;
    std::vector<W> records;
    // Nothing: the data key; otherwise the kind, and for Unlock the RecoveryError.
    std::optional<ex::ExportError::Kind> kind;
    // Defaulted so that rows without an unwrap error can leave it out.
    std::optional<RecoveryKind> recovery_kind = std::nullopt;
  };
  using M = ex::UnlockMethod;
  using K = ex::ExportError::Kind;
  const std::string code(CODE);
  const std::string pass(PASSPHRASE);
  // The two methods walk the records differently. For a recovery code the first version-1 record
  // decides: with version 2, r-other.bin, r.bin the first is passed over, the second fails and the
  // third is not tried. For a passphrase the walk goes on after a failed candidate, so p-other.bin
  // followed by p.bin succeeds. Undecodable salt or an absent blob ends the walk with its own
  // error. UnsupportedWrap means that no record qualified as a candidate.
  const std::vector<Case> cases = {
      {"recovery code",
       M::RecoveryCode,
       code,
       {passphrase, w("hardware", 1, "p.bin", std::nullopt), recovery},
       std::nullopt},
      {"only the first recovery record of version 1 is tried",
       M::RecoveryCode,
       code,
       {w("recovery_code", 2, "r-other.bin", std::nullopt), recovery_other, recovery},
       K::Unlock,
       RecoveryKind::UnlockFailed},
      {"malformed code",
       M::RecoveryCode,
       "not a code",
       {recovery},
       K::Unlock,
       RecoveryKind::InvalidRecoveryCode},
      {"recovery code, passphrase wraps only",
       M::RecoveryCode,
       code,
       {passphrase},
       K::UnsupportedWrap},
      {"recovery code, kind differs in case",
       M::RecoveryCode,
       code,
       {w("Recovery_Code", 1, "r.bin", std::nullopt)},
       K::UnsupportedWrap},
      {"second passphrase record opens",
       M::Passphrase,
       pass,
       {passphrase_other, passphrase},
       std::nullopt},
      {"passphrase, recovery wraps only", M::Passphrase, pass, {recovery}, K::UnsupportedWrap},
      {"passphrase record without salt is skipped",
       M::Passphrase,
       pass,
       {w("passphrase", 1, "p.bin", std::nullopt)},
       K::UnsupportedWrap},
      {"passphrase record of version 2 is skipped",
       M::Passphrase,
       pass,
       {w("passphrase", 2, "p.bin", salt)},
       K::UnsupportedWrap},
      {"bad salt Base64 stops the walk",
       M::Passphrase,
       pass,
       {w("passphrase", 1, "p.bin", "EBAOOuKXHltNITicHZ3nKe"), passphrase},
       K::Base64},
      {"empty salt is a failed candidate",
       M::Passphrase,
       pass,
       {w("passphrase", 1, "p.bin", "")},
       K::Unlock,
       RecoveryKind::UnlockFailed},
      {"short blob is a failed candidate",
       M::Passphrase,
       pass,
       {w("passphrase", 1, "short.bin", salt)},
       K::Unlock,
       RecoveryKind::UnlockFailed},
      {"short blob then the right record",
       M::Passphrase,
       pass,
       {w("passphrase", 1, "short.bin", salt), passphrase},
       std::nullopt},
      {"wrong passphrase",
       M::Passphrase,
       "wrong",
       {passphrase},
       K::Unlock,
       RecoveryKind::UnlockFailed},
      {"missing blob is reported, not skipped",
       M::Passphrase,
       pass,
       {w("passphrase", 1, "absent.bin", salt)},
       K::UnsafeEntry},
  };
  for (const Case& c : cases) {
    ex::UnlockSecret unlock{c.method, kestrove_shared::SecretBuffer()};
    unlock.secret.assign(std::string_view(c.secret));
    // The lambda resolves a record's blob_path in the shared map. Its error for an unknown name,
    // as with "absent.bin", is what surfaces as UnsafeEntry.
    auto key = ex::unlock_data_key(
        c.records, [](std::string_view name) { return ex::find_blob(*blobs_, name); }, unlock);
    if (!c.kind) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().message();
      EXPECT_TRUE(std::ranges::equal(key->bytes(), DATA_KEY)) << c.name;
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().kind(), *c.kind) << c.name;
    if (c.recovery_kind) {
      // The export error is checked for its inner cause through the message text. A short blob or
      // an empty salt must read as UnlockFailed here, although the unwrap itself calls them
      // InvalidWrap.
      EXPECT_EQ(key.error().message(),
                "unlock failed: " + crypto::RecoveryError(*c.recovery_kind).message())
          << c.name;
    }
  }
}

}  // namespace
