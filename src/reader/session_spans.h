#pragma once
// A query over a "sessions" table, whose WHERE clause comes last, run a span of rowids at a
// time (a table's rows come in rowid order).
#include <cstdint>
#include <string>
#include <string_view>

#include "reader/row_workers.h"

namespace qm::reader {

inline constexpr std::string_view kSessionRowidBounds =
    "SELECT (SELECT min(rowid) FROM sessions), (SELECT max(rowid) FROM sessions)";

// `query` narrowed to the rowids from ?1 to ?2, `width` rowids a span; `ranged` holds the
// narrowed query and must outlive the read.
inline RowidSpans session_spans(std::string_view query, std::uint64_t width, std::string& ranged) {
  ranged.assign(query);
  ranged += "    AND rowid BETWEEN ?1 AND ?2\nORDER BY rowid\n";
  return {kSessionRowidBounds, ranged, width};
}

}  // namespace qm::reader
