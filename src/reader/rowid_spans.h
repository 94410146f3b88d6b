#pragma once
// A table read on several connections at once, a span of rowids each, in the order that one
// connection stepping the reader's own query reads it. That order is the rowids' only where the
// query's plan is a plain scan of a table with rowids (an index that holds the columns would
// be read in its own order instead), and a span is a span of rowids only where the name used
// for them means the real rowid (a column of the table may be called "rowid"). Spans are cut
// where the rows are: each begins at a row and is as wide as `width` rows take where it
// begins, so a few rows far from the others make no run of empty spans.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reader/read_plan.h"
#include "reader/sqlite.h"

namespace qm::reader {

// Where the reader's query has its WHERE clause: a span narrows it with "WHERE ..." or, to the
// clause that comes last, "AND ...".
enum class WhereClause : std::uint8_t { None, Last };

// A query over one table that can also be run over a span of rowids.
struct RowidSpans {
  std::string_view table;  // the table it scans, a plain name
  WhereClause where;
  std::uint64_t width;  // rows in a span: a few batches' worth
};

namespace detail {

// A table's rowids cut into spans, and the queries that read them.
struct Spans {
  std::int64_t first = 0, last = 0;  // the table's first and last rowid
  std::uint64_t width = 0;           // rows in a span
  std::vector<std::int64_t> starts;  // each span's first rowid, a row's; a span ends where the next begins
  std::uint64_t rows = 0;            // the spans hold at most this many rows
  std::string bounds;                // the first and the last rowid
  std::string ranged;                // the query's rows with rowids from ?1 to ?2 (both in), in rowid order

  std::size_t count() const { return starts.size(); }
  std::pair<std::int64_t, std::int64_t> at(std::size_t span) const;
};

// A connection stepping spans, in a read transaction.
struct SpanReader {
  std::optional<Database> db;  // none for the first connection, owned by the caller
  Statement stmt;
};
// Under a write-ahead log each connection reads the state of the moment it begins: a
// connection of its own looks for commits before the first one begins and after the last
// one began. Every one read the first one's state when none came in between.
struct CommitWatch {
  Database db;
  std::int64_t version = 0;

  bool none_since() { return db.data_version() == version; }
};
struct SpanStart {
  Spans spans;  // not yet cut
  SpanReader first;
  Statement probe;                   // of the first connection, for cut_spans
  std::optional<CommitWatch> watch;  // under a write-ahead log
};
// Begins a read transaction on the first connection, which stays open while others join,
// ready to cut the table into spans; none when `sql` is not read in rowid order, no name for
// the rowid means the real one, or the table is too small to share among `connections`.
std::optional<SpanStart> begin_spans(Database& first, const ReadPlan& plan, std::string_view sql,
                                     const RowidSpans& query, std::size_t connections);
// Cuts the table into spans on the first connection, while no other thread uses it (the
// others may join meanwhile); false when its rows lie too scattered, or a step failed.
bool cut_spans(SpanStart& start);
// Another connection that reads the state the first one reads: it opens as the first one did
// and begins its read transaction while the first one's is open, so that under a rollback
// journal no writer can commit in between (an immutable file is checked after the read, a
// write-ahead log by the watch once all joined); and it saw the same first and last rowid.
// None otherwise.
std::optional<SpanReader> join_spans(const ReadPlan& plan, const Spans& spans);

}  // namespace detail
}  // namespace qm::reader
