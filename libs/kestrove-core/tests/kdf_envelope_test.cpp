// Purpose-key derivation and envelope opening: published vectors, an independently
// produced versioned envelope, the length boundaries and associated-data binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto_writer.hpp"
#include "kestrove_core/crypto/aead.hpp"
#include "kestrove_core/crypto/envelope.hpp"
#include "kestrove_core/crypto/kdf.hpp"
#include "kestrove_core/crypto/recovery.hpp"
#include "kestrove_shared/util/json.hpp"
#include "test_support/bytes.hpp"

namespace envelope = kestrove_core::crypto::envelope;
namespace testing_ = kestrove_core::testing;
using kestrove_core::crypto::derive_purpose_key;
using Bytes = std::vector<std::uint8_t>;

namespace {

using kestrove_test::byte_range;
using kestrove_test::bytes_of;
using kestrove_test::from_hex;

// KEY, SITE and AAD are inputs to the fixed blob INDEPENDENT_VERSIONED below. Changing one of them
// makes that blob fail to open until it is sealed again outside this code base.
const Bytes KEY = byte_range(0x00, 32);
const Bytes SITE = byte_range(0x01, 16);
// The negative db_version is deliberate test data: it fills the high bytes of the encoded integer,
// so a sign or width mistake in encode_aad shows up.
const envelope::AadSource AAD{"message", "m-1", -2, SITE};

// Sealed outside this code base (Python "cryptography") from KEY, nonce 40..4b and AAD.
const Bytes INDEPENDENT_VERSIONED =
    from_hex("01404142434445464748494a4ba32f5ee05070df7c051295d9bb9048460cdf0ed7197bdb3147");

// The input key is 22 bytes here, so derive_purpose_key has to accept lengths other than the 32
// bytes used in the other derivation test.
TEST(PurposeKey, Rfc5869Case3FirstBlock) {
  // Test case 3: no salt, empty info; our 32-byte output is the first block of OKM.
  auto key = derive_purpose_key(Bytes(22, 0x0b), "");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()),
            from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
}

// Two equal derivations prove determinism but would both follow a changed algorithm, which is why
// the "sync" output is also pinned to fixed bytes. The label "sync2" merely extends "sync", so the
// full label has to take part in the derivation.
TEST(PurposeKey, SyncLabelIsStableAndLabelSeparates) {
  const Bytes data_key = byte_range(0xa0, 32);
  auto sync = derive_purpose_key(data_key, "sync");
  auto again = derive_purpose_key(data_key, "sync");
  auto other = derive_purpose_key(data_key, "sync2");
  ASSERT_TRUE(sync && again && other);
  EXPECT_EQ(Bytes(sync->bytes().begin(), sync->bytes().end()),
            from_hex("0522375c9f97b2547c967f15ddcd1b89be6358b147ff5c15c076558ce361493e"));
  EXPECT_TRUE(std::ranges::equal(sync->bytes(), again->bytes()));
  EXPECT_FALSE(std::ranges::equal(sync->bytes(), other->bytes()));
  EXPECT_EQ(kestrove_core::crypto::KdfError{}.message(), "HKDF expand failed");
}

// The layout is a 0x01 byte, then each text as an 8-byte little-endian length and its bytes, then
// db_version as 8 little-endian bytes, then the site id with its own 8-byte length. For AAD that
// is 1 + (8 + 7) + (8 + 3) + 8 + (8 + 16) = 59 bytes, with -2 written as fe followed by seven ff.
TEST(AssociatedData, EncodingLayout) {
  EXPECT_EQ(
      envelope::encode_aad(AAD),
      from_hex("0107000000000000006d65737361676503000000000000006d2d31feffffffffffffff10000000"
               "000000000102030405060708090a0b0c0d0e0f10"));
  // Empty fields still write their lengths, giving 1 + 8 + 8 + 8 + 8 = 33 bytes. The version has
  // eight different bytes so that their order can be checked.
  const Bytes empty = envelope::encode_aad({"", "", 0x0102030405060708, {}});
  Bytes expected(33, 0);
  expected[0] = 0x01;
  // Offset 17 follows the leading byte and two zero lengths. The loop writes 08 down to 01, the
  // little-endian form of the version.
  for (int i = 0; i < 8; ++i) expected[17 + i] = static_cast<std::uint8_t>(8 - i);
  EXPECT_EQ(empty, expected);
}

// The other tests rely on the writer to make their blobs, so it is checked against a published
// vector first. Otherwise a mistake shared by writer and opener could cancel out in a round trip.
TEST(Cipher, Rfc8439AeadVectorThroughTheWriter) {
  // RFC 8439 section 2.8.2; the envelope layout is nonce, ciphertext, tag.
  const Bytes key = byte_range(0x80, 32);
  const Bytes nonce = from_hex("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  auto sealed = testing_::seal_raw(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed.has_value());
  // Built in blob order: the 12-byte nonce, then 114 bytes of ciphertext, then the 16-byte tag,
  // 142 bytes in all.
  Bytes expected = nonce;
  for (const Bytes& part :
       {from_hex(
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca967128"
            "2fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab3"
            "24e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"),
        from_hex("1ae10b594f09e26a7e902ecbd0600691")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(*sealed, expected);
}

TEST(Envelope, OpensIndependentlySealedVersionedEnvelope) {
  auto plaintext = envelope::open(KEY, INDEPENDENT_VERSIONED, AAD);
  ASSERT_TRUE(plaintext.has_value());
  EXPECT_EQ(*plaintext, bytes_of(R"([{"a":1}])"));
  // Room for the JSON parser's padding has to be reserved beyond the text. A vector sized exactly
  // to the plaintext would pass the comparison above and fail here.
  EXPECT_GE(plaintext->capacity(), plaintext->size() + kestrove_shared::json::padding());
}

// A bare envelope costs 12 bytes of nonce and 16 of tag, 28 in total, and the versioned one adds a
// leading 0x01 to make 29. The three sizes tested sit on and just below these minimums.
TEST(Envelope, LengthBoundaries) {
  const Bytes zero_nonce(12, 0);
  Bytes one_nonce(12, 0);
  // Makes the first nonce byte equal the version marker, so the bare blob below can be told from a
  // versioned one by its length alone: without a marker byte, 27 bytes would remain, one too few
  // for nonce and tag.
  one_nonce[0] = 0x01;

  // 29 bytes: a versioned envelope of the empty plaintext.
  auto versioned_empty = testing_::seal_versioned(KEY, {}, AAD, zero_nonce);
  ASSERT_TRUE(versioned_empty.has_value());
  ASSERT_EQ(versioned_empty->size(), 29u);
  auto opened = envelope::open(KEY, *versioned_empty, AAD);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // The padding is reserved even when there is no plaintext at all.
  EXPECT_GE(opened->capacity(), kestrove_shared::json::padding());

  // 28 bytes starting with 0x01: only ever a bare envelope.
  auto bare_empty = testing_::seal_bare(KEY, {}, one_nonce);
  ASSERT_TRUE(bare_empty.has_value());
  ASSERT_EQ(bare_empty->size(), 28u);
  ASSERT_EQ((*bare_empty)[0], 0x01);
  EXPECT_TRUE(envelope::open(KEY, *bare_empty, AAD).has_value());
  EXPECT_TRUE(envelope::decrypt(KEY, *bare_empty).has_value());

  // 27 bytes: too short for either layout.
  const Bytes short_blob(bare_empty->begin(), bare_empty->end() - 1);
  // The error carries the length of the whole blob as passed in, not what is left after the nonce
  // or marker.
  EXPECT_EQ(envelope::open(KEY, short_blob, AAD).error(), envelope::EnvelopeError::too_short(27));
  EXPECT_EQ(envelope::decrypt(KEY, short_blob).error(), envelope::EnvelopeError::too_short(27));
}

// The lengths are zero and one byte either side of the required 32. The blobs differ on purpose:
// one is valid, one of 3 bytes would be too short, and one of 40 zero bytes is long enough for a
// bare envelope. The key error has to win in each case.
TEST(Envelope, KeyLengthIsCheckedFirst) {
  for (std::size_t length : {0u, 31u, 33u}) {
    const Bytes key(length, 0x42);
    EXPECT_EQ(envelope::open(key, INDEPENDENT_VERSIONED, AAD).error(),
              envelope::EnvelopeError::key_length(length));
    EXPECT_EQ(envelope::decrypt(key, Bytes(3)).error(),
              envelope::EnvelopeError::key_length(length));
    EXPECT_EQ(envelope::decrypt_secret(key, Bytes(40)).error(),
              envelope::EnvelopeError::key_length(length));
  }
}

// Each case differs from AAD in one respect and must fail authentication. The blob is 38 bytes,
// long enough for the bare layout too, so the fallback is no way round a mismatch and the final
// error is not a length error.
TEST(Envelope, EveryAssociatedDataFieldIsBound) {
  const Bytes other_site = byte_range(0x02, 16);
  // Bytes 01 to 0f, a prefix of SITE, so this case differs in length and not in any byte the two
  // share.
  const Bytes shorter_site = byte_range(0x01, 15);
  struct Case {
    const char* field;
    envelope::AadSource aad;
  };
  // In the boundary case both pairs join to "messagem-1". The length prefixes, 8 and 2 instead of
  // 7 and 3, are what keep the encodings apart.
  const std::vector<Case> cases = {
      {"entity_type", {"messages", "m-1", -2, SITE}},
      {"entity_id", {"message", "m-2", -2, SITE}},
      {"db_version", {"message", "m-1", 2, SITE}},
      {"site_id", {"message", "m-1", -2, other_site}},
      {"site_id length", {"message", "m-1", -2, shorter_site}},
      // The same bytes split differently between the two texts.
      {"boundary", {"messagem", "-1", -2, SITE}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(envelope::open(KEY, INDEPENDENT_VERSIONED, c.aad).error(),
              envelope::EnvelopeError::authentication())
        << c.field;
  }
}

TEST(Envelope, BareFallbackAndTampering) {
  const Bytes plaintext = bytes_of("payload");
  Bytes one_nonce(12, 0x07);
  one_nonce[0] = 0x01;
  // A bare envelope opens through the fallback whatever the associated data says, even
  // when its nonce makes it look versioned.
  for (const Bytes& nonce : {Bytes(12, 0x00), one_nonce}) {
    // Each blob is 12 + 7 + 16 = 35 bytes, so length does not rule out the versioned layout. With
    // the 0x01 nonce, the versioned reading has to fail its tag check before the bare reading
    // succeeds.
    auto bare = testing_::seal_bare(KEY, plaintext, nonce);
    ASSERT_TRUE(bare.has_value());
    auto opened = envelope::open(KEY, *bare, {"anything", "", 99, {}});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }

  // A flipped bit anywhere, a wrong key, or a versioned blob given to the bare opener.
  Bytes wrong_key = KEY;
  wrong_key[31] ^= 1;
  EXPECT_FALSE(envelope::open(wrong_key, INDEPENDENT_VERSIONED, AAD).has_value());
  // decrypt handles the bare layout alone: it takes the marker as the first nonce byte, so a valid
  // versioned blob fails there.
  EXPECT_FALSE(envelope::decrypt(KEY, INDEPENDENT_VERSIONED).has_value());
  // Byte 0 is the marker, 1 to 12 the nonce, 13 to 21 the ciphertext and 22 to 37 the tag.
  // Flipping the top bit of byte 0 gives 0x81, which removes the versioned marker, and the bare
  // reading must then fail as well.
  for (std::size_t i = 0; i < INDEPENDENT_VERSIONED.size(); ++i) {
    Bytes tampered = INDEPENDENT_VERSIONED;
    tampered[i] ^= 0x80;
    EXPECT_EQ(envelope::open(KEY, tampered, AAD).error(), envelope::EnvelopeError::authentication())
        << "byte " << i;
  }
}

// Opening where the blob lies: the plaintext comes back in the blob's own buffer, with
// zeroed padding after it, for both layouts; a failed versioned try leaves the bytes as
// they were for the bare one.
TEST(Envelope, OpensInPlace) {
  const Bytes plaintext = bytes_of(R"({"a":[1,2,3]})");
  Bytes one_nonce(12, 0x07);
  one_nonce[0] = 0x01;
  auto versioned = testing_::seal_versioned(KEY, plaintext, AAD);
  auto bare = testing_::seal_bare(KEY, plaintext, one_nonce);
  ASSERT_TRUE(versioned && bare);
  struct Case {
    const char* name;
    const Bytes& blob;
    // Offset of the ciphertext in the blob: 13 with marker and nonce, 12 with the nonce alone. The
    // plaintext is expected at the same offset.
    std::size_t header;
  };
  for (const Case& c : {Case{"versioned", *versioned, 13}, Case{"bare, nonce 0x01", *bare, 12}}) {
    SCOPED_TRACE(c.name);
    auto blob = kestrove_shared::json::PaddedBytes::copy_of(c.blob);
    // Taken before the buffer is moved into open_in_place, so the pointer comparison below can
    // show that the result still lies in the same allocation.
    const std::uint8_t* start = blob.data();
    auto opened = envelope::open_in_place(KEY, std::move(blob), AAD);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
    EXPECT_EQ(opened->data(), start + c.header);
    // The tag used to start right after the ciphertext, so these bytes are zero only if the opener
    // cleared them after checking it.
    const std::span<const std::uint8_t> after(opened->data() + opened->size(),
                                              kestrove_shared::json::padding());
    EXPECT_TRUE(std::ranges::all_of(after, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(kestrove_shared::json::parse(*opened).has_value());
  }
  auto tampered = kestrove_shared::json::PaddedBytes::copy_of(*versioned);
  // Byte 20 is the eighth ciphertext byte, 13 + 7. The marker stays intact, so the versioned
  // reading is still a candidate and fails on its tag.
  tampered.data()[20] ^= 0x01;
  EXPECT_EQ(envelope::open_in_place(KEY, std::move(tampered), AAD).error(),
            envelope::EnvelopeError::authentication());
  EXPECT_EQ(envelope::open_in_place(KEY, kestrove_shared::json::PaddedBytes(), AAD).error(),
            envelope::EnvelopeError::too_short(0));
}

// A 32-byte key is wrapped in the bare layout, and decrypt_secret must return those bytes
// unchanged through its own result type.
TEST(Envelope, SecretVariantOpensKeyMaterial) {
  const Bytes data_key = byte_range(0xa0, 32);
  auto sealed = testing_::seal_bare(KEY, data_key);
  ASSERT_TRUE(sealed.has_value());
  auto opened = envelope::decrypt_secret(KEY, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->bytes(), data_key));
}

// One plaintext sealed with each cipher under NONCE: ChaCha20-Poly1305 as records are sealed
// (binding "bound" as associated data), AES-256-GCM as a passphrase wraps a key (none).
struct SealedWithCipher {
  std::string_view name;
  kestrove_core::crypto::AeadCipher cipher;
  Bytes key;
  Bytes blob;  // nonce, ciphertext, tag
  Bytes aad;
};
// Both blobs start with this nonce. The in-place test passes NONCE directly instead of reading it
// from the blob, so the two must stay the same.
const Bytes NONCE = byte_range(0x40, 12);
// The passphrase wrapper returns only the blob, so the AES key is derived again from the same
// passphrase and salt. On failure the result is empty, because a fatal gtest assertion cannot be
// used in a function that returns a value; callers therefore check for two entries first.
std::vector<SealedWithCipher> seal_with_both_ciphers(const Bytes& plaintext) {
  const Bytes aad = bytes_of("bound");
  auto chacha = testing_::seal_raw(KEY, NONCE, plaintext, aad);
  const Bytes salt = byte_range(0x60, 16);
  auto gcm = testing_::wrap_for_passphrase(plaintext, bytes_of("pass"), salt, NONCE);
  auto gcm_key = kestrove_core::crypto::derive_wrapping_key(bytes_of("pass"), salt);
  EXPECT_TRUE(chacha && gcm && gcm_key);
  if (!chacha || !gcm || !gcm_key) return {};
  return {{"chacha20-poly1305", kestrove_core::crypto::AeadCipher::ChaCha20Poly1305, KEY,
           std::move(*chacha), aad},
          {"aes-256-gcm",
           kestrove_core::crypto::AeadCipher::Aes256Gcm,
           Bytes(gcm_key->bytes().begin(), gcm_key->bytes().end()),
           std::move(*gcm),
           {}}};
}

// Both ciphers go through the one open: a good blob opens, and every failure (tag,
// associated data, sizes) leaves the caller's buffer zeroed rather than holding the
// unauthenticated plaintext it was decrypted into.
TEST(AeadOpen, OpensBothCiphersAndWipesEveryFailure) {
  namespace crypto = kestrove_core::crypto;
  const Bytes plaintext = byte_range(0x20, 40);
  const auto cases = seal_with_both_ciphers(plaintext);
  ASSERT_EQ(cases.size(), 2u);
  for (const SealedWithCipher& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> blob(c.blob);
    // Ciphertext and tag together, 40 + 16 = 56 bytes; aead_open takes the nonce separately.
    const auto sealed = blob.subspan(12);
    Bytes out(plaintext.size());
    ASSERT_TRUE(crypto::aead_open(c.cipher, c.key, blob.first(12), sealed, c.aad, out));
    EXPECT_EQ(out, plaintext);

    Bytes bad_tag(sealed.begin(), sealed.end());
    bad_tag.back() ^= 0x01;
    // One extra zero byte changes the associated data for both ciphers, including AES-GCM, where
    // it was empty.
    Bytes other_aad = c.aad;
    other_aad.push_back(0x00);
    const auto all_zero = [](const Bytes& b) {
      return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
    };
    // The buffer still holds the plaintext from the successful open. Filling it with a non-zero
    // value means the zeros found afterwards must come from the failed call.
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(crypto::aead_open(c.cipher, c.key, blob.first(12), bad_tag, c.aad, out));
    EXPECT_TRUE(all_zero(out));
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(crypto::aead_open(c.cipher, c.key, blob.first(12), sealed, other_aad, out));
    EXPECT_TRUE(all_zero(out));
    // An output of 39 bytes for a 40-byte plaintext is refused, not filled with a truncated
    // result, and is wiped too.
    Bytes short_out(plaintext.size() - 1, 0xAA);
    EXPECT_FALSE(crypto::aead_open(c.cipher, c.key, blob.first(12), sealed, c.aad, short_out));
    EXPECT_TRUE(all_zero(short_out));
    // Sixteen bytes is a valid AES key size in general, but both ciphers here take 32, so it must
    // be refused and not treated as AES-128.
    EXPECT_FALSE(crypto::aead_open(c.cipher, std::span(c.key).first(16), blob.first(12), sealed,
                                   c.aad, out));
  }
}

// In place, a failure leaves the ciphertext exactly as it was (so the bytes can be tried
// as another layout) and never the unauthenticated plaintext.
TEST(AeadOpen, InPlaceOpensOrRestoresTheCiphertext) {
  namespace crypto = kestrove_core::crypto;
  // 200 bytes span several cipher blocks and end in a partial one for both ciphers, so restoring
  // the ciphertext is tested beyond a single block.
  const Bytes plaintext = byte_range(0x20, 200);
  const auto ciphers = seal_with_both_ciphers(plaintext);
  ASSERT_EQ(ciphers.size(), 2u);
  for (const SealedWithCipher& c : ciphers) {
    // The in-place call takes the tag apart from the text, so the blob is cut after the 12-byte
    // nonce and before the last 16 bytes.
    const Bytes ciphertext(c.blob.begin() + 12, c.blob.end() - 16);
    const Bytes tag(c.blob.end() - 16, c.blob.end());
    const Bytes short_tag(tag.begin(), tag.end() - 1);
    Bytes bad_tag = tag;
    bad_tag[0] ^= 0x01;
    Bytes other_aad = c.aad;
    other_aad.push_back(0x00);
    struct Case {
      std::string_view name;
      std::span<const std::uint8_t> key;
      const Bytes& tag;
      const Bytes& aad;
      bool opens;
    };
    // The wrong tag and wrong associated data need the cipher to run its check, while the short
    // key and short tag are wrong by size. The buffer must come back unchanged either way.
    const Case cases[] = {
        {"opens", c.key, tag, c.aad, true},
        {"tag differs", c.key, bad_tag, c.aad, false},
        {"associated data differs", c.key, tag, other_aad, false},
        {"key of 16 bytes", std::span(c.key).first(16), tag, c.aad, false},
        {"tag of 15 bytes", c.key, short_tag, c.aad, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(k.name));
      // A fresh copy for each case, since a successful open overwrites the text with plaintext.
      Bytes text = ciphertext;
      EXPECT_EQ(crypto::aead_open_in_place(c.cipher, k.key, NONCE, text, k.tag, k.aad), k.opens);
      EXPECT_EQ(text, k.opens ? plaintext : ciphertext);
    }
  }
}

}  // namespace
