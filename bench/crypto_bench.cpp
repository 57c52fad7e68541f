// Cost of the export cryptography against OpenSSL called directly with the same
// parameters: one PBKDF2 derivation, SHA-256 of a blob (the digest check) and opening
// a versioned ChaCha20-Poly1305 envelope, on 1 MiB and 64 MiB blobs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto_writer.hpp"
#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_core/crypto/envelope.hpp"
#include "kestrove_core/crypto/recovery.hpp"
#include "kestrove_core/export/records.hpp"
#include "kestrove_shared/util/json.hpp"

namespace {

namespace crypto = kestrove_core::crypto;
namespace ex = kestrove_core::export_;
using Bytes = std::vector<std::uint8_t>;

const Bytes PASSWORD(24, 'A');
const std::string_view SALT = crypto::RECOVERY_CODE_SALT;
const Bytes KEY(32, 0x42);
const Bytes SITE(16, 0x07);
const crypto::envelope::AadSource AAD{"changeset", "cs-1", 1, SITE};

std::span<const std::uint8_t> salt_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(SALT.data()), SALT.size()};
}

void BM_Pbkdf2_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto key = crypto::derive_wrapping_key(PASSWORD, salt_bytes());
    benchmark::DoNotOptimize(key->data());
  }
}
BENCHMARK(BM_Pbkdf2_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Pbkdf2_OpenSslDirect(benchmark::State& state) {
  std::uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(PASSWORD.data()),
                      static_cast<int>(PASSWORD.size()), salt_bytes().data(),
                      static_cast<int>(SALT.size()), static_cast<int>(crypto::PBKDF2_ITERATIONS),
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2_OpenSslDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DigestCheck_Ours(benchmark::State& state) {
  const Bytes blob = kestrove_core::testing::random_bytes(static_cast<std::size_t>(state.range(0)));
  ex::BlobMap blobs;
  blobs.emplace("b", ex::EntryBytes::copy_of(blob));
  const std::string digest = kestrove_core::crypto::sha256_hex(blob);
  for (auto _ : state) {
    auto ok = ex::check_digest(blobs, {"b", digest, blob.size()});
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DigestCheck_Ours)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_Sha256_OpenSslDirect(benchmark::State& state) {
  const Bytes blob = kestrove_core::testing::random_bytes(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256_OpenSslDirect)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The pipeline opens a record where its blob was read, so each run gets a fresh copy of
// the blob, made (and released) outside the timing: what is timed is the open itself on
// a warm buffer, as in the OpenSSL call below.
void BM_EnvelopeOpen_Ours(benchmark::State& state) {
  const Bytes plaintext =
      kestrove_core::testing::random_bytes(static_cast<std::size_t>(state.range(0)));
  const Bytes blob = *kestrove_core::testing::seal_versioned(KEY, plaintext, AAD);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = kestrove_shared::json::PaddedBytes::copy_of(blob);
    state.ResumeTiming();
    auto opened = crypto::envelope::open_in_place(KEY, std::move(copy), AAD);
    if (!opened) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(opened->data());
    state.PauseTiming();
    opened = kestrove_shared::json::PaddedBytes();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnvelopeOpen_Ours)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The floor: decrypt into a buffer allocated once, no copy and no allocation per run.
void BM_ChaCha20Poly1305Open_OpenSslDirect(benchmark::State& state) {
  const Bytes plaintext =
      kestrove_core::testing::random_bytes(static_cast<std::size_t>(state.range(0)));
  const Bytes blob = *kestrove_core::testing::seal_versioned(KEY, plaintext, AAD);
  const Bytes aad = crypto::envelope::encode_aad(AAD);
  Bytes out(plaintext.size());
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* ciphertext = blob.data() + 13;
  std::uint8_t* tag = const_cast<std::uint8_t*>(blob.data() + blob.size() - 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  for (auto _ : state) {
    int len = 0;
    bool ok =
        EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), KEY.data(), nonce, nullptr) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext, static_cast<int>(out.size())) &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len);
    if (!ok) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Open_OpenSslDirect)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);

// What the envelope adds to the cipher by design: a buffer of the record's own size and
// one copy of its ciphertext. At 64 MiB the fresh allocation's first-touch page faults
// dominate; "openssl speed" reuses one warm buffer and never pays them.
void BM_FreshBufferAndCopy(benchmark::State& state) {
  const Bytes blob = kestrove_core::testing::random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes out;
    out.reserve(blob.size() + kestrove_shared::json::padding());
    out.insert(out.end(), blob.begin(), blob.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FreshBufferAndCopy)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
