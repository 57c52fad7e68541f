// HKDF-SHA256 through OpenSSL's EVP_KDF interface.
#include "kestrove_core/crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "kestrove_core/crypto/openssl_handles.hpp"

namespace kestrove_core::crypto {

namespace {

// HKDF of `data_key` into `out`, with every OpenSSL object freed again on return.
bool hkdf_sha256(std::span<const std::uint8_t> data_key, std::string_view label,
                 std::span<std::uint8_t> out) {
  KdfHandle kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  KdfCtxHandle ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;

  // No salt parameter: HKDF then keys the extract step with zeros, as RFC 5869 says.
  // OpenSSL copies the key into its context and cleanses it when the context is freed.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(data_key.data()), data_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

std::expected<kestrove_shared::SecretBuffer, KdfError> derive_purpose_key(
    std::span<const std::uint8_t> data_key, std::string_view label) {
  kestrove_shared::SecretBuffer out(PURPOSE_KEY_BYTES);
  const bool derived = hkdf_sha256(data_key, label, out.bytes());
  // The frames of the derivation and of freeing its objects held the keys: the first call of
  // a library function saves the vector registers, where the purpose key still lies, on the
  // stack while the dynamic linker binds it.
  kestrove_shared::scrub_stack_below();
  if (!derived) return std::unexpected(KdfError{});
  return out;
}

}  // namespace kestrove_core::crypto
