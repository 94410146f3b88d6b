#pragma once
// The session record GitHub Copilot CLI always writes, whether or not it exports telemetry:
// session-state/<session id>/events.jsonl below its folder, one event a line
// ({"type":…,"data":{…},"id":…,"timestamp":…}). A "session.shutdown" event's
// data.modelMetrics holds, per model, the usage of the part of the session since it started or
// was last resumed, so the shutdown events of a session add up.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/parser.h"
#include "jsonl_reader.h"
#include "reader/file_parts.h"
#include "reader/file_usage.h"
#include "reader/line_worker.h"

namespace qm::copilot {

// <session-state>/<session id>/events.jsonl, exactly.
bool is_session_events(const std::filesystem::path& session_state, const std::filesystem::path& path);
// The session of an events file: the name of its folder.
std::string session_of_events(const std::filesystem::path& path);

// A model's usage in one shutdown event, as the agent means its counts (counts.h), on the
// event's time.
struct SessionUsage : reader::Item {
  std::uint32_t model = 0;  // of the file's models
};

// The usages of an events file, or of a part of one, in line order.
struct SessionEvents {
  std::deque<SessionUsage> usages;  // a deque: growing never copies what was read
  reader::Names models;
};

// The usages of one line (followed by the parser's padding): none but for a shutdown event.
void session_line(std::string_view line, json::StrictParser& parser, std::int64_t file_time, SessionEvents& out);

// Appends the usages of the next part of the same file, which is left empty.
void append_session_part(SessionEvents& whole, SessionEvents&& part);
using SessionJoin = reader::AppendJoin<SessionEvents, append_session_part>;

// One worker's reader of events files: only the lines that name model metrics are parsed.
class SessionReader : public reader::LineWorker<SessionReader> {
 public:
  using LineWorker::LineWorker;
  using LineWorker::read;
  // The usages of a file, or of one part of it. The error is the system's text when the file
  // cannot be opened or read.
  std::expected<SessionEvents, std::string> read(const std::filesystem::path& path, const jsonl::FilePart& part,
                                                 std::int64_t file_time);
};

}  // namespace qm::copilot
