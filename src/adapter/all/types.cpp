/*
 * Implements the arithmetic of the shared usage records: counting unread files, summing token
 * counts into totals, model shares and rows, reconciling a block with a reported total, and
 * turning day groups into rows. Readers feed each block through add_token_totals and
 * add_model_tokens into a UsageGroup and finish with to_usage_rows. add_model_usage and
 * add_row_usage merge shares and rows that are already built. Every token sum saturates instead of
 * wrapping, while costs are plain double sums.
 */
#include "adapter/all/types.h"

#include "util.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace qm {

void UnreadFiles::add(std::string_view path, std::string_view reason) {
  // Only the first call records a path and reason; later calls only count. After three adds, count
  // is 3 and the first file is still named.
  if (count++ > 0) return;
  first_path = std::string(path);
  first_reason = std::string(reason);
}

void UnreadFiles::add(const UnreadFiles& other) {
  if (other.count == 0) return;
  // This side's first file is kept when it has one, so merging in the reader's order keeps the
  // first file overall.
  if (count == 0) {
    first_path = other.first_path;
    first_reason = other.first_reason;
  }
  count += other.count;
}

std::uint64_t TokenUsageRaw::effective_cache_creation() const {
  // When the split is known, cache_creation is ignored: with 5m = 100, 1h = 50 and cache_creation
  // = 999, this returns 150.
  return cache_creation_split ? util::saturating_add(cache_creation_split->ephemeral_5m, cache_creation_split->ephemeral_1h)
                              : cache_creation;
}

}  // namespace qm

namespace qm::all::types {

void add_token_totals(TokenTotals& totals, const TokenUsageRaw& block) {
  totals.input = util::saturating_add(totals.input, block.input);
  totals.output = util::saturating_add(totals.output, block.output);
  totals.cache_creation = util::saturating_add(totals.cache_creation, block.effective_cache_creation());
  totals.cache_read = util::saturating_add(totals.cache_read, block.cache_read);
}

void add_model_tokens(ModelUsage& into, const TokenUsageRaw& block, std::uint64_t reasoning) {
  into.input = util::saturating_add(into.input, block.input);
  into.output = util::saturating_add(into.output, block.output);
  into.cache_creation = util::saturating_add(into.cache_creation, block.effective_cache_creation());
  into.cache_read = util::saturating_add(into.cache_read, block.cache_read);
  into.reasoning = util::saturating_add(into.reasoning, reasoning);
}

namespace {
// Fits any type with these four fields; ModelUsage and UsageRow both use it.
template <typename Counts>
void add_four_counts(Counts& into, const Counts& from) {
  into.input = util::saturating_add(into.input, from.input);
  into.output = util::saturating_add(into.output, from.output);
  into.cache_creation = util::saturating_add(into.cache_creation, from.cache_creation);
  into.cache_read = util::saturating_add(into.cache_read, from.cache_read);
}
}  // namespace

void add_model_usage(ModelUsage& into, const ModelUsage& from) {
  add_four_counts(into, from);
  into.reasoning = util::saturating_add(into.reasoning, from.reasoning);
  into.cost += from.cost;
  // Once either share is unpriced, the merged share stays unpriced.
  into.unpriced = into.unpriced || from.unpriced;
}

void add_row_usage(UsageRow& into, const UsageRow& from) {
  add_four_counts(into, from);
  into.total = util::saturating_add(into.total, from.total);
  into.cost += from.cost;
}

// Counts are only ever raised, never lowered. With input 10, output 5 and reported 20, the
// shortfall of 5 goes to extra. With output 0 and input 10, output itself becomes 10.
Reconciled reconcile_token_total(const TokenUsageRaw& block, std::uint64_t extra, std::uint64_t reported_total) {
  std::uint64_t parts = util::saturating_add(
      util::saturating_add(util::saturating_add(block.effective_cache_creation(), block.input), block.output), block.cache_read);
  std::uint64_t sum = util::saturating_add(parts, extra);
  Reconciled out{block, extra};
  if (sum >= reported_total) return out;
  std::uint64_t shortfall = reported_total - sum;
  if (block.output != 0)
    out.extra = util::saturating_add(extra, shortfall);
  else
    out.block.output = shortfall;
  return out;
}

std::pair<std::uint64_t, std::uint64_t> split_cached_input(std::uint64_t input, std::uint64_t cached,
                                                           std::optional<std::uint64_t> total, std::uint64_t other) {
  // A total equal to input plus other means the cached tokens sit inside input. Input 100, cached
  // 30, other 20 and total 120 give {70, 30}; min makes the non-cached count 0 when cached exceeds
  // input.
  if (total && *total == util::saturating_add(input, other)) return {input - std::min(cached, input), cached};
  return {input, cached};
}

std::string unread_files_warning(std::string_view display_name, const UnreadFiles& unread) {
  if (unread.empty()) return {};
  if (unread.count == 1)
    return fmt::format("WARN  Could not read 1 {} file; its usage is not counted: {}: {}\n", display_name,
                       unread.first_path, unread.first_reason);
  return fmt::format("WARN  Could not read {} {} files; their usage is not counted. First: {}: {}\n", unread.count,
                     display_name, unread.first_path, unread.first_reason);
}

}  // namespace qm::all::types

namespace qm::all::loader {

std::vector<UsageRow> to_usage_rows(std::string_view agent_id, const std::vector<UsageGroup>& groups) {
  std::vector<UsageRow> rows;
  for (const auto& g : groups) {
    // Groups without a label are dropped. The row total also counts reasoning, which none of the
    // four counts hold.
    if (!g.label) continue;
    const std::uint64_t total =
        util::saturating_sum({g.totals.input, g.totals.output, g.totals.cache_creation, g.totals.cache_read, g.reasoning});
    if (total == 0) continue;
    UsageRow r;
    r.label = *g.label;
    r.models = g.models;
    r.model_usages = g.model_usages;
    r.agents = {std::string(agent_id)};
    r.agent_id = std::string(agent_id);
    r.input = g.totals.input;
    r.output = g.totals.output;
    r.cache_creation = g.totals.cache_creation;
    r.cache_read = g.totals.cache_read;
    r.total = total;
    r.cost = g.cost;
    // Metadata is attached only when the group has credits.
    if (g.credits)
      r.metadata = RowMetadata{.credits = g.credits, .reasoning_output_tokens = std::nullopt, .last_activity = std::nullopt};
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace qm::all::loader
