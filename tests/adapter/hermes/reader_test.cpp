// The Hermes reader over real state databases.
#include "adapter/hermes/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>


#include "kit/env.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/run.h"
#include "kit/snapshot.h"
#include "adapter/hermes/session_table.h"
#include "kit/sqlite.h"

namespace qm::hermes {
namespace {

namespace fs = std::filesystem;
using kit::SqlRow;

// Gives an integer literal the type std::int64_t, so a cell such as 1000_n is an integer value in
// an SqlRow.
constexpr std::int64_t operator""_n(unsigned long long v) { return static_cast<std::int64_t>(v); }
// A named nullptr for the cells below that should be NULL in the database, such as a missing cost,
// model or start time.
const std::nullptr_t null = nullptr;
// Multiplied by 1000, the same instant in milliseconds, as session s5 and the second started_at
// case use.
constexpr double kJune1 = 1'748'736'000;  // 2025-06-01T00:00:00Z in seconds
// Used both as a cost and as a start time that the reader must treat as invalid.
constexpr double kInf = std::numeric_limits<double>::infinity();

// id, model, billing_provider, started_at, messages, input, output, cache read, cache write, reasoning, estimated, actual
void state_db(const fs::path& path, const std::vector<SqlRow>& rows) {
  // Creates the sessions table, then inserts each row by position, so every SqlRow must hold
  // twelve values in the order of the comment above.
  kit::SqliteFile(path).exec(kit::kHermesSessionsTable).insert(
      "sessions",
      {"id", "model", "billing_provider", "started_at", "message_count", "input_tokens", "output_tokens",
       "cache_read_tokens", "cache_write_tokens", "reasoning_tokens", "estimated_cost_usd", "actual_cost_usd"},
      rows);
}

// Never falls back to the models.dev tables.
pricing::PricingTable prices() {
  // Each model's four rates are per input, output, cache-write and cache-read token, as the
  // expected costs below show; for example s1 costs 1000·1e-6 + 300·2e-6 + 400·1e-6 + 300·1e-7.
  return kit::price_table({
      {"claude-x", {1e-6, 2e-6, 1e-6, 1e-7}},
      {"openai/free", {0, 0, 1e-6, 1e-7}},  // priced at nothing: the next name is tried
      {"free", {1e-5, 1e-5, 1e-6, 1e-7}},
  });
}

all::loader::LoadOptions options(bool debug = false) {
  auto o = kit::reader_options(CostMode::Display);  // Hermes costs follow one rule whatever the mode
  // With debug on, a database that cannot be queried is reported on stderr;
  // RootsFromTheVariableElseTheHome captures that message.
  o.common.debug = debug;
  return o;
}

TEST(HermesReader, SessionsAtTheirRecordedCostElsePricedOnceAcrossDatabases) {
  kit::TempDir t;
  kit::EnvGuard env;
  // Entries are split on commas and trimmed, and empty ones are skipped, so this list names just
  // the roots one and two.
  env.set("HERMES_HOME", " " + (t / "one").string() + " , ,  " + (t / "two").string() + ",");
  // Rows p1 to p5 and the one with an empty id are not counted: p1 has no tokens, p2 and p3 have a
  // zero or negative start, the next has an empty id, p4 has a blank model and p5 has no start.
  state_db(t / "one/state.db",
           {
               // half a second in seconds: 500 ms; 100 reasoning tokens priced as output
               {"s1", " claude-x ", null, kJune1 + 0.5, 3_n, 1000_n, 200_n, 300_n, 400_n, 100_n, null, null},
               {"s2", "claude-x", null, kJune1, 1_n, 10_n, 0_n, 0_n, 0_n, 0_n, 0.42, null},       // estimated
               {"s3", "claude-x", null, kJune1, 1_n, 10_n, 0_n, 0_n, 0_n, 0_n, 0.42, 0.0},        // actual 0: priced
               {"s4", "claude-x", null, kJune1, 1_n, 10_n, 0_n, 0_n, 0_n, 0_n, null, -1.0},       // negative: 0, priced
               {"s4i", "claude-x", null, kJune1, 1_n, 10_n, 0_n, 0_n, 0_n, 0_n, 0.3, kInf},      // infinite: 0, priced
               {"s5", "claude-x", null, kJune1 * 1000 + 7, 1_n, 0_n, 0_n, 0_n, 0_n, 0_n, null, 0.10},  // ms; cost only
               {"s6", "free", "OpenAI-Codex", kJune1, 1_n, 100_n, 0_n, 0_n, 0_n, 0_n, null, null},  // openai/free, free
               {"s7", "unknown-m", null, kJune1, 1_n, 5_n, -9_n, 0_n, 0_n, 0_n, null, null},     // unpriced
               // passed over
               {"p1", "claude-x", null, kJune1, 1_n, 0_n, 0_n, 0_n, 0_n, 0_n, null, null},  // nothing to count
               {"p2", "claude-x", null, 0.0, 1_n, 5_n, 0_n, 0_n, 0_n, 0_n, null, null},
               {"p3", "claude-x", null, -5.0, 1_n, 5_n, 0_n, 0_n, 0_n, 0_n, null, null},
               {"", "claude-x", null, kJune1, 1_n, 5_n, 0_n, 0_n, 0_n, 0_n, null, null},
               {"p4", "   ", null, kJune1, 1_n, 5_n, 0_n, 0_n, 0_n, 0_n, null, null},
               {"p5", "claude-x", null, null, 1_n, 5_n, 0_n, 0_n, 0_n, 0_n, null, null},
           });
  // This database's s1 is ignored because the first database already has it; t1 on 2 June is the
  // only usage for the second day.
  state_db(t / "two/state.db", {
                                   {"s1", "claude-x", null, kJune1 + 86'400, 1_n, 999_n, 0_n, 0_n, 0_n, 0_n, null, null},
                                   {"t1", "claude-x", null, kJune1 + 86'400, 1_n, 1_n, 0_n, 0_n, 0_n, 0_n, null, null},
                               });
  // Taken before loading, so files.unchanged() can confirm the reader leaves the files under t as
  // they were.
  kit::Snapshot files(t.path());
  auto table = prices();
  auto got = load_hermes_usage(options(), table);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(files.unchanged());
  EXPECT_TRUE(got->detected);
  // One row for each day, 2025-06-01 and 2025-06-02, in date order.
  ASSERT_EQ(got->rows.size(), 2u);

  const UsageRow& day1 = got->rows[0];
  EXPECT_EQ(day1.label, "2025-06-01");
  EXPECT_EQ(day1.agent_id, "hermes");
  const ModelUsage* claude = kit::model_usage(day1, "claude-x");
  ASSERT_TRUE(claude);
  // 1000 comes from s1, whose model is trimmed to claude-x, and 10 each from s2, s3, s4 and s4i;
  // s5 has no tokens and counts by its cost alone.
  EXPECT_EQ(claude->input, 1000u + 10 + 10 + 10 + 10);
  EXPECT_EQ(claude->output, 200u);
  EXPECT_EQ(claude->reasoning, 100u);
  EXPECT_EQ(claude->cache_read, 300u);
  EXPECT_EQ(claude->cache_creation, 400u);
  // s1's 100 reasoning tokens join its 200 output tokens, giving 300 at the output rate.
  const double s1 = 1000 * 1e-6 + 300 * 2e-6 + 400 * 1e-6 + 300 * 1e-7;
  // s2 has no actual cost, so its estimate of 0.42 counts, and s5 its actual 0.10. For s3, s4 and
  // s4i the actual cost is zero, negative or infinite, so each is priced at 10·1e-6 and any
  // estimate is ignored.
  EXPECT_DOUBLE_EQ(claude->cost, s1 + 0.42 + 10e-6 + 10e-6 + 10e-6 + 0.10);
  const ModelUsage* free = kit::model_usage(day1, "free");
  ASSERT_TRUE(free);
  // The billing provider OpenAI-Codex makes openai/free the first name tried; it is priced at
  // zero, so the plain name free at 1e-5 per input token prices the 100 tokens, and the usage is
  // still labelled free.
  EXPECT_DOUBLE_EQ(free->cost, 100 * 1e-5);
  EXPECT_FALSE(free->unpriced);
  const ModelUsage* unknown = kit::model_usage(day1, "unknown-m");
  ASSERT_TRUE(unknown);
  // A model with no price is kept in the day's usage but flagged instead of dropped.
  EXPECT_TRUE(unknown->unpriced);
  EXPECT_EQ(unknown->output, 0u);  // a negative count reads as 0

  const UsageRow& day2 = got->rows[1];  // s1 of the second database is the first's again
  EXPECT_EQ(day2.label, "2025-06-02");
  EXPECT_EQ(day2.input, 1u);
}

// 1e12 still reads as seconds and gives 1e15 ms, while kJune1·1000 reads as milliseconds with its
// fraction dropped. Zero, negative and non-finite values give no time, as does 1e300, whose
// millisecond value lies far beyond the std::int64_t range.
TEST(HermesReader, StartedAtInSecondsOrMilliseconds) {
  struct Case {
    double value;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {kJune1 + 0.5, 1'748'736'000'500}, {kJune1 * 1000 + 0.9, 1'748'736'000'000}, {1e12, 1'000'000'000'000'000},
      {0.0, std::nullopt},               {-1.0, std::nullopt},                    {1e300, std::nullopt},
      {std::nan(""), std::nullopt},      {kInf, std::nullopt},
      {-kInf, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(started_at_ms(c.value), c.ms) << c.value;
}

// A billing provider is trimmed and matched without regard to case, and a blank one falls back to
// the model name. The prefix hermes means no provider was found, and then the only candidate name
// is the bare model; otherwise the prefixed name is tried before the bare one.
TEST(HermesReader, PricePrefixFromTheBillingProviderElseTheModel) {
  struct Case {
    std::string model;
    std::optional<std::string> billing;
    std::string prefix;
    std::vector<std::string> names;
  } cases[] = {
      {"m", " OpenAI-Codex ", "openai", {"openai/m", "m"}},
      {"m", "Claude", "anthropic", {"anthropic/m", "m"}},
      {"m", "vertex-ai", "google", {"google/m", "m"}},
      {"m", "Mistral", "mistral", {"mistral/m", "m"}},
      {"m", "hermes", "hermes", {"m"}},
      {"O3-mini", std::nullopt, "openai", {"openai/O3-mini", "O3-mini"}},
      {"oxide", "  ", "hermes", {"oxide"}},
      {"Claude/opus", std::nullopt, "anthropic", {"anthropic/Claude/opus", "Claude/opus"}},
      {"ChatGPT-4o", std::nullopt, "openai", {"openai/ChatGPT-4o", "ChatGPT-4o"}},
      {"gemini/flash", std::nullopt, "google", {"google/gemini/flash", "gemini/flash"}},
      {"ollama/llama3", std::nullopt, "hermes", {"ollama/llama3"}},
  };
  for (const auto& c : cases) {
    // Converts the case's optional string into the string_view form price_prefix takes; the view
    // points into c, which lives through the iteration.
    std::optional<std::string_view> billing;
    if (c.billing) billing = *c.billing;
    const std::string prefix = price_prefix(c.model, billing);
    EXPECT_EQ(prefix, c.prefix) << c.model;
    EXPECT_EQ(price_candidates(c.model, prefix), c.names) << c.model;
  }
}

TEST(HermesReader, RootsFromTheVariableElseTheHome) {
  kit::TempDir home;
  kit::EnvGuard env;
  // With HERMES_HOME unset, the only root is .hermes under HOME.
  env.set("HOME", home.path().string()).unset("HERMES_HOME");
  state_db(home / ".hermes/state.db", {{"a", "claude-x", null, kJune1, 1_n, 7_n, 0_n, 0_n, 0_n, 0_n, null, null}});
  auto table = prices();
  auto found = kit::one_row(load_hermes_usage(options(), table));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->input, 7u);

  env.set("HERMES_HOME", " , ,");  // set, but naming nothing: no root and no default
  auto none = load_hermes_usage(options(), table);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->detected);

  // A database without the sessions table, so querying it fails.
  kit::SqliteFile(home / "other/state.db").exec("CREATE TABLE other (x)");
  // The same root listed twice yields one database, so the failure below is reported once.
  env.set("HERMES_HOME", (home / "other").string() + "," + (home / "other").string());
  EXPECT_EQ(state_dbs()->size(), 1u);
  testing::internal::CaptureStderr();
  auto broken = load_hermes_usage(options(true), table);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to read Hermes state database: " + (home / "other/state.db").string() + "\n");
  ASSERT_TRUE(broken);  // a database it cannot query is no failure
  EXPECT_FALSE(broken->detected);

  env.unset("HERMES_HOME");
  // With neither variable set there is no root at all, and the load fails instead of reporting
  // nothing.
  kit::unset_home(env);
  EXPECT_EQ(load_hermes_usage(options(), table).error(), "home directory is not set");
}

// session_id, model, billing_provider, task, input, output, cache read, cache write, reasoning, estimated, actual
void model_usage(const fs::path& path, const std::vector<SqlRow>& rows) {
  // Only the listed columns get values; the table's others, such as api_call_count and first_seen,
  // stay NULL.
  kit::SqliteFile(path).exec(kit::kHermesModelUsageTable).insert(
      "session_model_usage",
      {"session_id", "model", "billing_provider", "task", "input_tokens", "output_tokens", "cache_read_tokens",
       "cache_write_tokens", "reasoning_tokens", "estimated_cost_usd", "actual_cost_usd"},
      rows);
}

// Where the database keeps usage per model and task, a session's rows there are its usage, in
// place of its summary row (which holds the main loop's calls only), each with its own model
// and cost, dated by the session's start; a session without rows there keeps its summary row.
// A session counts from the first database that has it.
TEST(HermesReader, PerModelRowsAreASessionsUsageInPlaceOfItsSummaryRow) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("HERMES_HOME", (t / "one").string() + "," + (t / "two").string());
  // Summary row a counts nothing, since a has per-model rows; c's summary has no model and only
  // its per-model rows count.
  state_db(t / "one/state.db", {
                                   {"a", "claude-x", null, kJune1, 9_n, 1000_n, 100_n, 300_n, 400_n, 50_n, null, null},
                                   {"b", "claude-x", null, kJune1 + 86'400, 1_n, 7_n, 0_n, 0_n, 0_n, 0_n, null, null},
                                   {"c", null, null, kJune1, 1_n, 0_n, 0_n, 0_n, 0_n, 0_n, null, null},
                               });
  // The rows for z and for a NULL session match no session in this database, so they have no date;
  // day1's input leaves out their 99 and 98 tokens.
  model_usage(t / "one/state.db",
              {
                  {"a", "claude-x", null, "", 1000_n, 100_n, 300_n, 400_n, 50_n, null, null},  // the main loop
                  {"a", "free", "OpenAI-Codex", "compression", 300_n, 0_n, 0_n, 0_n, 0_n, 0.02, null},
                  {"a", "claude-x", null, "title_generation", 50_n, 0_n, 0_n, 0_n, 0_n, 0.5, 0.001},
                  {"a", "claude-x", null, "vision", 0_n, 0_n, 0_n, 0_n, 0_n, null, null},  // nothing to count
                  {"c", "unknown-m", null, "", 20_n, 0_n, 0_n, 0_n, 0_n, null, null},      // its summary has no model
                  {"c", "claude-x", null, null, 10_n, 0_n, 0_n, 0_n, 0_n, null, null},
                  {"z", "claude-x", null, "", 99_n, 0_n, 0_n, 0_n, 0_n, null, null},  // no such session: no date
                  {null, "claude-x", null, "", 98_n, 0_n, 0_n, 0_n, 0_n, null, null},
              });
  // Session a is already counted from the first database, so 5555 and 7777 never appear; e has
  // per-model rows here, so its summary's single token is replaced by 2 + 3.
  state_db(t / "two/state.db", {
                                   {"a", "claude-x", null, kJune1, 1_n, 5555_n, 0_n, 0_n, 0_n, 0_n, null, null},
                                   {"e", "claude-x", null, kJune1 + 86'400, 1_n, 1_n, 0_n, 0_n, 0_n, 0_n, null, null},
                               });
  model_usage(t / "two/state.db", {
                                      {"a", "claude-x", null, "", 7777_n, 0_n, 0_n, 0_n, 0_n, null, null},
                                      {"e", "claude-x", null, "", 2_n, 0_n, 0_n, 0_n, 0_n, null, null},
                                      {"e", "claude-x", null, "compression", 3_n, 0_n, 0_n, 0_n, 0_n, null, null},
                                  });
  auto table = prices();
  // Loading on one thread must give the same rows as the default mode.
  for (bool single : {false, true}) {
    auto o = options();
    o.common.single_thread = single;
    auto got = load_hermes_usage(o, table);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->rows.size(), 2u);
    const UsageRow& day1 = got->rows[0];
    EXPECT_EQ(day1.models, (std::vector<std::string>{"claude-x", "free", "unknown-m"}));
    const ModelUsage* claude = kit::model_usage(day1, "claude-x");
    ASSERT_TRUE(claude);
    // 1000 from a's main loop, 50 from its title generation and 10 from c's row with a NULL task;
    // the vision row has no tokens and adds nothing.
    EXPECT_EQ(claude->input, 1000u + 50 + 10);
    EXPECT_EQ(claude->output, 100u);
    EXPECT_EQ(claude->cache_read, 300u);
    EXPECT_EQ(claude->cache_creation, 400u);
    EXPECT_EQ(claude->reasoning, 50u);
    // 100 output and 50 reasoning tokens make 150 at the output rate.
    const double main_loop = 1000 * 1e-6 + 150 * 2e-6 + 400 * 1e-6 + 300 * 1e-7;
    EXPECT_DOUBLE_EQ(claude->cost, main_loop + 0.001 + 10e-6);  // the actual cost over the estimate
    const ModelUsage* free = kit::model_usage(day1, "free");
    ASSERT_TRUE(free);
    EXPECT_EQ(free->input, 300u);
    // The estimate of 0.02 is used as it stands rather than a price from the openai/free or free
    // rates.
    EXPECT_DOUBLE_EQ(free->cost, 0.02);
    const ModelUsage* unknown = kit::model_usage(day1, "unknown-m");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->unpriced);
    // Every model's input for the first day: a's 1000, 300 and 50, then c's 20 and 10.
    EXPECT_EQ(day1.input, 1000u + 300 + 50 + 20 + 10);

    const UsageRow& day2 = got->rows[1];  // b's summary; e's two rows from the second database
    EXPECT_EQ(day2.input, 7u + 2 + 3);
  }
}

// Through the program: a session whose compression and title calls only the per-model table
// holds, beside one without rows there; the control keeps the same calls as summary rows of
// sessions of their own, in a database without the per-model table, and gives the same figures.
TEST(HermesReader, PerModelUsageThroughTheProgram) {
  // Runs the program's summary for the hermes agent against the given home; it must exit with
  // status 0, and the lambda returns what it printed.
  auto run = [](const fs::path& home) {
    auto result = kit::agent_summary(home, "hermes");
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  kit::TempDir home, control;
  const std::string sonnet = "claude-sonnet-4-5", haiku = "claude-haiku-4-5";
  state_db(home / ".hermes/state.db",
           {
               {"s1", sonnet, "anthropic", kJune1, 12_n, 40000_n, 3000_n, 100000_n, 8000_n, 0_n, null, null},
               {"s2", sonnet, "anthropic", kJune1 + 3600, 4_n, 5000_n, 400_n, 0_n, 0_n, 0_n, null, null},
           });
  model_usage(home / ".hermes/state.db",
              {
                  {"s1", sonnet, "anthropic", "", 40000_n, 3000_n, 100000_n, 8000_n, 0_n, null, null},
                  {"s1", haiku, "anthropic", "compression", 60000_n, 2000_n, 0_n, 0_n, 0_n, null, null},
                  {"s1", haiku, "anthropic", "title_generation", 900_n, 20_n, 0_n, 0_n, 0_n, null, 0.0015},
              });
  // The same calls as separate summary rows, with no per-model table, all dated on 1 June like s1.
  state_db(control / ".hermes/state.db",
           {
               {"s1", sonnet, "anthropic", kJune1, 12_n, 40000_n, 3000_n, 100000_n, 8000_n, 0_n, null, null},
               {"s1-compression", haiku, "anthropic", kJune1, 0_n, 60000_n, 2000_n, 0_n, 0_n, 0_n, null, null},
               {"s1-title", haiku, "anthropic", kJune1, 0_n, 900_n, 20_n, 0_n, 0_n, 0_n, null, 0.0015},
               {"s2", sonnet, "anthropic", kJune1 + 3600, 4_n, 5000_n, 400_n, 0_n, 0_n, 0_n, null, null},
           });
  const std::string got = run(home.path()), expected = run(control.path());
  // Totals add input, output, cache-read and cache-write tokens over every call, including the
  // compression and title calls found only in the per-model table.
  EXPECT_EQ(kit::json_number(got, "/totals/totalTokens"), 40000 + 3000 + 100000 + 8000 + 60000 + 2000 + 900 + 20 + 5000 + 400);
  // The two models are sonnet and haiku; the haiku calls appear as usage of their own model, not
  // folded into s1's sonnet.
  EXPECT_EQ(kit::json_size(got, "/models"), 2u);
  EXPECT_EQ(kit::json_at(got, "/agents"), kit::json_at(expected, "/agents"));
  // Identical output shows that keeping calls in the per-model table gives the same report as
  // keeping them as sessions.
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm::hermes
