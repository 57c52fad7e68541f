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
  // Sync shape: change rows that change nothing when merged in order (an older causal length
  // or column version, or an equal version whose value does not win), as the simulation
  // merges them; ties between values of different kinds are settled by their text, so this
  // is close, not exact.
  std::size_t losing = 0;
  std::size_t resends = 0;  // rows sent again whole from a device's view
};

// What the history looks like.
//   Inserts: few large changesets that mostly create rows and edit them once or twice, each
//            on the merged state (every change wins).
//   Sync:    many small changesets from devices that each edit their own, older view of the
//            rows (pulled from the others now and then), so the same cells are edited
//            concurrently at equal versions, rows are edited dozens of times, deleted and
//            brought back, and rows a device holds are sent again whole: most change rows
//            lose to what was merged before them.
enum class Shape { Inserts, Sync };

class HistoryGenerator {
 public:
  HistoryGenerator(std::uint64_t seed, std::size_t sites, Shape shape = Shape::Inserts);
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
  static std::string sync_changeset(State& s, std::size_t target_rows);
  std::unique_ptr<State> state_;
};

}  // namespace kestrove_tools::large_export
