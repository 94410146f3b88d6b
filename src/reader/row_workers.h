#pragma once
// Reading a large table faster than one thread can parse it: for_each_parsed_row turns each
// row into an item (parsing JSON columns, pricing) on worker threads and hands the items back
// on the calling thread in row order; neither the items nor their order depend on the number
// of workers. How the rows are stepped and shared out lives in row_workers.cpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reader/rowid_spans.h"
#include "reader/sqlite.h"

namespace qm::reader {

// How a column is copied: its text (as Row::text gives it), or SQLite's integer or float
// conversion. Every kind keeps whether the column was NULL.
enum class Column : std::uint8_t { Text, Integer, Real };

// Texts an item keeps beyond its row (the parser's strings do not outlive the next parse):
// copied beside the batch, valid until the item is consumed.
struct TextRef {
  std::uint32_t offset = 0, size = 0;
};
class KeptTexts {
 public:
  TextRef keep(std::string_view text);
  std::string_view operator[](TextRef ref) const { return std::string_view(bytes_).substr(ref.offset, ref.size); }
  // A name that many items of a batch repeat (a model, say), kept once and known by its
  // number: the consumer looks each one up once a batch. Numbers go from 0 to names() - 1.
  std::uint32_t keep_name(std::string_view name);
  std::string_view name(std::uint32_t number) const { return (*this)[names_[number]]; }
  std::size_t names() const { return names_.size(); }
  void clear() {
    bytes_.clear();
    names_.clear();
  }

 private:
  std::string bytes_;
  std::vector<TextRef> names_;
};

namespace detail {
struct Cell;
struct Rows;
}  // namespace detail

// The row being parsed, read as a Row is read: a row of a stepping connection, or one copied
// into a batch. Its views stay valid until the next row.
class RowView {
 public:
  // A copied row of `rows` (at(row) picks it), or the current row of a connection.
  RowView(const detail::Rows& rows, std::size_t width, std::vector<std::string>& scratch)
      : rows_(&rows), width_(width), scratch_(&scratch) {}
  RowView(const Row& row, std::vector<std::string>& scratch) : live_(&row), scratch_(&scratch) {}
  void at(std::size_t row) { first_ = row * width_; }

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  // Invalid UTF-8 sequences replaced by U+FFFD; none for NULL.
  std::optional<std::string_view> text(int column) const;
  // The bytes as SQLite gave them (not checked for UTF-8); none for NULL.
  std::optional<std::string_view> bytes(int column) const;
  // The bytes that bytes(column) gave, followed by the JSON parser's padding, so that
  // StrictParser::parse reads them in place: a JSON column is parsed as it is, and made text
  // only when that fails. Taking them saves asking SQLite for them again.
  std::string_view padded(int column, std::string_view bytes) const;

 private:
  const detail::Cell& cell(int column) const;

  const Row* live_ = nullptr;
  const detail::Rows* rows_ = nullptr;  // the texts in it are followed by the padding
  std::size_t width_ = 0, first_ = 0;
  std::vector<std::string>* scratch_;  // per column: a padded copy, text made of invalid UTF-8
};

// The expect_rows of a consumer that has no use for the number.
struct AnyRows {
  void operator()(std::uint64_t) const {}
};

// The number of threads that parse rows: 1 under --single-thread, else the processors.
std::size_t row_workers(bool single_thread);

// Runs `sql` over the database as for_each_row does (one state of it, the same debug lines
// and outcomes), copying the columns of each row as `columns` says where rows are copied.
// make_parse() is called once per worker and gives
// `parse(const RowView&, KeptTexts&) -> std::optional<Item>`;
// then `consume(std::span<const std::optional<Item>>, const KeptTexts&)` is called on this
// thread with the items of each batch (none for rows that gave none), batch after batch in
// row order: a consumer can look ahead within a batch (to prefetch, say). When the rows are
// read again, discard() first drops all that consume() took.
//
// With `spans`, a large table is stepped on several connections at once, span after span of
// rowids, each connection parsing the rows it steps, where that gives the rows of `sql` in
// its own order and the connections read one state (see rowid_spans.h). Else, once a second
// batch is due, stepping moves to a thread of its own, workers parse the batches it copies,
// and this thread only takes the parsed batches back. Where the table is cut into spans,
// expect_rows(n) is told on this thread before the first batch that the rows are at most n,
// for a consumer that makes room ahead.
template <typename Item, typename MakeParse, typename Consume, typename Discard, typename ExpectRows = AnyRows>
DatabaseRead for_each_parsed_row(const std::filesystem::path& path, std::string_view label, std::string_view sql,
                                 bool debug, std::span<const Column> columns, std::size_t workers, MakeParse make_parse,
                                 Consume consume, Discard discard, std::optional<RowidSpans> spans = std::nullopt,
                                 ExpectRows expect_rows = {});

// What follows joins the reader's typed pieces to the engine, which knows no item type: it
// calls them once a batch or span (and once a worker), never once a row.
namespace detail {

struct Cell {
  std::int64_t integer = 0;
  double real = 0.0;
  std::uint32_t offset = 0, size = 0;  // of a text, in Rows::bytes
  bool null = true;
};

// The copied rows of one batch.
struct Rows {
  std::vector<Cell> cells;  // row after row
  std::string bytes;        // the texts, each followed by the JSON parser's padding
  std::size_t count = 0;
};

// The rows one parser takes at one go, each in turn: the copied rows of a batch, or those
// of a span as its connection steps them.
class RowSource {
 public:
  RowSource(const Rows& rows, std::size_t width, std::vector<std::string>& scratch)
      : row_(rows, width, scratch), rows_(&rows) {}
  RowSource(Statement& stmt, std::vector<std::string>& scratch) : row_(stmt.row(), scratch), stmt_(&stmt) {}

  // Calls on_row(const RowView&) for every row in turn.
  template <typename OnRow>
  void each(OnRow on_row) {
    if (stmt_) {
      for (Statement::Step step; (step = stmt_->step()) != Statement::Step::Done;) {
        if (step == Statement::Step::Failed) {
          failed_ = true;
          return;
        }
        on_row(std::as_const(row_));
      }
      return;
    }
    for (std::size_t r = 0, count = rows_->count; r < count; ++r) {
      row_.at(r);
      on_row(std::as_const(row_));
    }
  }
  // Whether the rows ended at a step that failed (the statement says why).
  bool failed() const { return failed_; }

 private:
  RowView row_;
  Statement* stmt_ = nullptr;   // stepped for each row
  const Rows* rows_ = nullptr;  // else read row after row
  bool failed_ = false;
};

// The items of the rows of one batch or span, of the reader's type, and the texts they keep.
class ParsedBatch {
 public:
  virtual ~ParsedBatch() = default;
  virtual void clear() = 0;  // the items and the texts

  KeptTexts texts;
};

// One worker's parse: every row of `rows` becomes an item of `into`.
class RowParser {
 public:
  virtual ~RowParser() = default;
  virtual void parse(RowSource& rows, ParsedBatch& into) = 0;
};

// The reader's typed pieces of one read, as the engine calls them.
class ReaderPieces {
 public:
  virtual ~ReaderPieces() = default;
  virtual std::unique_ptr<ParsedBatch> batch() = 0;  // an empty one
  virtual std::unique_ptr<RowParser> parser() = 0;   // on the thread of the worker it serves
  virtual void take(const ParsedBatch& batch) = 0;   // on the reading thread, in row order
  virtual void discard() = 0;
  virtual void expect_rows(std::uint64_t rows) = 0;
};

// The engine: for_each_parsed_row without its types.
DatabaseRead read_parsed_rows(const std::filesystem::path& path, std::string_view label, std::string_view sql,
                              bool debug, std::span<const Column> columns, std::size_t workers,
                              const std::optional<RowidSpans>& spans, ReaderPieces& reader);

}  // namespace detail

inline const detail::Cell& RowView::cell(int column) const {
  return rows_->cells[first_ + static_cast<std::size_t>(column)];
}
inline bool RowView::is_null(int column) const { return live_ ? live_->is_null(column) : cell(column).null; }
inline std::int64_t RowView::int64(int column) const { return live_ ? live_->int64(column) : cell(column).integer; }
inline double RowView::real(int column) const { return live_ ? live_->real(column) : cell(column).real; }

template <typename Item, typename MakeParse, typename Consume, typename Discard, typename ExpectRows>
DatabaseRead for_each_parsed_row(const std::filesystem::path& path, std::string_view label, std::string_view sql,
                                 bool debug, std::span<const Column> columns, std::size_t workers, MakeParse make_parse,
                                 Consume consume, Discard discard, std::optional<RowidSpans> spans,
                                 ExpectRows expect_rows) {
  using Parse = decltype(make_parse());
  struct Batch final : detail::ParsedBatch {
    std::vector<std::optional<Item>> items;

    void clear() override {
      items.clear();
      texts.clear();
    }
  };
  struct Parser final : detail::RowParser {
    Parse row;

    explicit Parser(MakeParse& make) : row(make()) {}
    void parse(detail::RowSource& rows, detail::ParsedBatch& into) override {
      auto& batch = static_cast<Batch&>(into);
      rows.each([&](const RowView& r) { batch.items.emplace_back(row(r, batch.texts)); });
    }
  };
  struct Pieces final : detail::ReaderPieces {
    MakeParse& make_parse;
    Consume& consume;
    Discard& discard_all;
    ExpectRows& expect;

    Pieces(MakeParse& m, Consume& c, Discard& d, ExpectRows& e) : make_parse(m), consume(c), discard_all(d), expect(e) {}
    std::unique_ptr<detail::ParsedBatch> batch() override { return std::make_unique<Batch>(); }
    std::unique_ptr<detail::RowParser> parser() override { return std::make_unique<Parser>(make_parse); }
    void take(const detail::ParsedBatch& batch) override {
      const auto& items = static_cast<const Batch&>(batch).items;
      consume(std::span<const std::optional<Item>>(items), batch.texts);
    }
    void discard() override { discard_all(); }
    void expect_rows(std::uint64_t rows) override { expect(rows); }
  } pieces(make_parse, consume, discard, expect_rows);
  return detail::read_parsed_rows(path, label, sql, debug, columns, workers, spans, pieces);
}

}  // namespace qm::reader
