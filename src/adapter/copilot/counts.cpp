/*
 * Splits reported counts into disjoint parts, then reconciles them with the reported total.
 */
#include "adapter/copilot/counts.h"

#include <algorithm>

#include "util.h"

namespace qm::copilot {

all::types::Reconciled split_reported(const Reported& r) {
  TokenUsageRaw block;
  block.cache_read = r.cache_read;
  block.cache_creation = r.cache_write;
  // Cache reads and writes come out of input, clamped: input 10 with 8 read and 5 written gives 0.
  block.input = r.input - std::min(util::saturating_add(r.cache_read, r.cache_write), r.input);
  block.output = r.output - std::min(r.reasoning, r.output);
  return all::types::reconcile_token_total(block, r.reasoning, r.total);
}

}  // namespace qm::copilot
