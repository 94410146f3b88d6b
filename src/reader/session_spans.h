#pragma once
// A query over a "sessions" table, whose WHERE clause comes last, run a span of rowids at a
// time.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "reader/rowid_spans.h"

namespace qm::reader {

// `query` narrowed to a span of rowids; `width` rows a span.
inline RowidSpans session_spans([[maybe_unused]] std::string_view query, std::uint64_t width) {
  assert(query.find("WHERE") != std::string_view::npos && "a span is added to the query's WHERE clause");
  return {"sessions", WhereClause::Last, width};
}

}  // namespace qm::reader
