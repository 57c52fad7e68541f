// Puts the output document in place: written completely to a fresh 0600 file beside the
// output, flushed to stable storage, then given the output's name without ever replacing
// anything that exists there, and the directory flushed too. The file has no name while it
// is written (O_TMPFILE, then linkat), so even SIGKILL leaves nothing behind; where the file
// system cannot do that, a named temporary file is renamed, and removed on a signal.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "kestrove_core/export/error.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_core::export_ {

using DocumentWriter = std::function<void(kestrove_shared::json::Writer&)>;
// A document whose source can fail while it is written (rows read back from a database):
// its error ends the run and nothing is put in place.
using FallibleDocumentWriter =
    std::function<std::expected<void, ExportError>(kestrove_shared::json::Writer&)>;

std::expected<void, ExportError> write_output_atomically(const std::filesystem::path& output,
                                                         const DocumentWriter& document);
std::expected<void, ExportError> write_output_atomically(const std::filesystem::path& output,
                                                         const FallibleDocumentWriter& document);

// Fault injection for tests; all off in normal runs. A non-zero errno makes that step fail
// with it, the flags take away a file system feature.
struct OutputFaults {
  bool no_unnamed_file = false;      // as if O_TMPFILE were unsupported
  bool no_rename_noreplace = false;  // as if RENAME_NOREPLACE were unsupported
  int getrandom_errno = 0;
  int unlink_errno = 0;  // removing the temporary name after linking it into place
  int fsync_dir_errno = 0;
};
OutputFaults& output_faults();

}  // namespace kestrove_core::export_
