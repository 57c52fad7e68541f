// The verifier's run: the shared checks before the secret, the digest walk without a key,
// and the summary of the trusted manifest.
#include "kestrove_core/export/verify.hpp"

#include <utility>

#include "kestrove_core/export/record_walk.hpp"
#include "kestrove_core/export/signed_archive.hpp"
#include "kestrove_shared/util/base64.hpp"

namespace kestrove_core::export_ {

namespace shared = kestrove_shared::export_;

namespace {

// An override key replaces the ring altogether, so the list is then that one key without a
// version. Otherwise the entries come in ascending version order, since KeyRing is a std::map; a
// ring text with one faulty entry parses to an empty ring and gives an empty list.
std::vector<TrustedKey> trusted_keys(std::optional<std::span<const std::uint8_t>> override_key,
                                     std::string_view key_ring) {
  std::vector<TrustedKey> keys;
  if (override_key) {
    keys.push_back({std::nullopt, key_fingerprint(*override_key)});
    return keys;
  }
  for (const auto& [version, key] : parse_key_ring(key_ring)) {
    keys.push_back({version, key_fingerprint(key)});
  }
  return keys;
}

SignatureMismatch signature_mismatch(const SignerClaim& claim,
                                     std::optional<std::span<const std::uint8_t>> override_key,
                                     std::string_view key_ring) {
  SignatureMismatch m;
  m.claimed_version = claim.key_version;
  // Only decoded, with no length check: a claim of 5 bytes still gets a fingerprint to show, while
  // text that does not decode leaves it unset.
  if (auto key = kestrove_shared::base64::decode(claim.public_key_base64)) {
    m.claimed_fingerprint = key_fingerprint(*key);
  }
  m.trusted = trusted_keys(override_key, key_ring);
  return m;
}

// Call this only for a manifest whose signature held under the same override_key and key_ring; the
// ring lookup below depends on it.
ArchiveSummary summarise(const shared::ExportManifest& manifest,
                         std::optional<std::span<const std::uint8_t>> override_key,
                         std::string_view key_ring) {
  ArchiveSummary s;
  s.export_id = manifest.export_id;
  s.account_id = manifest.account_id;
  // Widens the range to take in one record. The first record sets both ends, so a single record
  // gives equal earliest and latest.
  const auto span_to = [&s](const std::string& created_at) {
    if (!s.earliest_created_at || created_at < *s.earliest_created_at) {
      s.earliest_created_at = created_at;
    }
    if (!s.latest_created_at || created_at > *s.latest_created_at) {
      s.latest_created_at = created_at;
    }
  };
  if (manifest.checkpoint) span_to(manifest.checkpoint->created_at);
  for (const auto& c : manifest.changesets) span_to(c.created_at);
  for (const auto& d : manifest.datasets) {
    span_to(d.created_at);
    // A type seen for the first time starts at zero and becomes 1, so the map has no entry for a
    // type without datasets.
    ++s.datasets_per_type[d.data_type];
  }
  s.changesets = manifest.changesets.size();
  s.checkpoint = manifest.checkpoint.has_value();
  s.signed_bytes = manifest.counts.ciphertext_bytes;
  s.signing_key_version = manifest.signing_key_version;
  // The signature held, so the signing key is the trusted one.
  std::optional<PublicKey> ring_key;
  // A view only: ring_key is declared outside the branch so that the bytes are still there when
  // the fingerprint is taken.
  std::span<const std::uint8_t> key;
  if (override_key) {
    key = *override_key;
  } else {
    ring_key = public_key_from_ring(key_ring, manifest.signing_key_version);
    // Dereferenced without a check, because without an override the signature can only have held
    // if this ring has a key for this version.
    key = *ring_key;
  }
  s.signing_key_fingerprint = key_fingerprint(key);
  // Under an override no ring version is given here, though signing_key_version still reports the
  // manifest's.
  s.trusted_by = {override_key ? std::nullopt : std::optional(manifest.signing_key_version),
                  s.signing_key_fingerprint};
  return s;
}

}  // namespace

std::expected<ArchiveSummary, VerifyFailure> verify_archive(
    const std::filesystem::path& archive_path,
    std::optional<std::span<const std::uint8_t>> override_key, std::string_view key_ring) {
  std::optional<SignerClaim> signer;
  auto opened = open_signed_archive(archive_path, override_key, key_ring, &signer);
  if (!opened) {
    VerifyFailure failure{std::move(opened.error()), std::nullopt};
    // The error has been moved, so its kind is read from the failure. Both tests are needed:
    // signer may be set when a different kind of error follows, and is empty when the run stopped
    // before the signature document was parsed.
    if (failure.error.kind() == ExportError::Kind::Signature && signer) {
      failure.signature = signature_mismatch(*signer, override_key, key_ring);
    }
    return std::unexpected(std::move(failure));
  }
  // Runs after the signature check, so the blobs are compared with a manifest already trusted; a
  // fault here carries no key details.
  if (auto fault = check_record_entries(opened->archive, opened->manifest)) {
    return std::unexpected(VerifyFailure{std::move(*fault), std::nullopt});
  }
  return summarise(opened->manifest, override_key, key_ring);
}

}  // namespace kestrove_core::export_
