// The test kit's runner: the environment and the standard streams that the programs it
// starts are given, on which other tests' conclusions rest.
#include <signal.h>

#include <gtest/gtest.h>

#include "kit/env.h"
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

}  // namespace
}  // namespace qm::kit
