#pragma once
// The GitHub Copilot CLI reader: the agent's OpenTelemetry export files (spans, log records and
// metric records, one JSON object per line) and the session records it always writes
// (session_state.h). Every model call may be described by several records; per file, the most
// specific kind that describes it is kept. Current versions redact the counts of their spans
// and export them only as cumulative metrics (metrics.h). Copilot records no money, so every
// cost is computed.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/all/load_options.h"
#include "adapter/all/types.h"
#include "json/parser.h"
#include "jsonl_reader.h"
#include "parallel.h"
#include "pricing/table.h"
#include "reader/file_parts.h"
#include "reader/file_usage.h"
#include "reader/line_worker.h"
#include "reader/seen.h"

namespace qm::copilot {

// In order of precedence: a chat span describes a call best, an agent invocation least.
enum class RecordKind : std::uint8_t { ChatSpan = 0, InferenceEvent = 1, AgentTurn = 2, AgentInvocation = 3 };

// A large file is cut into parts of `sizes`.
AgentLoadResult load_copilot_usage(const all::loader::LoadOptions& options, const pricing::PricingTable& table,
                                   const parallel::PartSizes& sizes = {});

std::optional<std::string_view> model_name(std::optional<json::element> attributes);
// A count read by its magnitude: nanoseconds, microseconds, milliseconds or seconds.
std::int64_t timestamp_ms(std::uint64_t value);
// A [seconds, nanoseconds] pair; none when it is not one or does not fit.
std::optional<std::int64_t> hrtime_ms(std::optional<json::element> value);

// The model of a call whose record names none: that of the first record of its trace in the
// file that names one, known when the whole file has been read.
inline constexpr std::uint32_t kTraceModel = UINT32_MAX - 1;
inline constexpr std::uint32_t kNoId = UINT32_MAX;

// A model call, as one record describes it. Its session tells whether the export or the
// session record counts the session; it is not reported.
struct Call : reader::Item {
  std::uint32_t model = 0;       // of the file's models, or kTraceModel
  std::uint32_t trace = kNoId;   // the number of its trace id, of the file's traces
  std::uint32_t response = kNoId;
  std::uint32_t session = kNoId;  // of the file's sessions; none: its trace's
  RecordKind kind = RecordKind::ChatSpan;
};

// The agent's token metrics, each a cumulative counter per model (and whatever else its data
// points' attributes say).
enum class Metric : std::uint8_t { Input, Output, CacheRead, CacheWrite, Reasoning };

// A data point of a token metric, as one export wrote it: its series' running total at the
// export's end time.
struct MetricPoint {
  std::int64_t end_ms = 0;
  std::uint64_t value = 0;
  std::uint32_t series = 0;       // of the file's series
  std::uint32_t model = 0;        // of the file's models
  std::uint32_t session = kNoId;  // of the file's sessions
  Metric metric = Metric::Input;
};

// What the records of a trace say of it: the first model one names, and the session of the
// highest priority one names (the first of equal ones).
struct Trace {
  std::uint32_t model = reader::Names::kNone;
  std::uint32_t session = kNoId;
  std::uint8_t session_priority = 0;
};

// The calls and metric points of an export file, or of a part of one, as its records come;
// which calls stay and the models of some are known when the whole file has been read
// (settle() below).
struct ExportItems {
  std::deque<Call> calls;  // deques: growing never copies what was read
  std::deque<MetricPoint> points;
  reader::Names models;
  // The ids, numbered in the order met; `sessions` holds every session a record names, and
  // `series` the key of each metric series (its metric, start time and attributes).
  reader::SeenKeys traces, responses, sessions, series;
  std::vector<Trace> trace_of;  // by trace
};

// Whether a line may mean anything to the reader: it may hold token counts or a model (its
// attributes' names begin "gen_ai.usage." and "gen_ai.re"; a metric's data points name their
// model so). The others, tool spans mostly, are not parsed.
bool may_matter(std::string_view line);

// The lines of an export file, or of one part of it, in order. What a line says does not
// depend on the lines before it; what depends on the rest of the file (a trace's model, the
// calls that a more specific record describes) settle() settles once all is read.
class ExportFold {
 public:
  ExportFold(ExportItems& items, std::int64_t file_time) : items_(&items), file_time_(file_time) {}
  // A line that names "attributes" and parses as an object (`line` followed by the parser's
  // padding); any other line gives nothing.
  void line(std::string_view line, json::StrictParser& parser);

 private:
  std::uint32_t trace_number(std::string_view id);
  std::uint32_t session_number(std::string_view id);
  void metric(Metric metric, json::element data_points);

  ExportItems* items_;
  std::int64_t file_time_;
  std::uint32_t last_session_ = kNoId;  // a file's records mostly name one session
};

// Appends the items of the next part of the same file, which is left empty.
void append_part(ExportItems& whole, ExportItems&& part);
// A file's parts put together (reader/file_parts.h).
using ExportJoin = reader::AppendJoin<ExportItems, append_part>;

// What a file's calls give numbers for, by the file's model and session numbers.
struct Numbered {
  std::vector<bool> models, sessions;
};

// Leaves the calls that stay, in line order, each with its model and session (its trace's
// when it names none): a call without a model whose trace names none is dropped, and so is
// one whose trace or response id a call of a more specific kind shares. Gives the models and
// sessions of the calls with a model, dropped ones too: the export carries their numbers.
Numbered settle(ExportItems& items);

// One worker's reader of export files.
class ExportReader : public reader::LineWorker<ExportReader> {
 public:
  using LineWorker::LineWorker;
  using LineWorker::read;
  // The items of a file, or of one part of it. The error is the system's text when the file
  // cannot be opened or read.
  std::expected<ExportItems, std::string> read(const std::filesystem::path& path, const jsonl::FilePart& part,
                                               std::int64_t file_time);

 private:
  jsonl::LineReader lines_;
  json::StrictParser parser_;
};

}  // namespace qm::copilot
