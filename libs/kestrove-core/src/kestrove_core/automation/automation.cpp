// Automation rule fingerprint (see automation.hpp).
#include "kestrove_core/automation/automation.hpp"

#include <cstdlib>
#include <optional>

#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::automation {

namespace {

namespace json = kestrove_shared::json;

// Parsed objects already hold their members in byte order, so the compact text of a parsed
// value is its canonical form; text that is not JSON is compared as typed, minus blanks.
std::string canonical_form(std::string_view text) {
  if (std::optional<json::Value> value = json::parse(text)) return json::to_compact(*value);
  return std::string(kestrove_shared::text::trim(text));
}

}  // namespace

std::string rule_fingerprint(std::string_view conditions, std::string_view action,
                             std::string_view action_params) {
  std::string canonical = canonical_form(conditions);
  canonical.push_back('\n');
  canonical.append(action);
  canonical.push_back('\n');
  canonical.append(canonical_form(action_params));

  std::string fingerprint = crypto::sha256_hex(canonical);
  // Hashing fails only when libcrypto cannot allocate; an empty fingerprint would
  // silently collide, so that is treated like running out of memory.
  if (fingerprint.empty()) std::abort();
  return fingerprint;
}

}  // namespace kestrove_core::automation
