/*
 * Finds the events files of a session-state folder and reads each shutdown event's per-model token
 * usage from them. SessionReader::read passes on only the lines that contain the quoted
 * "modelMetrics". session_line parses each of these lines and keeps only "session.shutdown"
 * events. It appends one SessionUsage per model whose reconciled counts are not empty.
 * append_session_part joins a file's parts in order.
 */
#include "adapter/copilot/session_state.h"

#include <iterator>

#include "adapter/copilot/counts.h"
#include "reader/line_filter.h"
#include "reader/values.h"
#include "util.h"

namespace qm::copilot {
namespace {

namespace fs = std::filesystem;
using reader::at;

// The quoted name the usage lines hold, without its opening quote.
constexpr std::string_view kModelMetrics = "modelMetrics\"";

}  // namespace

bool is_session_events(const fs::path& session_state, const fs::path& path) {
  if (path.filename() != "events.jsonl") return false;
  const fs::path relative = path.lexically_relative(session_state);
  // Exactly two elements means "<session id>/events.jsonl". For example, "abc/events.jsonl" is
  // accepted, while "abc/x/events.jsonl" has three elements and is not.
  return std::distance(relative.begin(), relative.end()) == 2;
}

std::string session_of_events(const fs::path& path) { return path.parent_path().filename().string(); }

void session_line(std::string_view line, json::StrictParser& parser, std::int64_t file_time, SessionEvents& out) {
  if (!reader::mentions_quoted(line, kModelMetrics)) return;
  auto event = parser.parse(line);
  if (!event || reader::string(at(*event, "type")) != "session.shutdown") return;
  json::object metrics;
  // get() returns an error code, which is true on failure, so a missing or non-object modelMetrics
  // yields no usages.
  if (auto m = at(*event, {"data", "modelMetrics"}); !m || m->get_object().get(metrics)) return;
  // A missing or unreadable timestamp falls back to the file's time.
  const std::int64_t time = reader::time_text_ms(at(*event, "timestamp")).value_or(file_time);
  for (auto field : metrics) {
    const std::string_view model = util::trim(field.key);
    const auto usage = at(field.value, "usage");
    if (model.empty() || !usage) continue;
    auto count = [&](std::string_view key) { return reader::count_or_decimal(at(usage, key)).value_or(0); };
    const auto reconciled = split_reported({.input = count("inputTokens"),
                                            .output = count("outputTokens"),
                                            .cache_read = count("cacheReadTokens"),
                                            .cache_write = count("cacheWriteTokens"),
                                            .reasoning = count("reasoningTokens")});
    if (reconciled.counts_nothing()) continue;
    SessionUsage u;
    u.time_ms = time;
    u.counts = reader::Counts::of(reconciled);
    // Model names are interned in the events' own Names table, so ids are local to this file or
    // part.
    u.model = out.models.id(model);
    out.usages.push_back(u);
  }
}

void append_session_part(SessionEvents& whole, SessionEvents&& part) {
  for (SessionUsage u : part.usages) {
    // Each part has its own Names table, so the id is remapped through the name into the whole's
    // table.
    u.model = whole.models.id(part.models[u.model]);
    whole.usages.push_back(u);
  }
  part = SessionEvents();
}

std::expected<SessionEvents, std::string> SessionReader::read(const fs::path& path, const jsonl::FilePart& part,
                                                              std::int64_t file_time) {
  SessionEvents events;
  // Most lines are messages and tool output: only those that name model metrics are looked at.
  bool ok = lines_.for_each_line_containing(path, part, kModelMetrics, [&](std::string_view line) {
    // Drops the carriage return of CRLF line endings before the line is parsed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    session_line(line, parser_, file_time, events);
  });
  if (!ok) return std::unexpected(lines_.error());
  return events;
}

}  // namespace qm::copilot
