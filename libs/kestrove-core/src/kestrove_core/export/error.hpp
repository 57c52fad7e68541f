// The export module's single error type: each kind has a fixed message, and the kinds
// that wrap a lower-layer error keep it whole so the report can list it as a cause.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrove_core/crypto/recovery_error.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_core::export_ {

// An error of the ZIP reader, with the reader's text.
struct ZipError {
  std::string text;
};

class ExportError {
 public:
  enum class Kind {
    Io,
    Zip,
    Manifest,
    Signature,
    UnsafeEntry,
    SizeLimit,
    Digest,
    UnsupportedWrap,
    Unlock,
    Decrypt,
    Base64,
    Json,
    MissingCrSqlite,
    Reconstruction
  };

  static ExportError io(kestrove_shared::IoError e) { return ExportError(Kind::Io, std::move(e)); }
  static ExportError zip(ZipError e) { return ExportError(Kind::Zip, std::move(e)); }
  static ExportError manifest(std::string text) {
    return ExportError(Kind::Manifest, std::move(text));
  }
  static ExportError signature() { return ExportError(Kind::Signature, std::monostate{}); }
  static ExportError unsafe_entry(std::string text) {
    return ExportError(Kind::UnsafeEntry, std::move(text));
  }
  static ExportError size_limit() { return ExportError(Kind::SizeLimit, std::monostate{}); }
  static ExportError digest(std::string entry) {
    return ExportError(Kind::Digest, std::move(entry));
  }
  static ExportError unsupported_wrap() {
    return ExportError(Kind::UnsupportedWrap, std::monostate{});
  }
  static ExportError unlock(crypto::RecoveryError e) { return ExportError(Kind::Unlock, e); }
  static ExportError decrypt(std::string record) {
    return ExportError(Kind::Decrypt, std::move(record));
  }
  static ExportError base64(kestrove_shared::base64::DecodeError e) {
    return ExportError(Kind::Base64, std::move(e));
  }
  static ExportError json(kestrove_shared::json::WriteError e) {
    return ExportError(Kind::Json, std::move(e));
  }
  static ExportError missing_crsqlite() {
    return ExportError(Kind::MissingCrSqlite, std::monostate{});
  }
  static ExportError reconstruction(std::string text) {
    return ExportError(Kind::Reconstruction, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The carried text of Manifest, UnsafeEntry, Digest, Decrypt and Reconstruction.
  const std::string& text() const;
  // The text shown, control characters escaped.
  std::string message() const;
  // The underlying errors, outermost first (empty for kinds without a cause), escaped alike.
  std::vector<std::string> causes() const;

 private:
  std::string unescaped_message() const;
  std::vector<std::string> unescaped_causes() const;
  using Payload = std::variant<std::monostate, std::string, kestrove_shared::IoError, ZipError,
                               crypto::RecoveryError, kestrove_shared::base64::DecodeError,
                               kestrove_shared::json::WriteError>;
  ExportError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// A failure of a document reader, a shape rule or key derivation is reported as a
// manifest error with the lower layer's text.
template <typename T, typename E>
std::expected<T, ExportError> as_manifest_error(std::expected<T, E>&& result) {
  if (!result) {
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(ExportError::manifest(std::move(result).error()));
    } else {
      return std::unexpected(ExportError::manifest(result.error().message()));
    }
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kestrove_core::export_
