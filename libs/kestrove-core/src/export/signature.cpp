// Key ring parsing, the RFC 8032 point check (OpenSSL BIGNUM arithmetic) and Ed25519
// verification through EVP, which is cofactorless and rejects S >= L.
#include "export/signature.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/base64.hpp"
#include "util/text.hpp"

#ifndef KESTROVE_KEY_RING
#error "KESTROVE_KEY_RING (the trusted signing keys) must be set by the build"
#endif

namespace kestrove_core::export_ {

const std::string_view COMPILED_KEY_RING = KESTROVE_KEY_RING;

namespace {

// This deleter and the two below let unique_ptr free OpenSSL objects on each early return.
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Pairs BN_CTX_start with BN_CTX_end on every path.
class BnFrame {
 public:
  explicit BnFrame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~BnFrame() { BN_CTX_end(ctx_); }
  BnFrame(const BnFrame&) = delete;
  BnFrame& operator=(const BnFrame&) = delete;

 private:
  BN_CTX* ctx_;
};

// Digits only, optionally after one "+"; within u32.
std::optional<std::uint32_t> parse_version(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is removed first. "+7" gives 7, while "+"
  // leaves nothing and "++7" fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 is reported as out of
  // range and refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads comma-separated "version:base64key" entries, with blanks allowed around each part. One bad
// entry rejects the whole ring, so a damaged ring never works in part.
std::optional<KeyRing> parse_key_ring_strict(std::string_view ring_text) {
  if (!kestrove_shared::text::is_valid_utf8(ring_text)) return std::nullopt;
  KeyRing ring;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = ring_text.find(',', start);
    const std::string_view piece = kestrove_shared::text::trim(ring_text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // This refuses an empty ring as well as a trailing comma: after the comma in "1:K," start
    // equals the length, and the last piece is empty.
    if (piece.empty()) return std::nullopt;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view version_text = kestrove_shared::text::trim(piece.substr(0, colon));
    const std::string_view key_text = kestrove_shared::text::trim(piece.substr(colon + 1));
    if (key_text.find(':') != std::string_view::npos) return std::nullopt;
    const auto version = parse_version(version_text);
    if (!version) return std::nullopt;
    const auto key = kestrove_shared::base64::decode(key_text);
    if (!key) return std::nullopt;
    // The length must be checked before the copy below, which writes into a fixed-size array.
    if (*version == 0 || key->size() != ED25519_PUBLIC_KEY_BYTES) return std::nullopt;
    PublicKey bytes;
    std::copy(key->begin(), key->end(), bytes.begin());
    // emplace does not insert a version that is already present, so a duplicate rejects the ring
    // instead of letting one key win silently.
    if (!ring.emplace(*version, bytes).second) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ring;
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // No digest is named because Ed25519 does its own hashing; for the same reason the message is
  // passed whole in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature. Other results cover both a mismatch and an internal error, and
  // a negative one would count as true without the comparison.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

KeyRing parse_key_ring(std::string_view ring_text) {
  // A malformed ring becomes an empty one, so each lookup finds no key and verification fails.
  return parse_key_ring_strict(ring_text).value_or(KeyRing{});
}

std::optional<PublicKey> public_key_from_ring(std::string_view ring_text, std::uint32_t version) {
  const KeyRing ring = parse_key_ring(ring_text);
  auto it = ring.find(version);
  if (it == ring.end()) return std::nullopt;
  return it->second;
}

std::optional<PublicKey> compiled_public_key(std::uint32_t version) {
  return public_key_from_ring(COMPILED_KEY_RING, version);
}

// Checks that the 32 bytes decode to a curve point, by solving x^2 = u/v for the given y. An
// OpenSSL failure also returns false. For example, y = 1 gives u = 0 and x = 0, which is accepted
// with the sign bit clear and refused with it set.
bool is_ed25519_public_key(std::span<const std::uint8_t> key) {
  if (key.size() != ED25519_PUBLIC_KEY_BYTES) return false;
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (!ctx) return false;
  // The numbers taken below belong to this frame and are not freed singly. It is declared after
  // ctx so that it ends before the context is freed.
  BnFrame frame(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* vx2 = BN_CTX_get(ctx.get());
  BIGNUM* one = BN_CTX_get(ctx.get());
  if (one == nullptr) return false;  // BN_CTX_get fails for all later calls once it fails

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_word(one, 1) && BN_lshift(p, one, 255) && BN_sub_word(p, 19) &&
            BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.get()) != nullptr &&
            BN_mul_word(d, 121665) && BN_mod(d, d, p, ctx.get()) && BN_sub(d, p, d);
  // The final BN_sub turned 121665/121666 into its negative modulo p, which is d.
  if (!ok) return false;

  // y is the little-endian integer with bit 255 cleared; bit 255 is the sign of x.
  std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> y_bytes;
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The sign must be saved before the next line clears it: a last byte of 0x85 gives a set sign
  // and leaves 0x05.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) == nullptr) return false;
  // A y of p or more would be a second encoding of a smaller value, for example p for 0, so it is
  // refused.
  if (BN_cmp(y, p) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1; candidate x = u v^3 (u v^7)^((p-5)/8).
  ok = BN_mod_sqr(y2, y, p, ctx.get()) && BN_mod_sub(u, y2, one, p, ctx.get()) &&
       BN_mod_mul(v, d, y2, p, ctx.get()) && BN_mod_add(v, v, one, p, ctx.get()) &&
       BN_copy(e, p) != nullptr && BN_sub_word(e, 5) && BN_rshift(e, e, 3) &&
       BN_mod_sqr(t, v, p, ctx.get()) && BN_mod_mul(t, t, v, p, ctx.get()) &&  // v^3
       BN_mod_mul(x, u, t, p, ctx.get()) &&                                    // u v^3
       BN_mod_sqr(t, t, p, ctx.get()) && BN_mod_mul(t, t, v, p, ctx.get()) &&  // v^7
       BN_mod_mul(t, t, u, p, ctx.get()) &&                                    // u v^7
       BN_mod_exp(t, t, e, p, ctx.get()) && BN_mod_mul(x, x, t, p, ctx.get()) &&
       BN_mod_sqr(vx2, x, p, ctx.get()) && BN_mod_mul(vx2, vx2, v, p, ctx.get());
  if (!ok) return false;

  // The candidate formula relies on p mod 8 being 5, which also makes the shift by 3 exact. Both
  // sides are already reduced modulo p, so a plain comparison is enough.
  if (BN_cmp(vx2, u) != 0) {
    // v x^2 = -u: multiply x by sqrt(-1) = 2^((p-1)/4). Anything else: no square root.
    if (!BN_mod_add(t, vx2, u, p, ctx.get())) return false;
    // The sum is zero modulo p exactly when v x^2 equals -u.
    if (!BN_is_zero(t)) return false;
    // 2 has no square root modulo this p, so 2^((p-1)/2) is -1 and 2^((p-1)/4) is a square root of
    // -1. The shift by 2 is exact because p - 1 is divisible by 4.
    ok = BN_copy(e, p) != nullptr && BN_sub_word(e, 1) && BN_rshift(e, e, 2) && BN_set_word(t, 2) &&
         BN_mod_exp(t, t, e, p, ctx.get()) && BN_mod_mul(x, x, t, p, ctx.get());
    if (!ok) return false;
  }
  // x = 0 has no negative; a set sign bit then names no point.
  return !(BN_is_zero(x) && x_sign);
}

std::expected<void, ExportError> verify_manifest_signature_with_ring(
    std::string_view ring_text, std::span<const std::uint8_t> manifest_bytes,
    std::uint32_t manifest_key_version, const SignatureFields& signature,
    std::optional<std::span<const std::uint8_t>> override_key) {
  // 1. Only Ed25519, and the two documents must agree on the key version.
  if (signature.algorithm != "ed25519" || signature.signing_key_version != manifest_key_version) {
    return std::unexpected(ExportError::signature());
  }
  // 2. The trusted key: the override replaces the ring entirely.
  std::optional<PublicKey> ring_key;
  // This is only a view. ring_key is declared outside the branch below so that the key it points
  // to lives until the end of the function.
  std::span<const std::uint8_t> trusted;
  if (override_key) {
    // The ring is not consulted here, but the version agreement checked in step 1 still applies.
    trusted = *override_key;
  } else {
    ring_key = public_key_from_ring(ring_text, manifest_key_version);
    // An unknown version and a malformed ring both end here with the same error.
    if (!ring_key) return std::unexpected(ExportError::signature());
    trusted = *ring_key;
  }
  // 3. A usable public key.
  if (!is_ed25519_public_key(trusted)) return std::unexpected(ExportError::signature());
  // 4. The document's key only has to agree with the trusted one; it never chooses it.
  auto document_key = kestrove_shared::base64::decode(signature.public_key_base64);
  if (!document_key) return std::unexpected(ExportError::base64(document_key.error()));
  // The comparison includes the length, so a shortened or extended key does not match.
  if (!std::ranges::equal(*document_key, trusted)) return std::unexpected(ExportError::signature());
  // 5. R and S.
  auto signature_bytes = kestrove_shared::base64::decode(signature.manifest_signature_base64);
  if (!signature_bytes) return std::unexpected(ExportError::base64(signature_bytes.error()));
  if (signature_bytes->size() != ED25519_SIGNATURE_BYTES) {
    return std::unexpected(ExportError::signature());
  }
  // 6. Over the manifest bytes exactly as stored.
  if (!ed25519_verify(trusted, manifest_bytes, *signature_bytes)) {
    return std::unexpected(ExportError::signature());
  }
  return {};
}

std::expected<void, ExportError> verify_manifest_signature(
    std::span<const std::uint8_t> manifest_bytes, std::uint32_t manifest_key_version,
    const SignatureFields& signature, std::optional<std::span<const std::uint8_t>> override_key) {
  return verify_manifest_signature_with_ring(COMPILED_KEY_RING, manifest_bytes,
                                             manifest_key_version, signature, override_key);
}

// Takes the parsed documents instead of single fields. The manifest must come from these same
// manifest_bytes, since only its key version is read here and the signature covers the bytes.
std::expected<void, ExportError> verify_manifest_signature(
    std::span<const std::uint8_t> manifest_bytes,
    const kestrove_shared::export_::ExportManifest& manifest,
    const kestrove_shared::export_::ExportSignature& signature,
    std::optional<std::span<const std::uint8_t>> override_key) {
  const SignatureFields fields{signature.algorithm, signature.signing_key_version,
                               signature.public_key_base64, signature.manifest_signature_base64};
  return verify_manifest_signature(manifest_bytes, manifest.signing_key_version, fields,
                                   override_key);
}

}  // namespace kestrove_core::export_
