// The point check works in OpenSSL BIGNUM arithmetic; verification goes through EVP.
#include "kestrove_core/crypto/ed25519.hpp"

#include <algorithm>
#include <array>

#include "kestrove_core/crypto/openssl_handles.hpp"

namespace kestrove_core::crypto {

bool is_ed25519_public_key(std::span<const std::uint8_t> key) {
  if (key.size() != ED25519_PUBLIC_KEY_BYTES) return false;
  BnCtxHandle ctx(BN_CTX_new());
  if (!ctx) return false;
  BnCtxFrame frame(ctx.get());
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
  if (!ok) return false;

  // y is the little-endian integer with bit 255 cleared; bit 255 is the sign of x.
  std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> y_bytes;
  std::copy(key.begin(), key.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) == nullptr) return false;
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

  if (BN_cmp(vx2, u) != 0) {
    // v x^2 = -u: multiply x by sqrt(-1) = 2^((p-1)/4). Anything else: no square root.
    if (!BN_mod_add(t, vx2, u, p, ctx.get())) return false;
    if (!BN_is_zero(t)) return false;
    ok = BN_copy(e, p) != nullptr && BN_sub_word(e, 1) && BN_rshift(e, e, 2) && BN_set_word(t, 2) &&
         BN_mod_exp(t, t, e, p, ctx.get()) && BN_mod_mul(x, x, t, p, ctx.get());
    if (!ok) return false;
  }
  // x = 0 has no negative; a set sign bit then names no point.
  return !(BN_is_zero(x) && x_sign);
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  PkeyHandle pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtxHandle ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace kestrove_core::crypto
