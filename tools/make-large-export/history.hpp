// A seeded simulation of several devices editing the eleven synchronised tables, written
// out as changesets of change rows the way the runtime reads them: inserts carry every
// column, updates bump column versions, deletes and re-inserts move the causal length.
// The simulation keeps the clock of every row so each change it writes is one the
// runtime would really see from that device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_tools::large_export {

// Joins text pieces by appending (GCC 12 warns falsely about `"literal" + std::string`
// at -O3, and the build treats warnings as errors).
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  ((out += std::string_view(parts)), ...);
  return out;
}

struct HistoryStats {
  std::size_t change_rows = 0;
  std::size_t inserts = 0;       // rows created
  std::size_t updates = 0;       // update operations (one or more columns)
  std::size_t tied_updates = 0;  // concurrent edits at an equal column version
  std::size_t deletes = 0;
  std::size_t reinserts = 0;  // deleted rows brought back
  std::array<std::size_t, 11> rows_per_table{};
  std::size_t live = 0;  // rows alive after everything so far
};

class HistoryGenerator {
 public:
  HistoryGenerator(std::uint64_t seed, std::size_t sites);
  ~HistoryGenerator();
  HistoryGenerator(const HistoryGenerator&) = delete;
  HistoryGenerator& operator=(const HistoryGenerator&) = delete;

  // One changeset (a JSON array) of about `target_rows` change rows, uploaded by one
  // device. A row is touched at most once per changeset, as a device uploads the net
  // state of its rows.
  std::string next_changeset(std::size_t target_rows);

  const HistoryStats& stats() const;
  static const char* table_name(std::size_t index);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrove_tools::large_export
