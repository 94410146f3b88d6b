#include "worker_budget.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "locks.h"
#include "no_destructor.h"
#include "parallel.h"

namespace qm::parallel {
namespace {

// The budget's one lock: it guards the budget, the drains' jobs and what a helper is handed.
Mutex& budget_mutex();

}  // namespace

struct HelpedDrain::Job {
  Job(std::function<void()> drain, std::function<bool()> has_work, std::size_t helpers)
      : drain(std::move(drain)), has_work(std::move(has_work)), wanted(helpers), open(helpers > 0) {}

  const std::function<void()> drain;
  const std::function<bool()> has_work;  // null: until a helper's drain returns
  std::size_t wanted GUARDED_BY(budget_mutex()) = 0;  // helpers still to start
  std::size_t started GUARDED_BY(budget_mutex()) = 0;
  std::size_t running GUARDED_BY(budget_mutex()) = 0;  // helpers not yet back from the drain
  std::condition_variable finished;
  bool open GUARDED_BY(budget_mutex()) = true;
};

namespace {

using Job = HelpedDrain::Job;

// A helper thread, kept for the life of the process: starting one costs far more than waking
// it, and each that ends changes the address space, which stalls every other worker.
struct Helper {
  std::condition_variable wake;
  Job* job GUARDED_BY(budget_mutex()) = nullptr;  // given, not yet taken
};

struct Budget {
  explicit Budget(std::size_t processors)
      : workers(std::max<std::size_t>(1, processors)),
        free(static_cast<std::ptrdiff_t>(workers) - 1) {}  // the main thread's taken

  Mutex mutex;
  std::size_t workers GUARDED_BY(budget_mutex());
  // Slots free; below zero while the budget is lower than the slots held.
  std::ptrdiff_t free GUARDED_BY(budget_mutex());
  // Threads that lent their slot while they waited, waiting to take one back: they come
  // before new helpers, so that the threads at work stay within the budget.
  std::size_t reclaiming GUARDED_BY(budget_mutex()) = 0;
  std::size_t awaiting GUARDED_BY(budget_mutex()) = 0;  // threads that lent theirs until more are free
  std::condition_variable returned;                      // a slot came free
  std::vector<Job*> open GUARDED_BY(budget_mutex());     // drains that want helpers, oldest first
  std::vector<Helper*> idle GUARDED_BY(budget_mutex());  // helpers waiting for a drain
  std::size_t helpers GUARDED_BY(budget_mutex()) = 0;    // started, all told
  bool prestarted GUARDED_BY(budget_mutex()) = false;    // start_helpers has run
};

// Deliberately never destroyed: the helpers wait on it until the process is gone.
Budget& budget() {
  static NoDestructor<Budget> b(available_processors());
  return b.get();
}

Mutex& budget_mutex() { return budget().mutex; }

// Slots free for a new taker: those lent by threads waiting to reclaim theirs are not.
std::ptrdiff_t free_slots(const Budget& b) REQUIRES(budget_mutex()) {
  return b.free - static_cast<std::ptrdiff_t>(b.reclaiming);
}

void close(Budget& b, Job* job) REQUIRES(budget_mutex()) {
  if (!job->open) return;
  job->open = false;
  std::erase(b.open, job);
}

void dispatch(Budget& b) REQUIRES(budget_mutex());

void give_back(Budget& b, std::size_t slots) REQUIRES(budget_mutex()) {
  b.free += static_cast<std::ptrdiff_t>(slots);
  if (b.reclaiming > 0 || b.awaiting > 0) b.returned.notify_all();
  dispatch(b);
}

void serve(Helper* self) EXCLUDES(budget_mutex()) {
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  for (;;) {
    while (self->job == nullptr) lock.wait(self->wake);
    Job* job = std::exchange(self->job, nullptr);
    lock.unlock();
    job->drain();
    lock.lock();
    // The drain returned, so every task of it is taken: further helpers would find none.
    close(b, job);
    // Its owner may free the job once the last helper is back.
    if (--job->running == 0) job->finished.notify_all();
    b.idle.push_back(self);
    give_back(b, 1);
  }
}

// Gives the free slots to the oldest drains that want helpers and have tasks left.
void dispatch(Budget& b) REQUIRES(budget_mutex()) {
  while (b.free > static_cast<std::ptrdiff_t>(b.reclaiming) && !b.open.empty()) {
    Job* job = b.open.front();
    if (job->has_work && !job->has_work()) {
      close(b, job);
      continue;
    }
    if (b.idle.empty()) {
      auto* made = new Helper;
      try {
        std::thread(serve, made).detach();
      } catch (const std::system_error&) {
        delete made;
        return;  // tried again when a slot comes back
      }
      ++b.helpers;
      b.idle.push_back(made);
    }
    Helper* h = b.idle.back();
    b.idle.pop_back();
    h->job = job;
    h->wake.notify_one();
    --b.free;
    ++job->started;
    ++job->running;
    if (--job->wanted == 0) close(b, job);
  }
}

}  // namespace

void start_helpers() {
  Budget& b = budget();
  {
    MutexLock lock(budget_mutex());
    if (b.prestarted || b.workers <= b.helpers + 1) return;
    b.prestarted = true;
    ++b.helpers;  // the starter, which serves last
  }
  // Each helper is counted as it is made, so that those a drain started meanwhile (it does
  // not wait for these) count against the same budget of threads.
  auto start = [] {
    Budget& b = budget();
    for (;;) {
      {
        MutexLock lock(budget_mutex());
        if (b.helpers + 1 >= b.workers) break;
        ++b.helpers;
      }
      auto* made = new Helper;
      try {
        std::thread(serve, made).detach();
      } catch (const std::system_error&) {
        delete made;
        MutexLock lock(budget_mutex());
        --b.helpers;
        break;
      }
      MutexLock lock(budget_mutex());
      b.idle.push_back(made);
      // A drain that opened meanwhile may take it.
      dispatch(b);
    }
    auto* self = new Helper;
    {
      MutexLock lock(budget_mutex());
      b.idle.push_back(self);
      dispatch(b);
    }
    serve(self);
  };
  try {
    std::thread(start).detach();
  } catch (const std::system_error&) {
    MutexLock lock(budget_mutex());
    --b.helpers;
  }
}

std::size_t worker_budget() {
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  return b.workers;
}

void set_worker_budget(std::size_t workers) {
  workers = std::max<std::size_t>(1, workers);
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  b.free -= static_cast<std::ptrdiff_t>(b.workers);
  b.workers = workers;
  give_back(b, workers);
}

WorkerSlots::WorkerSlots(std::size_t wanted) {
  if (wanted == 0) return;
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  const std::ptrdiff_t free = free_slots(b);
  count_ = std::min(wanted, static_cast<std::size_t>(std::max<std::ptrdiff_t>(free, 0)));
  b.free -= static_cast<std::ptrdiff_t>(count_);
}

WorkerSlots::WorkerSlots(std::size_t wanted, Await) {
  if (wanted == 0) return;
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  if (free_slots(b) <= 0) {
    give_back(b, 1);
    ++b.awaiting;
    while (!(free_slots(b) >= 2 || free_slots(b) >= static_cast<std::ptrdiff_t>(b.workers))) lock.wait(b.returned);
    --b.awaiting;
    --b.free;
  }
  count_ = std::min(wanted, static_cast<std::size_t>(std::max<std::ptrdiff_t>(free_slots(b), 0)));
  b.free -= static_cast<std::ptrdiff_t>(count_);
}

WorkerSlots::~WorkerSlots() {
  if (count_ == 0) return;
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  give_back(b, count_);
}

HelpedDrain::HelpedDrain(std::function<void()> drain, std::size_t helpers, std::function<bool()> has_work)
    : job_(std::make_unique<Job>(std::move(drain), std::move(has_work), helpers)) {
  if (helpers == 0) return;  // the job is closed from the start
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  b.open.push_back(job_.get());
  dispatch(b);
}

HelpedDrain::~HelpedDrain() {
  Budget& b = budget();
  MutexLock lock(budget_mutex());
  close(b, job_.get());
  if (job_->running == 0) return;
  // Lent while this thread only waits. Slot holders never wait for a thread that waits here,
  // so one comes back.
  give_back(b, 1);
  while (job_->running != 0) lock.wait(job_->finished);
  ++b.reclaiming;
  while (b.free <= 0) lock.wait(b.returned);
  --b.reclaiming;
  --b.free;
}

std::size_t HelpedDrain::helpers() const {
  MutexLock lock(budget_mutex());
  return job_->started;
}

}  // namespace qm::parallel
