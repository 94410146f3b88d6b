#pragma once
// The token metrics of an export: each series (a metric, its data point's attributes and its
// start time) is a running total, exported again about once a minute. An export counts what
// its total adds to the series' highest total before it, on the export's end time; so an
// export written twice, or a file copied, adds nothing the second time.
#include <cstdint>
#include <vector>

#include "adapter/copilot/reader.h"
#include "reader/counts.h"
#include "reader/seen.h"

namespace qm::copilot {

// The highest total of each series met so far in the run, the files taken in order. A total
// below the highest adds nothing: a series that starts again from 0 has a new start time, and
// so is another series.
class SeriesTotals {
 public:
  // What the point's total adds; its series is the number `series` of the file's series.
  std::uint64_t increase(const reader::SeenKeys& file_series, std::uint32_t series, std::uint64_t total);

 private:
  reader::SeenKeys keys_;
  std::vector<std::uint64_t> highest_;
};

// The usage of a model (and session) that one export of a file adds.
struct MetricUsage {
  std::int64_t time_ms = 0;
  std::uint32_t model = 0;        // of the file's models
  std::uint32_t session = kNoId;  // of the file's sessions
  reader::Counts counts;
};

// The usages a file's metric points add, in the order first met: the points of one model,
// session and end time are one export's, their five metrics one usage as the agent means it
// (counts.h). A model whose calls the file counts (`numbered`) has its usage there: its
// points add to their series but give nothing.
std::vector<MetricUsage> metric_usages(const ExportItems& items, const Numbered& numbered, SeriesTotals& totals);

}  // namespace qm::copilot
