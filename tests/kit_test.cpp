// The test kit's runner (the environment and the standard streams that the programs it
// starts are given) and its one row of a reader's result: other tests' conclusions rest on them.
#include <signal.h>

#include <gtest/gtest.h>

#include "kit/env.h"
#include "kit/reader.h"
#include "kit/run.h"

namespace qm::kit {
namespace {

// A build of the suite under a sanitizer checks the programs the tests start as well.
TEST(KitRun, SanitizerSettingsReachTheChild) {
  EnvGuard env;
  const char* names[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  for (const char* name : names) env.set(name, std::string("halt_on_error=1:") + name);
  const auto child = base_env("/nonexistent");
  for (const char* name : names) {
    ASSERT_TRUE(child.contains(name)) << name;
    EXPECT_EQ(child.at(name), std::string("halt_on_error=1:") + name);
  }
  for (const char* name : names) env.unset(name);
  for (const char* name : names) EXPECT_FALSE(base_env("/nonexistent").contains(name)) << name;
}

TEST(KitRun, TerminalsAndAGoneReader) {
  RunOptions o;
  o.env = base_env("/nonexistent");
  const std::vector<std::string> probe = {"/bin/sh", "-c",
                                          "test -t 1 && echo out-tty; test -t 2 && echo err-tty >&2; echo end"};
  auto plain = run(probe, o);
  EXPECT_EQ(plain.out, "end\n");
  EXPECT_EQ(plain.err, "");

  o.stdout_on_terminal = true;
  auto out_only = run(probe, o);
  EXPECT_EQ(out_only.out, "out-tty\nend\n");  // passed as written: no "\r" before "\n"
  EXPECT_EQ(out_only.err, "");

  o.stderr_on_terminal = true;
  auto both = run(probe, o);
  EXPECT_EQ(both.out, "out-tty\nerr-tty\nend\n");
  EXPECT_EQ(both.err, "");

  RunOptions gone;
  gone.env = o.env;
  gone.stdout_reader_gone = true;
  auto r = run({"/bin/sh", "-c", "echo lost; echo after >&2"}, gone);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// A reader test that takes the one row passes only where there is exactly one, of the agent
// and day it names; whatever else there is shows in the message.
TEST(KitReader, OneRowIsTheOnlyRowOfItsAgentAndDay) {
  auto rows = [](std::vector<std::string> labels) {
    AgentUsage usage;
    for (auto& label : labels) {
      usage.rows.emplace_back();
      usage.rows.back().agent_id = "pi";
      usage.rows.back().label = std::move(label);
    }
    return usage;
  };
  const AgentUsage one = rows({"2025-01-15"}), none = rows({}), two = rows({"2025-01-15", "2025-01-16"});
  struct Case {
    AgentLoadResult result;
    std::string_view agent, label;
    std::string error;  // empty: the row
  } cases[] = {
      {one, {}, {}, ""},
      {one, "pi", "2025-01-15", ""},
      {one, "pi", {}, ""},
      {one, "amp", "2025-01-15", "the row is (pi on 2025-01-15), not (amp on 2025-01-15)"},
      {one, "pi", "2025-01-16", "the row is (pi on 2025-01-15), not (pi on 2025-01-16)"},
      {none, {}, {}, "0 rows:"},
      {two, "pi", "2025-01-15", "2 rows: (pi on 2025-01-15) (pi on 2025-01-16)"},
      {std::unexpected("no home"), {}, {}, "the reader failed: no home"},
  };
  for (const auto& c : cases) {
    const auto row = one_row(c.result, c.agent, c.label);
    EXPECT_EQ(row ? "" : row.error(), c.error) << c.agent << " " << c.label;
    if (row) {
      EXPECT_EQ(*row, one.rows[0]);
    }
  }
}

}  // namespace
}  // namespace qm::kit
