// Builds complete export archives for tests, benchmarks and the sample tool: encrypts
// records under a fresh data key, wraps that key for recovery codes and passphrases,
// writes and signs the manifest, and zips everything. Hooks let tests tamper with any
// stage. Never linked into the decryptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto_writer.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::testing {

struct BuiltArchive {
  // Entry name to bytes; manifest.json and signature.json included.
  std::map<std::string, std::vector<std::uint8_t>> entries;
  std::string manifest_json;
};

class ExportBuilder {
 public:
  ExportBuilder();
  // Every key, nonce and salt drawn from `seed`: the same inputs give the same archive bytes.
  explicit ExportBuilder(std::uint64_t seed);

  std::uint32_t schema_version = 2;
  std::string export_id = "export-0001";
  std::string account_id = "account-0001";
  std::string created_at = "2026-12-01T10:00:00Z";
  std::string expires_at = "2027-01-01T10:00:00Z";
  std::uint32_t signing_key_version = 1;
  std::string site_id_base64 = "qV3aQHydgwkqN7j7VwSvSA==";

  void add_changeset(std::string id, std::string plaintext,
                     std::string created_at = "2026-12-01T09:00:00Z");
  void set_checkpoint(std::string id, std::string plaintext, std::int64_t coverage_relay_sequence,
                      std::string created_at = "2026-12-01T08:00:00Z");
  void add_dataset(std::string id, std::string data_type, std::string key, std::string plaintext,
                   std::optional<std::string> metadata = std::nullopt);
  void add_recovery_wrap(std::string_view recovery_code);
  void add_passphrase_wrap(std::string_view passphrase);
  // A wrapped-key record of any kind and version holding arbitrary bytes.
  void add_raw_wrap(std::string kind, std::int32_t version, std::vector<std::uint8_t> blob,
                    std::optional<std::string> salt_base64 = std::nullopt);

  // Called with the manifest text before it is signed.
  std::function<void(std::string&)> edit_manifest;

  const Ed25519KeyPair& signing_key() const { return signing_key_; }
  std::string public_key_base64() const;

  std::expected<BuiltArchive, std::string> build() const;

 private:
  struct Record {
    std::string id, kind, blob_path, plaintext, created_at;
    std::string data_type, key;
    std::optional<std::string> metadata;
    std::int64_t relay_or_coverage = 0;
    std::vector<std::uint8_t> raw_blob;
    std::optional<std::string> salt;
    std::int32_t version = 1;
  };
  // Fresh random bytes, or the next bytes of the seeded stream.
  std::vector<std::uint8_t> draw(std::size_t count) const;

  std::optional<std::uint64_t> seed_;
  mutable std::uint64_t drawn_ = 0;
  kestrove_shared::SecretBuffer data_key_;
  Ed25519KeyPair signing_key_;
  std::vector<Record> changesets_;
  std::optional<Record> checkpoint_;
  std::vector<Record> datasets_;
  std::vector<Record> wraps_;
};

// Writes the entries as a ZIP archive (deflate), manifest.json and signature.json first.
std::expected<void, std::string> write_zip(
    const std::filesystem::path& path,
    const std::map<std::string, std::vector<std::uint8_t>>& entries);

// A small realistic history of change rows for the synchronised tables: a list of
// changesets (each a JSON array text), from `sites` devices.
std::vector<std::string> sample_changesets();

}  // namespace kestrove_core::testing
