#include "adapter/kimi/reader.h"

#include "date_utils.h"
#include "fast.h"
#include "json/parser.h"
#include "reader/epoch.h"
#include "reader/files.h"
#include "reader/line_filter.h"
#include "pricing/cost.h"
#include "reader/prices.h"
#include "reader/reader.h"
#include "reader/roots.h"
#include "reader/seen.h"
#include "reader/token_block.h"
#include "reader/usage_list.h"
#include "reader/values.h"
#include "util.h"

namespace qm::kimi {
namespace {

namespace fs = std::filesystem;
using reader::at;

// The quoted names a status update holds, each without its opening quote: a rarer pair of
// bytes to look for than two quotes.
constexpr std::string_view kStatusUpdate = "StatusUpdate\"";
constexpr std::string_view kTokenUsage = "token_usage\"";

// sessions/<a>/<b>/wire.jsonl, and a sub-agent's sessions/<a>/<b>/subagents/<id>/wire.jsonl,
// exactly.
bool is_wire_file(const fs::path& sessions, const fs::path& path) {
  if (path.filename() != "wire.jsonl") return false;
  const fs::path relative = path.lexically_relative(sessions);
  const auto depth = std::distance(relative.begin(), relative.end());
  return depth == 3 || (depth == 5 && *std::next(relative.begin(), 2) == "subagents");
}

// What a status update line says; its texts are the parser's, valid until the next parse.
struct WireLine {
  reader::Counts counts;
  std::optional<std::int64_t> time_ms;  // none: the file's time
  std::optional<std::string_view> message_id;
};

std::optional<WireLine> wire_line(std::string_view line, json::StrictParser& parser) {
  if (!reader::mentions_quoted(line, kStatusUpdate) || !reader::mentions_quoted(line, kTokenUsage)) return std::nullopt;
  auto event = parser.parse(line);
  if (!event || reader::string(at(*event, "type")) == "metadata") return std::nullopt;
  auto message = at(*event, "message");
  auto type = reader::string(at(message, "type"));
  // A foreground sub-agent's step, in its parent's log: the status update is the wrapper's
  // event, at the wrapper's time.
  if (type == "SubagentEvent") {
    message = at(at(message, "payload"), "event");
    type = reader::string(at(message, "type"));
  }
  if (type != "StatusUpdate") return std::nullopt;
  const auto payload = at(message, "payload");
  const auto usage = at(payload, "token_usage");
  if (!usage) return std::nullopt;

  const auto r =
      reader::count_block(usage, {"input_other", "output", "input_cache_creation", "input_cache_read", "total"});
  if (r.counts_nothing()) return std::nullopt;
  WireLine w;
  w.counts = reader::Counts::of(r);
  if (auto seconds = reader::number(at(*event, "timestamp"))) w.time_ms = reader::seconds_to_ms(*seconds);
  w.message_id = reader::text(at(payload, "message_id"));
  return w;
}

}  // namespace

std::optional<KimiWireUsage> parse_wire_line(std::string_view line, json::StrictParser& parser,
                                             std::string_view session_id, std::string_view model, std::int64_t file_time) {
  auto w = wire_line(line, parser);
  if (!w) return std::nullopt;
  KimiWireUsage item;
  item.timestamp = w->time_ms.value_or(file_time);
  item.timestamp_text = date_utils::format_timestamp_ms(item.timestamp);
  item.session_id = std::string(session_id);
  item.model = std::string(model);
  if (w->message_id) item.message_id = std::string(*w->message_id);
  item.counts = w->counts;
  return item;
}

std::vector<std::string> price_candidates(std::string_view model, std::int64_t time_ms) {
  std::vector<std::string> names;
  const std::string m(model);
  if (m == kDefaultModel) names.emplace_back(time_ms >= kK26SinceMs ? "moonshot/kimi-k2.6" : "moonshot/kimi-k2.5");
  reader::add_candidate(names, "moonshot/" + m);
  reader::add_candidate(names, "kimi/" + m);
  reader::add_candidate(names, m);
  return names;
}

void append_part(WireFile& whole, WireFile&& part) {
  reader::append_unmet(whole, part, [](const Update& u) { return u; });
  part = WireFile();
}

std::expected<WireFile, std::string> WireReader::read(const fs::path& path, const jsonl::FilePart& part,
                                                      std::int64_t file_time) {
  WireFile file;
  if (part.index == 0) file.path = path;
  // Only the lines that name a status update are looked at (the rest are most of a log).
  bool ok = lines_.for_each_line_containing(path, part, kStatusUpdate, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto w = wire_line(line, parser_);
    if (!w) return;
    const std::int64_t time = w->time_ms.value_or(file_time);
    // A status update logged twice counts once: equal ones of this file are dropped here,
    // the rest against those of the run's other files.
    key_.clear();
    if (w->message_id) key_.id(*w->message_id);
    key_.time(time).counts(w->counts);
    file.add(Update{{time, w->counts}}, key_.view());
  });
  if (!ok) return std::unexpected(lines_.error());
  return file;
}

AgentLoadResult load_kimi_usage(const all::loader::LoadOptions& options, const pricing::PricingTable& table,
                                const parallel::PartSizes& sizes) {
  reader::Run run(AgentKind::Kimi, options);
  auto found = reader::find_rooted_files(
      {"KIMI_DATA_DIR", ".kimi", reader::NoHome::Empty, "sessions", "jsonl", is_wire_file, "KIMI_SHARE_DIR"}, run.unread());
  if (!found) return run.fail(found.error());

  auto wires =
      reader::read_files_with<WireJoin, WireReader>(found->files, options.common.single_thread, run.unread(), 0, sizes);

  // Each data directory's model, read once.
  std::vector<std::string> models;
  {
    json::StrictParser parser;
    for (const auto& root : found->roots) models.push_back(configured_model(root, parser));
  }
  const bool priced = options.common.mode != CostMode::Display;
  reader::Prices prices(&table);
  reader::UsageList usages(options.zone);
  // An update counts once in the run, in whichever file it is met first: a forked or undone
  // session's copy, or a sub-agent's step in its own log and in its parent's. The last file's
  // updates are only looked up, not kept: no later file can log them again.
  reader::RunEvents events;
  {
    std::size_t updates = 0;
    for (std::size_t i = 0; i + 1 < wires.size(); ++i) updates += wires[i].items.size();
    events.reserve(updates);
  }
  constexpr std::size_t kAhead = 8;  // lookups asked for ahead, so that they overlap
  std::size_t found_at = 0;         // the file's number among those found (some may go unread)
  for (WireFile& wire : wires) {
    const bool last = &wire == &wires.back();
    while (found->files[found_at] != wire.path) ++found_at;
    const std::string& model_name = models[found->root_of[found_at]];
    const std::uint32_t model = usages.model(model_name);
    // The names the file's model is priced under, before and after the default model's change.
    std::optional<std::vector<std::string>> names[2];
    // Each update is let go once it is a usage.
    for (; !wire.items.empty(); wire.items.pop_front()) {
      if (wire.items.size() > kAhead) events.prefetch(wire.keys.hash_of(wire.items[kAhead].key));
      const Update& u = wire.items.front();
      if (last ? events.met(wire.keys, u.key) : !events.first(wire.keys, u.key)) continue;
      reader::Usage& usage = reader::add_counts(usages, u.time_ms, model, u.counts);
      if (!priced) continue;
      auto& candidates = names[u.time_ms >= kK26SinceMs];
      if (!candidates) candidates = price_candidates(model_name, u.time_ms);
      // The reasoning count is not priced as output here, but it counts for the marker.
      const TokenUsageRaw block = u.counts.block();
      usage.cost = pricing::cost_for(options.common.mode, std::nullopt, pricing::CostRule::FirstPriced, reader::NamePrices(prices, *candidates), block);
      usage.unpriced = prices.unpriced(model_name, *candidates, util::saturating_add(reader::token_sum(block), u.counts.reasoning))
                           .has_value();
    }
    wire = WireFile();
  }
  return run.finish(usages);
}

}  // namespace qm::kimi
