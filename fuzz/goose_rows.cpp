// Goose's sessions databases (the first byte chooses): rows of a sessions table of the newest
// shape (with the session's cost) written into a fresh database read the same twice, and the
// same again with every row written twice (a session counts once); the same rows read the
// same from the table of each older schema version, the columns it lacks being NULL; any
// bytes as the database file are read without writing to it or beside it.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "adapter/goose/reader.h"
#include "database.h"
#include "support.h"

namespace {

// Version 13 on: the session's cost.
constexpr std::string_view kCostSchema =
    "CREATE TABLE sessions (id TEXT, model_config_json TEXT, provider_name TEXT, created_at TEXT, "
    "total_tokens INTEGER, input_tokens INTEGER, output_tokens INTEGER, accumulated_total_tokens INTEGER, "
    "accumulated_input_tokens INTEGER, accumulated_output_tokens INTEGER, accumulated_cost REAL)";
constexpr std::string_view kCostInsert = "INSERT INTO sessions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Versions 6 to 12: the model's columns, no cost.
constexpr std::string_view kSchema =
    "CREATE TABLE sessions (id TEXT, model_config_json TEXT, provider_name TEXT, created_at TEXT, "
    "total_tokens INTEGER, input_tokens INTEGER, output_tokens INTEGER, accumulated_total_tokens INTEGER, "
    "accumulated_input_tokens INTEGER, accumulated_output_tokens INTEGER)";
constexpr std::string_view kInsert = "INSERT INTO sessions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// Before version 6: no model.
constexpr std::string_view kVersion5Schema =
    "CREATE TABLE sessions (id TEXT, created_at TEXT, total_tokens INTEGER, input_tokens INTEGER, "
    "output_tokens INTEGER, accumulated_total_tokens INTEGER, accumulated_input_tokens INTEGER, "
    "accumulated_output_tokens INTEGER)";
constexpr std::string_view kVersion5Insert = "INSERT INTO sessions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::size_t kConfig = 1, kProvider = 2, kCost = 10;

// The database the reader finds through GOOSE_PATH_ROOT.
const std::filesystem::path& sessions_db() {
  static const auto path = [] {
    const auto root = fuzzing::scratch_directory() / "goose";
    std::filesystem::create_directories(root / "data/sessions");
    ::setenv("GOOSE_PATH_ROOT", root.c_str(), 1);
    return root / "data/sessions/sessions.db";
  }();
  return path;
}

// The rows without the fields at `columns`.
fuzzing::Rows without(fuzzing::Rows rows, std::initializer_list<std::size_t> columns) {
  for (auto& row : rows)
    for (auto it = columns.end(); it != columns.begin();) row.erase(row.begin() + static_cast<std::ptrdiff_t>(*--it));
  return rows;
}

// The rows with NULL in the fields at `columns`.
fuzzing::Rows with_null(fuzzing::Rows rows, std::initializer_list<std::size_t> columns) {
  for (auto& row : rows)
    for (std::size_t c : columns) row[c] = {};
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& table = fuzzing::compiled_prices();
  const auto& options = fuzzing::single_thread_utc();
  const auto& db = sessions_db();
  auto read = [&](std::string_view schema, std::string_view insert, const fuzzing::Rows& rows) {
    fuzzing::fresh_database(db, schema, insert, rows);
    auto usage = qm::goose::parser::load_goose_usage(options, table);
    FUZZ_CHECK(usage.has_value());
    return std::move(usage->rows);
  };
  if (data[0] % 2) {
    fuzzing::raw_database(db, text);
    (void)qm::goose::parser::load_goose_usage(options, table);
    std::ifstream in(db, std::ios::binary);
    FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(in), {}) == text);
    FUZZ_CHECK(std::distance(std::filesystem::directory_iterator(db.parent_path()), {}) == 1);
    return 0;
  }
  auto rows = fuzzing::rows_of(text, 11);
  if (data[0] % 4 == 0) {
    const auto usage = read(kCostSchema, kCostInsert, rows);
    FUZZ_CHECK(qm::goose::parser::load_goose_usage(options, table)->rows == usage);
    const std::size_t count = rows.size();
    for (std::size_t i = 0; i < count; ++i) rows.push_back(rows[i]);
    FUZZ_CHECK(read(kCostSchema, kCostInsert, rows) == usage);
    return 0;
  }
  // A table without the cost reads as one whose costs are all NULL; one without the model's
  // columns as one whose models are all NULL.
  FUZZ_CHECK(read(kSchema, kInsert, without(rows, {kCost})) ==
             read(kCostSchema, kCostInsert, with_null(rows, {kCost})));
  FUZZ_CHECK(read(kVersion5Schema, kVersion5Insert, without(rows, {kConfig, kProvider, kCost})) ==
             read(kSchema, kInsert, without(with_null(rows, {kConfig, kProvider}), {kCost})));
  return 0;
}
