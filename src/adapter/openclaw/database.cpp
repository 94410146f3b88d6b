#include "adapter/openclaw/database.h"

#include <optional>
#include <string>

#include "adapter/openclaw/reader.h"
#include "json/dom_fwd.h"
#include "reader/files.h"
#include "reader/roots.h"

namespace qm::openclaw::database {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuery = "SELECT session_id, event_json FROM transcript_events ORDER BY session_id, seq";

// The session being read: its log and the fold of its events.
struct Session {
  std::optional<std::string> id;  // as the column holds it; none for NULL
  session_log::SessionLog log;
  std::optional<parser::LogFold> fold;
};

}  // namespace

std::vector<fs::path> agent_databases(const std::vector<fs::path>& roots) {
  std::vector<fs::path> candidates;
  for (const auto& root : roots) {
    std::vector<fs::path> agents;
    std::error_code ec;  // a folder that cannot be listed is said by the walk of the logs
    for (fs::directory_iterator it(root / "agents", ec), end; !ec && it != end; it.increment(ec))
      agents.push_back(it->path() / "agent/openclaw-agent.sqlite");
    reader::sort_paths(agents);
    candidates.insert(candidates.end(), agents.begin(), agents.end());
  }
  return reader::canonical_files(candidates);
}

reader::DatabaseRead read_transcripts(const fs::path& db, bool debug, std::vector<session_log::SessionLog>& logs) {
  const std::size_t before = logs.size();
  const std::int64_t db_time = reader::file_time_ms(db).value_or(0);
  json::StrictParser parser;
  std::string padded;  // the event followed by the parser's padding
  std::optional<Session> session;
  auto close = [&] {
    if (session) logs.push_back(std::move(session->log));
    session.reset();
  };
  auto read = reader::for_each_row(
      db, "OpenClaw", kQuery, debug,
      [&](const reader::Row& row) {
        const auto id = row.bytes(0);
        if (!session || session->id.has_value() != id.has_value() || (id && *session->id != *id)) {
          close();
          session.emplace();
          if (id) session->id.emplace(*id);
          session->log.project = "OpenClaw";
          session->log.session_id = row.text(0).value_or("unknown");
          session->fold.emplace(session->log, db_time, true);  // each session starts with no model
        }
        const auto event = row.bytes(1);
        if (!event) return;
        padded.assign(*event);
        padded.append(json::kPadding, '\0');
        // An event that is not valid UTF-8 does not parse, as a line of a log does not.
        session->fold->line(std::string_view(padded.data(), event->size()), parser);
      },
      [&] {
        session.reset();
        logs.resize(before);
      });
  close();
  return read;
}

}  // namespace qm::openclaw::database
