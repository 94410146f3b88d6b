#include "reader/rowid_spans.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qm::reader::detail {

namespace {

// Spans beyond this many, their rows scattered in small clusters, are read on one connection:
// cutting them would take longer than the connections save.
constexpr std::size_t kMostSpans = 1u << 16;
// The rows after a span's first whose rowids tell how far apart the rows lie there.
constexpr std::size_t kProbeRows = 8;

// Whether the query's plan is the one step `step` ("SCAN t", say), as SQLite words it now or
// as it did before 3.36 ("SCAN TABLE t").
bool plan_is(Database& db, std::string_view sql, std::string_view step) {
  const auto steps = db.plan(sql);
  if (!steps || steps->size() != 1) return false;
  if (steps->front() == step) return true;
  const std::size_t verb = step.find(' ');
  return verb != std::string_view::npos &&
         steps->front() == std::string(step.substr(0, verb)) + " TABLE" + std::string(step.substr(verb));
}

// Begins a read transaction and reads the table's first and last rowid.
std::optional<std::pair<std::int64_t, std::int64_t>> begin_with_bounds(Database& db, const std::string& bounds) {
  if (!db.exec("BEGIN")) return std::nullopt;
  auto stmt = db.prepare(bounds);
  if (!stmt || stmt->step() != Statement::Step::Row || stmt->row().is_null(0) || stmt->row().is_null(1))
    return std::nullopt;
  return std::pair{stmt->row().int64(0), stmt->row().int64(1)};
}

// The rowids of the rows from ?1 on, a span's first and those that tell how wide it is.
std::string probe_sql(const std::string& table, const std::string& rowid) {
  return "SELECT " + rowid + " FROM " + table + " WHERE " + rowid + " >= ?1 ORDER BY " + rowid + " LIMIT " +
         std::to_string(kProbeRows + 1);
}

// The first name of the three that SQLite takes for the rowid that is not a column of the
// table's own; none for a table without rowids. The plan tells: only the real rowid is
// searched as the integer primary key.
std::optional<std::string> rowid_name(Database& db, const std::string& table) {
  const std::string search = "SEARCH " + table + " USING INTEGER PRIMARY KEY (rowid>?)";
  for (const char* name : {"_rowid_", "rowid", "oid"})
    if (plan_is(db, probe_sql(table, name), search)) return name;
  return std::nullopt;
}

}  // namespace

// Spans that begin at a row, each as wide as `width` rows take where it begins, and the rows
// they hold at most.
bool cut_spans(SpanStart& start) {
  Spans& spans = start.spans;
  spans.starts.clear();
  spans.rows = 0;
  Statement& probe = start.probe;
  const std::uint64_t width = spans.width;
  // Unsigned differences of rowids: they cross zero without overflow.
  auto after = [](std::int64_t from, std::int64_t to) {
    return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  };
  std::int64_t from = spans.first;
  std::uint64_t wide = 0;  // the rowids of the last span found
  std::array<std::int64_t, kProbeRows + 1> rowids{};
  for (;;) {
    probe.reset();
    if (!probe.bind_int64(1, from)) return false;
    std::size_t rows = 0;
    for (Statement::Step step; (step = probe.step()) != Statement::Step::Done;) {
      if (step == Statement::Step::Failed) return false;
      rowids[rows++] = probe.row().int64(0);
    }
    // No row from `from` on: the last span ends at the last row.
    if (rows == 0) {
      if (spans.starts.empty()) return false;
      spans.rows += std::min(wide, after(spans.starts.back(), spans.last) + 1);
      return true;
    }
    const std::int64_t start = rowids[0];
    // Between the last span's end and this row there is none.
    if (!spans.starts.empty()) spans.rows += std::min(wide, after(spans.starts.back(), start));
    if (spans.starts.size() == kMostSpans) return false;
    spans.starts.push_back(start);
    if (rows <= kProbeRows) {  // the last rows
      spans.rows += rows;
      return true;
    }
    // The rows lie as far apart as the middle one of these gaps says: a row far from the others
    // among them does not stretch the span over the rows beyond.
    std::array<std::uint64_t, kProbeRows> gaps{};
    for (std::size_t i = 0; i < kProbeRows; ++i) gaps[i] = after(rowids[i], rowids[i + 1]);
    std::nth_element(gaps.begin(), gaps.begin() + kProbeRows / 2, gaps.end());
    const std::uint64_t gap = gaps[kProbeRows / 2];
    wide = gap > std::numeric_limits<std::uint64_t>::max() / width ? std::numeric_limits<std::uint64_t>::max()
                                                                   : width * gap;
    if (wide > after(start, spans.last)) {
      spans.rows += std::min(wide, after(start, spans.last) + 1);
      return true;
    }
    from = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + wide);
  }
}

std::pair<std::int64_t, std::int64_t> Spans::at(std::size_t span) const {
  if (span + 1 == starts.size()) return {starts[span], last};
  return {starts[span], starts[span + 1] - 1};
}

std::optional<SpanStart> begin_spans(Database& first, const ReadPlan& plan, std::string_view sql,
                                     const RowidSpans& query, std::size_t connections) {
  if (query.width == 0) return std::nullopt;
  // The watch looks before the first connection begins.
  std::optional<CommitWatch> watch;
  if (!plan.immutable() && first.write_ahead()) {
    auto db = Database::open(plan, false);
    if (!db) return std::nullopt;
    const auto version = db->data_version();
    if (!version) return std::nullopt;
    watch = CommitWatch{std::move(*db), *version};
  }
  // The read begins before the plans are asked for: they are of the schema it reads.
  if (!first.exec("BEGIN")) return std::nullopt;
  if (auto version = first.prepare("PRAGMA schema_version"); !version || version->step() != Statement::Step::Row)
    return std::nullopt;
  const std::string table(query.table);
  if (!plan_is(first, sql, "SCAN " + table)) return std::nullopt;
  const auto rowid = rowid_name(first, table);
  if (!rowid) return std::nullopt;
  const std::string& n = *rowid;
  Spans spans;
  spans.bounds = "SELECT (SELECT min(" + n + ") FROM " + table + "), (SELECT max(" + n + ") FROM " + table + ")";
  spans.ranged = std::string(sql) + (query.where == WhereClause::Last ? "\nAND " : "\nWHERE ") + n +
                 " BETWEEN ?1 AND ?2 ORDER BY " + n;
  // A plan that searches the span's rowids has the span as a condition of every row it gives,
  // beside the query's own (terms joined by OR would have it narrow only one of them).
  if (!plan_is(first, spans.ranged, "SEARCH " + table + " USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"))
    return std::nullopt;
  auto bounds = first.prepare(spans.bounds);
  if (!bounds || bounds->step() != Statement::Step::Row || bounds->row().is_null(0) || bounds->row().is_null(1))
    return std::nullopt;
  spans.first = bounds->row().int64(0);
  spans.last = bounds->row().int64(1);
  // A database that went over to a write-ahead log meanwhile has no watch.
  if (!watch && !plan.immutable() && first.write_ahead()) return std::nullopt;
  // Each span holds `width` rowids at least.
  const std::uint64_t rowids = static_cast<std::uint64_t>(spans.last) - static_cast<std::uint64_t>(spans.first);
  if (rowids / query.width + 1 < 2 * connections) return std::nullopt;
  spans.width = query.width;
  auto probe = first.prepare(probe_sql(table, n));
  auto stmt = first.prepare(spans.ranged);
  if (!probe || !stmt) return std::nullopt;
  return SpanStart{std::move(spans), SpanReader{std::nullopt, std::move(*stmt)}, std::move(*probe), std::move(watch)};
}

std::optional<SpanReader> join_spans(const ReadPlan& plan, const Spans& spans) {
  // No busy wait: a writer waiting for the first connection's lock would wait for this one.
  auto db = Database::open(plan, false);
  if (!db) return std::nullopt;
  db->scan_only();
  if (begin_with_bounds(*db, spans.bounds) != std::pair{spans.first, spans.last}) return std::nullopt;
  auto stmt = db->prepare(spans.ranged);
  if (!stmt) return std::nullopt;
  return SpanReader{std::move(*db), std::move(*stmt)};
}

}  // namespace qm::reader::detail
