// The verifier's reports in text and JSON.
#include "report.hpp"

#include <cstdint>
#include <string_view>

#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_verify {

namespace ex = kestrove_core::export_;
namespace json = kestrove_shared::json;
using kestrove_shared::text::escape_controls;

namespace {

// A ring version is present only for a key of the compiled ring; its absence marks the key given
// on the command line.
std::string trusted_source(const ex::TrustedKey& key) {
  return key.ring_version ? "the compiled key ring's version " + std::to_string(*key.ring_version)
                          : std::string("the --public-key key");
}

// Compact JSON escapes only U+0000-U+001F; DEL and the C1 controls, which a terminal may
// also act on, are escaped as well. They can stand only inside strings, so the text stays
// the same JSON value.
std::string with_all_controls_escaped(const std::string& compact) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(compact.size());
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const auto c = static_cast<unsigned char>(compact[i]);
    // Zero after the last byte, so a final 0xc2 falls outside the range tested below and is copied
    // as it stands.
    const auto next = i + 1 < compact.size() ? static_cast<unsigned char>(compact[i + 1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += "\\u00";
      out += HEX[next >> 4];
      out += HEX[next & 0xf];
      // The second byte is already part of the escape; without this step it would be copied too
      // and leave a stray byte in the string.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Line breaks inside strings are escaped in compact JSON, so the newline added here is the only
// one and a script can read the report as a single line.
std::string one_line(const json::Value& value) {
  return with_all_controls_escaped(json::to_compact(value)) + "\n";
}

// A key without a ring version gives null, so the member is present for both kinds of key.
json::Value key_version(std::optional<std::uint32_t> version) {
  return version ? json::Value(static_cast<std::uint64_t>(*version)) : json::Value();
}

}  // namespace

// The first line states the verdict, so this may be called only with the summary of a verification
// that succeeded. The ids, times and dataset types come from the archive and go through
// escape_controls; the remaining values are numbers, fixed words and the fingerprint.
std::string summary_text(const ex::ArchiveSummary& s) {
  std::string out = "Archive intact: signed by a trusted key, every entry and digest as signed\n";
  out += "Export id:        " + escape_controls(s.export_id) + "\n";
  out += "Account id:       " + escape_controls(s.account_id) + "\n";
  out += "Records created:  ";
  // Only the earliest time is tested, and the latest is dereferenced on the strength of it:
  // whoever fills the summary must set both or neither.
  if (s.earliest_created_at) {
    out += escape_controls(*s.earliest_created_at) + " to " +
           escape_controls(*s.latest_created_at) + "\n";
  } else {
    out += "no records\n";
  }
  out += "Changesets:       " + std::to_string(s.changesets) + "\n";
  out += std::string("Checkpoint:       ") + (s.checkpoint ? "yes" : "no") + "\n";
  out += "Datasets:         ";
  if (s.datasets_per_type.empty()) out += "none";
  bool first = true;
  for (const auto& [type, count] : s.datasets_per_type) {
    // The separator goes before each entry except the first, as in "label 2, note 1".
    out += (first ? "" : ", ") + escape_controls(type) + " " + std::to_string(count);
    first = false;
  }
  out += "\n";
  out += "Signed bytes:     " + std::to_string(s.signed_bytes) + "\n";
  out += "Signing key:      version " + std::to_string(s.signing_key_version) +
         ", SHA-256 fingerprint " + s.signing_key_fingerprint + "\n";
  out += "Trusted as:       " + trusted_source(s.trusted_by) + "\n";
  return out;
}

std::string signature_line(const ex::SignatureMismatch& m) {
  std::string out = "Signing key: the archive names version " + std::to_string(m.claimed_version);
  // An absent fingerprint means that the key named in the archive could not be decoded, so there
  // were no key bytes to hash.
  out += m.claimed_fingerprint ? ", SHA-256 fingerprint " + *m.claimed_fingerprint
                               : std::string(", with a key that is not Base64");
  out += "; trusted: ";
  if (m.trusted.empty()) out += "none";
  for (std::size_t i = 0; i < m.trusted.size(); ++i) {
    const ex::TrustedKey& key = m.trusted[i];
    if (i > 0) out += ", ";
    if (key.ring_version) out += "version " + std::to_string(*key.ring_version) + " ";
    out += key.fingerprint;
  }
  // The first key speaks for the whole list: if it has no ring version, the list came from
  // --public-key. The emptiness test must come first because front() needs an element; an empty
  // list is reported as "none (compiled key ring)".
  const bool override_key = !m.trusted.empty() && !m.trusted.front().ring_version;
  out += override_key ? " (--public-key)\n" : " (compiled key ring)\n";
  return out;
}

// Archive text is passed on without escape_controls, since JSON escaping already covers it.
// Escaping twice would change the value a script reads back.
std::string summary_json(const ex::ArchiveSummary& s) {
  // Stays null when the archive holds no records, so the member is still there but has no span.
  json::Value created_at;
  if (s.earliest_created_at) {
    created_at =
        json::make_object({{"earliest", *s.earliest_created_at}, {"latest", *s.latest_created_at}});
  }
  std::vector<json::Member> datasets;
  for (const auto& [type, count] : s.datasets_per_type) {
    datasets.emplace_back(type, static_cast<std::uint64_t>(count));
  }
  return one_line(json::make_object({
      {"status", "intact"},
      {"export_id", s.export_id},
      {"account_id", s.account_id},
      {"records_created_at", std::move(created_at)},
      {"changesets", static_cast<std::uint64_t>(s.changesets)},
      {"checkpoint", s.checkpoint},
      {"datasets_per_type", json::make_object(std::move(datasets))},
      {"signed_bytes", s.signed_bytes},
      {"signing_key", json::make_object({
                          {"version", static_cast<std::uint64_t>(s.signing_key_version)},
                          {"fingerprint_sha256", s.signing_key_fingerprint},
                          {"trusted_as", s.trusted_by.ring_version ? "key_ring" : "public_key"},
                      })},
  }));
}

std::string failure_json(const std::string& message, const std::vector<std::string>& causes,
                         const ex::SignatureMismatch* m) {
  json::Array cause_values;
  // Messages and causes may carry bytes that are not valid UTF-8, which JSON text must be, so they
  // are converted with replacement instead of being refused.
  for (const auto& c : causes) cause_values.emplace_back(kestrove_shared::text::to_utf8_lossy(c));
  std::vector<json::Member> members{
      {"status", "failed"},
      {"error", json::make_object({{"message", kestrove_shared::text::to_utf8_lossy(message)},
                                   {"causes", std::move(cause_values)}})},
  };
  // The two key members appear only for a signature fault, so a script can tell that fault by
  // their presence without reading the message.
  if (m != nullptr) {
    json::Array trusted;
    for (const ex::TrustedKey& key : m->trusted) {
      trusted.emplace_back(json::make_object({
          {"source", key.ring_version ? "key_ring" : "public_key"},
          {"version", key_version(key.ring_version)},
          {"fingerprint_sha256", key.fingerprint},
      }));
    }
    members.emplace_back(
        "signing_key",
        json::make_object({
            {"version", static_cast<std::uint64_t>(m->claimed_version)},
            {"fingerprint_sha256",
             m->claimed_fingerprint ? json::Value(*m->claimed_fingerprint) : json::Value()},
        }));
    members.emplace_back("trusted_keys", std::move(trusted));
  }
  return one_line(json::make_object(std::move(members)));
}

}  // namespace kestrove_verify
