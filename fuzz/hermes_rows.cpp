// Hermes's state databases (the first byte chooses): rows of the sessions table and of the
// per-model table (the input cut at its first form feed) written into a fresh database read
// the same twice; a second database holding the same rows adds nothing (a session counts from
// the first database that has it); an empty per-model table reads as none; any bytes as the
// database file are read without writing to it or beside it.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "adapter/hermes/reader.h"
#include "database.h"
#include "support.h"

namespace {

constexpr std::string_view kSessions =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, model TEXT, billing_provider TEXT, started_at REAL, "
    "message_count INTEGER, input_tokens INTEGER, output_tokens INTEGER, cache_read_tokens INTEGER, "
    "cache_write_tokens INTEGER, reasoning_tokens INTEGER, estimated_cost_usd REAL, actual_cost_usd REAL)";
constexpr std::string_view kSessionsInsert =
    "INSERT INTO sessions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr std::string_view kModelUsage =
    "CREATE TABLE session_model_usage (session_id TEXT, model TEXT, billing_provider TEXT, billing_base_url TEXT, "
    "billing_mode TEXT, task TEXT, api_call_count INTEGER, input_tokens INTEGER, output_tokens INTEGER, "
    "cache_read_tokens INTEGER, cache_write_tokens INTEGER, reasoning_tokens INTEGER, estimated_cost_usd REAL, "
    "actual_cost_usd REAL, cost_status TEXT, cost_source TEXT, first_seen REAL, last_seen REAL)";
constexpr std::string_view kModelUsageInsert =
    "INSERT INTO session_model_usage (session_id, model, billing_provider, task, input_tokens, output_tokens, "
    "cache_read_tokens, cache_write_tokens, reasoning_tokens, estimated_cost_usd, actual_cost_usd) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Two roots, as HERMES_HOME names them; the second holds a database only when a test puts one.
const std::filesystem::path& root(int n) {
  static const auto roots = [] {
    const auto base = fuzzing::scratch_directory() / "hermes";
    std::filesystem::create_directories(base / "one");
    std::filesystem::create_directories(base / "two");
    ::setenv("HERMES_HOME", ((base / "one").string() + "," + (base / "two").string()).c_str(), 1);
    return std::pair{base / "one", base / "two"};
  }();
  return n == 1 ? roots.first : roots.second;
}

void write(const std::filesystem::path& db, const fuzzing::Rows& sessions, const fuzzing::Rows* model_usage) {
  fuzzing::fresh_database(db, kSessions, kSessionsInsert, sessions);
  if (model_usage) fuzzing::add_table(db, kModelUsage, kModelUsageInsert, *model_usage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& table = fuzzing::compiled_prices();
  const auto& options = fuzzing::single_thread_utc();
  const auto one = root(1) / "state.db", two = root(2) / "state.db";
  std::filesystem::remove(two);
  auto load = [&] {
    auto usage = qm::hermes::load_hermes_usage(options, table);
    FUZZ_CHECK(usage.has_value());
    return std::move(usage->rows);
  };
  if (data[0] % 2) {
    fuzzing::raw_database(one, text);
    (void)load();
    std::ifstream in(one, std::ios::binary);
    FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(in), {}) == text);
    FUZZ_CHECK(std::distance(std::filesystem::directory_iterator(root(1)), {}) == 1);
    return 0;
  }
  const std::size_t cut = std::min(text.find('\f'), text.size());
  const auto sessions = fuzzing::rows_of(text.substr(0, cut), 12);
  const auto model_usage = fuzzing::rows_of(text.substr(std::min(cut + 1, text.size())), 11);
  write(one, sessions, &model_usage);
  const auto usage = load();
  FUZZ_CHECK(load() == usage);
  write(two, sessions, &model_usage);
  FUZZ_CHECK(load() == usage);
  std::filesystem::remove(two);
  if (model_usage.empty()) {
    write(one, sessions, nullptr);
    FUZZ_CHECK(load() == usage);
  }
  return 0;
}
