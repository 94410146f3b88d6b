// The OpenClaw reader over small session logs.
#include "adapter/openclaw/reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "adapter/openclaw/paths.h"
#include "kit/env.h"
#include "kit/http_server.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/run.h"
#include "kit/snapshot.h"
#include "kit/sqlite.h"
#include "kit/sqlite_writer.h"
#include "reader/files.h"

namespace qm::openclaw::parser {
namespace {

namespace fs = std::filesystem;

pricing::PricingTable prices() {
  return kit::price_table({{"m1", {.input = 1e-6, .output = 2e-6, .cache_creation = 3e-6, .cache_read = 1e-7}}});
}

// An assistant message with its own time and the given usage and extra members.
std::string reply(const std::string& usage, const std::string& extra = "",
                  const std::string& time = "\"2025-03-01T10:00:00Z\"") {
  return R"({"type":"message","message":{"role":"assistant","timestamp":)" + time + extra + R"(,"usage":)" + usage + "}}\n";
}

struct Fixture {
  kit::TempDir t;
  kit::EnvGuard env;
  pricing::PricingTable table = prices();
  Fixture() { env.set("OPENCLAW_DIR", (t / "oc").string()); }
  AgentLoadResult load(CostMode mode = CostMode::Auto) { return load_openclaw_usage(kit::reader_options(mode), table); }
};

TEST(OpenClawReader, ModelChangesRecordedCostsAndTheReconciledTotal) {
  Fixture f;
  kit::write_file(f.t / "oc/agents/a/sessions/s1.jsonl",
                  R"({"type":"model_change","data":{"modelId":" m1 ","provider":"p1"}})" "\n" +
                      reply(R"({"input":100,"output":0,"totalTokens":150})") +  // the shortfall becomes the output
                      reply(R"({"input":10,"output":5,"totalTokens":40,"cost":{"total":0.5}})") +
                      R"({"type":"custom","customType":"model-snapshot","model":"m2"})" "\r\n" +
                      reply(R"({"cacheRead":7,"cacheWrite":3})", R"(,"provider":"p2")"));
  kit::write_file(f.t / "oc/agents/a/sessions/s2.jsonl", reply(R"({"output":1})"));  // starts with no model

  auto got = f.load();
  auto row = kit::one_row(got, "openclaw", "2025-03-01");
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(got->detected);
  EXPECT_EQ(row->input, 110u);
  EXPECT_EQ(row->output, 50u + 5u + 1u);
  EXPECT_EQ(row->total, 150u + 40u + 10u + 1u);  // 25 reasoning tokens: the rest of the second total
  const ModelUsage* m1 = kit::model_usage(*row, "[openclaw] m1");
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->reasoning, 25u);
  // The first reply priced through the model inside the label; the second costs what was recorded.
  EXPECT_DOUBLE_EQ(m1->cost, 100 * 1e-6 + 50 * 2e-6 + 0.5);
  ASSERT_NE(kit::model_usage(*row, "[openclaw] m2"), nullptr);
  EXPECT_TRUE(kit::model_usage(*row, "[openclaw] m2")->unpriced);
  EXPECT_NE(kit::model_usage(*row, "[openclaw] unknown"), nullptr);
}

// A log read in parts cut anywhere, each part after the first not knowing the model before
// it, gives what the whole log gives; so does the reader, however it cuts the file in chunks.
TEST(OpenClawReader, ALogReadInPartsGivesWhatTheWholeGives) {
  const std::string log = reply(R"({"input":1})") +  // before any model: unknown
                          R"({"type":"model_change","data":{"modelId":"m1"}})" "\n" + reply(R"({"input":2})") +
                          reply(R"({"input":4})", R"(,"model":"m9")") + reply(R"({"input":8})") +
                          R"({"type":"custom","customType":"model-snapshot","modelId":"m2"})" "\r\n" +
                          R"({"type":"model_change","data":{"provider":"p"}})" "\n" + reply(R"({"input":16})");
  using Got = std::vector<std::pair<std::string, std::uint64_t>>;
  std::vector<std::string> lines;
  reader::for_each_line(log, [&](std::string_view line) { lines.emplace_back(line); });
  auto read = [&](std::vector<std::size_t> cuts) {
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(lines.size());
    json::StrictParser parser;
    std::optional<LogJoin> join;
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      PartLog part;
      LogFold fold(part.log, 0, p == 0);
      for (std::size_t i = cuts[p]; i < cuts[p + 1]; ++i) fold.line(reader::Text(lines[i]).view(), parser);
      part.current = fold.current();
      if (join)
        join->add(std::move(part));
      else
        join.emplace(std::move(part));
    }
    const session_log::SessionLog whole = join->take();
    Got got;
    for (const auto& u : whole.usages) got.emplace_back(whole.models[u.model], u.usage.counts.input);
    return got;
  };
  const Got whole{{"[openclaw] unknown", 1}, {"[openclaw] m1", 2}, {"[openclaw] m9", 4},
                  {"[openclaw] m1", 8},      {"[openclaw] m2", 16}};
  EXPECT_EQ(read({}), whole);
  for (std::size_t cut = 1; cut < lines.size(); ++cut) EXPECT_EQ(read({cut}), whole) << cut;
  EXPECT_EQ(read({1, 2, 3, 4, 5, 6, 7}), whole);

  kit::TempDir t;
  kit::write_file(t / "s1.jsonl", log);
  for (std::size_t chunk : {1, 7}) {
    FileReader reader(chunk);
    auto got = reader.read(t / "s1.jsonl");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->session_id, "s1");
    Got labels;
    for (const auto& u : got->usages) labels.emplace_back(got->models[u.model], u.usage.counts.input);
    EXPECT_EQ(labels, whole) << chunk;
  }
}

// An entry is one event in whichever file it sits: a session log, its rotated copies, its
// checkpoints, another session's log. Entries of their own ids are other events, however alike.
TEST(OpenClawReader, AnEntryCountsOnceInWhicheverFileItSits) {
  Fixture f;
  const std::string line = reply(R"({"input":100})", R"(,"model":"m1")");
  for (auto name : {"s1.jsonl", "s1.jsonl.deleted.2025-01-02", "s1.jsonl.reset.3", "s1.checkpoint.0f9e.jsonl",
                    "s2.jsonl",                                                   // taken
                    "s1.jsonl.bak", "a.jsonl.b.jsonl", "x.jsonl/s3.json"})        // not taken
    kit::write_file(f.t / "oc" / name, line);
  kit::write_file(f.t / "oc/x.jsonl/s4.jsonl", line);  // a directory named like a log is entered
  std::vector<fs::path> files;
  UnreadFiles unread;
  paths::collect_session_files(f.t / "oc", files, unread);
  EXPECT_TRUE(unread.empty());
  EXPECT_EQ(files.size(), 6u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(session_id("dir/s1.jsonl.deleted.1"), "s1");
  EXPECT_EQ(session_id("dir/s1.checkpoint.0f9e.jsonl"), "s1");
  EXPECT_EQ(session_id(".checkpoint.1.jsonl"), ".checkpoint.1");
  EXPECT_EQ(session_id(".jsonl.reset.1"), ".jsonl.reset.1");

  auto with_id = [](std::string_view id, std::uint64_t input) {
    return R"({"type":"message","id":")" + std::string(id) +
           R"(","message":{"role":"assistant","timestamp":"2025-03-01T10:00:00Z","model":"m1","usage":{"input":)" +
           std::to_string(input) + "}}}\n";
  };
  kit::write_file(f.t / "oc/s5.jsonl", with_id("e1", 10) + with_id("e2", 10));
  kit::write_file(f.t / "oc/s6.jsonl", with_id("e2", 10));
  auto row = kit::one_row(f.load());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->input, 100u + 10 + 10);
}

TEST(OpenClawReader, TimesOfAReply) {
  Fixture f;
  auto line_timed = [](const std::string& message_time, const std::string& input) {
    return R"({"type":"message","timestamp":"2025-04-02T00:00:00Z","message":{"role":"assistant")" + message_time +
           R"(,"usage":{"input":)" + input + "}}}\n";
  };
  kit::write_file(f.t / "oc/s.jsonl", reply(R"({"input":1})", "", "1700000000") +  // ten digits: milliseconds
                                          line_timed("", "2") +                      // the line's time
                                          line_timed(R"(,"timestamp":null)", "4") +  // the file's time
                                          line_timed(R"(,"timestamp":"soon")", "8"));
  timespec times[2] = {{0, UTIME_OMIT}, {1'750'000'000, 0}};  // 2025-06-15
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.t / "oc/s.jsonl").c_str(), times, 0), 0);
  auto got = f.load();
  ASSERT_TRUE(got) << got.error();
  std::vector<std::pair<std::string, std::uint64_t>> days;
  for (const auto& r : got->rows) days.emplace_back(r.label, r.input);
  EXPECT_EQ(days, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"1970-01-20", 1}, {"2025-04-02", 2}, {"2025-06-15", 12}}));
}

TEST(OpenClawReader, LinesThatGiveNothing) {
  Fixture f;
  std::string lines[] = {
      "not json \"usage\"",
      R"(["usage"])",
      reply(R"({"input":0,"output":-3,"cacheRead":1.5})"),                            // no count
      R"({"type":"message","message":{"role":"user","usage":{"input":1}}})",
      R"({"type":"note","message":{"role":"assistant","usage":{"input":1}}})",
      R"({"type":"message","message":{"role":"assistant","usage":[1]}})",
      "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"usage\":{\"input\":1},\"x\":\"\xff\"}}",  // not UTF-8
      R"({"type":"message","message":{"role":"assistant","usage":{"input":1}}})" "\n",  // the one that counts
  };
  std::string text;
  for (const auto& l : lines) text += l + (l.ends_with('\n') ? "" : "\n");
  kit::write_file(f.t / "oc/s.jsonl", text);
  auto row = kit::one_row(f.load());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->total, 1u);
}

TEST(OpenClawReader, RecordedCostsByCostModeAndBadCostsCountAsAbsent) {
  Fixture f;
  kit::write_file(f.t / "oc/s.jsonl", reply(R"({"input":1000,"cost":{"total":0.25}})", R"(,"model":"m1")") +
                                          reply(R"({"input":2000,"cost":{"total":-4}})", R"(,"model":"m1")") +
                                          reply(R"({"input":3000,"cost":{"total":"7"}})", R"(,"model":"m1")"));
  struct Case {
    CostMode mode;
    double cost;
  } cases[] = {
      {CostMode::Auto, 0.25 + 2000e-6 + 3000e-6},  // a negative cost lowers nothing: the price instead
      {CostMode::Calculate, 6000e-6},
      {CostMode::Display, 0.25},
  };
  for (const auto& c : cases) {
    auto row = kit::one_row(f.load(c.mode));
    ASSERT_TRUE(row) << row.error();
    EXPECT_DOUBLE_EQ(row->cost, c.cost);
  }
}

TEST(OpenClawReader, NoPriceIsLookedUpWhenTheModeTakesTheRecordedCost) {
  Fixture f;
  kit::unset_proxy_variables(f.env);
  kit::HttpServer catalogue;  // a missed name may fetch the catalogue: only when it is priced
  f.env.set("QUILLIMARE_MODELS_DEV_URL", catalogue.url("/api.json"));
  f.table.models_dev_download_allowed = true;
  kit::write_file(f.t / "oc/s.jsonl", reply(R"({"input":1000,"cost":{"total":0.25}})", R"(,"model":"nowhere")"));
  struct Case {
    CostMode mode;
    std::size_t fetched;
  } cases[] = {{CostMode::Display, 0}, {CostMode::Auto, 0}, {CostMode::Calculate, 1}};
  for (const auto& c : cases) {
    auto got = f.load(c.mode);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(catalogue.requests().size(), c.fetched) << static_cast<int>(c.mode);
  }
}

TEST(OpenClawReader, DataDirectories) {
  kit::TempDir home;
  kit::EnvGuard env;
  env.set("HOME", home.path().string()).set("OPENCLAW_DIR", "  ");  // blank: the defaults
  auto table = prices();
  std::uint64_t input_of = 1;  // each directory's reply its own
  for (auto dir : {".openclaw", ".clawdbot", ".moltbot", ".moldbot", "elsewhere"}) {
    kit::write_file(home / dir / "agents" / (std::string(dir) + ".jsonl"), reply(R"({"input":)" + std::to_string(input_of) + "}"));
    input_of *= 10;
  }
  auto input = [&] { return kit::input_tokens(load_openclaw_usage(kit::reader_options(), table)); };
  EXPECT_EQ(input(), 1111u);
  env.set("OPENCLAW_DIR", (home / "elsewhere").string() + ",," + (home / "elsewhere/").string() + "," + (home / "gone").string());
  EXPECT_EQ(input(), 10000u);
  env.set("OPENCLAW_DIR", ",");  // not blank, names nothing: no defaults either
  EXPECT_EQ(input(), 0u);
  env.unset("OPENCLAW_DIR");
  kit::unset_home(env);
  auto none = load_openclaw_usage(kit::reader_options(), table);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->detected);
}

TEST(OpenClawReader, ADirectoryThatCannotBeListedIsSaidAndTheRestCounted) {
  kit::TempDir home;
  kit::write_file(home / ".openclaw/a.jsonl", reply(R"({"input":1})"));
  fs::create_directories(home / ".openclaw/locked");
  kit::RunOptions o;
  o.env = kit::base_env(home.path().string());
  std::vector<std::string> argv = {QM_BINARY, "summary", "--agents", "openclaw", "--offline", "--json"};
  if (::geteuid() == 0) {  // a user without the right to list it
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  kit::Snapshot before(home.path());
  auto ok = kit::run(argv, o);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("\"agent\": \"openclaw\""), std::string::npos) << ok.out;
  EXPECT_TRUE(before.unchanged());

  ASSERT_EQ(::chmod((home / ".openclaw/locked").c_str(), 0700), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((home / ".openclaw/locked").c_str(), 0), 0);
  }
  auto said = kit::run(argv, o);
  ::chmod((home / ".openclaw/locked").c_str(), 0700);
  EXPECT_EQ(said.status, 0) << said.err;
  EXPECT_EQ(said.out, ok.out);
  EXPECT_EQ(said.err, "WARN  Could not read 1 OpenClaw file; its usage is not counted: " +
                          (home / ".openclaw/locked").string() + ": Permission denied\n");
}

// A session as OpenClaw writes it: the header, a model change, then turns whose replies
// name their model or leave it to the change before them; `first` is its entries' first id
// number (another session's ids are others).
std::vector<std::string> session_lines(std::string_view id, int first, int input) {
  auto entry = [&](int n, std::string_view rest) {
    return R"({"type":")" + std::string(n == 0 ? "model_change" : "message") + R"(","id":"e)" +
           std::to_string(first + n) + R"(","parentId":)" + (n == 0 ? std::string("null") : "\"e" + std::to_string(first + n - 1) + "\"") +
           R"(,"timestamp":"2025-03-0)" + std::to_string(1 + n % 2) + "T10:00:0" + std::to_string(n) + ".123Z\"," +
           std::string(rest) + "}";
  };
  auto assistant = [&](int in, std::string_view model) {
    return R"("message":{"role":"assistant","content":[{"type":"text","text":"ok"}])" + std::string(model) +
           R"(,"usage":{"input":)" + std::to_string(in) + R"(,"output":20,"cacheRead":300,"cacheWrite":0,"totalTokens":)" +
           std::to_string(in + 320) + R"(,"cost":{"total":0.0125}},"stopReason":"stop"})";
  };
  const std::string user = R"("message":{"role":"user","content":[{"type":"text","text":"go on"}]})";
  return {R"({"type":"session","version":3,"id":")" + std::string(id) + R"(","timestamp":"2025-03-01T09:59:59.000Z","cwd":"/home/u/app"})",
          entry(0, R"("provider":"anthropic","modelId":"m1")"),
          entry(1, user),
          entry(2, assistant(input, "")),
          entry(3, user),
          entry(4, assistant(input + 1, R"(,"provider":"openai","model":"m9")")),
          entry(5, user),
          entry(6, assistant(input + 2, ""))};
}

std::string joined(const std::vector<std::string>& lines, std::size_t count = SIZE_MAX) {
  std::string text;
  for (std::size_t i = 0; i < std::min(count, lines.size()); ++i) text += lines[i] + "\n";
  return text;
}

// The document of `quillimare summary --agents openclaw` over this home; the run must succeed.
std::string openclaw_document(const fs::path& home, bool debug = false, std::string* err = nullptr) {
  std::vector<std::string> args;
  if (debug) args.push_back("--debug");
  auto run = kit::agent_summary(home, "openclaw", args);
  EXPECT_EQ(run.status, 0) << run.err;
  if (err) *err = run.err;
  return run.out;
}

constexpr std::string_view kSessionA = "7d1c2a4e-0b5f-4c39-9a61-3e2f8d0b9c11";
constexpr std::string_view kSessionB = "c0ffee00-1111-4222-8333-944455556666";

// A checkpoint is a copy of its session at some point: its entries count once.
TEST(OpenClawReader, ACheckpointOfASessionCountsNothingAgain) {
  const auto lines = session_lines(kSessionA, 0, 1000);
  const std::string sessions = ".openclaw/agents/main/sessions";
  kit::TempDir copied, control;
  for (const auto* home : {&copied, &control}) kit::write_file(*home / sessions / (std::string(kSessionA) + ".jsonl"), joined(lines));
  kit::write_file(copied / sessions / (std::string(kSessionA) + ".checkpoint.5b7e9f30-2c4d-4e8a-b1f2-0a9c8d7e6f51.jsonl"),
                  joined(lines, 5));
  const std::string document = openclaw_document(control.path());
  EXPECT_EQ(kit::json_number(document, "/totals/totalTokens"), 3 * 1320 + 3);
  EXPECT_EQ(openclaw_document(copied.path()), document);
}

std::vector<kit::SqlRow> transcript_rows(std::string_view session, const std::vector<std::string>& lines) {
  std::vector<kit::SqlRow> rows;
  for (std::size_t i = 0; i < lines.size(); ++i)
    rows.push_back({std::string(session), static_cast<std::int64_t>(i), lines[i], std::int64_t{1740823200000}});
  return rows;
}

void transcript_database(const fs::path& db, std::vector<kit::SqlRow> rows) {
  kit::SqliteFile file(db);
  file.exec("CREATE TABLE transcript_events (session_id TEXT NOT NULL, seq INTEGER NOT NULL, event_json TEXT NOT NULL, "
            "created_at INTEGER NOT NULL)");
  // Rows in another order than their sessions' own: the model change of a session is read
  // before the replies after it all the same.
  std::reverse(rows.begin(), rows.end());
  file.insert("transcript_events", {"session_id", "seq", "event_json", "created_at"}, rows);
}

// Current versions keep the transcripts in the agent's database and move the logs they
// imported to an archive folder: the database's sessions count as the logs did, and the
// archived copy of a session counts once.
TEST(OpenClawReader, TheAgentDatabaseCountsAsItsLogsAndAnArchivedLogOnce) {
  const auto a = session_lines(kSessionA, 0, 1000), b = session_lines(kSessionB, 100, 5000);
  const std::string agent = ".openclaw/agents/main";
  kit::TempDir logs, database, both;
  kit::write_file(logs / agent / "sessions" / (std::string(kSessionA) + ".jsonl"), joined(a));
  kit::write_file(logs / agent / "sessions" / (std::string(kSessionB) + ".jsonl"), joined(b));
  auto rows = transcript_rows(kSessionA, a);
  for (auto& row : transcript_rows(kSessionB, b)) rows.push_back(std::move(row));
  for (const auto* home : {&database, &both}) {
    fs::create_directories(*home / agent / "agent");
    transcript_database(*home / agent / "agent/openclaw-agent.sqlite", rows);
  }
  kit::write_file(both / agent / "session-sqlite-import-archive" / (std::string(kSessionA) + ".jsonl"), joined(a));

  const std::string document = openclaw_document(logs.path());
  EXPECT_EQ(kit::json_number(document, "/totals/totalTokens"), 3 * 1320 + 3 + 3 * 5320 + 3);
  EXPECT_EQ(kit::json_string(document, "/agents/0/models/0/model"), "[openclaw] m1");
  EXPECT_EQ(openclaw_document(database.path()), document);
  EXPECT_EQ(openclaw_document(both.path()), document);
}

// The database is read as one state of it while the agent writes, and left as it was; one
// that cannot be read is named and its rows go uncounted, one of other tables is passed over.
TEST(OpenClawReader, TheAgentDatabaseWhileWrittenOrUnreadable) {
  kit::TempDir home;
  const fs::path main_db = home / ".openclaw/agents/main/agent/openclaw-agent.sqlite";
  const auto a = session_lines(kSessionA, 0, 1000);
  {
    kit::SqliteFile agent(main_db);
    agent.wal();
    transcript_database(main_db, transcript_rows(kSessionA, a));
    agent.exec("BEGIN IMMEDIATE; INSERT INTO transcript_events VALUES ('" + std::string(kSessionB) + "', 0, '" +
               session_lines(kSessionB, 100, 5000)[2] + "', 0)");
    kit::Snapshot file(main_db);
    const std::string held = openclaw_document(home.path());
    EXPECT_EQ(kit::json_number(held, "/totals/totalTokens"), 3 * 1320 + 3);  // the committed rows only
    EXPECT_TRUE(file.unchanged());
  }
  kit::write_file(home / ".openclaw/agents/broken/agent/openclaw-agent.sqlite", std::string(4096, 'j'));
  kit::SqliteFile(home / ".openclaw/agents/other/agent/openclaw-agent.sqlite").exec("CREATE TABLE sessions (x)");
  kit::Snapshot all(home.path());
  std::string err;
  const std::string document = openclaw_document(home.path(), true, &err);
  EXPECT_EQ(kit::json_number(document, "/totals/totalTokens"), 3 * 1320 + 3);
  const std::string broken = fs::canonical(home / ".openclaw/agents/broken/agent/openclaw-agent.sqlite").string();
  for (const std::string& line :
       {"Failed to read OpenClaw database: " + broken + "\n",
        "Failed to read OpenClaw database: " + fs::canonical(home / ".openclaw/agents/other/agent/openclaw-agent.sqlite").string() + "\n",
        "WARN  Could not read 1 OpenClaw file; its usage is not counted: " + broken + ": file is not a database\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  EXPECT_TRUE(all.unchanged());
}

// Session files cut anywhere, read by several workers, give what one worker reading them
// whole gives: the model announced parts before, a reply before any model, a message repeated
// on both sides of a cut or in a rotated copy of its log.
TEST(OpenClawReader, FilesReadInPartsGiveWhatTheyGiveWhole) {
  Fixture f;
  const std::string change = R"({"type":"model_change","data":{"modelId":"m1"}})" "\n",
                    snapshot = R"({"type":"custom","customType":"model-snapshot","model":"m2"})" "\r\n",
                    again = reply(R"({"input":5,"cost":{"total":0.25}})");
  kit::write_file(f.t / "oc/agents/a/sessions/s1.jsonl",
                  reply(R"({"input":1})") + change + reply(R"({"input":2})") + again +
                      R"({"type":"message","message":{"role":"user","content":"between"}})" "\n" +
                      reply(R"({"input":3})", R"(,"model":"m9")") + snapshot + again + reply(R"({"input":4})", "", "1740830400000") +
                      change + again + reply(R"({"input":6})"));
  kit::write_file(f.t / "oc/agents/a/sessions/s1.jsonl.reset.2025-03-01", change + again + reply(R"({"input":7})"));
  kit::write_file(f.t / "oc/agents/a/sessions/s2.jsonl", reply(R"({"input":8})") + snapshot + reply(R"({"input":8})"));
  kit::expect_parts_read_as_whole([&](const all::loader::LoadOptions& options, const parallel::PartSizes& sizes) {
    return load_openclaw_usage(options, f.table, sizes);
  });
  // again counts once under m1 and once under m2 (another model), in s1 and its copy alike.
  EXPECT_EQ(kit::input_tokens(f.load()), 1u + 2 + 5 + 3 + 5 + 4 + 6 + 7 + 8 + 8);
}

}  // namespace
}  // namespace qm::openclaw::parser
