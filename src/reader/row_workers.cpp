#include "reader/row_workers.h"

#include <algorithm>
#include <limits>

#include "json/dom_fwd.h"
#include "parallel.h"
#include "util.h"

namespace qm::reader {
namespace detail {

namespace {
constexpr std::size_t kBatchRows = 2048;
constexpr std::size_t kBatchBytes = 1 << 20;
}  // namespace

void Rows::capture(const Row& row, std::span<const Column> columns) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const int column = static_cast<int>(c);
    Cell& cell = cells.emplace_back();
    if (columns[c] == Column::Text) {
      const auto text = row.bytes(column);
      cell.null = !text;
      if (!text) continue;
      cell.offset = static_cast<std::uint32_t>(bytes.size());
      cell.size = static_cast<std::uint32_t>(text->size());
      bytes.append(*text);
      bytes.append(json::kPadding, '\0');
      continue;
    }
    cell.null = row.is_null(column);
    if (cell.null) continue;
    if (columns[c] == Column::Integer)
      cell.integer = row.int64(column);
    else
      cell.real = row.real(column);
  }
  ++count;
}

Fill fill(Statement& stmt, Rows& rows, std::span<const Column> columns) {
  for (;;) {
    switch (stmt.step()) {
      case Statement::Step::Row:
        rows.capture(stmt.row(), columns);
        if (rows.full()) return Fill::Full;
        continue;
      case Statement::Step::Failed: return Fill::Failed;
      case Statement::Step::Done: return Fill::Done;
    }
  }
}

bool Rows::full() const { return count >= kBatchRows || bytes.size() >= kBatchBytes; }

void Rows::clear() {
  cells.clear();
  bytes.clear();
  count = 0;
}

Pool::Pool(std::size_t threads) {
  for (std::size_t i = 1; i <= threads; ++i)
    if (!parallel::start_thread(threads_, [this, i] { work(i); })) break;
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  jobs_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::submit(std::function<void(std::size_t)> job, bool* done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(job), done});
  }
  // One thread takes the job; a caller in wait() may take it too.
  jobs_.notify_one();
  finished_.notify_all();
}

void Pool::run_first(std::unique_lock<std::mutex>& lock, std::size_t worker) {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  job.run(worker);
  lock.lock();
  *job.done = true;
  finished_.notify_all();
}

void Pool::work(std::size_t worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    jobs_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    run_first(lock, worker);
  }
}

void Pool::wait(const bool* done) {
  std::unique_lock lock(mutex_);
  while (!*done) {
    if (queue_.empty())
      finished_.wait(lock);
    else
      run_first(lock, 0);
  }
}

}  // namespace detail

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

namespace detail {

namespace {
constexpr std::size_t kMostConnections = 8;
}  // namespace

std::size_t span_connections(std::size_t workers) {
  // Beyond three, a quarter of the processors stays for the consumer and whatever else runs:
  // steppers wait for nothing but a processor, so more of them only queue for one.
  const std::size_t steppers = workers <= 3 ? workers : workers - workers / 4;
  return std::min(kMostConnections, std::max<std::size_t>(2, steppers));
}

}  // namespace detail

std::size_t row_workers(bool single_thread) { return single_thread ? 1 : parallel::available_processors(); }

}  // namespace qm::reader
