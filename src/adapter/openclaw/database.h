#pragma once
// OpenClaw's agent databases: current versions keep each agent's transcripts in
// agents/<agent id>/agent/openclaw-agent.sqlite below the data directory, one row per line
// of what was a session log, and move the logs they imported under
// agents/<agent id>/session-sqlite-import-archive/.
#include <filesystem>
#include <vector>

#include "adapter/openclaw/session_log.h"
#include "reader/sqlite.h"

namespace qm::openclaw::database {

// The agent databases below the data directories, each once, in path order per directory.
std::vector<std::filesystem::path> agent_databases(const std::vector<std::filesystem::path>& roots);

// Appends a log per session of the database, its events read as the lines of a session log
// in the session's order; an event without a time of its own takes the database file's.
// What the database could not give adds nothing.
reader::DatabaseRead read_transcripts(const std::filesystem::path& db, bool debug,
                                      std::vector<session_log::SessionLog>& logs);

}  // namespace qm::openclaw::database
