#include "adapter/copilot/reader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <span>
#include <unordered_map>
#include <utility>

#include "adapter/copilot/counts.h"
#include "adapter/copilot/metrics.h"
#include "adapter/copilot/session_state.h"
#include "date_utils.h"
#include "reader/files.h"
#include "reader/line_filter.h"
#include "pricing/cost.h"
#include "reader/prices.h"
#include "reader/reader.h"
#include "reader/roots.h"
#include "reader/seen.h"
#include "reader/usage_list.h"
#include "reader/values.h"
#include "util.h"

namespace qm::copilot {
namespace {

namespace fs = std::filesystem;
using reader::at;
using reader::MaybeElement;

// The marker "attributes" with its quotes; looked for without the opening one, a rarer pair of
// bytes than two quotes.
constexpr std::string_view kAttributes = "attributes\"";

// The members a record's line is read for, each found in one pass over its object; a repeated
// key keeps its first value, as a lookup by key does.
enum Top : std::size_t {
  kAttributesMember, kTraceId, kSpanContext, kType, kName, kSpanId, kStartTime, kEndTime, kDuration, kKind,
  kHrTime, kHrTimeUnderscored, kTime, kTimestamp, kObservedTimestamp, kTimeUnixNano, kBody, kBodyUnderscored,
  kDataPoints, kTopCount
};
constexpr std::array<std::string_view, kTopCount> kTopKeys = {
    "attributes", "traceId", "spanContext", "type", "name", "spanId", "startTime", "endTime", "duration", "kind",
    "hrTime", "_hrTime", "time", "timestamp", "observedTimestamp", "timeUnixNano", "body", "_body", "dataPoints"};

enum Attribute : std::size_t {
  kResponseModel, kRequestModel, kOperation, kEvent, kInput, kOutput, kCacheRead, kCacheWrite, kCacheCreation,
  kReasoning, kReasoningTokens, kTotal, kTotalCount, kResponseId, kConversation, kChatSession, kChatChatSession,
  kSession, kInteraction, kAttributeCount
};
constexpr std::array<std::string_view, kAttributeCount> kAttributeKeys = {
    "gen_ai.response.model", "gen_ai.request.model", "gen_ai.operation.name", "event.name",
    "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens",
    "gen_ai.usage.cache_write.input_tokens", "gen_ai.usage.cache_creation.input_tokens",
    "gen_ai.usage.reasoning.output_tokens", "gen_ai.usage.reasoning_tokens", "gen_ai.usage.total_tokens",
    "gen_ai.usage.total.token_count", "gen_ai.response.id", "gen_ai.conversation.id", "copilot_chat.session_id",
    "copilot_chat.chat_session_id", "session.id", "github.copilot.interaction_id"};

// The attributes that name a session, with their priorities; of those present, the highest
// priority wins, and of equal ones the later in this list. A response id names one reply, not
// a session: a record that names no other takes its trace's session, so that a call told by a
// record without one still belongs to the session whose record the export stands for.
constexpr std::array<std::pair<Attribute, std::uint8_t>, 5> kSessionKeys = {{
    {kConversation, 3}, {kChatSession, 3}, {kChatChatSession, 3}, {kSession, 3}, {kInteraction, 2}}};

// The names of the token metrics, in the order of Metric.
constexpr std::array<std::string_view, 5> kMetricNames = {
    "gen_ai.client.inference.usage.input_tokens", "gen_ai.client.inference.usage.output_tokens",
    "gen_ai.client.inference.usage.cache_read.input_tokens", "gen_ai.client.inference.usage.cache_write.input_tokens",
    "gen_ai.client.inference.usage.reasoning.output_tokens"};

enum PointMember : std::size_t { kPointAttributes, kPointStart, kPointEnd, kPointValue, kPointCount };
constexpr std::array<std::string_view, kPointCount> kPointKeys = {"attributes", "startTime", "endTime", "value"};

using TopMembers = std::array<MaybeElement, kTopCount>;
using AttributeMembers = std::array<MaybeElement, kAttributeCount>;

// The first of several members that `read` accepts, in the order given.
template <typename Read>
auto first_read(std::span<const MaybeElement> found, std::initializer_list<std::size_t> keys, Read read)
    -> decltype(read(MaybeElement{})) {
  for (auto key : keys)
    if (auto v = read(found[key])) return v;
  return {};
}

// The record's own member, else the same member of its "spanContext".
std::optional<std::string_view> context_id(const TopMembers& record, Top key) {
  if (auto id = reader::text(record[key])) return id;
  return reader::text(at(record[kSpanContext], kTopKeys[key]));
}

bool is_span(const TopMembers& record) {
  if (auto type = reader::string(record[kType])) return *type == "span";
  if (!reader::text(record[kName])) return false;
  return reader::text(record[kSpanId]) || reader::text(record[kTraceId]) || record[kStartTime] ||
         record[kEndTime] || record[kDuration] || record[kKind];
}

bool begins(std::optional<std::string_view> text, std::string_view prefix) { return text && text->starts_with(prefix); }

std::optional<RecordKind> kind_of(const TopMembers& record, const AttributeMembers& attributes) {
  const bool span = is_span(record);
  const auto operation = reader::text(attributes[kOperation]);
  const auto name = reader::text(record[kName]);
  if (span && (operation == "chat" || begins(name, "chat "))) return RecordKind::ChatSpan;
  const auto event = reader::text(attributes[kEvent]);
  const auto body = first_read(record, {kBody, kBodyUnderscored}, reader::text);
  if (!span && (event == "gen_ai.client.inference.operation.details" || begins(body, "GenAI inference:")))
    return RecordKind::InferenceEvent;
  if (!span && (event == "copilot_chat.agent.turn" || begins(body, "copilot_chat.agent.turn")))
    return RecordKind::AgentTurn;
  if (span && (operation == "invoke_agent" || begins(name, "invoke_agent "))) return RecordKind::AgentInvocation;
  return std::nullopt;
}

std::optional<std::int64_t> record_time(const TopMembers& record) {
  for (auto key : {kEndTime, kStartTime, kHrTime, kHrTimeUnderscored, kTime})
    if (auto ms = hrtime_ms(record[key])) return ms;
  if (auto v = first_read(record, {kTimestamp, kObservedTimestamp}, reader::count_or_decimal))
    return timestamp_ms(*v);
  if (auto ns = reader::count_or_decimal(record[kTimeUnixNano]); ns && *ns != 0)
    return static_cast<std::int64_t>(*ns / 1'000'000);
  return std::nullopt;
}

std::uint64_t count_of(const AttributeMembers& attributes, std::initializer_list<std::size_t> keys) {
  return first_read(attributes, keys, reader::count_or_decimal).value_or(0);
}

// The counts of a record's attributes; none when they count nothing (the redacted counts of
// current versions, "[REDACTED]", count nothing).
std::optional<reader::Counts> counts_of(const AttributeMembers& attributes) {
  const auto reconciled = split_reported({.input = count_of(attributes, {kInput}),
                                          .output = count_of(attributes, {kOutput}),
                                          .cache_read = count_of(attributes, {kCacheRead}),
                                          .cache_write = count_of(attributes, {kCacheWrite, kCacheCreation}),
                                          .reasoning = count_of(attributes, {kReasoning, kReasoningTokens}),
                                          .total = count_of(attributes, {kTotal, kTotalCount})});
  if (reconciled.counts_nothing()) return std::nullopt;
  return reader::Counts::of(reconciled);
}

struct NamedSession {
  std::string_view id;
  std::uint8_t priority;
};

std::optional<NamedSession> session_of(const AttributeMembers& attributes) {
  std::optional<NamedSession> best;
  for (auto [key, priority] : kSessionKeys)
    if (auto id = reader::text(attributes[key]); id && (!best || priority >= best->priority)) best = {*id, priority};
  return best;
}

std::optional<Metric> metric_named(std::optional<std::string_view> name) {
  for (std::size_t m = 0; name && m < kMetricNames.size(); ++m)
    if (*name == kMetricNames[m]) return static_cast<Metric>(m);
  return std::nullopt;
}

// The bytes of a data point's series: its metric, its start time as written, and its
// attributes whatever their order.
void series_key(reader::KeyBytes& key, Metric metric, reader::MaybeElement start, json::object attributes) {
  key.clear();
  key.number(static_cast<std::uint64_t>(metric));
  key.text(start ? simdjson::minify(*start) : std::string());
  std::vector<std::pair<std::string_view, std::string>> members;
  for (auto field : attributes) members.emplace_back(field.key, simdjson::minify(field.value));
  std::ranges::sort(members);
  for (const auto& [name, value] : members) key.text(name).text(value);
}

// Numbers the ids of `from` in `into`, in order.
std::vector<std::uint32_t> renumber(const reader::SeenKeys& from, std::size_t count, reader::SeenKeys& into) {
  std::vector<std::uint32_t> numbers(count);
  constexpr std::size_t kAhead = 8;  // lookups asked for ahead, so that they overlap
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) into.prefetch(from.hash_of(i + kAhead));
    numbers[i] = static_cast<std::uint32_t>(into.meet_from(from, i).number);
  }
  return numbers;
}

}  // namespace

std::optional<std::string_view> model_name(std::optional<json::element> attributes) {
  return reader::first_of(attributes, {"gen_ai.response.model", "gen_ai.request.model"}, reader::text);
}

std::int64_t timestamp_ms(std::uint64_t value) {
  if (value >= 100'000'000'000'000'000ULL) return static_cast<std::int64_t>(value / 1'000'000);
  if (value >= 100'000'000'000'000ULL) return static_cast<std::int64_t>(value / 1000);
  if (value >= 100'000'000'000ULL) return static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value * 1000);
}

std::optional<std::int64_t> hrtime_ms(std::optional<json::element> value) {
  simdjson::dom::array pair;
  if (!value || value->get_array().get(pair) || pair.size() < 2) return std::nullopt;
  const auto seconds = reader::count_or_decimal(pair.at(0).value_unsafe());
  const auto nanos = reader::count_or_decimal(pair.at(1).value_unsafe());
  if (!seconds || !nanos || *seconds > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::int64_t ms;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(*seconds), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(*nanos / 1'000'000), &ms))
    return std::nullopt;
  return ms;
}

bool may_matter(std::string_view line) { return reader::may_name(line, {"gen_ai.usage.", "gen_ai.re"}); }

std::uint32_t ExportFold::trace_number(std::string_view id) {
  const auto met = items_->traces.meet(id);
  if (met.first) items_->trace_of.emplace_back();
  return static_cast<std::uint32_t>(met.number);
}

std::uint32_t ExportFold::session_number(std::string_view id) {
  if (last_session_ == kNoId || items_->sessions.key(last_session_) != id)
    last_session_ = static_cast<std::uint32_t>(items_->sessions.meet(id).number);
  return last_session_;
}

void ExportFold::line(std::string_view line, json::StrictParser& parser) {
  if (!reader::mentions_quoted(line, kAttributes) || !may_matter(line)) return;
  auto parsed = parser.parse(line);
  if (!parsed || !parsed->is_object()) return;
  const auto record = reader::members(parsed, kTopKeys);
  if (reader::string(record[kType]) == "metric") {
    if (auto name = metric_named(reader::text(record[kName])); name && record[kDataPoints])
      metric(*name, *record[kDataPoints]);
    return;
  }
  if (!reader::is_object(record[kAttributesMember])) return;
  const auto attributes = reader::members(record[kAttributesMember], kAttributeKeys);
  const auto trace = context_id(record, kTraceId);
  const auto model = first_read(attributes, {kResponseModel, kRequestModel}, reader::text);
  const auto named = session_of(attributes);
  const std::uint32_t session = named ? session_number(named->id) : kNoId;
  if (trace && (model || named)) {
    // A trace's model is the first that one of its records names, its session the first of
    // the highest priority (calls without one take them).
    Trace& of = items_->trace_of[trace_number(*trace)];
    if (model && of.model == reader::Names::kNone) of.model = items_->models.id(*model);
    if (named && named->priority > of.session_priority) of = {of.model, session, named->priority};
  }
  const auto kind = kind_of(record, attributes);
  if (!kind) return;
  const auto counts = counts_of(attributes);
  if (!counts || (!model && !trace)) return;
  Call call;
  call.time_ms = record_time(record).value_or(file_time_);
  call.counts = *counts;
  call.model = model ? items_->models.id(*model) : kTraceModel;
  if (trace) call.trace = trace_number(*trace);
  if (auto response = reader::text(attributes[kResponseId]))
    call.response = static_cast<std::uint32_t>(items_->responses.meet(*response).number);
  call.session = session;
  call.kind = *kind;
  items_->calls.push_back(call);
}

// Each data point of a token metric that names a model and holds a count; its series is
// kept by its key, its running total as written (what it adds is known in file order only).
void ExportFold::metric(Metric metric, json::element data_points) {
  simdjson::dom::array points;
  if (data_points.get_array().get(points)) return;
  reader::KeyBytes key;
  for (auto element : points) {
    const auto point = reader::members(element, kPointKeys);
    json::object attributes_object;
    if (!point[kPointAttributes] || point[kPointAttributes]->get_object().get(attributes_object)) continue;
    const auto attributes = reader::members(point[kPointAttributes], kAttributeKeys);
    const auto model = first_read(attributes, {kResponseModel, kRequestModel}, reader::text);
    const auto value = reader::count_or_decimal(point[kPointValue]);
    if (!model || !value) continue;
    series_key(key, metric, point[kPointStart], attributes_object);
    MetricPoint p;
    p.end_ms = hrtime_ms(point[kPointEnd]).value_or(file_time_);
    p.value = *value;
    p.series = static_cast<std::uint32_t>(items_->series.meet(key.view()).number);
    p.model = items_->models.id(*model);
    if (auto named = session_of(attributes)) p.session = session_number(named->id);
    p.metric = metric;
    items_->points.push_back(p);
  }
}

void append_part(ExportItems& whole, ExportItems&& part) {
  std::vector<std::uint32_t> models(part.models.size());
  for (std::uint32_t i = 0; i < models.size(); ++i) models[i] = whole.models.id(part.models[i]);
  const auto sessions = renumber(part.sessions, part.sessions.size(), whole.sessions);
  const auto traces = renumber(part.traces, part.trace_of.size(), whole.traces);
  for (std::size_t t = 0; t < traces.size(); ++t) {
    if (traces[t] >= whole.trace_of.size()) whole.trace_of.resize(traces[t] + 1);
    Trace& to = whole.trace_of[traces[t]];
    const Trace& from = part.trace_of[t];
    if (to.model == reader::Names::kNone && from.model != reader::Names::kNone) to.model = models[from.model];
    if (from.session_priority > to.session_priority) to = {to.model, sessions[from.session], from.session_priority};
  }
  std::size_t responses = 0;
  for (const Call& c : part.calls)
    if (c.response != kNoId) responses = std::max<std::size_t>(responses, c.response + 1);
  const auto response_numbers = renumber(part.responses, responses, whole.responses);
  const auto series = renumber(part.series, part.series.size(), whole.series);
  part.traces = reader::SeenKeys();
  part.responses = reader::SeenKeys();
  // Each call is let go as it is appended: the part's memory goes to the whole's.
  for (; !part.calls.empty(); part.calls.pop_front()) {
    Call c = part.calls.front();
    if (c.model != kTraceModel) c.model = models[c.model];
    if (c.trace != kNoId) c.trace = traces[c.trace];
    if (c.response != kNoId) c.response = response_numbers[c.response];
    if (c.session != kNoId) c.session = sessions[c.session];
    whole.calls.push_back(c);
  }
  for (MetricPoint p : part.points) {
    p.series = series[p.series];
    p.model = models[p.model];
    if (p.session != kNoId) p.session = sessions[p.session];
    whole.points.push_back(p);
  }
  part = ExportItems();
}

Numbered settle(ExportItems& items) {
  // One pass gives calls without a model or session their trace's, and notes per id the kinds
  // of the calls that have a model; the calls that do not stay are then dropped in one go.
  auto& calls = items.calls;
  Numbered numbered{std::vector<bool>(items.models.size()), std::vector<bool>(items.sessions.size())};
  std::vector<std::uint8_t> trace_kinds(items.trace_of.size()), response_kinds;
  for (Call& c : calls) {
    if (c.model == kTraceModel) c.model = items.trace_of[c.trace].model;
    if (c.session == kNoId && c.trace != kNoId) c.session = items.trace_of[c.trace].session;
    if (c.model == reader::Names::kNone) continue;
    numbered.models[c.model] = true;
    if (c.session != kNoId) numbered.sessions[c.session] = true;
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(c.kind));
    if (c.trace != kNoId) trace_kinds[c.trace] |= bit;
    if (c.response != kNoId) {
      if (response_kinds.size() <= c.response) response_kinds.resize(c.response + 1);
      response_kinds[c.response] |= bit;
    }
  }
  // A call is dropped when a more specific kind of call of the file shares its trace id or
  // its response id: that one describes the same model call.
  std::erase_if(calls, [&](const Call& c) {
    if (c.model == reader::Names::kNone) return true;
    const auto more_specific = static_cast<std::uint8_t>((1u << static_cast<unsigned>(c.kind)) - 1);
    return (c.trace != kNoId && (trace_kinds[c.trace] & more_specific)) ||
           (c.response != kNoId && (response_kinds[c.response] & more_specific));
  });
  return numbered;
}

std::expected<ExportItems, std::string> ExportReader::read(const fs::path& path, const jsonl::FilePart& part,
                                                          std::int64_t file_time) {
  ExportItems items;
  ExportFold fold(items, file_time);
  // A line that is not UTF-8 does not parse: it is passed over like any other.
  bool ok = lines_.for_each_line_containing(path, part, kAttributes, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    fold.line(line, parser_);
  });
  if (!ok) return std::unexpected(lines_.error());
  return items;
}

namespace {

// The session records of the run, by session, and whether the export counts each session.
struct SessionRecords {
  std::vector<fs::path> files;
  std::unordered_map<std::string, std::size_t, pricing::StringHash, std::equal_to<>> by_session;
  std::vector<bool> exported;

  // Notes the sessions whose usage a file's export counts: those its calls name, those its
  // metric points with a total name, and, when such a point names none, every session the
  // file's records name (the points are theirs: an export's metrics and spans are one
  // process's).
  void note_exported(const ExportItems& file, const Numbered& numbered) {
    if (files.empty()) return;
    std::vector<bool> named = numbered.sessions;
    for (const MetricPoint& p : file.points) {
      if (p.value == 0) continue;
      if (p.session == kNoId) {
        named.assign(file.sessions.size(), true);
        break;
      }
      named[p.session] = true;
    }
    for (std::size_t s = 0; s < named.size(); ++s)
      if (auto it = named[s] ? by_session.find(file.sessions.key(s)) : by_session.end(); it != by_session.end())
        exported[it->second] = true;
  }

  // The files of the sessions the export does not count.
  std::vector<fs::path> not_exported() const {
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!exported[i]) out.push_back(files[i]);
    return out;
  }
};

SessionRecords find_session_records(UnreadFiles& unread) {
  SessionRecords records;
  if (auto dir = reader::below_home(".copilot/session-state"))
    reader::walk(*dir, "jsonl", [&](const fs::path& p) { return is_session_events(*dir, p); }, records.files, unread);
  reader::sort_paths(records.files);
  for (std::size_t i = 0; i < records.files.size(); ++i) records.by_session.emplace(session_of_events(records.files[i]), i);
  records.exported.resize(records.files.size());
  return records;
}

// Adds a file's usages to the list, each model's price looked up once a file.
class FileUsages {
 public:
  FileUsages(const reader::Names& names, reader::UsageList& usages, reader::Prices& prices, CostMode mode)
      : names_(&names), usages_(&usages), prices_(&prices), mode_(mode), models_(names, usages),
        price_of_(names.size()) {}

  void add(std::int64_t time_ms, std::uint32_t model, const reader::Counts& counts) {
    reader::Usage& u = reader::add_counts(*usages_, time_ms, models_(model), counts);
    if (mode_ == CostMode::Display) return;
    // Only the model's own name is priced.
    auto& price = price_of_[model];
    if (!price) price = prices_->find((*names_)[model]);
    const TokenUsageRaw block = counts.priced();  // the reasoning is priced as output
    u.cost = pricing::cost_for(mode_, std::nullopt, *price, block);
    u.unpriced = prices_->unpriced(*price, reader::token_sum(block));
  }

 private:
  const reader::Names* names_;
  reader::UsageList* usages_;
  reader::Prices* prices_;
  CostMode mode_;
  reader::ListModels models_;
  std::vector<std::optional<const pricing::ModelPrice*>> price_of_;
};

}  // namespace

AgentLoadResult load_copilot_usage(const all::loader::LoadOptions& options, const pricing::PricingTable& table,
                                   const parallel::PartSizes& sizes) {
  reader::Run run(AgentKind::Copilot, options);
  std::vector<fs::path> files;
  if (auto dir = reader::below_home(".copilot/otel")) reader::walk(*dir, "jsonl", files, run.unread());
  if (auto exported = reader::env_path("COPILOT_OTEL_FILE_EXPORTER_PATH")) files.push_back(*exported);
  // The exporter's file may lie in the walked directory too, or be reached through a link.
  files = reader::canonical_files(files);
  reader::sort_paths(files);

  // Read in chunks, a large file in parts: the exporter's file grows for as long as it is
  // configured.
  const std::int64_t now = date_utils::now_ms();
  auto per_file =
      reader::read_files_with<ExportJoin, ExportReader>(files, options.common.single_thread, run.unread(), now, sizes);

  // The session records the agent always writes count the sessions the export does not: it is
  // finer in time.
  SessionRecords records = find_session_records(run.unread());

  reader::Prices prices(&table);
  reader::UsageList usages(options.zone);
  SeriesTotals totals;  // the metric series run on from file to file
  for (auto& file : per_file) {
    const Numbered numbered = settle(file);
    FileUsages add(file.models, usages, prices, options.common.mode);
    // Each call is let go once it is a usage.
    for (; !file.calls.empty(); file.calls.pop_front()) {
      const Call& c = file.calls.front();
      add.add(c.time_ms, c.model, c.counts);
    }
    for (const MetricUsage& m : metric_usages(file, numbered, totals)) add.add(m.time_ms, m.model, m.counts);
    records.note_exported(file, numbered);
    file = ExportItems();
  }
  auto per_session = reader::read_files_with<SessionJoin, SessionReader>(
      records.not_exported(), options.common.single_thread, run.unread(), now, sizes);
  for (auto& events : per_session) {
    FileUsages add(events.models, usages, prices, options.common.mode);
    for (const SessionUsage& u : events.usages) add.add(u.time_ms, u.model, u.counts);
    events = SessionEvents();
  }
  return run.finish(usages);
}

}  // namespace qm::copilot
