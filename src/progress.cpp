/*
 * Draws a one-line spinner on standard error from a background thread while agents load, and lets
 * any thread put a wait text in front of it. start_spinner gives the first enabled handle on a
 * thread a new shared state, a stop signal and the spinner thread. It keeps that state in a
 * thread-local slot so that later handles on the thread share it, and registers it for `Waiting`
 * when no drawing state is alive. mark and set_message change the state under its mutex, and the
 * thread redraws from it about every 80 ms. stop_spinner, also run by the destructor and by move
 * assignment, joins the thread, erases a drawn frame and clears the slots that still hold this
 * state.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <thread>

#include "exit_signals.h"
#include "locks.h"
#include "no_destructor.h"

namespace qm::progress {

struct ProgressState {
  Mutex mutex;
  std::vector<std::pair<AgentKind, AgentLoadState>> agents GUARDED_BY(mutex);  // first-registration order
  std::optional<std::string> message GUARDED_BY(mutex);
  std::vector<std::string> waits GUARDED_BY(mutex);  // of `Waiting`s, the latest last
  // Picks the glyph as frame % 10, and advances only after a write reached the screen.
  std::uint64_t frame GUARDED_BY(mutex) = 0;
  // Set once any frame was written, so that stopping erases the line only when there is one.
  bool drawn GUARDED_BY(mutex) = false;
};

struct StopSignal {
  Mutex mutex;
  std::condition_variable cv;
  bool running GUARDED_BY(mutex) = true;
  std::thread thread;  // the owner's alone: joined before the last handle lets go
};
namespace {

// Ten glyphs, cycled in order: frame 12 draws kFrames[2].
constexpr const char* kFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// Back to the line's start, erase it, hide the cursor, then the glyph in cyan.
constexpr std::string_view kFrameStart = "\r\x1b[K\x1b[?25l\x1b[36m";
// Erases the frame and shows the cursor again: on stopping, or from a signal handler.
constexpr std::string_view kEraseFrame = "\r\x1b[K\x1b[?25h";

// This thread's owned state: a second start_spinner on the same thread shares it instead of
// starting a second spinner thread.
thread_local std::shared_ptr<ProgressState> t_slot;

// The state of the spinner thread that is drawing, for `Waiting`s on any thread.
struct Drawing {
  Mutex mutex;
  std::weak_ptr<ProgressState> state GUARDED_BY(mutex);
};
Drawing& drawing() {
  // Never destroyed, so `Waiting` and stop_spinner can still reach it late in the process's exit.
  static NoDestructor<Drawing> d;
  return d.get();
}

std::string line_of(const ProgressState& state) REQUIRES(state.mutex) {
  // The latest live wait stands in place of the message, and the agents' progress still follows
  // it.
  if (state.waits.empty()) return format_line(state.agents, state.message);
  return format_line(state.agents, state.waits.back());
}

void spin(std::shared_ptr<ProgressState> state, std::shared_ptr<StopSignal> stop) {
  for (;;) {
    {
      MutexLock lock(state->mutex);
      std::string line = line_of(*state);
      // An empty line (no agents, no message, no wait) draws nothing, and the frame does not
      // advance.
      if (!line.empty()) {
        const std::string frame = std::string(kFrameStart) + kFrames[state->frame % 10] + "\x1b[39m " + line;
        if (exit_signals::write_screen(frame, kEraseFrame)) {
          ++state->frame;
          state->drawn = true;
        }
      }
    }
    // The frame is drawn under the state's mutex alone; the stop mutex is taken only afterwards,
    // so the two locks are never held together.
    MutexLock lock(stop->mutex);
    if (!stop->running) return;
    const auto next_frame = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
    // A wake with running still true is spurious, so the loop waits again until the 80 ms
    // deadline.
    while (stop->running && lock.wait_until(stop->cv, next_frame) == std::cv_status::no_timeout) {
    }
    if (!stop->running) return;
  }
}

}  // namespace

std::string format_line(const std::vector<std::pair<AgentKind, AgentLoadState>>& agents,
                        const std::optional<std::string>& message) {
  // For example, agents A Done, B Loading and C Skipped with message M give "M :: Loading usage
  // logs (2/3) :: " followed by B's display name.
  if (agents.empty()) return message.value_or("");
  std::size_t done = 0;
  std::string pending;
  for (const auto& [kind, st] : agents) {
    if (st != AgentLoadState::Loading) {
      ++done;
      continue;
    }
    if (!pending.empty()) pending += ", ";
    pending += display_name(kind);
  }
  std::string line = "Loading usage logs (" + std::to_string(done) + "/" + std::to_string(agents.size()) + ")";
  if (!pending.empty()) line += " :: " + pending;
  if (message) line = *message + " :: " + line;
  return line;
}

Progress start_spinner(bool enabled) {
  Progress p;
  if (!enabled) return p;
  p.active_ = true;
  // A later handle on this thread shares the state but is not its owner, so stopping it changes
  // nothing.
  if (t_slot) {
    p.state_ = t_slot;
    return p;
  }
  p.state_ = std::make_shared<ProgressState>();
  p.stop_ = std::make_shared<StopSignal>();
  p.owner_ = true;
  p.stop_->thread = std::thread(spin, p.state_, p.stop_);
  t_slot = p.state_;
  {
    Drawing& d = drawing();
    MutexLock lock(d.mutex);
    // Only one drawing state is registered for the whole process; a spinner started on another
    // thread while this one lives draws, but gets no waits.
    if (d.state.expired()) d.state = p.state_;
  }
  return p;
}

void stop_spinner(Progress& h) {
  // Stopping is idempotent through stopped_; a sharing handle is only marked stopped.
  if (h.stopped_ || !h.active_ || !h.owner_) {
    h.stopped_ = true;
    return;
  }
  h.stopped_ = true;
  {
    MutexLock lock(h.stop_->mutex);
    // Set under the mutex before notifying, so spin cannot check running and then miss the
    // wake-up.
    h.stop_->running = false;
  }
  h.stop_->cv.notify_all();
  // Joined before the erase, so that no frame can be written after the line is cleared.
  if (h.stop_->thread.joinable()) h.stop_->thread.join();
  {
    MutexLock lock(h.state_->mutex);
    if (h.state_->drawn) exit_signals::write_screen(kEraseFrame, {});
    // Agents and message are cleared, so render_line on a sharing handle now gives the line of the
    // waits alone.
    h.state_->agents.clear();
    h.state_->message.reset();
  }
  // Compared first: only this thread's slot can be reset here, and only when it still holds this
  // state.
  if (t_slot == h.state_) t_slot.reset();
  Drawing& d = drawing();
  MutexLock lock(d.mutex);
  if (d.state.lock() == h.state_) d.state.reset();
}

void mark(Progress& h, AgentKind kind, AgentLoadState state) {
  if (!h.active_) return;
  MutexLock lock(h.state_->mutex);
  // A known kind is updated in place, which keeps the first-registration order; a new kind is
  // appended.
  for (auto& [k, s] : h.state_->agents) {
    if (k == kind) {
      s = state;
      return;
    }
  }
  h.state_->agents.emplace_back(kind, state);
}

void set_message(Progress& h, std::optional<std::string> message) {
  if (!h.active_) return;
  MutexLock lock(h.state_->mutex);
  h.state_->message = std::move(message);
}

bool spinner_enabled() { return ::isatty(1) == 1 && ::isatty(2) == 1; }

std::string render_line(const Progress& h) {
  if (!h.active_) return {};
  MutexLock lock(h.state_->mutex);
  return line_of(*h.state_);
}

Waiting::Waiting(std::string text) : text_(std::move(text)) {
  {
    Drawing& d = drawing();
    MutexLock lock(d.mutex);
    // Bound at construction: a wait made before any spinner draws is never shown, even if one
    // starts later.
    state_ = d.state.lock();
  }
  if (!state_) return;
  MutexLock lock(state_->mutex);
  state_->waits.push_back(text_);
}

Waiting::~Waiting() {
  if (!state_) return;
  MutexLock lock(state_->mutex);
  auto& waits = state_->waits;
  // Removes the latest equal text, so nested waits with the same text each take one entry away;
  // std::next(it).base() is the element that `it` points at.
  if (auto it = std::find(waits.rbegin(), waits.rend(), text_); it != waits.rend()) waits.erase(std::next(it).base());
}

Progress::Progress(Progress&& o) noexcept { *this = std::move(o); }

Progress& Progress::operator=(Progress&& o) noexcept {
  if (this != &o) {
    // Stops this handle's own spinner first; the source is left inactive and stopped, so its
    // destructor does nothing.
    stop_spinner(*this);
    state_ = std::move(o.state_);
    stop_ = std::move(o.stop_);
    active_ = std::exchange(o.active_, false);
    owner_ = std::exchange(o.owner_, false);
    stopped_ = std::exchange(o.stopped_, true);
  }
  return *this;
}

Progress::~Progress() { stop_spinner(*this); }

}  // namespace qm::progress
