// OpenClaw's agent databases (the first byte chooses): rows of a transcript table written
// into a fresh database give what the same events give as session logs, one per session in
// the session's order, and what the two together give (an archived log counts once); the
// same twice. Any bytes as the database file are read without writing to it or beside it.
#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "adapter/openclaw/reader.h"
#include "database.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema =
    "CREATE TABLE transcript_events (session_id TEXT, seq INTEGER, event_json TEXT, created_at INTEGER)";
constexpr std::string_view kInsert = "INSERT INTO transcript_events VALUES (?1, ?2, ?3, ?4)";

// A data directory with one agent: its database, its archive of imported logs.
struct Root {
  fs::path path;
  fs::path db() const { return path / "agents/a/agent/openclaw-agent.sqlite"; }
  fs::path archive() const { return path / "agents/a/session-sqlite-import-archive"; }
};

Root root(std::string_view name) {
  Root r{fuzzing::scratch_directory() / "openclaw" / name};
  fs::remove_all(r.path);
  fs::create_directories(r.db().parent_path());
  return r;
}

// Every file below the root of one modification time: an event without a time of its own
// takes its file's.
void same_times(const fs::path& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1'750'000'000, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
}

// A column's bytes; none for NULL.
std::optional<std::string> column(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}

// The sessions' events as the database gives them, each session a log of its own.
void write_archive(const fs::path& db, const fs::path& archive) {
  fs::create_directories(archive);
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* stmt = nullptr;
  const char* query = "SELECT session_id, event_json FROM transcript_events ORDER BY session_id, seq";
  if (sqlite3_prepare_v2(conn, query, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  std::optional<std::optional<std::string>> session;
  std::ofstream log;
  std::size_t logs = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto id = column(stmt, 0);
    if (!session || *session != id) {
      session = id;
      log.close();
      log.open(archive / (std::to_string(logs++) + ".jsonl"), std::ios::binary);
    }
    if (const auto event = column(stmt, 1)) log << *event << '\n';
  }
  log.close();
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& table = fuzzing::compiled_prices();
  const auto& options = fuzzing::single_thread_utc();
  auto load = [&](const Root& r) {
    ::setenv("OPENCLAW_DIR", r.path.c_str(), 1);
    return qm::openclaw::parser::load_openclaw_usage(options, table);
  };

  const Root in_db = root("database");
  if (data[0] % 2) {
    fuzzing::raw_database(in_db.db(), text);
    (void)load(in_db);
    std::ifstream in(in_db.db(), std::ios::binary);
    FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(in), {}) == text);
    FUZZ_CHECK(std::distance(fs::directory_iterator(in_db.db().parent_path()), {}) == 1);
    return 0;
  }
  fuzzing::fresh_database(in_db.db(), kSchema, kInsert, fuzzing::rows_of(text, 4));
  const Root in_logs = root("logs"), in_both = root("both");
  write_archive(in_db.db(), in_logs.archive());
  fs::copy(in_logs.archive(), in_both.archive());
  fs::copy_file(in_db.db(), in_both.db());
  for (const auto* r : {&in_db, &in_logs, &in_both}) same_times(r->path);

  const auto usage = load(in_db);
  FUZZ_CHECK(usage.has_value());
  FUZZ_CHECK(usage->unread.empty());
  FUZZ_CHECK(load(in_db)->rows == usage->rows);
  FUZZ_CHECK(load(in_logs)->rows == usage->rows);
  FUZZ_CHECK(load(in_both)->rows == usage->rows);
  return 0;
}
