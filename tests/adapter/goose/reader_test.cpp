// The Goose reader over real sessions databases.
#include "adapter/goose/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kit/env.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/pricing.h"
#include "kit/run.h"
#include "kit/snapshot.h"
#include "adapter/goose/session_table.h"
#include "kit/sqlite.h"

namespace qm::goose::parser {
namespace {

namespace fs = std::filesystem;
using kit::SqlRow;

// id, model, provider, created_at, total, input, output, accumulated total, input, output
SqlRow session(std::string id, const std::string& model, kit::SqlValue provider, kit::SqlValue created,
               std::vector<kit::SqlValue> counts) {
  // Builds one sessions row in the column order sessions_db inserts: the model goes into
  // model_config_json as its model_name beside an unrelated temperature key, so the reader must
  // pick the name out of the JSON and not read the whole text.
  SqlRow row{std::move(id), "{\"model_name\":\"" + model + "\",\"temperature\":0.2}", std::move(provider),
             std::move(created)};
  // The six counts follow in order: total, input, output, then the accumulated total, input and
  // output; nullptr entries become NULL columns.
  row.insert(row.end(), counts.begin(), counts.end());
  return row;
}
// Turns integer literals into std::int64_t so that mixed lists of numbers and nullptr build
// kit::SqlValue rows with 64-bit integers.
constexpr std::int64_t operator""_n(unsigned long long v) { return static_cast<std::int64_t>(v); }

// Creates the sessions table from kit::kGooseSessionsTable and fills its ten columns; every row
// must hold its values in this column order. Returns the same database so calls can be chained, as
// with agent.wal() below.
kit::SqliteFile& sessions_db(kit::SqliteFile& db, const std::vector<SqlRow>& rows) {
  db.exec(kit::kGooseSessionsTable).insert("sessions",
                          {"id", "model_config_json", "provider_name", "created_at", "total_tokens", "input_tokens",
                           "output_tokens", "accumulated_total_tokens", "accumulated_input_tokens",
                           "accumulated_output_tokens"},
                          rows);
  return db;
}

// The "o3" entry has a price of zero, so a model priced at nothing still lets the reader try
// "openai/o3", which the first test's day-two cost checks.
pricing::PricingTable prices() {
  return kit::price_table({
      {"claude-x", {1e-6, 2e-6}},
      {"o3", {0.0, 0.0}},  // priced, but at nothing: the provider's name is tried next
      {"openai/o3", {1e-5, 1e-5}},
      {"google_vertex/gem", {3e-6, 3e-6}},
  });
}

// UTC fixes the day each session falls on; Display mode is chosen so the tests show that costs are
// still computed when no recorded cost exists.
all::loader::LoadOptions options(bool debug = false) {
  CommonOptions o;
  o.timezone = "UTC";
  o.debug = debug;
  o.mode = CostMode::Display;  // Goose costs are computed whatever the mode
  return all::loader::make_load_options(o);
}

TEST(GooseReader, SessionRowsBecomeDailyRowsPricedUnderTheFirstNameWithACost) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("GOOSE_PATH_ROOT", t.path().string());
  // Shorthand for a NULL column in the rows below.
  const auto n = nullptr;
  {
    // The scope closes the database before the reader opens it.
    kit::SqliteFile db(t / "data/sessions/sessions.db");
    sessions_db(db, {
        // total 1000 of 600 + 300: 100 reasoning tokens, priced as output
        session("s1", "claude-x", n, "2025-06-01 08:30:00", {1000_n, 600_n, 300_n, n, n, n}),
        // the accumulated input wins over the plain one; seconds since the epoch
        session("s2", "claude-x", "  ", "1748764800", {n, 500_n, 10_n, 0_n, 800_n, n}),
        session("s3", "gem", "google-vertex", "1748764800000", {n, 100_n, 100_n, n, n, n}),
        session("s4", "o3", n, "2025-06-01T23:30:00-02:00", {n, 10_n, 10_n, n, n, n}),  // 06-02 in UTC
        session("s5", "Claude-3", n, "2025-06-01", {n, 7_n, 0_n, n, n, n}),
        // a configuration that is not UTF-8: read with U+FFFD in place of the bad byte
        SqlRow{"s6", "{\"model_name\":\"claude-x\",\"note\":\"caf\xe9\"}", n, "2025-06-03", n, 40_n, 0_n, n, n, n},
        // passed over
        session("s1", "claude-x", n, "2025-06-01", {n, 1_n, 1_n, n, n, n}),  // an id met before in this database
        session("p1", "claude-x", n, "2025/06/01", {n, 1_n, 1_n, n, n, n}),
        session("p2", "claude-x", n, "0", {n, 1_n, 1_n, n, n, n}),
        session("p3", "claude-x", n, n, {n, 1_n, 1_n, n, n, n}),
        session("p4", "  ", n, "2025-06-01", {n, 1_n, 1_n, n, n, n}),
        session("p5", "claude-x", n, "2025-06-01", {0_n, 0_n, 0_n, -5_n, n, n}),
        SqlRow{"p6", "{not json", n, "2025-06-01", n, 1_n, 1_n, n, n, n},
        SqlRow{"p7", " ", n, "2025-06-01", n, 1_n, 1_n, n, n, n},
        SqlRow{n, "{\"model_name\":\"claude-x\"}", n, "2025-06-01", n, 1_n, 1_n, n, n, n},
    });
  }
  auto table = prices();
  auto got = load_goose_usage(options(), table);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->detected);
  // Three days: 2025-06-01, 2025-06-02 (s4, whose local 23:30 at -02:00 is 01:30 UTC) and
  // 2025-06-03 (s6).
  ASSERT_EQ(got->rows.size(), 3u);
  // s6's 40 input tokens show that a configuration with a byte that is not UTF-8 still yields its
  // model.
  EXPECT_EQ(got->rows[2].input, 40u);

  const UsageRow& day1 = got->rows[0];
  EXPECT_EQ(day1.label, "2025-06-01");
  EXPECT_EQ(day1.agent_id, "goose");
  EXPECT_EQ(day1.models, (std::vector<std::string>{"Claude-3", "claude-x", "gem"}));  // by time
  const ModelUsage* claude = kit::model_usage(day1, "claude-x");
  ASSERT_TRUE(claude);
  // s1 gives 600; s2 gives its accumulated input 800, not its plain 500.
  EXPECT_EQ(claude->input, 600u + 800u);
  // s1's 300 plus s2's plain 10, since s2's accumulated output is NULL.
  EXPECT_EQ(claude->output, 300u + 10u);
  // From s1: total 1000 minus input 600 minus output 300 leaves 100 reasoning tokens.
  EXPECT_EQ(claude->reasoning, 100u);
  // s1: 600 in, 300 out plus 100 reasoning = 400 at the output price; s2: 800 in, 10 out.
  EXPECT_DOUBLE_EQ(claude->cost, 600 * 1e-6 + 400 * 2e-6 + 800 * 1e-6 + 10 * 2e-6);
  const ModelUsage* gem = kit::model_usage(day1, "gem");
  ASSERT_TRUE(gem);
  // The provider column "google-vertex" becomes google_vertex, so 100 in and 100 out are priced as
  // google_vertex/gem at 3e-6 each.
  EXPECT_DOUBLE_EQ(gem->cost, 200 * 3e-6);  // as google_vertex/gem
  EXPECT_FALSE(gem->unpriced);
  const ModelUsage* unpriced = kit::model_usage(day1, "Claude-3");  // "claude-" is case-sensitive: provider goose
  ASSERT_TRUE(unpriced);
  EXPECT_EQ(unpriced->cost, 0.0);
  EXPECT_TRUE(unpriced->unpriced);
  // s1's recorded total 1000, s2's 800 + 10, gem's 100 + 100 and Claude-3's 7 + 0.
  EXPECT_EQ(day1.total, 1000u + 810u + 200u + 7u);

  const UsageRow& day2 = got->rows[1];
  EXPECT_EQ(day2.label, "2025-06-02");
  EXPECT_EQ(day2.models, std::vector<std::string>{"o3"});
  // 10 in plus 10 out for o3, priced at openai/o3's 1e-5 because o3's own price is zero.
  EXPECT_DOUBLE_EQ(day2.cost, 20 * 1e-5);  // o3 costs nothing, openai/o3 does
}

TEST(GooseReader, CreatedAtForms) {
  // 1748736000 seconds times 1000; every expected time below is this midnight plus an offset.
  const std::int64_t june1 = 1'748'736'000'000;  // 2025-06-01T00:00:00Z
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1748736000", june1},
      {"+1748736000", june1},
      {"1748736000123", june1 + 123},
      {"1000000000000", 1'000'000'000'000'000},  // not above 10^12: seconds
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"9223372036854775807", 9'223'372'036'854'775'807},
      {"9223372036854775808", std::nullopt},  // no integer, no time
      {"2025-06-01", june1},
      {"2025-06-01 08:30:00", june1 + 30'600'000},
      {"2025-06-01T08:30:00", june1 + 30'600'000},
      {"2025-06-01T08:30:00+02:00", june1 + 23'400'000},
      {"1969-12-31", -86'400'000},
      {"2025/06/01", std::nullopt},
      {"2025-06-01x08:30:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // Traces: "2025-06-01 08:30:00" is 8.5 h = 30,600,000 ms after midnight; with "+02:00" it is
  // 06:30 UTC, 6.5 h = 23,400,000 ms; "1000000000000" is not above 10^12, so it is taken as
  // seconds and multiplied by 1000.
  for (const auto& c : cases) EXPECT_EQ(created_at_ms(c.text), c.ms) << c.text;
}

TEST(GooseReader, ProviderFromTheColumnElseFromTheModel) {
  struct Case {
    std::string model;
    std::optional<std::string> column;
    std::string provider;
  } cases[] = {
      {"x", " google-vertex ", "google_vertex"}, {"claude-3", "  ", "anthropic"}, {"o3", std::nullopt, "openai"},
      {"gpt-4o", std::nullopt, "openai"},        {"chatgpt-4o", std::nullopt, "openai"},
      {"gemini-2.5", std::nullopt, "google"},     {"Qwen3-coder", std::nullopt, "openrouter"},
      {"Claude-3", std::nullopt, "goose"},        {"llama", std::nullopt, "goose"},
  };
  // The string_view points into c.column, which lives through the call to provider_for.
  for (const auto& c : cases) {
    std::optional<std::string_view> column;
    if (c.column) column = *c.column;
    // A column that is not blank wins after trimming, with its hyphen turned into an underscore; a
    // blank or missing one falls back to a guess from the model's name, where "claude-" matches
    // only in lower case.
    EXPECT_EQ(provider_for(c.model, column), c.provider) << c.model;
  }
}

TEST(GooseReader, RootVariableDefaultPlacesAndOneReadPerDatabase) {
  kit::TempDir home;
  kit::EnvGuard env;
  // Without XDG_DATA_HOME only the default place under HOME holds a database at first.
  env.set("HOME", home.path().string()).unset("XDG_DATA_HOME");
  const fs::path main_db = home / ".local/share/goose/sessions/sessions.db";
  {
    kit::SqliteFile db(main_db);
    sessions_db(db, {session("a", "claude-x", nullptr, "2025-06-01", {nullptr, 1_n, 1_n, nullptr, nullptr, nullptr})});
  }
  // The same database under the data home and under the maker's directory: read once.
  fs::create_directories(home / "data/goose");
  // Links the data-home place and the place under Block to the same sessions directory, so three
  // candidate paths lead to one file.
  fs::create_directory_symlink(main_db.parent_path(), home / "data/goose/sessions");
  fs::create_directories(home / ".local/share/Block/goose");
  fs::create_directory_symlink(main_db.parent_path(), home / ".local/share/Block/goose/sessions");
  env.set("XDG_DATA_HOME", (home / "data").string());
  // Three places are candidates, but session_dbs resolves each to its canonical path and keeps one
  // copy of the file.
  ASSERT_EQ(session_db_candidates()->size(), 3u);
  EXPECT_EQ(session_dbs(), std::vector<fs::path>{fs::canonical(main_db)});

  auto table = prices();
  // An empty or all-space GOOSE_PATH_ROOT falls back to the default places, so the linked database
  // is still read once, giving input 1 and not 3.
  for (const char* blank : {"", "   "}) {  // a blank root counts as unset
    env.set("GOOSE_PATH_ROOT", blank);
    auto day = kit::one_row(load_goose_usage(options(), table));
    ASSERT_TRUE(day) << day.error();
    EXPECT_EQ(day->input, 1u);
  }

  // Once set, the root replaces the default places; nothing exists under it yet, so nothing is
  // detected.
  env.set("GOOSE_PATH_ROOT", (home / "elsewhere").string());  // the only place searched
  auto elsewhere = load_goose_usage(options(), table);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->detected);

  // A database with no sessions table: the query fails.
  kit::SqliteFile(home / "elsewhere/data/sessions/sessions.db").exec("CREATE TABLE other (x)");
  // With debug on, the reader reports the failed database on stderr by its canonical path.
  testing::internal::CaptureStderr();
  auto broken = load_goose_usage(options(true), table);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to read Goose database: " + fs::canonical(home / "elsewhere/data/sessions/sessions.db").string() + "\n");
  ASSERT_TRUE(broken);  // a database it cannot query is no failure
  EXPECT_FALSE(broken->detected);

  // Unsets every variable the home may come from, so with no root the load fails with this error.
  env.unset("GOOSE_PATH_ROOT").unset("HOME").unset("USERPROFILE").unset("HOMEDRIVE").unset("HOMEPATH");
  EXPECT_EQ(load_goose_usage(options(), table).error(), "home directory is not set");
}

TEST(GooseReader, ADatabaseItsAgentIsWritingIsReadAndLeftAsItWas) {
  kit::TempDir home;
  const fs::path db_path = home / ".local/share/goose/sessions/sessions.db";
  auto run = [&] { return kit::agent_summary(home.path(), "goose", {"--timezone", "UTC"}); };
  {
    // This connection plays the agent: it keeps the database open in WAL mode and holds a write
    // transaction.
    kit::SqliteFile agent(db_path);
    sessions_db(agent.wal(), {session("a", "claude-x", nullptr, "2025-06-01", {nullptr, 5_n, 5_n, nullptr, nullptr, nullptr})});
    // Session 'b' stays uncommitted while the program runs, so the reader must not see its 1000
    // input tokens.
    agent.exec("BEGIN IMMEDIATE; INSERT INTO sessions (id, model_config_json, created_at, input_tokens) "
               "VALUES ('b', '{\"model_name\":\"claude-x\"}', '2025-06-01', 1000)");
    // Records the file so the check below can show the reader changed nothing.
    kit::Snapshot file(db_path);
    auto held = run();
    ASSERT_EQ(held.status, 0) << held.err;
    ASSERT_EQ(kit::json_size(held.out, "/daily"), 1u);
    // 5 input plus 5 output of the committed session 'a' only.
    EXPECT_EQ(kit::json_number(held.out, "/daily/0/tokens"), 10);  // the committed session only
    EXPECT_TRUE(file.unchanged());
  }
  // The agent's connection closed at the end of the block above; the snapshot of the directory
  // shows whether reading creates -wal or -shm files.
  kit::Snapshot dir(db_path.parent_path());  // closed: no log beside it now
  auto closed = run();
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(kit::json_size(closed.out, "/daily"), 1u);
  EXPECT_TRUE(dir.unchanged());  // no -wal or -shm made by the reader
}

// Sessions that Goose wrote before it recorded their model: every session of a database of
// schema version 5 (it has no model columns), and those a newer database kept with a NULL
// model_config_json. Their tokens count under "unknown", unpriced; a blank or unreadable
// model_config_json is still passed over.
TEST(GooseReader, SessionsWithoutARecordedModelCountUnderUnknown) {
  const auto n = nullptr;
  // Session a: total 1000 of 600 + 300, so 100 reasoning; b: the accumulated 50 and 20 win over
  // the plain 1 and 1.
  const std::vector<SqlRow> old_sessions = {
      // id, created_at, total, input, output, accumulated total, input, output
      {"a", "2025-06-01 08:00:00", 1000_n, 600_n, 300_n, n, n, n},
      {"b", "2025-06-01 09:00:00", n, 1_n, 1_n, 70_n, 50_n, 20_n},
      {"c", "2025-06-01 09:00:00", n, 0_n, 0_n, n, n, n},  // nothing to count
  };
  // The version 5 table has no model_config_json or provider_name column.
  auto version5 = [&](kit::SqliteFile& db) {
    db.exec(kit::kGooseVersion5SessionsTable)
        .insert("sessions",
                {"id", "created_at", "total_tokens", "input_tokens", "output_tokens", "accumulated_total_tokens",
                 "accumulated_input_tokens", "accumulated_output_tokens"},
                old_sessions);
  };
  // Each old session gets NULL model_config_json and NULL provider after its id, then its other
  // columns unchanged.
  auto version6 = [&](kit::SqliteFile& db) {
    std::vector<SqlRow> rows;
    for (const auto& row : old_sessions) {
      rows.push_back({row[0], n, n});
      rows.back().insert(rows.back().end(), row.begin() + 1, row.end());
    }
    // One session with a recorded model, giving the 40 priced input tokens of this case.
    rows.push_back(session("m", "claude-x", "anthropic", "2025-06-01", {n, 40_n, 0_n, n, n, n}));
    // A blank configuration and one without model_name are passed over, not counted under
    // "unknown".
    rows.push_back({"p1", "  ", n, "2025-06-01", n, 1_n, 1_n, n, n, n});
    rows.push_back({"p2", "{\"temperature\":1}", n, "2025-06-01", n, 1_n, 1_n, n, n, n});
    sessions_db(db, rows);
  };
  struct Case {
    std::string_view name;
    std::function<void(kit::SqliteFile&)> write;
    std::uint64_t priced_input;  // of claude-x
  } cases[] = {{"version 5", version5, 0}, {"version 6 keeping older sessions", version6, 40}};
  auto table = prices();
  for (const auto& c : cases) {
    kit::TempDir t;
    kit::EnvGuard env;
    env.set("GOOSE_PATH_ROOT", t.path().string());
    {
      kit::SqliteFile db(t / "data/sessions/sessions.db");
      c.write(db);
    }
    // The empty string sets single_thread to false and "single" to true, so both ways of reading
    // give the same day.
    for (const char* threads : {"", "single"}) {
      auto o = options();
      o.common.single_thread = *threads;
      auto got = load_goose_usage(o, table);
      auto day = kit::one_row(got);
      ASSERT_TRUE(day) << c.name << ": " << day.error();
      EXPECT_TRUE(got->detected) << c.name;
      const ModelUsage* unknown = kit::model_usage(*day, "unknown");
      ASSERT_TRUE(unknown) << c.name;
      EXPECT_EQ(unknown->input, 600u + 50);
      EXPECT_EQ(unknown->output, 300u + 20);
      EXPECT_EQ(unknown->reasoning, 100u);
      EXPECT_EQ(unknown->cost, 0.0);
      EXPECT_TRUE(unknown->unpriced);
      // 600 + 50 from the sessions without a model, plus claude-x's priced input in version 6.
      EXPECT_EQ(day->input, 600u + 50 + c.priced_input) << c.name;
      EXPECT_DOUBLE_EQ(day->cost, c.priced_input * 1e-6) << c.name;
    }
  }
}

// From schema version 13 Goose records a session's cost (accumulated_cost): it is the recorded
// cost of the cost modes. Without one (NULL, 0, below 0, or a database without the column)
// the cost is computed whatever the mode, as before.
TEST(GooseReader, ARecordedCostFollowsTheCostMode) {
  const auto n = nullptr;
  // Eleven values: the ten columns of sessions_db plus accumulated_cost last.
  auto row = [&](std::string id, kit::SqlValue config, std::int64_t input, std::int64_t output, kit::SqlValue cost) {
    return SqlRow{std::move(id), std::move(config), n, "2025-06-01", n, input, output, n, n, n, std::move(cost)};
  };
  const std::string claude = "{\"model_name\":\"claude-x\"}";
  const std::vector<SqlRow> rows = {
      row("s1", claude, 1000, 100, 0.5),
      row("s2", n, 10, 0, 0.25),  // no model recorded, a cost recorded
      row("s3", claude, 1000, 100, n),
      row("s4", claude, 1000, 0, 0.0),
      row("s5", claude, 1000, 0, -1.0),
  };
  // s1 and s3 are each 1000 in and 100 out; s4 and s5 each 1000 in: 2 × 0.0012 + 2 × 0.001 =
  // 0.0044.
  const double computed = (1000 * 1e-6 + 100 * 2e-6) * 2 + 1000 * 1e-6 * 2;
  struct Case {
    CostMode mode;
    bool with_cost;  // the database has the column
    double claude_cost, unknown_cost;
    bool unknown_marked;
  } cases[] = {
      {CostMode::Auto, true, 0.5 + computed - (1000 * 1e-6 + 100 * 2e-6), 0.25, false},
      {CostMode::Display, true, 0.5 + computed - (1000 * 1e-6 + 100 * 2e-6), 0.25, false},
      {CostMode::Calculate, true, computed, 0.0, true},
      {CostMode::Auto, false, computed, 0.0, true},
      {CostMode::Display, false, computed, 0.0, true},
      {CostMode::Calculate, false, computed, 0.0, true},
  };
  auto table = prices();
  for (const auto& c : cases) {
    const std::string what = std::string(c.with_cost ? "with" : "without") + " the column, mode " +
                             std::to_string(static_cast<int>(c.mode));
    kit::TempDir t;
    kit::EnvGuard env;
    env.set("GOOSE_PATH_ROOT", t.path().string());
    {
      kit::SqliteFile db(t / "data/sessions/sessions.db");
      if (c.with_cost) {
        db.exec(kit::kGooseCostSessionsTable)
            .insert("sessions",
                    {"id", "model_config_json", "provider_name", "created_at", "total_tokens", "input_tokens",
                     "output_tokens", "accumulated_total_tokens", "accumulated_input_tokens",
                     "accumulated_output_tokens", "accumulated_cost"},
                    rows);
      } else {
        // Dropping the last value makes each row fit the ten-column table without
        // accumulated_cost.
        std::vector<SqlRow> without = rows;
        for (auto& r : without) r.pop_back();
        sessions_db(db, without);
      }
    }
    auto o = options();
    o.common.mode = c.mode;
    auto day = kit::one_row(load_goose_usage(o, table));
    ASSERT_TRUE(day) << what << ": " << day.error();
    const ModelUsage* claude_x = kit::model_usage(*day, "claude-x");
    const ModelUsage* unknown = kit::model_usage(*day, "unknown");
    ASSERT_TRUE(claude_x && unknown) << what;
    EXPECT_NEAR(claude_x->cost, c.claude_cost, 1e-12) << what;
    EXPECT_FALSE(claude_x->unpriced) << what;
    EXPECT_EQ(unknown->cost, c.unknown_cost) << what;
    EXPECT_EQ(unknown->unpriced, c.unknown_marked) << what;
    // 4 × 1000 from the claude-x sessions plus s2's 10.
    EXPECT_EQ(day->input, 4010u) << what;
  }
}

// The older schema versions as a user meets them, through the program: a database of version
// 5, one of a newer version that kept its older sessions' model NULL, and one of version 13
// that records costs, each beside a control that today's reader reads (the model recorded, no
// cost column), which gives the same tokens.
TEST(GooseReader, OlderSchemaVersionsThroughTheProgram) {
  const auto n = nullptr;
  auto run = [](const fs::path& home, std::string_view mode) {
    auto result = kit::agent_summary(home, "goose", {"--mode", std::string(mode)});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  // Sorted, so the check does not depend on the order of the summary's model list.
  auto models = [](const std::string& out) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kit::json_size(out, "/models"); ++i)
      names.push_back(kit::json_string(out, "/models/" + std::to_string(i) + "/model"));
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string sonnet = "{\"model_name\":\"claude-sonnet-4-5\"}";
  const double sonnet_cost = 1000 * 3e-6 + 100 * 15e-6;  // the compiled-in price of 1000 in, 100 out
  const fs::path db = ".local/share/goose/sessions/sessions.db";

  kit::TempDir v5, v6, control;
  kit::SqliteFile(v5.path() / db).exec(kit::kGooseVersion5SessionsTable).insert(
      "sessions", {"id", "created_at", "input_tokens", "output_tokens"},
      {{"a", "2025-06-01 08:00:00", 1000_n, 100_n}, {"b", "2025-06-01 09:00:00", 500_n, 50_n}});
  kit::SqliteFile(v6.path() / db).exec(kit::kGooseSessionsTable).insert(
      "sessions", {"id", "model_config_json", "provider_name", "created_at", "input_tokens", "output_tokens"},
      {{"a", n, n, "2025-06-01 08:00:00", 1000_n, 100_n},
       {"b", n, n, "2025-06-01 09:00:00", 500_n, 50_n},
       {"c", sonnet, "anthropic", "2025-06-01 10:00:00", 1000_n, 100_n}});
  kit::SqliteFile(control.path() / db).exec(kit::kGooseSessionsTable).insert(
      "sessions", {"id", "model_config_json", "provider_name", "created_at", "input_tokens", "output_tokens"},
      {{"a", sonnet, n, "2025-06-01 08:00:00", 1000_n, 100_n},
       {"b", sonnet, n, "2025-06-01 09:00:00", 500_n, 50_n},
       {"c", sonnet, "anthropic", "2025-06-01 10:00:00", 1000_n, 100_n}});

  // 1000 + 100 + 500 + 50 = 1650 tokens, all under "unknown" and costing nothing.
  const std::string old = run(v5.path(), "auto");
  EXPECT_EQ(kit::json_number(old, "/totals/totalTokens"), 1650);
  EXPECT_EQ(kit::json_number(old, "/totals/totalCost"), 0);
  EXPECT_EQ(models(old), std::vector<std::string>{"unknown"});
  const std::string kept = run(v6.path(), "auto");
  // Session c adds 1000 + 100, and only c is priced.
  EXPECT_EQ(kit::json_number(kept, "/totals/totalTokens"), 1650 + 1100);
  EXPECT_NEAR(kit::json_number(kept, "/totals/totalCost"), sonnet_cost, 1e-12);
  EXPECT_EQ(models(kept), (std::vector<std::string>{"claude-sonnet-4-5", "unknown"}));
  EXPECT_EQ(kit::json_number(run(control.path(), "auto"), "/totals/totalTokens"), 1650 + 1100);

  // Version 13: a recorded cost for a known model and for an unknown one, none for a third.
  kit::TempDir v13;
  kit::SqliteFile(v13.path() / db).exec(kit::kGooseCostSessionsTable).insert(
      "sessions", {"id", "model_config_json", "created_at", "input_tokens", "output_tokens", "accumulated_cost"},
      {{"a", sonnet, "2025-06-01 08:00:00", 1000_n, 100_n, 0.5},
       {"b", n, "2025-06-01 09:00:00", 500_n, 50_n, 0.25},
       {"c", sonnet, "2025-06-01 10:00:00", 1000_n, 100_n, n}});
  struct Case {
    std::string_view mode;
    double cost;
  } cases[] = {{"auto", 0.5 + 0.25 + sonnet_cost}, {"display", 0.5 + 0.25 + sonnet_cost}, {"calculate", 2 * sonnet_cost}};
  for (const auto& c : cases) {
    const std::string out = run(v13.path(), c.mode);
    EXPECT_EQ(kit::json_number(out, "/totals/totalTokens"), 1650 + 1100) << c.mode;
    EXPECT_NEAR(kit::json_number(out, "/totals/totalCost"), c.cost, 1e-12) << c.mode;
    // The control, without the column: computed in every mode.
    EXPECT_NEAR(kit::json_number(run(control.path(), c.mode), "/totals/totalCost"), 2.5 * sonnet_cost, 1e-12)
        << c.mode;
  }
}

}  // namespace
}  // namespace qm::goose::parser
