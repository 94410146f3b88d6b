#pragma once
// The agent loading framework: the agent table's readers run side by side on the worker
// budget's threads (worker_budget.h), their rows merged per date.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/all/load_options.h"
#include "adapter/all/types.h"
#include "options.h"
#include "src/summary.h"  // not the runner beside this file

namespace qm::pricing {
struct PricingTable;
}

namespace qm::all::loader {

struct LoadContext {
  qm::summary::GroupingMode mode;
  const LoadOptions& options;
  const pricing::PricingTable& prices;
};

struct LoaderEntry {
  std::string_view agent_id;
  std::function<AgentLoadResult()> reader;
  AgentKind kind;
};
using AgentTable = std::vector<LoaderEntry>;
using TableBuilder = std::function<AgentTable(const LoadContext&)>;

// A row per agent of the registry, in its order.
AgentTable default_agent_table(const LoadContext& context);

struct LoadedUsage {
  std::vector<UsageRow> rows;           // merged, one per date
  std::vector<std::string> detected;    // agent ids, table order
};

std::expected<LoadedUsage, std::string> load_agents(const CommonOptions& options);
std::expected<LoadedUsage, std::string> load_agents(const CommonOptions& options, const TableBuilder& table);

// One row per label with agent id "all" and the agents' rows as parts. (A reader's own rows
// come from to_usage_rows, declared with the shared records in types.h.)
std::vector<UsageRow> merge_rows_by_label(std::vector<UsageRow> rows);

}  // namespace qm::all::loader
