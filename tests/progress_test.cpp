/*
 * Tests the progress line and its spinner. format_line joins an optional message, a "(done/total)"
 * count and the names of agents still loading with " :: ". start_spinner draws frames on standard
 * error, which StderrCapture redirects into a temporary file. A second start_spinner on the same
 * thread joins the running spinner, and only the handle that started it can stop it. A Waiting
 * scope on any thread puts its text first on the drawn line while it lasts, the innermost one
 * ahead of a set_message.
 */
#include "progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "kit/env.h"

namespace qm::progress {
namespace {

using enum AgentLoadState;

TEST(Progress, Lines) {
  // Only agents still loading are named after the count: one of three is done, so "(1/3) ::
  // Claude, Codex".
  EXPECT_EQ(format_line({{AgentKind::Claude, Loading}, {AgentKind::Codex, Loading}, {AgentKind::Cursor, Done}}, {}),
            "Loading usage logs (1/3) :: Claude, Codex");
  // A skipped agent counts as finished, so Done, Skipped, Done gives (3/3), and no names follow
  // when none is loading.
  EXPECT_EQ(format_line({{AgentKind::Claude, Done}, {AgentKind::Codex, Skipped}, {AgentKind::Pi, Done}}, {}),
            "Loading usage logs (3/3)");
  EXPECT_EQ(format_line({}, std::string("Refreshing model pricing from LiteLLM...")),
            "Refreshing model pricing from LiteLLM...");
  EXPECT_EQ(format_line({{AgentKind::Pi, Loading}}, std::string("m")), "m :: Loading usage logs (0/1) :: pi-agent");
  EXPECT_EQ(format_line({}, {}), "");
}

// Captures what the spinner writes on standard error.
class StderrCapture {
 public:
  // Points descriptor 2 at a file in the temporary directory, keeping a duplicate of the old one
  // so finish() can restore it.
  StderrCapture() {
    path_ = dir_ / "err";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  const std::filesystem::path& path() const { return path_; }
  // Without this call descriptor 2 stays on the file; it returns every byte written since
  // construction.
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    return kit::read_file(path_);
  }

 private:
  kit::TempDir dir_;
  std::filesystem::path path_;
  int saved_;
};

TEST(Progress, DrawsFramesAndErasesOnlyWhenDrawn) {
  StderrCapture quiet;
  {
    auto h = start_spinner(true);
    // Stopped before any frame was drawn, the spinner writes no erase sequence, and stopping again
    // adds nothing.
    stop_spinner(h);
    stop_spinner(h);
  }
  EXPECT_EQ(quiet.finish(), "");

  StderrCapture cap;
  auto h = start_spinner(true);
  ASSERT_TRUE(h.active());
  mark_loading(h, AgentKind::Codex);
  auto shared = start_spinner(true);  // same thread: joins the running spinner
  mark_done(shared, AgentKind::Codex);
  EXPECT_EQ(render_line(h), "Loading usage logs (1/1)");
  // Wait (bounded) until a frame with the line has been drawn.
  for (int i = 0; i < 500 && kit::read_file(cap.path()).find("(1/1)") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_spinner(shared);  // not the owner: no effect
  EXPECT_EQ(render_line(h), "Loading usage logs (1/1)");
  stop_spinner(h);
  std::string err = cap.finish();
  ASSERT_GE(err.size(), 10u);
  // Each frame clears the line and hides the cursor; stopping ends with a clear and the cursor
  // shown again.
  EXPECT_NE(err.find("\r\x1b[K\x1b[?25l\x1b[36m"), std::string::npos);
  EXPECT_NE(err.find("\x1b[39m Loading usage logs (1/1)"), std::string::npos);
  EXPECT_EQ(err.substr(err.size() - 10), "\r\x1b[K\x1b[?25h");

  // With drawing off, marks leave the rendered line empty.
  auto off = start_spinner(false);
  mark_loading(off, AgentKind::Claude);
  EXPECT_EQ(render_line(off), "");
}

// A wait on another thread (a reader's download) is named on the drawing spinner while it
// lasts, before a message; without a spinner drawing it is nothing.
TEST(Progress, WaitsOfAnyThreadAreNamedWhileTheyLast) {
  { Waiting unseen("nobody draws"); }
  StderrCapture cap;
  auto h = start_spinner(true);
  mark_loading(h, AgentKind::Claude);
  set_message(h, std::string("m"));
  std::thread([&] {
    Waiting outer("Fetching model pricing from models.dev...");
    EXPECT_EQ(render_line(h), "Fetching model pricing from models.dev... :: Loading usage logs (0/1) :: Claude");
    {
      Waiting inner("w");
      EXPECT_EQ(render_line(h), "w :: Loading usage logs (0/1) :: Claude");
    }
    EXPECT_EQ(render_line(h), "Fetching model pricing from models.dev... :: Loading usage logs (0/1) :: Claude");
  }).join();
  EXPECT_EQ(render_line(h), "m :: Loading usage logs (0/1) :: Claude");
  stop_spinner(h);
  cap.finish();
}

}  // namespace
}  // namespace qm::progress
