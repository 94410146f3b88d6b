// The built program on a terminal: where the loading spinner is drawn, and what it says
// while a price list is awaited.
#include <gtest/gtest.h>

#include "kit/env.h"
#include "kit/http_server.h"
#include "kit/run.h"

namespace qm {
namespace {

using kit::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* kSpinnerHidesCursor = "\x1b[?25l";

std::string claude_usage_line(const std::string& model) {
  return R"({"type":"assistant","message":{"model":")" + model +
         R"(","id":"msg_1","usage":{"input_tokens":10,"output_tokens":5}},"requestId":"r","timestamp":"2025-10-01T10:00:00.000Z"})"
         "\n";
}

class OnATerminal : public ::testing::Test {
 protected:
  OnATerminal() {
    opts_.env = kit::base_env(home_.path().string());
    opts_.env["QUILLIMARE_LITELLM_URL"] = prices_.url("/prices.json");
    opts_.env["QUILLIMARE_MODELS_DEV_URL"] = prices_.url("/api.json");
  }

  kit::RunResult run(const std::string& args) {
    return kit::run({"/bin/sh", "-c", std::string("exec \"") + QM_BINARY + "\" " + args}, opts_);
  }

  kit::TempDir home_;
  kit::HttpServer prices_;
  kit::RunOptions opts_;
};

// The price list takes a while, so the spinner has frames to draw; standard error that is
// not a terminal (a log file) gets none of them, whatever standard output is.
TEST_F(OnATerminal, TheSpinnerIsDrawnOnlyWhenStandardErrorIsATerminalToo) {
  kit::write_file(home_ / ".claude/projects/p/s.jsonl", claude_usage_line("claude-sonnet-4-5"));
  prices_.on("/prices.json", ScriptedResponse{.body = "{}", .delay = 1500ms});
  const std::string log = (home_ / "run.log").string();

  opts_.stdout_on_terminal = true;
  opts_.stderr_on_terminal = true;
  auto both = run("summary");
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.out.find(kSpinnerHidesCursor), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("\x1b[39m Refreshing model pricing from LiteLLM..."), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("\r\x1b[K\x1b[?25h"), std::string::npos) << both.out;

  opts_.stderr_on_terminal = false;
  auto to_log = run("summary 2>'" + log + "'");
  EXPECT_EQ(to_log.status, 0);
  EXPECT_EQ(kit::read_file(log), "");
  EXPECT_EQ(to_log.out.find(kSpinnerHidesCursor), std::string::npos) << to_log.out;
  EXPECT_NE(to_log.out.find("claude-sonnet-4-5"), std::string::npos) << to_log.out;

  opts_.stdout_on_terminal = false;
  opts_.stderr_on_terminal = true;
  auto piped = run("summary");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out.find(kSpinnerHidesCursor), std::string::npos) << piped.out;
}

// A reader's lookup that downloads the models.dev catalogue says so on the spinner, before
// the agents still loading, which are not what the run waits for.
TEST_F(OnATerminal, TheSpinnerNamesADownloadThatIsAwaited) {
  kit::write_file(home_ / ".claude/projects/p/s.jsonl", claude_usage_line("zzz-unknown-model"));
  prices_.on("/prices.json", ScriptedResponse{.body = "{}"});
  prices_.on("/api.json",
             ScriptedResponse{.body = R"({"zzz-unknown-model":{"cost":{"input":1,"output":2}}})", .delay = 1500ms});
  opts_.stdout_on_terminal = true;
  opts_.stderr_on_terminal = true;
  auto r = run("summary");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\x1b[39m Fetching model pricing from models.dev... :: Loading usage logs ("), std::string::npos)
      << r.out;
  EXPECT_EQ(prices_.requests().size(), 2u);
  EXPECT_NE(r.out.find("zzz-unknown-model"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qm
