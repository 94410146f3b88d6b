#pragma once
// The token counts as the agent means them. Its own metric descriptions say that input counts
// "including cached tokens" and output "including reasoning tokens", and its records agree:
// the input is the non-cached tokens plus the cache reads plus the cache writes.
#include <cstdint>

#include "adapter/all/types.h"

namespace qm::copilot {

// The counts of a call, or of a part of a session, as the agent reports them; total 0 when
// it reports none.
struct Reported {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0, total = 0;
};

// Each token counted once: the input less both kinds of cached tokens, the output less the
// reasoning, which is the extra count (reported apart, priced as output); then reconciled with
// the total.
all::types::Reconciled split_reported(const Reported& r);

}  // namespace qm::copilot
