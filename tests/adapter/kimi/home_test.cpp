// Kimi homes laid out as the agent writes them today, read by the built program: a forked or
// undone session holds its source's lines again, a sub-agent's steps are logged in its
// parent's log and in a log of its own, the model is named by config.toml, and the agent's
// folder may be moved by its own variable. Each home is set against one without the copy,
// which must give the same figures.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/env.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/run.h"
#include "kit/snapshot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A work directory's folder and sessions' folders, as the agent names them.
constexpr std::string_view kWork = "sessions/6f1ed002ab5595859014ebf0951522d9/";
constexpr std::string_view kSource = "0b6f7a3e-6a4c-4d7e-9f0a-3c2d1e5b7a91";
constexpr std::string_view kFork = "5c9e2d41-8b7a-4f3e-a1d2-7e6f5a4b3c2d";

// One event of a wire log: a message of a type with its payload.
std::string event(std::string_view time, std::string_view type, std::string_view payload) {
  return R"({"timestamp":)" + std::string(time) + R"(,"message":{"type":")" + std::string(type) + R"(","payload":)" +
         std::string(payload) + "}}\n";
}

std::string status_payload(std::string_view id, int input, int output, int cache_read) {
  return R"({"context_usage":0.0421,"token_usage":{"input_other":)" + std::to_string(input) + R"(,"output":)" +
         std::to_string(output) + R"(,"input_cache_read":)" + std::to_string(cache_read) +
         R"(,"input_cache_creation":0},"message_id":")" + std::string(id) + R"("})";
}

// A model step's status update.
std::string step(std::string_view time, std::string_view id, int input, int output, int cache_read) {
  return event(time, "StatusUpdate", status_payload(id, input, output, cache_read));
}

// The same step of a foreground sub-agent as its parent's log holds it.
std::string wrapped(std::string_view time, std::string_view id, int input, int output, int cache_read) {
  return event(time, "SubagentEvent",
               R"({"task_tool_call_id":"Task:3","event":{"type":"StatusUpdate","payload":)" +
                   status_payload(id, input, output, cache_read) + "}}");
}

const std::string kMetadata = R"({"type":"metadata","protocol_version":"1.3"})" "\n";

// A turn: the user's input, its steps, its end.
std::string turn(std::string_view begin, std::string_view end, const std::string& steps) {
  return event(begin, "TurnBegin", R"({"user_input":"go on"})") + event(begin, "StepBegin", R"({"n":1})") + steps +
         event(end, "TurnEnd", "{}");
}

struct Figures {
  double tokens, cost;
  std::string models;  // the models of the document, in its order, joined by spaces
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << f.tokens << " tokens, $" << f.cost << " [" << f.models << "]";
}

Figures kimi_figures(const fs::path& home, std::map<std::string, std::string> extra = {}) {
  auto run = kit::agent_summary(home, "kimi", {}, extra);
  EXPECT_EQ(run.status, 0) << run.err;
  Figures f{kit::json_number(run.out, "/totals/totalTokens"), kit::json_number(run.out, "/totals/totalCost"), ""};
  for (std::size_t i = 0; i < kit::json_size(run.out, "/models"); ++i)
    f.models += (i ? " " : "") + kit::json_string(run.out, "/models/" + std::to_string(i) + "/model");
  return f;
}

const std::string kTurn1 = turn("1748772000.101234", "1748772031.998877",
                                step("1748772010.532811", "chatcmpl-t1a", 12000, 800, 30000) +
                                    step("1748772030.117402", "chatcmpl-t1b", 900, 1200, 42000));
const std::string kTurn2 = turn("1748772100.000001", "1748772140.5", step("1748772139.0625", "chatcmpl-t2", 5000, 3000, 44000));
const std::string kTurn3 = turn("1748772300.25", "1748772360.75", step("1748772359.375", "chatcmpl-t3", 7000, 400, 47000));
// Turn 2 tried again after an undo: a new step.
const std::string kTurn2Again =
    turn("1748772200.5", "1748772230.5", step("1748772229.8125", "chatcmpl-t2r", 6100, 2500, 44000));

// /fork copies the source session's lines into a new session folder, and the user goes on
// there; /undo copies them up to a turn, then the turn is tried again. Every copied status
// update keeps its time, message id and counts: it counts once, whichever session holds it.
TEST(KimiHome, ForkedAndUndoneSessionsCountTheirSourcesStepsOnce) {
  const std::string source = kMetadata + kTurn1 + kTurn2;
  struct Case {
    const char* name;
    std::string copy, control;  // the new session's log, with and without the copied lines
  } cases[] = {
      {"fork", source + kTurn3, kMetadata + kTurn3},
      {"fork, nothing more", source, ""},
      {"undo of turn 2", kMetadata + kTurn1 + kTurn2Again, kMetadata + kTurn2Again},
  };
  for (const auto& c : cases) {
    kit::TempDir home, control;
    for (const auto* h : {&home, &control}) kit::write_file(*h / ".kimi" / kWork / kSource / "wire.jsonl", source);
    kit::write_file(home / ".kimi" / kWork / kFork / "wire.jsonl", c.copy);
    if (!c.control.empty()) kit::write_file(control / ".kimi" / kWork / kFork / "wire.jsonl", c.control);
    kit::Snapshot files(home.path());
    const Figures got = kimi_figures(home.path());
    EXPECT_EQ(got, kimi_figures(control.path())) << c.name;
    EXPECT_GT(got.tokens, 0) << c.name;
    EXPECT_TRUE(files.unchanged()) << c.name;
  }
}

// A foreground sub-agent's steps are in its parent's log wrapped as SubagentEvent (older
// versions log them only so) and, in newer versions, also in the session's
// subagents/<agent id>/wire.jsonl; a background sub-agent has only the latter. Each step
// counts once, priced with the data directory's model.
TEST(KimiHome, SubAgentStepsCountOnceFromEitherLog) {
  const std::string parent_steps = kMetadata + kTurn1;
  const std::string sub1 = step("1748772012.000321", "chatcmpl-s1", 21000, 1500, 0) +
                           step("1748772020.480002", "chatcmpl-s2", 3000, 2200, 21000);
  const std::string sub1_wrapped = wrapped("1748772012.000321", "chatcmpl-s1", 21000, 1500, 0) +
                                   wrapped("1748772020.480002", "chatcmpl-s2", 3000, 2200, 21000);
  const std::string background = step("1748772500.5", "chatcmpl-b1", 8000, 600, 0);
  const std::string sub_dir = std::string(".kimi/") + std::string(kWork) + std::string(kSource) + "/subagents/";
  const std::string parent = std::string(".kimi/") + std::string(kWork) + std::string(kSource) + "/wire.jsonl";

  // What the steps cost when all are the parent's own.
  kit::TempDir control;
  kit::write_file(control / ".kimi/config.json", R"({"model":"kimi-k2-turbo-preview"})");
  kit::write_file(control / parent, parent_steps + sub1 + background);
  const Figures want = kimi_figures(control.path());
  EXPECT_EQ(want.models, "kimi-k2-turbo-preview");

  struct Case {
    const char* name;
    std::string parent_log;
    std::map<std::string, std::string> sub_logs;  // agent id: log
  } cases[] = {
      {"older: wrapped only", parent_steps + sub1_wrapped, {{"bg-7f3a", kMetadata + background}}},
      {"newer: wrapped and its own log", parent_steps + sub1_wrapped,
       {{"fg-2c81", kMetadata + sub1}, {"bg-7f3a", kMetadata + background}}},
      {"its own log only", parent_steps, {{"fg-2c81", kMetadata + sub1 + background}}},
  };
  for (const auto& c : cases) {
    kit::TempDir home;
    kit::write_file(home / ".kimi/config.json", R"({"model":"kimi-k2-turbo-preview"})");
    kit::write_file(home / parent, c.parent_log);
    for (const auto& [id, log] : c.sub_logs) kit::write_file(home / (sub_dir + id + "/wire.jsonl"), log);
    EXPECT_EQ(kimi_figures(home.path()), want) << c.name;
  }
}

// The model is config.toml's default: the `model` of the table its alias names. The legacy
// config.json is read when config.toml names none (missing, not TOML, no such alias); the
// config.json.bak the migration leaves is not read.
TEST(KimiHome, TheModelIsConfigTomlsDefault) {
  const std::string toml = "default_model = \"turbo\"\n\n"
                           "[models.turbo]\nprovider = \"moonshot\"\nmodel = \"kimi-k2-turbo-preview\"\nmax_context_size = 262144\n\n"
                           "[models.\"k2.5\"]\nprovider = \"moonshot\"\nmodel = \"kimi-k2.5\"\n\n"
                           "[providers.moonshot]\ntype = \"kimi\"\nbase_url = \"https://api.example/v1\"\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // below .kimi
    std::string model;
  } cases[] = {
      {"config.toml, the legacy file kept as .bak",
       {{"config.toml", toml}, {"config.json.bak", R"({"model":"kimi-k2.5"})"}},
       "kimi-k2-turbo-preview"},
      {"the alias quoted", {{"config.toml", "default_model = \"k2.5\"\n" + toml.substr(toml.find('\n'))}}, "kimi-k2.5"},
      {"legacy config.json", {{"config.json", R"({"model":"kimi-k2-turbo-preview"})"}}, "kimi-k2-turbo-preview"},
      {"config.toml not TOML", {{"config.toml", "default_model = \n[models"}, {"config.json", R"({"model":"kimi-k2.5"})"}}, "kimi-k2.5"},
      {"an alias without its table", {{"config.toml", "default_model = \"gone\"\n"}, {"config.json", R"({"model":"kimi-k2.5"})"}},
       "kimi-k2.5"},
      {"nothing usable", {{"config.toml", "[models.turbo]\nmodel = \"kimi-k2.5\"\n"}}, "kimi-for-coding"},
      // Text in other scripts, where white space may stand too (some of these characters
      // the library cannot class alone).
      {"text in other scripts", {{"config.toml", "# 默认模型。ひらがな, café ﹏\n" + toml + "\n[prompt]\ntext = \"请用中文回答。\" # été\n"}},
       "kimi-k2-turbo-preview"},
      {"a line that begins with one", {{"config.toml", toml + "é = 1\n"}, {"config.json", R"({"model":"kimi-k2.5"})"}}, "kimi-k2.5"},
  };
  for (const auto& c : cases) {
    kit::TempDir home;
    for (const auto& [name, text] : c.files) kit::write_file(home / ".kimi" / name, text);
    kit::write_file(home / ".kimi" / kWork / kSource / "wire.jsonl", kMetadata + kTurn1);
    const Figures got = kimi_figures(home.path());
    EXPECT_EQ(got.models, c.model) << c.name;
    EXPECT_GT(got.cost, 0) << c.name;  // every model here has a compiled-in price
  }
  // The same model named either way is priced the same.
  kit::TempDir toml_home, json_home;
  kit::write_file(toml_home / ".kimi/config.toml", toml);
  kit::write_file(json_home / ".kimi/config.json", R"({"model":"kimi-k2-turbo-preview"})");
  for (const auto* h : {&toml_home, &json_home})
    kit::write_file(*h / ".kimi" / kWork / kSource / "wire.jsonl", kMetadata + kTurn1 + kTurn2);
  EXPECT_EQ(kimi_figures(toml_home.path()), kimi_figures(json_home.path()));
}

// KIMI_SHARE_DIR moves the agent's folder (sessions/ and config.toml); our KIMI_DATA_DIR,
// when set, still decides.
TEST(KimiHome, TheAgentsOwnFolderVariable) {
  kit::TempDir home;
  const fs::path moved = home / "share/kimi";
  kit::write_file(moved / "config.toml", "default_model = \"t\"\n[models.t]\nmodel = \"kimi-k2-turbo-preview\"\n");
  kit::write_file(moved / kWork / kSource / "wire.jsonl", kMetadata + kTurn1);
  kit::write_file(home / ".kimi" / kWork / kSource / "wire.jsonl", kMetadata + kTurn3);
  kit::write_file(home / "ours" / kWork / kSource / "wire.jsonl", kMetadata + kTurn2);

  kit::TempDir control;
  kit::write_file(control / ".kimi/config.toml", "default_model = \"t\"\n[models.t]\nmodel = \"kimi-k2-turbo-preview\"\n");
  kit::write_file(control / ".kimi" / kWork / kSource / "wire.jsonl", kMetadata + kTurn1);
  const Figures want = kimi_figures(control.path());

  EXPECT_EQ(kimi_figures(home.path(), {{"KIMI_SHARE_DIR", " " + moved.string() + " "}}), want);
  EXPECT_EQ(kimi_figures(home.path(), {{"KIMI_SHARE_DIR", ""}}), kimi_figures(home.path()));  // blank: unset
  kit::TempDir ours;
  kit::write_file(ours / ".kimi" / kWork / kSource / "wire.jsonl", kMetadata + kTurn2);
  EXPECT_EQ(kimi_figures(home.path(), {{"KIMI_SHARE_DIR", moved.string()}, {"KIMI_DATA_DIR", (home / "ours").string()}}),
            kimi_figures(ours.path()));
}

}  // namespace
}  // namespace qm
