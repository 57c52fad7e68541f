// What kestrove-verify prints: the summary of an intact archive, the line that follows a
// signature fault's report, and both as one JSON object for scripts.
#pragma once

#include <string>
#include <vector>

#include "kestrove_core/export/verify.hpp"

namespace kestrove_verify {

// Several lines, archive text with its control characters escaped.
std::string summary_text(const kestrove_core::export_::ArchiveSummary& summary);

// One line naming the key the archive claims and the keys trusted.
std::string signature_line(const kestrove_core::export_::SignatureMismatch& mismatch);

// One line of JSON each (docs/schema/verify-report.schema.json).
std::string summary_json(const kestrove_core::export_::ArchiveSummary& summary);
std::string failure_json(const std::string& message, const std::vector<std::string>& causes,
                         const kestrove_core::export_::SignatureMismatch* mismatch);

}  // namespace kestrove_verify
