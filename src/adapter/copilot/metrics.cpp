/*
 * Turns a file's cumulative token metric points into usages per export. `SeriesTotals::increase`
 * maps a point's file-local series number to a run-wide one and returns how far its total passes
 * the highest seen before. `metric_usages` adds these increases per model, session and end time,
 * keeping the order each is first met, then splits each sum with `split_reported`. The same
 * `totals` must be passed for each file in order, because it carries the highest totals from file
 * to file.
 */
#include "adapter/copilot/metrics.h"

#include <array>
#include <map>
#include <tuple>

#include "adapter/copilot/counts.h"
#include "util.h"

namespace qm::copilot {

std::uint64_t SeriesTotals::increase(const reader::SeenKeys& file_series, std::uint32_t series, std::uint64_t total) {
  const auto met = keys_.meet_from(file_series, series);
  // A newly met series starts at 0, so `highest_` stays indexed by the series' run-wide number.
  if (met.first) highest_.push_back(0);
  std::uint64_t& highest = highest_[met.number];
  // For example, with a highest of 120, a total of 150 adds 30 and becomes the new highest; a
  // later 100 adds 0.
  if (total <= highest) return 0;
  const std::uint64_t added = total - highest;
  highest = total;
  return added;
}

std::vector<MetricUsage> metric_usages(const ExportItems& items, const Numbered& numbered, SeriesTotals& totals) {
  using Export = std::tuple<std::uint32_t, std::uint32_t, std::int64_t>;  // model, session, end time
  std::map<Export, std::size_t> index;
  std::vector<std::array<std::uint64_t, 5>> added;  // by usage, in the order of Metric
  std::vector<Export> exports;
  for (const MetricPoint& p : items.points) {
    const std::uint64_t increase = totals.increase(items.series, p.series, p.value);
    // The increase is taken before the model check, so a series of a model that calls already
    // count still moves its highest.
    if (increase == 0 || numbered.models[p.model]) continue;
    const auto [it, first] = index.try_emplace(Export{p.model, p.session, p.end_ms}, added.size());
    if (first) {
      added.emplace_back();
      exports.push_back(it->first);
    }
    auto& sum = added[it->second][static_cast<std::size_t>(p.metric)];
    sum = util::saturating_add(sum, increase);
  }
  std::vector<MetricUsage> out;
  for (std::size_t i = 0; i < added.size(); ++i) {
    const auto& a = added[i];
    const auto reconciled = split_reported({.input = a[0], .output = a[1], .cache_read = a[2], .cache_write = a[3],
                                            .reasoning = a[4]});
    if (reconciled.counts_nothing()) continue;
    const auto [model, session, end_ms] = exports[i];
    out.push_back(MetricUsage{end_ms, model, session, reader::Counts::of(reconciled)});
  }
  return out;
}

}  // namespace qm::copilot
