// The pi-agent reader over small session logs.
#include "adapter/pi/reader.h"

#include <gtest/gtest.h>

#include "kit/env.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/run.h"

namespace qm::pi {
namespace {

namespace fs = std::filesystem;


std::string reply(const std::string& usage, const std::string& model = R"(,"model":"gpt-5")",
                  const std::string& time = R"("timestamp":" 2025-01-15T10:30:00Z ",)") {
  return "{" + time + R"("type":"message","message":{"role":"assistant")" + model + R"(,"usage":)" + usage + "}}\n";
}

struct Fixture {
  kit::TempDir home;
  kit::EnvGuard env;
  pricing::PricingTable table = kit::price_table({{"gpt-5", {.input = 1e-6, .output = 2e-6}}});
  Fixture() { env.set("HOME", home.path().string()).unset("PI_AGENT_DIR").unset("PI_CODING_AGENT_DIR"); }
  fs::path sessions() const { return home / ".pi/agent/sessions"; }
  AgentLoadResult load(CostMode mode = CostMode::Auto) { return load_pi_usage(kit::reader_options(mode), table); }
};

TEST(PiReader, ProjectsSessionsAndModelLabels) {
  EXPECT_EQ(project_of("/h/.pi/agent/sessions/proj/2025-01-15_s1.jsonl"), "proj");
  EXPECT_EQ(project_of("/data/pi/a.jsonl"), "unknown");
  EXPECT_EQ(session_id("/x/2025-01-15T10-30-00-000Z_abc_1.jsonl"), "abc_1");
  EXPECT_EQ(session_id("/x/plain.jsonl"), "plain");

  Fixture f;
  kit::write_file(f.sessions() / "proj/2025-01-15_s1.jsonl",
                  reply(R"({"input":1000,"output":10,"totalTokens":1100})") +  // 90 reasoning tokens
                      reply(R"({"input":7})", "") +                               // no model: no label
                      reply(R"({"input":5})", "", ""));                           // no time: nothing
  auto got = f.load();
  auto row = kit::one_row(got, "pi", "2025-01-15");
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(got->detected);
  EXPECT_EQ(row->input, 1007u);
  EXPECT_EQ(row->total, 1100u + 7u);
  ASSERT_EQ(row->model_usages.size(), 1u);  // the reply without a model counts in the totals only
  EXPECT_EQ(row->model_usages[0].model, "[pi] gpt-5");
  EXPECT_EQ(row->model_usages[0].reasoning, 90u);
  // The label is priced through the model inside it; the reasoning tokens are not priced.
  EXPECT_DOUBLE_EQ(row->cost, 1000 * 1e-6 + 10 * 2e-6);
}

// An entry is one event wherever it was copied: what a copy keeps (its id, the time as
// written, the model, the counts and the cost) says which it is, not the file, session or
// project it sits in.
TEST(PiReader, AnEntryCountsOnceWhereverItWasCopied) {
  Fixture f;
  const std::string line = reply(R"({"input":1})");
  kit::write_file(f.sessions() / "p/a_s1.jsonl", line + line);  // repeated in its file
  kit::write_file(f.sessions() / "p/b_s1.jsonl", line);         // the same session in another file
  kit::write_file(f.sessions() / "p/c_s2.jsonl", line);         // another session
  kit::write_file(f.sessions() / "q/a_s1.jsonl", line);         // another project
  // The same instant written otherwise is another message.
  kit::write_file(f.sessions() / "q/z_s1.jsonl", reply(R"({"input":1})", R"(,"model":"gpt-5")",
                                                       R"("timestamp":"2025-01-15T10:30:00.000Z",)"));
  // Entries of their own ids are other events, however alike; a copy of one keeps its id.
  const std::string e1 = reply(R"({"input":1})", R"(,"model":"gpt-5")", R"("id":"e1","timestamp":"2025-01-15T10:30:00Z",)");
  const std::string e2 = reply(R"({"input":1})", R"(,"model":"gpt-5")", R"("id":"e2","timestamp":"2025-01-15T10:30:00Z",)");
  kit::write_file(f.sessions() / "r/a_s3.jsonl", e1 + e2);
  kit::write_file(f.sessions() / "r/b_s4.jsonl", e2 + e1);
  auto row = kit::one_row(f.load());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->input, 4u);
}

TEST(PiReader, LinesThatGiveNothing) {
  Fixture f;
  std::string lines[] = {
      reply(R"({"input":1})", R"(,"model":"gpt-5")", R"("timestamp":"yesterday",)"),
      reply(R"({"input":1})", R"(,"model":"gpt-5")", R"("timestamp":1736937000000,)"),
      reply(R"({"input":0,"output":-2})"),
      R"({"timestamp":"2025-01-15T10:30:00Z","type":"other","message":{"role":"assistant","usage":{"input":1}}})" "\n",
      R"({"timestamp":"2025-01-15T10:30:00Z","type":null,"message":{"role":"assistant","usage":{"input":1}}})" "\n",
      R"({"timestamp":"2025-01-15T10:30:00Z","message":{"role":"user","usage":{"input":1}}})" "\n",
      R"({"timestamp":"2025-01-15T10:30:00Z","message":{"role":"assistant","usage":{"input":1}}})" "\r\n",  // counts
  };
  std::string text;
  for (const auto& l : lines) text += l;
  kit::write_file(f.sessions() / "p/s.jsonl", text);
  auto row = kit::one_row(f.load());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->total, 1u);
}

TEST(PiReader, RecordedCostsAndBadOnes) {
  Fixture f;
  kit::write_file(f.sessions() / "p/s.jsonl", reply(R"({"input":1000,"cost":{"total":0.5}})") +
                                                  reply(R"({"input":2000,"cost":{"total":-1.5}})") +
                                                  reply(R"({"input":4000,"cost":{"total":0.5}})", R"(,"model":"other")") +
                                                  reply(R"({"input":12,"cost":{"total":1e400}})"));
  struct Case {
    CostMode mode;
    double cost;
    bool other_unpriced;
  } cases[] = {
      // The negative cost and the one beyond a double's range count as absent.
      {CostMode::Auto, 0.5 + 2000e-6 + 0.5 + 12e-6, false},
      {CostMode::Calculate, 3012e-6, true},
      {CostMode::Display, 1.0, false},
  };
  for (const auto& c : cases) {
    auto row = kit::one_row(f.load(c.mode));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->input, 7012u);
    EXPECT_DOUBLE_EQ(row->cost, c.cost);
    ASSERT_EQ(row->model_usages.size(), 2u);
    for (const auto& m : row->model_usages)
      EXPECT_EQ(m.unpriced, m.model == "[pi] other" && c.other_unpriced) << m.model;
  }
}

TEST(PiReader, RootsVariableHomeAndUnreadableLogs) {
  Fixture f;
  kit::write_file(f.sessions() / "p/s.jsonl", reply(R"({"input":1})"));
  kit::write_file(f.home / "d1/p/s.jsonl", reply(R"({"input":10})"));
  kit::write_file(f.home / "d2/x/sessions/q/s.jsonl", reply(R"({"input":100})"));
  auto input = [&] { return kit::input_tokens(f.load()); };
  EXPECT_EQ(input(), 1u);
  kit::expect_agent_reported(f.home.path(), "pi");
  f.env.set("PI_AGENT_DIR", (f.home / "d1").string() + ", " + (f.home / "d2").string() + "," + (f.home / "d1").string());
  EXPECT_EQ(input(), 110u);
  f.env.set("PI_AGENT_DIR", " ");  // blank: the default
  EXPECT_EQ(input(), 1u);

  // A log whose last line was cut inside a character loses that line only.
  const std::string line = reply(R"({"input":1000})");
  kit::write_file(f.sessions() / "p/cut.jsonl", line + "\n" + line.substr(0, line.size() - 2) + "\xc3");
  EXPECT_EQ(input(), 1001u);
  EXPECT_TRUE(f.load()->unread.empty());
  kit::unset_home(f.env);
  EXPECT_EQ(f.load().error(), "home directory is not set");
}

// The entries of a pi session as the agent writes them (version 3): each with its id, its
// parent's id and its time; `first` is the first id number (another session's are others).
std::vector<std::string> entries(int first, int turns, int input) {
  std::vector<std::string> out;
  auto entry = [&](std::string_view message) {
    const int n = first + static_cast<int>(out.size());
    const std::string parent = out.empty() ? "null" : "\"" + std::to_string(n - 1) + "\"";
    out.push_back(R"({"type":"message","id":")" + std::to_string(n) + R"(","parentId":)" + parent +
                  R"(,"timestamp":"2025-01-15T10:)" + std::to_string(10 + n % 50) + R"(:00.250Z","message":)" +
                  std::string(message) + "}");
  };
  for (int t = 0; t < turns; ++t) {
    entry(R"({"role":"user","content":[{"type":"text","text":"next"}],"timestamp":1736935800000})");
    entry(R"({"role":"assistant","content":[{"type":"text","text":"done"}],"api":"openai-responses","provider":"openai","model":"gpt-5","usage":{"input":)" +
          std::to_string(input + t) +
          R"(,"output":40,"cacheRead":2000,"cacheWrite":0,"totalTokens":)" + std::to_string(input + t + 2040) +
          R"(,"cost":{"input":0.001,"output":0.0004,"cacheRead":0.0002,"cacheWrite":0,"total":0.0016}},"stopReason":"stop","timestamp":1736935800000})");
  }
  return out;
}

std::string session_file(std::string_view header, const std::vector<std::string>& lines) {
  std::string text = std::string(header) + "\n";
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string pi_document(const fs::path& home, const std::map<std::string, std::string>& env = {}) {
  auto run = kit::agent_summary(home, "pi", {}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// /fork writes a new session file in the project folder: a header naming the source, then
// the source's entries from the root to the fork point as they were, then its own.
TEST(PiReader, AForkedSessionCountsTheEntriesItCopiedOnce) {
  const std::string project = ".pi/agent/sessions/--home-u-app--";
  const auto source = entries(0, 4, 1000), own = entries(100, 2, 3000);
  kit::TempDir forked, control;
  for (const auto* home : {&forked, &control})
    kit::write_file(*home / project / "2025-01-15T10-10-00-000Z_6f1e2d3c-aaaa-4bbb-8ccc-0123456789ab.jsonl",
                    session_file(R"({"type":"session","version":3,"id":"6f1e2d3c-aaaa-4bbb-8ccc-0123456789ab","timestamp":"2025-01-15T10:10:00.000Z","cwd":"/home/u/app"})",
                                 source));
  const std::string fork_header =
      R"({"type":"session","version":3,"id":"9a8b7c6d-1111-4222-8333-444455556666","timestamp":"2025-01-15T11:00:00.000Z","cwd":"/home/u/app","parentSession":")" +
      (forked / project).string() + R"(/2025-01-15T10-10-00-000Z_6f1e2d3c-aaaa-4bbb-8ccc-0123456789ab.jsonl"})";
  const std::string fork_file = project + "/2025-01-15T11-00-00-000Z_9a8b7c6d-1111-4222-8333-444455556666.jsonl";
  std::vector<std::string> copied(source.begin(), source.begin() + 6);  // up to the third reply
  copied.insert(copied.end(), own.begin(), own.end());
  kit::write_file(forked / fork_file, session_file(fork_header, copied));
  kit::write_file(control / fork_file, session_file(fork_header, own));

  const std::string document = pi_document(control.path());
  EXPECT_EQ(kit::json_number(document, "/totals/totalTokens"), (4 * 3040 + 6) + (2 * 5040 + 1));
  EXPECT_EQ(pi_document(forked.path()), document);
}

// The agent's own variable moves its folder, the one that holds "sessions"; ours wins over it.
TEST(PiReader, TheAgentsOwnFolderVariable) {
  const std::string log = session_file(R"({"type":"session","version":3,"id":"s"})", entries(0, 2, 1000));
  kit::TempDir moved, home;
  kit::write_file(moved / "agent/sessions/--p--/2025-01-15T10-10-00-000Z_s.jsonl", log);
  kit::write_file(home / ".pi/agent/sessions/--p--/2025-01-15T10-10-00-000Z_s.jsonl", log);
  kit::TempDir empty;
  const std::string document = pi_document(empty.path(), {{"PI_CODING_AGENT_DIR", (moved / "agent").string()}});
  EXPECT_EQ(kit::json_number(document, "/totals/totalTokens"), 2 * 3040 + 1);
  EXPECT_EQ(document, pi_document(home.path()));

  Fixture f;
  kit::write_file(f.sessions() / "p/s.jsonl", reply(R"({"input":1})"));
  kit::write_file(f.home / "ours/p/s.jsonl", reply(R"({"input":10})"));
  kit::write_file(f.home / "theirs/sessions/p/s.jsonl", reply(R"({"input":100})"));
  struct Case {
    const char* ours;
    const char* theirs;
    std::uint64_t input;
  } cases[] = {{nullptr, nullptr, 1}, {nullptr, "theirs", 100}, {nullptr, " ", 1}, {"ours", "theirs", 10},
               {" ", "theirs", 100}, {nullptr, "gone", 0}};
  for (const auto& c : cases) {
    if (c.ours) f.env.set("PI_AGENT_DIR", std::string_view(c.ours) == " " ? " " : (f.home / c.ours).string());
    else f.env.unset("PI_AGENT_DIR");
    if (c.theirs) f.env.set("PI_CODING_AGENT_DIR", std::string_view(c.theirs) == " " ? " " : (f.home / c.theirs).string());
    else f.env.unset("PI_CODING_AGENT_DIR");
    EXPECT_EQ(kit::input_tokens(f.load()), c.input) << (c.ours ? c.ours : "-") << " " << (c.theirs ? c.theirs : "-");
  }
  f.env.set("PI_CODING_AGENT_DIR", (f.home / "theirs").string()).unset("PI_AGENT_DIR");
  kit::unset_home(f.env);  // no home needed where the variable says
  EXPECT_EQ(kit::input_tokens(f.load()), 100u);
}

// Session logs cut anywhere, read by several workers, give what one worker reading them
// whole gives: a message repeated on both sides of a cut, or in another file, counts once.
TEST(PiReader, FilesReadInPartsGiveWhatTheyGiveWhole) {
  Fixture f;
  const std::string again = reply(R"({"input":3,"cost":{"total":0.5}})");
  kit::write_file(f.sessions() / "p/a_s1.jsonl",
                  reply(R"({"input":1000,"output":10,"totalTokens":1100})") + again + reply(R"({"input":7})", "") +
                      R"({"type":"message","message":{"role":"user","content":"between"}})" "\r\n" + again +
                      reply(R"({"input":5})", "", "") + reply(R"({"input":9})", R"(,"model":"other")") + again);
  kit::write_file(f.sessions() / "p/b_s1.jsonl", again + reply(R"({"input":11})"));
  kit::write_file(f.sessions() / "q/c_s1.jsonl", again);  // another project
  kit::expect_parts_read_as_whole([&](const all::loader::LoadOptions& options, const parallel::PartSizes& sizes) {
    return load_pi_usage(options, f.table, sizes);
  });
  EXPECT_EQ(kit::input_tokens(f.load()), 1000u + 3 + 7 + 9 + 11);
}

}  // namespace
}  // namespace qm::pi
