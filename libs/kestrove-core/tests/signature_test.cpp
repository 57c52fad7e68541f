// Signature trust: RFC 8032 vectors through the verifier, the point check, the order of
// the six checks, and the key ring's all-or-nothing text form.
#include "kestrove_core/export/signature.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_writer.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "test_support/bytes.hpp"

namespace ex = kestrove_core::export_;
namespace testing_ = kestrove_core::testing;
using Bytes = std::vector<std::uint8_t>;
using Kind = ex::ExportError::Kind;

namespace {

using kestrove_test::bytes_of;
using kestrove_test::from_hex;

// The key, message and signature are hex text that the tests decode with from_hex, while name only
// labels a failure.
struct Vector {
  const char* name;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector RFC8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The algorithm name is fixed here so that callers vary only the key, the signature and the
// version. The default version 1 matches the manifest version 1 that the Ed25519 tests pass, since
// the two must agree.
kestrove_shared::export_::ExportSignature fields_for(const std::string& key_b64,
                                                     const std::string& sig_b64,
                                                     std::uint32_t version = 1) {
  return {"ed25519", version, key_b64, sig_b64};
}

// Each vector must verify unchanged before its altered copies are tried, so a later failure can
// only come from the alteration. The vector's own key is passed as the override, which means it
// needs no key ring entry.
TEST(Ed25519, Rfc8032VectorsVerifyAndAnyChangeFails) {
  for (const Vector& v : RFC8032) {
    const Bytes key = from_hex(v.public_key);
    const Bytes message = from_hex(v.message);
    const Bytes signature = from_hex(v.signature);
    const std::string key_b64 = kestrove_shared::base64::encode(key);
    const std::string sig_b64 = kestrove_shared::base64::encode(signature);
    const auto fields = fields_for(key_b64, sig_b64);
    EXPECT_TRUE(ex::verify_manifest_signature(message, 1, fields, key).has_value()) << v.name;

    // Appending a byte changes a message of any length, even one that has no byte to flip.
    Bytes longer = message;
    longer.push_back(' ');
    EXPECT_EQ(ex::verify_manifest_signature(longer, 1, fields, key).error().kind(), Kind::Signature)
        << v.name;
    // These are the first and last bytes of the two 32-byte halves of the signature: R fills bytes
    // 0 to 31 and S fills bytes 32 to 63.
    for (std::size_t i : {0u, 31u, 32u, 63u}) {
      Bytes bad = signature;
      bad[i] ^= 0x01;
      // The changed bytes are encoded again, so Base64 decoding succeeds and the expected kind is
      // Signature, not Base64.
      const std::string bad_b64 = kestrove_shared::base64::encode(bad);
      const auto bad_fields = fields_for(key_b64, bad_b64);
      EXPECT_EQ(ex::verify_manifest_signature(message, 1, bad_fields, key).error().kind(),
                Kind::Signature)
          << v.name << " byte " << i;
    }
  }
}

// Adding the group order L to S leaves the verification equation satisfied, because L times the
// base point is the identity. Only a check that S is below L rejects this form; without it one
// message would have a second valid signature.
TEST(Ed25519, SignatureWithGroupOrderAddedToSIsRejected) {
  // TEST 1 with S + L (L = 2^252 + 27742317777372353535851937790883648493).
  const Vector& v = RFC8032[0];
  const Bytes key = from_hex(v.public_key);
  Bytes malleated = from_hex(v.signature);
  // The number is little-endian. The low byte of S is 5f and that of L is ed, which add up to 14c,
  // so the sum starts with 4c and carries one. At the top, 0b plus 10 gives 1b.
  const Bytes s_plus_l =
      from_hex("4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
  // Only the S half is overwritten; R stays as in the vector, so the range of S is the sole
  // difference.
  std::copy(s_plus_l.begin(), s_plus_l.end(), malleated.begin() + 32);
  const std::string key_b64 = kestrove_shared::base64::encode(key);
  const std::string sig_b64 = kestrove_shared::base64::encode(malleated);
  const auto fields = fields_for(key_b64, sig_b64);
  EXPECT_EQ(ex::verify_manifest_signature({}, 1, fields, key).error().kind(), Kind::Signature);
}

// A key is 32 bytes holding y in little-endian order, with the top bit of the last byte as the
// sign of x. The cases cover the length, the range of y, whether a matching x exists, and the sign
// bit when x is zero.
TEST(Ed25519, PointDecoding) {
  struct Case {
    const char* name;
    Bytes key;
    bool point;
  };
  // Builds a key with a small y. The cases pass only 0x00 or 0x80 as top, so with_y(3, 0x80) means
  // y = 3 with the sign bit set.
  auto with_y = [](std::uint8_t low, std::uint8_t top) {
    Bytes k(32, 0);
    k[0] = low;
    k[31] = top;
    return k;
  };
  // The prime p = 2^255 - 19 is written ed ff ... ff 7f in little-endian order. A first byte of ec
  // therefore gives p - 1, the largest y in range.
  Bytes p_minus_1(32, 0xff);  // y = p - 1: x = 0
  p_minus_1[0] = 0xec;
  p_minus_1[31] = 0x7f;
  // As a field element y = p equals y = 0, which does lie on the curve, so only the range rule can
  // refuse this encoding.
  Bytes p_itself = p_minus_1;
  p_itself[0] = 0xed;
  // With the sign bit clear this is the largest y that fits, 2^255 - 1, which is p + 18 and so out
  // of range.
  Bytes all_ones(32, 0xff);
  all_ones[31] = 0x7f;
  // Going from 7f to ff sets just the sign bit. Zero has no negative, so an encoding that asks for
  // a negative x = 0 must be refused.
  Bytes p_minus_1_signed = p_minus_1;
  p_minus_1_signed[31] = 0xff;
  const Bytes rfc_key = from_hex(RFC8032[0].public_key);
  // The wrong-length keys are made from a valid one, so nothing but the length can cause the
  // refusal.
  Bytes with_extra_byte = rfc_key;
  with_extra_byte.push_back(0);
  const std::vector<Case> cases = {
      {"RFC 8032 TEST 1 key", from_hex(RFC8032[0].public_key), true},
      {"identity, y = 1", with_y(1, 0x00), true},
      {"y = 1 with sign bit (x = 0)", with_y(1, 0x80), false},
      {"y = p - 1 (x = 0)", p_minus_1, true},
      {"y = p - 1 with sign bit", p_minus_1_signed, false},
      {"y = p", p_itself, false},
      {"y = 2^255 - 1", all_ones, false},
      {"y = 2, no square root", with_y(2, 0x00), false},
      {"y = 3", with_y(3, 0x00), true},
      {"y = 3 with sign bit", with_y(3, 0x80), true},
      {"y = 7, no square root", with_y(7, 0x00), false},
      {"y = 13, no square root", with_y(13, 0x80), false},
      {"31 bytes", Bytes(rfc_key.begin(), rfc_key.end() - 1), false},
      {"33 bytes", with_extra_byte, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ex::is_ed25519_public_key(c.key), c.point) << c.name;
}

// The fixture makes one signing key pair and one unrelated public key for the whole suite. Tests
// take a new document from sign() and trust the signer either directly, through override_key(), or
// through the text from ring().
class VerifyOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pair = testing_::generate_ed25519_keypair();
    ASSERT_TRUE(pair.has_value());
    key_ = new testing_::Ed25519KeyPair(std::move(*pair));
    auto other = testing_::generate_ed25519_keypair();
    ASSERT_TRUE(other.has_value());
    // Only the public half is kept: the cases need a valid key that did not make the signature.
    other_public_ = new ex::PublicKey(other->public_key);
  }
  // The keys are static because suite setup runs without a fixture object, so they are freed by
  // hand here. Deleting a null pointer is harmless if setup stopped before making one of them.
  static void TearDownTestSuite() {
    delete key_;
    delete other_public_;
  }

  // Each call returns a separate document over the same manifest bytes, so a test may alter its
  // copy without affecting another.
  testing_::SignatureDocument sign(std::uint32_t version = 1) const {
    auto doc = testing_::sign_manifest(*key_, version, manifest_);
    EXPECT_TRUE(doc.has_value());
    return *doc;
  }
  // This is a view into key_, valid until the suite is torn down.
  std::span<const std::uint8_t> override_key() const { return key_->public_key; }
  // The signer is listed under version 3 alone, so this ring suits documents made with sign(3).
  std::string ring() const { return "3:" + kestrove_shared::base64::encode(key_->public_key); }

  static testing_::Ed25519KeyPair* key_;
  static ex::PublicKey* other_public_;
  const Bytes manifest_ = bytes_of("{\n  \"schema_version\": 2\n}\n");
};
testing_::Ed25519KeyPair* VerifyOrder::key_ = nullptr;
ex::PublicKey* VerifyOrder::other_public_ = nullptr;

// The same document is accepted through both sources of trust: the override key, and the ring
// entry for version 3 when no override is given.
TEST_F(VerifyOrder, WriterSignatureVerifiesWithOverrideAndRing) {
  const auto doc = sign(3);
  EXPECT_TRUE(ex::verify_manifest_signature(manifest_, 3, doc.fields(), override_key()));
  EXPECT_TRUE(
      ex::verify_manifest_signature_with_ring(ring(), manifest_, 3, doc.fields(), std::nullopt));
  // The manifest must name the key version the signature was made with.
  EXPECT_FALSE(ex::verify_manifest_signature(manifest_, 4, doc.fields(), override_key()));
  // With an override, any key version verifies as long as both documents agree.
  const auto doc7 = sign(7);
  EXPECT_TRUE(ex::verify_manifest_signature(manifest_, 7, doc7.fields(), override_key()));
}

// Every case starts from inputs that would verify and then changes them. The expected kind shows
// which check fired: Base64 for text that does not decode, Signature for the other faults here.
TEST_F(VerifyOrder, FailuresAndTheirKinds) {
  struct Case {
    const char* name;
    std::function<void(testing_::SignatureDocument&, Bytes& manifest,
                       std::uint32_t& manifest_version, std::optional<Bytes>& override_key)>
        change;
    Kind kind;
  };
  const std::string other_b64 = kestrove_shared::base64::encode(*other_public_);
  const std::vector<Case> cases = {
      {"algorithm Ed25519", [](auto& d, auto&, auto&, auto&) { d.algorithm = "Ed25519"; },
       Kind::Signature},
      {"algorithm with a trailing space",
       [](auto& d, auto&, auto&, auto&) { d.algorithm = "ed25519 "; }, Kind::Signature},
      {"document version 2, manifest 1, even with override",
       [](auto& d, auto&, auto&, auto&) { d.signing_key_version = 2; }, Kind::Signature},
      {"version 2 without override: default ring has only 1",
       [](auto& d, auto&, auto& mv, auto& o) {
         // Both versions are raised together so that they still agree, and the override is
         // dropped. That leaves the ring lookup as the check that must fail.
         d.signing_key_version = 2;
         mv = 2;
         o.reset();
       },
       Kind::Signature},
      {"override of 31 bytes", [](auto&, auto&, auto&, auto& o) { o->pop_back(); },
       Kind::Signature},
      {"override of 33 bytes", [](auto&, auto&, auto&, auto& o) { o->push_back(0); },
       Kind::Signature},
      {"override not a point, checked before the document key",
       [](auto& d, auto&, auto&, auto& o) {
         *o = Bytes(32, 0);
         (*o)[0] = 2;
         // This is a second fault placed on purpose. If the document key were decoded first the
         // kind would be Base64, so getting Signature proves that the override is examined
         // earlier.
         d.public_key_base64 = "not base64";
       },
       Kind::Signature},
      {"public key without padding",
       [](auto& d, auto&, auto&, auto&) { d.public_key_base64.pop_back(); }, Kind::Base64},
      {"public key valid but different",
       [&](auto& d, auto&, auto&, auto&) { d.public_key_base64 = other_b64; }, Kind::Signature},
      {"signature not Base64",
       [](auto& d, auto&, auto&, auto&) { d.manifest_signature_base64 += "="; }, Kind::Base64},
      {"signature of 63 bytes",
       [](auto& d, auto&, auto&, auto&) {
         // Decoding, shortening and encoding again keeps the Base64 well formed, so the length is
         // what gets refused.
         auto raw = *kestrove_shared::base64::decode(d.manifest_signature_base64);
         raw.pop_back();
         d.manifest_signature_base64 = kestrove_shared::base64::encode(raw);
       },
       Kind::Signature},
      {"signature of 65 bytes",
       [](auto& d, auto&, auto&, auto&) {
         auto raw = *kestrove_shared::base64::decode(d.manifest_signature_base64);
         raw.push_back(0);
         d.manifest_signature_base64 = kestrove_shared::base64::encode(raw);
       },
       Kind::Signature},
      {"one white-space byte of the manifest changed",
       [](auto&, auto& m, auto&, auto&) { m[1] = '\r'; }, Kind::Signature},
  };
  for (const Case& c : cases) {
    auto doc = sign();
    Bytes manifest = manifest_;
    std::uint32_t manifest_version = 1;
    // Every case gets its own copies, so a change cannot leak into the next one. The override
    // starts as the signer's own key.
    std::optional<Bytes> override_bytes = Bytes(key_->public_key.begin(), key_->public_key.end());
    c.change(doc, manifest, manifest_version, override_bytes);
    std::optional<std::span<const std::uint8_t>> override_view;
    // The view is taken after the change has run, because resizing the vector could leave an
    // earlier view dangling. If the case reset the override, the view stays empty and the ring is
    // used.
    if (override_bytes) override_view = *override_bytes;
    auto result =
        ex::verify_manifest_signature(manifest, manifest_version, doc.fields(), override_view);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
  }
}

// The caller gets one fixed message and no causes, so the error does not reveal which check
// failed.
TEST_F(VerifyOrder, SignatureErrorSaysNothingMore) {
  auto doc = sign();
  doc.algorithm = "rsa";
  auto result = ex::verify_manifest_signature(manifest_, 1, doc.fields(), override_key());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "archive signature is invalid or untrusted");
  EXPECT_TRUE(result.error().causes().empty());
}

// The cases show what is tolerated: white space around the parts, one leading plus sign and
// leading zeros. Version 0, a repeated version and empty entries are refused, as is 4294967296,
// one past the largest 32-bit value.
TEST(KeyRing, TextForms) {
  const std::string k1 = kestrove_shared::base64::encode(from_hex(RFC8032[0].public_key));
  const std::string k2 = kestrove_shared::base64::encode(from_hex(RFC8032[1].public_key));
  // This is correct Base64 for one byte too few, so its entry fails on key length and not on
  // decoding.
  const std::string k31 = kestrove_shared::base64::encode(Bytes(31, 7));
  // Encoding 32 bytes gives 44 characters ending in a single equals sign, so dropping the last
  // character removes exactly the padding.
  const std::string unpadded = k1.substr(0, k1.size() - 1);
  struct Case {
    std::string text;
    std::size_t entries;  // 0: the whole ring is rejected
  };
  const std::vector<Case> cases = {
      {"1:" + k1, 1},
      {" +1 : " + k1 + " ", 1},
      {"\t1:" + k1 + " ,\n2:" + k2 + "\u00a0", 2},
      {"4294967295:" + k1, 1},
      {"001:" + k1, 1},
      {"1:" + k1 + ",", 0},
      {"1:" + k1 + ",,2:" + k2, 0},
      {"1:" + k1 + ", ,2:" + k2, 0},
      {"", 0},
      {"1:" + k31, 0},
      {"0:" + k1, 0},
      {"1:" + k1 + ",1:" + k2, 0},
      {"1 " + k1, 0},
      {"1:" + k1 + ":", 0},
      {"1::" + k1, 0},
      {"-1:" + k1, 0},
      {"+:" + k1, 0},
      {"++1:" + k1, 0},
      {"1a:" + k1, 0},
      {"4294967296:" + k1, 0},
      {"1:" + unpadded, 0},
      {"2:" + k2 + ",1:" + unpadded, 0},  // one bad entry empties the ring
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ex::parse_key_ring(c.text).size(), c.entries) << c.text;
  }
  // The loosely written version is read as plain 1 and yields the same key bytes.
  EXPECT_EQ(ex::public_key_from_ring(" +1 : " + k1, 1), ex::parse_key_ring("1:" + k1).at(1));
  // The first entry is good, but the trailing comma voids the whole ring, so even version 1 is not
  // found.
  EXPECT_EQ(ex::public_key_from_ring("1:" + k1 + ",", 1), std::nullopt);
  // A well-formed ring without the requested version gives the same empty result as a rejected
  // ring.
  EXPECT_EQ(ex::public_key_from_ring("1:" + k1, 2), std::nullopt);
}

// A malformed compiled ring would parse to no entries at all, so this test guards the built-in
// text as well as the key. Version 0 must find nothing, as ring text cannot carry it.
TEST(KeyRing, CompiledRingHasAUsableVersionOneKey) {
  const auto key = ex::compiled_public_key(1);
  ASSERT_TRUE(key.has_value()) << ex::COMPILED_KEY_RING;
  EXPECT_TRUE(ex::is_ed25519_public_key(*key));
  EXPECT_FALSE(ex::parse_key_ring(ex::COMPILED_KEY_RING).empty());
  EXPECT_EQ(ex::compiled_public_key(0), std::nullopt);
}

}  // namespace
