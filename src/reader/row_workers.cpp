#include "reader/row_workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "json/dom_fwd.h"
#include "locks.h"
#include "parallel.h"
#include "start_thread.h"
#include "util.h"

namespace qm::reader {

std::uint32_t KeptTexts::keep_name(std::string_view name) {
  // A batch names a few models; past this many every further one is kept anew, unsought.
  constexpr std::size_t kSought = 32;
  const std::size_t sought = std::min(names_.size(), kSought);
  for (std::size_t n = 0; n < sought; ++n)
    if ((*this)[names_[n]] == name) return static_cast<std::uint32_t>(n);
  names_.push_back(keep(name));
  return static_cast<std::uint32_t>(names_.size() - 1);
}

TextRef KeptTexts::keep(std::string_view text) {
  TextRef ref{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())};
  bytes_.append(text);
  return ref;
}

std::optional<std::string_view> RowView::bytes(int column) const {
  if (live_) return live_->bytes(column);
  const detail::Cell& c = cell(column);
  if (c.null) return std::nullopt;
  return std::string_view(rows_->bytes.data() + c.offset, c.size);
}

std::string_view RowView::padded(int column, std::string_view bytes) const {
  if (!live_) return bytes;  // a copied row's texts are padded
  std::string& copy = (*scratch_)[static_cast<std::size_t>(column)];
  copy.assign(bytes);
  copy.append(json::kPadding, '\0');
  return std::string_view(copy.data(), bytes.size());
}

std::optional<std::string_view> RowView::text(int column) const {
  if (live_) return live_->text(column);
  const auto raw_bytes = bytes(column);
  if (!raw_bytes) return std::nullopt;
  const std::string_view raw = *raw_bytes;
  if (util::is_valid_utf8(raw)) return raw;
  std::string& lossy = (*scratch_)[static_cast<std::size_t>(column)];
  lossy = util::utf8_lossy(raw);
  return lossy;
}

std::size_t row_workers(bool single_thread) { return single_thread ? 1 : parallel::available_processors(); }

// Where the query reads the table in rowid order and several connections can read one state
// of the database (see rowid_spans.h), each of them steps spans of rowids on a thread of its
// own and turns its rows into items as it steps them; else one stepping thread copies each
// row's columns into batches and worker threads turn the rows of a batch into items. Either
// way the calling thread takes the items back in row order.
namespace detail {

namespace {
constexpr std::size_t kBatchRows = 2048;
constexpr std::size_t kBatchBytes = 1 << 20;

void capture(Rows& rows, const Row& row, std::span<const Column> columns) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const int column = static_cast<int>(c);
    Cell& cell = rows.cells.emplace_back();
    if (columns[c] == Column::Text) {
      const auto text = row.bytes(column);
      cell.null = !text;
      if (!text) continue;
      cell.offset = static_cast<std::uint32_t>(rows.bytes.size());
      cell.size = static_cast<std::uint32_t>(text->size());
      rows.bytes.append(*text);
      rows.bytes.append(json::kPadding, '\0');
      continue;
    }
    cell.null = row.is_null(column);
    if (cell.null) continue;
    if (columns[c] == Column::Integer)
      cell.integer = row.int64(column);
    else
      cell.real = row.real(column);
  }
  ++rows.count;
}

bool full(const Rows& rows) { return rows.count >= kBatchRows || rows.bytes.size() >= kBatchBytes; }

void clear(Rows& rows) {
  rows.cells.clear();
  rows.bytes.clear();
  rows.count = 0;
}

// Steps the query, capturing rows, until the batch is full (more rows may follow), the rows
// are done, or a step fails.
enum class Fill { Full, Done, Failed };
Fill fill(Statement& stmt, Rows& rows, std::span<const Column> columns) {
  for (;;) {
    switch (stmt.step()) {
      case Statement::Step::Row:
        capture(rows, stmt.row(), columns);
        if (full(rows)) return Fill::Full;
        continue;
      case Statement::Step::Failed: return Fill::Failed;
      case Statement::Step::Done: return Fill::Done;
    }
  }
}

// Threads that run queued jobs; the thread that waits runs them too.
class Pool {
 public:
  explicit Pool(std::size_t threads);  // fewer when the system gives fewer
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  std::size_t threads() const { return threads_.size(); }

  // job(worker) runs on a thread (worker 1, 2 ...) or on a caller in wait() (worker 0, so
  // one thread at most may wait); `done` is set, under the pool's lock, when it returns.
  void submit(std::function<void(std::size_t)> job, bool* done) EXCLUDES(mutex_);
  // Returns once *done holds, running queued jobs on this thread meanwhile.
  void wait(const bool* done) EXCLUDES(mutex_);

 private:
  struct Job {
    std::function<void(std::size_t)> run;
    bool* done;  // set, and read by wait(), under the pool's lock
  };
  void work(std::size_t worker) EXCLUDES(mutex_);
  Job take_first() REQUIRES(mutex_);
  void finish(const Job& job) REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable jobs_;      // a job was queued, or the pool closes
  std::condition_variable finished_;  // a job was done, or queued (for callers in wait())
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

Pool::Pool(std::size_t threads) {
  for (std::size_t i = 1; i <= threads; ++i)
    if (!parallel::start_thread(threads_, [this, i] { work(i); })) break;
}

Pool::~Pool() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  jobs_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::submit(std::function<void(std::size_t)> job, bool* done) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(Job{std::move(job), done});
  }
  // One thread takes the job; a caller in wait() may take it too.
  jobs_.notify_one();
  finished_.notify_all();
}

Pool::Job Pool::take_first() {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void Pool::finish(const Job& job) {
  *job.done = true;
  finished_.notify_all();
}

void Pool::work(std::size_t worker) {
  MutexLock lock(mutex_);
  for (;;) {
    while (!closing_ && queue_.empty()) lock.wait(jobs_);
    if (queue_.empty()) return;
    Job job = take_first();
    lock.unlock();
    job.run(worker);
    lock.lock();
    finish(job);
  }
}

void Pool::wait(const bool* done) {
  MutexLock lock(mutex_);
  while (!*done) {
    if (queue_.empty()) {
      lock.wait(finished_);
      continue;
    }
    Job job = take_first();
    lock.unlock();
    job.run(0);
    lock.lock();
    finish(job);
  }
}

constexpr std::size_t kMostConnections = 8;

// The connections that step a large table at once for this many workers.
std::size_t span_connections(std::size_t workers) {
  // Beyond three, a quarter of the processors stays for the consumer and whatever else runs:
  // steppers wait for nothing but a processor, so more of them only queue for one.
  const std::size_t steppers = workers <= 3 ? workers : workers - workers / 4;
  return std::min(kMostConnections, std::max<std::size_t>(2, steppers));
}

// A database file of more bytes than this waits for worker slots to read on several
// connections (parsing it alone would take longer than the others' drains).
constexpr std::uintmax_t kAwaitSlotsAbove = 16u << 20;

// What the stepping threads of parse_spans and the thread that takes their spans back share.
// Each side wakes the other only when it waits for what it did: a freed slot wakes one
// stepper, and only the span the taking thread waits for wakes it.
struct SpanTurns {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  enum class Go : std::uint8_t { Wait, Step, Quit };
  // A slot's span (span % window) is parsed, and how it failed.
  struct SlotEnd {
    bool complete = false;
    std::optional<ReadFailure> failure;
  };

  explicit SpanTurns(std::size_t window) : ends(window) {}

  Mutex mutex;
  std::condition_variable room, completed;  // for the steppers, for the taking thread
  std::vector<SlotEnd> ends GUARDED_BY(mutex);
  std::size_t next GUARDED_BY(mutex) = 0;         // the span the next stepper takes
  std::size_t consumed GUARDED_BY(mutex) = 0;     // spans taken back
  std::size_t awaited GUARDED_BY(mutex) = kNone;  // the span the taking thread waits for
  std::size_t waiting GUARDED_BY(mutex) = 0;      // steppers waiting for room
  bool stop GUARDED_BY(mutex) = false;            // a span failed
  Go go GUARDED_BY(mutex) = Go::Wait;             // set once every join has ended
  std::size_t tried GUARDED_BY(mutex) = 0;        // joins that ended,
  std::size_t joined GUARDED_BY(mutex) = 0;       // and that gave a connection
};

// Cuts the table into spans while the other connections join, then steps the spans on
// `connections` connections, each on a thread of its own that parses the rows it steps, and
// hands each span's items to reader.take on this thread in span order, having told
// reader.expect_rows how many rows they hold at most. The connections step once every one has
// tried to join; none step, and this gives none, when the spans are too few or too many, no
// other could join, the watch saw a commit, or no thread could start: the first connection
// then reads alone.
std::optional<Attempt> parse_spans(const ReadPlan& plan, SpanStart& start, std::size_t connections,
                                   std::span<const Column> columns, ReaderPieces& reader) {
  using Go = SpanTurns::Go;
  const Spans& cut = start.spans;
  // A stepper runs ahead of the consumer by at most this many spans.
  const std::size_t window = connections + connections / 2 + 1;
  // A slot's batch is its stepper's alone until its span is complete, then this thread's.
  std::vector<std::unique_ptr<ParsedBatch>> parsed(window);
  for (auto& batch : parsed) batch = reader.batch();
  SpanTurns turns(window);
  auto stepping = [&] {
    MutexLock lock(turns.mutex);
    while (turns.go == Go::Wait) lock.wait(turns.room);
    return turns.go == Go::Step;
  };
  auto step_spans = [&](Statement& stmt) {
    const auto parser = reader.parser();
    std::vector<std::string> scratch(columns.size());
    for (;;) {
      std::size_t span = 0;
      {
        MutexLock lock(turns.mutex);
        if (!turns.stop && turns.next < cut.count() && turns.next >= turns.consumed + window) {
          ++turns.waiting;
          while (!turns.stop && turns.next >= turns.consumed + window) lock.wait(turns.room);
          --turns.waiting;
        }
        if (turns.stop || turns.next >= cut.count()) return;
        span = turns.next++;
      }
      const auto [low, high] = cut.at(span);
      stmt.reset();
      std::optional<ReadFailure> failure;
      if (!stmt.bind_int64(1, low) || !stmt.bind_int64(2, high)) {
        failure = stmt.failure();
      } else {
        RowSource rows(stmt, scratch);
        parser->parse(rows, *parsed[span % window]);
        if (rows.failed()) failure = stmt.failure();
      }
      const bool failed = failure.has_value();
      bool awaited_here = false;
      {
        MutexLock lock(turns.mutex);
        SpanTurns::SlotEnd& end = turns.ends[span % window];
        end.failure = std::move(failure);
        end.complete = true;
        awaited_here = turns.awaited == span;
      }
      if (awaited_here) turns.completed.notify_one();
      if (failed) return;
    }
  };
  // Each further connection opens on its own thread; one that cannot join takes no span.
  std::vector<std::thread> steppers;
  if (!parallel::start_thread(steppers, [&] {
        if (stepping()) step_spans(start.first.stmt);
      }))
    return std::nullopt;
  std::size_t joining = 0;
  for (std::size_t c = 1; c < connections; ++c, ++joining)
    if (!parallel::start_thread(steppers, [&] {
          auto joiner = join_spans(plan, cut);
          {
            MutexLock lock(turns.mutex);
            ++turns.tried;
            if (joiner) ++turns.joined;
          }
          turns.completed.notify_one();
          if (stepping() && joiner) step_spans(joiner->stmt);
        }))
      break;
  // The first connection is this thread's until its stepper steps.
  const bool shared = cut_spans(start) && cut.count() >= 2 * connections;
  Go go = Go::Wait;
  {
    MutexLock lock(turns.mutex);
    while (turns.tried != joining) lock.wait(turns.completed);
    go = shared && turns.joined > 0 && (!start.watch || start.watch->none_since()) ? Go::Step : Go::Quit;
    turns.go = go;
  }
  turns.room.notify_all();
  if (go == Go::Quit) {
    for (auto& t : steppers) t.join();
    return std::nullopt;
  }
  reader.expect_rows(cut.rows);
  std::optional<ReadFailure> failed;
  for (std::size_t span = 0; span < cut.count() && !failed; ++span) {
    ParsedBatch& batch = *parsed[span % window];
    {
      MutexLock lock(turns.mutex);
      turns.awaited = span;
      while (!turns.ends[span % window].complete) lock.wait(turns.completed);
      turns.awaited = SpanTurns::kNone;
      failed = std::move(turns.ends[span % window].failure);
    }
    if (!failed) reader.take(batch);
    batch.clear();
    bool wake = false;
    {
      MutexLock lock(turns.mutex);
      SpanTurns::SlotEnd& end = turns.ends[span % window];
      end.failure.reset();
      end.complete = false;
      ++turns.consumed;
      if (failed) turns.stop = true;
      wake = turns.waiting > 0;
    }
    if (failed)
      turns.room.notify_all();
    else if (wake)
      turns.room.notify_one();
  }
  for (auto& t : steppers) t.join();
  if (failed) return std::unexpected(std::move(*failed));
  return Attempt{};
}

// Steps the query on this connection, copying its rows into batches that workers parse, and
// hands each batch's items to reader.take on this thread in row order.
Attempt parse_batches(Statement& stmt, std::size_t workers, std::span<const Column> columns, ReaderPieces& reader) {
  struct Batch {
    Rows rows;
    std::unique_ptr<ParsedBatch> parsed;
    bool done = false;  // set by the pool, under its lock, once parsed

    void clear() {
      detail::clear(rows);
      parsed->clear();
      done = false;
    }
  };
  struct Worker {
    std::unique_ptr<RowParser> parser;
    std::vector<std::string> scratch;
  };
  std::vector<Worker> state(workers > 0 ? workers : 1);
  auto parse_batch = [&](Batch& b, std::size_t worker) {
    Worker& w = state[worker];
    if (!w.parser) w.parser = reader.parser();
    w.scratch.resize(columns.size());
    RowSource rows(b.rows, columns.size(), w.scratch);
    w.parser->parse(rows, *b.parsed);
  };
  // Batches are owned here, before any pool: a pool finishes its jobs before it goes. A failed
  // attempt leaves the batches it did not take back behind.
  struct Batches {
    Mutex mutex;
    std::condition_variable cv;  // a batch was handed on or given back, or the stepping ended
    std::vector<std::unique_ptr<Batch>> owned GUARDED_BY(mutex);
    std::vector<Batch*> spare GUARDED_BY(mutex);
    std::deque<Batch*> flight GUARDED_BY(mutex);  // in row order, each handed to the pool
    bool stepping GUARDED_BY(mutex) = true;

    Batch* fresh(ReaderPieces& reader) REQUIRES(mutex) {
      if (spare.empty()) {
        owned.push_back(std::make_unique<Batch>());
        owned.back()->parsed = reader.batch();
        spare.push_back(owned.back().get());
      }
      Batch* b = spare.back();
      spare.pop_back();
      return b;
    }
  } batches;

  std::optional<ReadFailure> failure;  // of the step that ended the rows
  auto fill_batch = [&](Batch& b) {
    const Fill f = fill(stmt, b.rows, columns);
    if (f == Fill::Failed) failure = stmt.failure();
    return f;
  };
  auto ended = [&]() -> Attempt {
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  };
  Batch* first = nullptr;
  {
    MutexLock lock(batches.mutex);
    first = batches.fresh(reader);
  }
  Fill filled = fill_batch(*first);
  // One thread does it all: under a single worker, for less than a batch, or when the
  // system gives no thread.
  auto serially = [&] {
    for (;;) {
      parse_batch(*first, 0);
      reader.take(*first->parsed);
      first->clear();
      if (filled != Fill::Full) break;
      filled = fill_batch(*first);
    }
    MutexLock lock(batches.mutex);
    batches.spare.push_back(first);
    return ended();
  };
  if (filled != Fill::Full || workers < 2) return serially();
  // The stepper takes one slot of the budget, the pool the others; this thread parses too.
  const parallel::WorkerSlots slots(workers - 1);
  if (slots.count() == 0) return serially();
  Pool pool(slots.count() - 1);

  const std::size_t limit = 2 * (pool.threads() + 1);
  auto step_all = [&] {
    Batch* b = first;
    for (Fill f = Fill::Full;;) {
      {
        MutexLock lock(batches.mutex);
        batches.flight.push_back(b);
      }
      pool.submit([&parse_batch, b](std::size_t worker) { parse_batch(*b, worker); }, &b->done);
      batches.cv.notify_all();
      if (f != Fill::Full) break;
      {
        MutexLock lock(batches.mutex);
        while (batches.flight.size() >= limit) lock.wait(batches.cv);
        b = batches.fresh(reader);
      }
      f = fill_batch(*b);
    }
    {
      MutexLock lock(batches.mutex);
      batches.stepping = false;
    }
    batches.cv.notify_all();
  };
  std::vector<std::thread> stepper;
  if (!parallel::start_thread(stepper, step_all)) return serially();
  for (;;) {
    Batch* b = nullptr;
    {
      MutexLock lock(batches.mutex);
      while (batches.flight.empty() && batches.stepping) lock.wait(batches.cv);
      if (batches.flight.empty()) break;
      b = batches.flight.front();
    }
    pool.wait(&b->done);
    reader.take(*b->parsed);
    b->clear();
    {
      MutexLock lock(batches.mutex);
      batches.flight.pop_front();
      batches.spare.push_back(b);
    }
    batches.cv.notify_all();
  }
  for (auto& t : stepper) t.join();
  return ended();  // the stepper is done with `failure`
}

}  // namespace

DatabaseRead read_parsed_rows(const std::filesystem::path& path, std::string_view label, std::string_view sql,
                              bool debug, std::span<const Column> columns, std::size_t workers,
                              const std::optional<RowidSpans>& spans, ReaderPieces& reader) {
  auto attempt = [&](const ReadPlan& plan) -> Attempt {
    auto query = open_query(plan, sql);
    if (!query) return std::unexpected(std::move(query.error()));
    if (spans && workers > 1) {
      // A stepper on a thread of its own per connection, this thread only taking their
      // items: it lends its slot to one of them. No connection joins once they step, so a
      // large table waits for slots that others give up rather than be read alone.
      const std::size_t wanted = span_connections(workers) - 1;
      std::optional<parallel::WorkerSlots> slots;
      std::error_code size_error;
      if (std::filesystem::file_size(path, size_error) >= kAwaitSlotsAbove && !size_error)
        slots.emplace(wanted, parallel::WorkerSlots::Await{});
      else
        slots.emplace(wanted);
      const std::size_t connections = slots->count() + 1;
      if (connections >= 2)
        if (auto begun = begin_spans(query->db, plan, sql, *spans, connections)) {
          if (auto done = parse_spans(plan, *begun, connections, columns, reader)) return std::move(*done);
        }
    }
    return parse_batches(query->stmt, workers, columns, reader);
  };
  return read_database(path, label, debug, attempt, [&] { reader.discard(); });
}

}  // namespace detail

}  // namespace qm::reader
