/*
 * Helpers that the agent-reader tests share: they build load options, check a reader's result
 * through gtest expectations, and run the built program as a user would. The checks written with
 * ASSERT sit in void functions, so a failing assertion records the failure and returns from the
 * helper only, leaving the calling test to carry on. Results that a test inspects further come
 * back as std::expected, whose error text shows what was there instead.
 */
#include "kit/reader.h"

#include <gtest/gtest.h>

namespace qm::kit {

// Only the zone and the cost mode are set; every other field keeps the default of CommonOptions.
all::loader::LoadOptions reader_options(CostMode mode) {
  CommonOptions o;
  o.timezone = "UTC";
  o.mode = mode;
  return all::loader::make_load_options(o);
}

std::uint64_t input_tokens(const AgentLoadResult& result) {
  // EXPECT records the failure but goes on, and the guard below keeps a failed result from being
  // dereferenced, so it sums to 0.
  EXPECT_TRUE(result) << result.error();
  std::uint64_t sum = 0;
  if (result)
    for (const auto& row : result->rows) sum += row.input;
  return sum;
}

void expect_computed_cost_modes(const std::function<AgentLoadResult(CostMode)>& load, double cost) {
  struct Case {
    CostMode mode;
    double cost;
    bool marked;
  } cases[] = {{CostMode::Auto, cost, true}, {CostMode::Calculate, cost, true}, {CostMode::Display, 0.0, false}};
  for (const auto& c : cases) {
    auto got = load(c.mode);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_DOUBLE_EQ(got->rows[0].cost, c.cost);
    ASSERT_EQ(got->rows[0].model_usages.size(), 2u);
    EXPECT_EQ(got->rows[0].model_usages[1].model, "nowhere");
    EXPECT_EQ(got->rows[0].model_usages[1].unpriced, c.marked);
  }
}

void expect_one_unread(const AgentLoadResult& result, std::uint64_t input, const std::filesystem::path& path,
                       std::string_view reason) {
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(input_tokens(result), input);
  EXPECT_EQ(result->unread, (UnreadFiles{1, path.string(), std::string(reason)}));
}

void expect_parts_read_as_whole(
    const std::function<AgentLoadResult(const all::loader::LoadOptions&, const parallel::PartSizes&)>& load) {
  auto options = reader_options();
  // The reference is read by one worker with default part sizes; then cut_above 0 cuts every file,
  // and each part size from 1 to 4096 bytes must give equal rows, detected and unread.
  options.common.single_thread = true;
  const auto whole = load(options, parallel::PartSizes{});
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_FALSE(whole->rows.empty());
  options.common.single_thread = false;
  for (std::uint64_t part : {1, 2, 3, 5, 8, 13, 21, 64, 150, 333, 1000, 4096}) {
    const auto cut = load(options, parallel::PartSizes{.cut_above = 0, .part = part});
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->rows, whole->rows) << "parts of " << part << " bytes";
    EXPECT_EQ(cut->detected, whole->detected);
    EXPECT_EQ(cut->unread, whole->unread);
  }
}

std::expected<UsageRow, std::string> one_row(const AgentLoadResult& result, std::string_view agent,
                                             std::string_view day) {
  if (!result) return std::unexpected("the reader failed: " + result.error());
  std::string rows;
  // The row list is built before either check, so both failure texts name each row, as in "2 rows:
  // (pi on 2025-01-15) (pi on 2025-01-16)".
  for (const auto& r : result->rows) rows += " (" + r.agent_id + " on " + r.label + ")";
  if (result->rows.size() != 1) return std::unexpected(std::to_string(result->rows.size()) + " rows:" + rows);
  const UsageRow& row = result->rows[0];
  // An empty agent or day skips that comparison.
  if ((!agent.empty() && row.agent_id != agent) || (!day.empty() && row.label != day))
    return std::unexpected("the row is" + rows + ", not (" + std::string(agent) + " on " + std::string(day) + ")");
  return row;
}

const ModelUsage* model_usage(const UsageRow& row, std::string_view model) {
  // The first usage of that model wins; the pointer points into `row` and lives only as long as
  // it.
  for (const auto& m : row.model_usages)
    if (m.model == model) return &m;
  return nullptr;
}

void unset_home(EnvGuard& env) { env.unset("HOME").unset("USERPROFILE").unset("HOMEDRIVE").unset("HOMEPATH"); }

RunResult agent_summary(const std::filesystem::path& home, std::string_view agents,
                        const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{QM_BINARY, "summary", "--agents", std::string(agents), "--offline", "--json"};
  // Extra arguments follow the fixed ones, and entries of `env` replace those of base_env.
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = base_env(home.string());
  for (const auto& [name, value] : env) o.env[name] = value;
  return run(argv, o);
}

void expect_agent_reported(const std::filesystem::path& home, std::string_view agent) {
  auto run = agent_summary(home, agent);
  ASSERT_EQ(run.status, 0) << run.err;
  // The search is for the exact text `"agent": "<name>"`, one space after the colon, so it depends
  // on how the program lays out its JSON.
  EXPECT_NE(run.out.find("\"agent\": \"" + std::string(agent) + "\""), std::string::npos) << run.out;
}

}  // namespace qm::kit
