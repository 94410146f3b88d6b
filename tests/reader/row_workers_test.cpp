// Rows parsed on workers: the same items, in row order, as one thread reading them, across
// many batches and whatever the number of workers.
#include "reader/row_workers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "kit/env.h"
#include "kit/sqlite.h"
#include "parallel.h"
#include "reader/rowid_spans.h"
#include "worker_budget.h"

namespace qm::reader {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::int64_t n = 0;
  double r = 0.0;
  std::optional<std::string> text;  // as the consumer saw it
  bool null_n = false;

  bool operator==(const Item&) const = default;
};

constexpr std::string_view kTable = "CREATE TABLE t (n INTEGER, r REAL, s TEXT)";

// Rows of every kind of cell, some passed over, texts long and short, some not UTF-8; with
// `rowid`, each row's "rowid" is rowid(i) (the rowid's, unless `schema` has a column so named).
void table(const fs::path& path, int rows, const std::function<kit::SqlValue(int)>& rowid = {},
           std::string_view schema = kTable) {
  std::vector<kit::SqlRow> values;
  for (int i = 0; i < rows; ++i) {
    kit::SqlValue text = std::string(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26)) + std::to_string(i);
    if (i % 97 == 0) text = nullptr;
    if (i % 89 == 0) text = std::string("bad\xff") + std::to_string(i);
    kit::SqlValue n = static_cast<std::int64_t>(i * 7);
    if (i % 13 == 0) n = nullptr;
    values.push_back({std::move(n), i * 0.25, std::move(text)});
    if (rowid) values.back().insert(values.back().begin(), rowid(i));
  }
  kit::SqliteFile db(path);
  db.exec(std::string(schema) + "; BEGIN");  // one commit, not one per row
  if (rowid)
    db.insert("t", {"rowid", "n", "r", "s"}, values);
  else
    db.insert("t", {"n", "r", "s"}, values);
  db.exec("COMMIT");
}

constexpr std::string_view kQuery = "SELECT n, r, s FROM t";
constexpr RowidSpans kSpans{"t", WhereClause::None, 512};
constexpr Column kColumns[] = {Column::Integer, Column::Real, Column::Text};

std::vector<Item> by_one_thread(const fs::path& db, std::string_view query = kQuery) {
  std::vector<Item> items;
  for_each_row(
      db, "Test", query, false,
      [&](const Row& row) {
        if (row.int64(0) % 5 == 1) return;  // passed over
        Item it{row.int64(0), row.real(1), std::nullopt, row.is_null(0)};
        if (auto t = row.text(2)) it.text = std::string(*t);
        items.push_back(std::move(it));
      },
      [&] { items.clear(); });
  return items;
}

std::vector<Item> by_workers(const fs::path& db, std::size_t workers, std::optional<RowidSpans> spans = std::nullopt,
                             std::string_view query = kQuery) {
  std::vector<Item> items;
  struct Parsed {
    std::int64_t n;
    double r;
    std::optional<TextRef> text;
    bool null_n;
  };
  auto make_parse = [] {
    return [](const RowView& row, KeptTexts& kept) -> std::optional<Parsed> {
      if (row.int64(0) % 5 == 1) return std::nullopt;
      auto text = row.text(2);
      if (const auto bytes = row.bytes(2)) {
        const auto padded = row.padded(2, *bytes);
        if (padded.data()[padded.size()] != '\0' || padded != *bytes) ADD_FAILURE() << "no padding after the bytes";
      }
      return Parsed{row.int64(0), row.real(1), text ? std::optional(kept.keep(*text)) : std::nullopt, row.is_null(0)};
    };
  };
  const auto read = for_each_parsed_row<Parsed>(
      db, "Test", query, false, kColumns, workers, make_parse,
      [&](std::span<const std::optional<Parsed>> batch, const KeptTexts& kept) {
        for (const auto& p : batch) {
          if (!p) continue;
          Item it{p->n, p->r, std::nullopt, p->null_n};
          if (p->text) it.text = std::string(kept[*p->text]);
          items.push_back(std::move(it));
        }
      },
      [&] { ADD_FAILURE() << "read again"; }, spans);
  EXPECT_EQ(read.end, DatabaseRead::End::Read);
  return items;
}

TEST(RowWorkers, TheSameItemsInRowOrderWhateverTheWorkers) {
  kit::TempDir t;
  table(t / "big.db", 20'000);  // many batches, by count and by size
  table(t / "small.db", 3);     // less than one batch
  kit::SqliteFile(t / "empty.db").exec("CREATE TABLE t (n INTEGER, r REAL, s TEXT)");
  for (const char* name : {"big.db", "small.db", "empty.db"}) {
    const auto want = by_one_thread(t / name);
    for (std::size_t workers : {1u, 2u, 8u}) EXPECT_EQ(by_workers(t / name, workers), want) << name << " " << workers;
  }
}

// Rowids that cross zero, not in the order of insertion, far apart: spans as wide as their rows take.
std::int64_t spread(int i) { return (i % 2 ? 1 : -1) * static_cast<std::int64_t>(i) * 97 + (i % 3) * 5; }
// Rowids as far apart as they go, around rows close together.
std::int64_t extremes(int i) {
  if (i == 0) return std::numeric_limits<std::int64_t>::min();
  if (i == 1) return std::numeric_limits<std::int64_t>::max();
  return i;
}

TEST(RowWorkers, RowidSpansOnSeveralConnectionsGiveTheRowsOfOneQuery) {
  kit::TempDir t;
  table(t / "spread.db", 20'000, spread);
  table(t / "extremes.db", 5'000, extremes);
  table(t / "wal.db", 20'000, spread);
  kit::SqliteFile writer(t / "wal.db");  // the log stays while the agent is open
  writer.wal().exec("SELECT count(*) FROM t");  // which opens it
  kit::SqliteFile(t / "empty.db").exec("CREATE TABLE t (n INTEGER, r REAL, s TEXT)");
  for (const char* name : {"spread.db", "extremes.db", "wal.db", "empty.db"}) {
    const auto want = by_one_thread(t / name);
    for (std::size_t workers : {1u, 3u, 8u}) EXPECT_EQ(by_workers(t / name, workers, kSpans), want) << name << " " << workers;
  }

  table(t / "closed-wal.db", 20'000, spread);
  {
    kit::SqliteFile closed(t / "closed-wal.db");
    closed.wal();
  }  // no log beside it: read as immutable
  for (const char* name : {"spread.db", "closed-wal.db", "wal.db"}) {
    const auto plan = ReadPlan::make(t / name, true);
    auto db = Database::open(plan);
    ASSERT_TRUE(db);
    auto begun = detail::begin_spans(*db, plan, kQuery, kSpans, 4);
    ASSERT_TRUE(begun && detail::cut_spans(*begun)) << name;
    const detail::Spans& spans = begun->spans;
    EXPECT_EQ(spans.at(0).first, spread(19'998));
    EXPECT_EQ(spans.at(spans.count() - 1).second, spread(19'999));
    EXPECT_TRUE(detail::join_spans(plan, spans));
    detail::Spans other = spans;
    other.last += 1;  // as if a row was appended before the second connection began
    EXPECT_FALSE(detail::join_spans(plan, other));
    // Only a live log needs the watch, which sees the agent's commits.
    ASSERT_EQ(begun->watch.has_value(), std::string_view(name) == "wal.db") << name;
    if (!begun->watch) continue;
    EXPECT_TRUE(begun->watch->none_since());
    writer.exec("UPDATE t SET n = n + 1 WHERE rowid = " + std::to_string(spread(5)));
    EXPECT_FALSE(begun->watch->none_since());
  }
  // The spans begin at rows: the first row alone, the rows close together in two, the last alone.
  const auto plan = ReadPlan::make(t / "extremes.db", true);
  auto db = Database::open(plan);
  ASSERT_TRUE(db);
  auto begun = detail::begin_spans(*db, plan, kQuery, kSpans, 2);
  ASSERT_TRUE(begun && detail::cut_spans(*begun));
  EXPECT_EQ(begun->spans.starts.front(), extremes(0));
  EXPECT_EQ(begun->spans.starts[1], 2);
  EXPECT_EQ(begun->spans.starts.back(), extremes(1));
  EXPECT_EQ(begun->spans.count(), 4'998u / 512 + 3);
  const auto empty_plan = ReadPlan::make(t / "empty.db", true);
  auto empty = Database::open(empty_plan);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(detail::begin_spans(*empty, empty_plan, kQuery, kSpans, 2));
}

kit::SqlValue reversed_with_nulls(int i) {
  if (i % 4000 == 7) return nullptr;
  return std::int64_t{50'000 - i};
}
std::int64_t far_last(int i) { return i == 20'000 ? 2'000'000'000 : i + 1; }

// Several connections read what one reads only where its query reads the table in rowid order
// under a name that means the rowid; the spans begin at rows.
TEST(RowWorkers, SpansOnlyWhereTheyGiveTheOrderOfTheQueryItself) {
  kit::TempDir t;
  // An index that holds the query's columns, narrower than the table: read in the index's order.
  table(t / "covering.db", 20'000, {},
        "CREATE TABLE t (n INTEGER, r REAL, s TEXT, wide TEXT); CREATE INDEX by_text ON t (s, n, r)");
  // A column named "rowid", some of it NULL: the rowid is still the table's.
  table(t / "rowid-column.db", 20'000, reversed_with_nulls,
        "CREATE TABLE t (rowid INTEGER, n INTEGER, r REAL, s TEXT)");
  // Every name of the rowid a column's.
  table(t / "shadowed.db", 20'000, reversed_with_nulls,
        "CREATE TABLE t (rowid INTEGER, _rowid_ INTEGER, oid INTEGER, n INTEGER, r REAL, s TEXT)");
  // No rowid, its key called so.
  table(t / "without-rowid.db", 20'000, spread, "CREATE TABLE t (rowid INTEGER PRIMARY KEY, n, r, s) WITHOUT ROWID");
  // One row far from the others.
  table(t / "far.db", 20'001, far_last);
  // A WHERE clause whose last term is not all of it: the span would narrow only that term.
  table(t / "either.db", 20'000);
  constexpr std::string_view kEither = "SELECT n, r, s FROM t WHERE n > 7000 OR s IS NULL";
  struct Case {
    const char* db;
    std::string_view query;
    WhereClause where;
    bool spans;
  };
  for (const Case& c : {Case{"covering.db", kQuery, WhereClause::None, false},
                        Case{"rowid-column.db", kQuery, WhereClause::None, true},
                        Case{"shadowed.db", kQuery, WhereClause::None, false},
                        Case{"without-rowid.db", kQuery, WhereClause::None, false},
                        Case{"far.db", kQuery, WhereClause::None, true},
                        Case{"either.db", kEither, WhereClause::Last, false}}) {
    const RowidSpans spans{kSpans.table, c.where, kSpans.width};
    const auto want = by_one_thread(t / c.db, c.query);
    for (std::size_t workers : {1u, 3u, 8u})
      EXPECT_EQ(by_workers(t / c.db, workers, spans, c.query), want) << c.db << " " << workers;
    const auto plan = ReadPlan::make(t / c.db, true);
    auto db = Database::open(plan);
    ASSERT_TRUE(db);
    auto begun = detail::begin_spans(*db, plan, c.query, spans, 2);
    ASSERT_EQ(begun.has_value(), c.spans) << c.db;
    if (!begun) continue;
    ASSERT_TRUE(detail::cut_spans(*begun)) << c.db;
    EXPECT_EQ(begun->spans.first, 1) << c.db;
    if (c.db != std::string_view("far.db")) continue;
    // Spans of the rows close together and the far row's, bounding no more rows than they hold.
    EXPECT_EQ(begun->spans.count(), 20'000u / 512 + 2);
    EXPECT_EQ(begun->spans.starts.back(), 2'000'000'000);
    EXPECT_LE(begun->spans.rows, 20'000u + 512);
  }
  // The index's order is not the rowids'.
  EXPECT_NE(by_one_thread(t / "covering.db"), by_one_thread(t / "covering.db", "SELECT n, r, s FROM t NOT INDEXED"));
}

TEST(RowWorkers, FailuresAreTheDebugLinesOfOneThread) {
  kit::TempDir t;
  kit::SqliteFile(t / "other.db").exec("CREATE TABLE other (x)");
  auto never = [] { return [](const RowView&, KeptTexts&) -> std::optional<int> { return 1; }; };
  auto none = [](std::span<const std::optional<int>>, const KeptTexts&) { ADD_FAILURE(); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(for_each_parsed_row<int>(t / "other.db", "Test", kQuery, true, kColumns, 4, never, none, [] {}).end,
            DatabaseRead::End::OtherSchema);
  EXPECT_EQ(for_each_parsed_row<int>(t / "gone.db", "Test", kQuery, true, kColumns, 4, never, none, [] {}).end,
            DatabaseRead::End::Unreadable);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read Test database: " + (t / "other.db").string() +
                                                        "\nFailed to open Test database: " + (t / "gone.db").string() + "\n");
}

}  // namespace
}  // namespace qm::reader

namespace qm::reader {
namespace {

// Workers asked for beyond the process's budget are not given: with one slot or two the
// rows are read alone or on fewer connections, the items the same.
TEST(RowWorkers, TheBudgetBoundsTheWorkersGivenTheSameItems) {
  kit::TempDir t;
  table(t / "big.db", 20'000);
  table(t / "spread.db", 20'000, spread);
  for (std::size_t budget : {1u, 2u}) {
    parallel::set_worker_budget(budget);
    EXPECT_EQ(by_workers(t / "big.db", 8), by_one_thread(t / "big.db")) << budget;
    EXPECT_EQ(by_workers(t / "spread.db", 8, kSpans), by_one_thread(t / "spread.db")) << budget;
  }
  parallel::set_worker_budget(parallel::available_processors());
}

}  // namespace
}  // namespace qm::reader
