/*
 * Turns an export error into the message shown and the list of its underlying causes. The kind
 * decides which payload alternative is read, so the factories in the header and both switches must
 * agree: std::get on another alternative throws. The public methods escape the finished texts, so
 * the unescaped helpers should be reached only through them.
 */
#include "kestrove_core/export/error.hpp"

#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::export_ {

// The reference points into this error and lasts no longer than it does; the fallback is static so
// that it outlives the call.
const std::string& ExportError::text() const {
  static const std::string empty;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

// Archive text (entry names, record ids, table and column names, reader excerpts) reaches
// the terminal through these texts: its control characters are shown escaped.
std::string ExportError::message() const {
  return kestrove_shared::text::escape_controls(unescaped_message());
}

std::vector<std::string> ExportError::causes() const {
  std::vector<std::string> causes = unescaped_causes();
  for (std::string& cause : causes) cause = kestrove_shared::text::escape_controls(cause);
  return causes;
}

std::string ExportError::unescaped_message() const {
  // Without a default label, the compiler can warn when a new kind has no message.
  switch (kind_) {
    case Kind::Io:
      return "archive I/O failed: " + std::get<kestrove_shared::IoError>(payload_).text();
    case Kind::Zip:
      return "invalid ZIP archive: " + std::get<ZipError>(payload_).text;
    case Kind::Manifest:
      return "invalid export manifest: " + text();
    case Kind::Signature:
      return "archive signature is invalid or untrusted";
    case Kind::UnsafeEntry:
      return "archive contains an unsafe or unexpected entry: " + text();
    case Kind::SizeLimit:
      return "archive exceeds safety limits";
    case Kind::Digest:
      return "ciphertext digest mismatch for " + text();
    case Kind::UnsupportedWrap:
      return "no supported wrapped key matches the selected unlock method";
    case Kind::Unlock:
      return "unlock failed: " + std::get<crypto::RecoveryError>(payload_).message();
    case Kind::Decrypt:
      return "ciphertext authentication failed for " + text();
    // The decoder's own text is left out here and appears only among the causes.
    case Kind::Base64:
      return "invalid base64 metadata";
    case Kind::Json:
      return "output serialization failed: " +
             std::get<kestrove_shared::json::WriteError>(payload_).text();
    case Kind::MissingCrSqlite:
      return "cr-sqlite runtime was not found; pass --crsqlite or place it beside the decryptor";
    case Kind::Reconstruction:
      return "export reconstruction failed: " + text();
  }
  return {};
}

std::vector<std::string> ExportError::unescaped_causes() const {
  switch (kind_) {
    case Kind::Io:
      return {std::get<kestrove_shared::IoError>(payload_).text()};
    case Kind::Zip:
      return {std::get<ZipError>(payload_).text};
    case Kind::Unlock:
      return {std::get<crypto::RecoveryError>(payload_).message()};
    case Kind::Base64:
      return {std::get<kestrove_shared::base64::DecodeError>(payload_).message()};
    // Two levels, outermost first: the write error, then the I/O error it carries.
    case Kind::Json: {
      const auto& w = std::get<kestrove_shared::json::WriteError>(payload_);
      return {w.text(), w.io().text()};
    }
    // These kinds carry only a string or nothing. A new kind that wraps a lower error needs its
    // own case above, or its cause is silently dropped.
    default:
      return {};
  }
}

}  // namespace kestrove_core::export_
