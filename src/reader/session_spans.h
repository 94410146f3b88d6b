#pragma once
// A query over a "sessions" table, whose WHERE clause comes last, run a span of rowids at a
// time.
#include <cstdint>
#include <string_view>

#include "reader/row_workers.h"

namespace qm::reader {

// `Query` narrowed to a span of rowids; `Width` rows a span.
template <const std::string_view& Query, std::uint64_t Width>
constexpr RowidSpans session_spans() {
  static_assert(Query.find("WHERE") != std::string_view::npos, "a span is added to the query's WHERE clause");
  return {"sessions", WhereClause::Last, Width};
}

}  // namespace qm::reader
