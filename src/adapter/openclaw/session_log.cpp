#include "adapter/openclaw/session_log.h"

#include "pricing/cost.h"
#include "reader/prices.h"
#include "reader/reader.h"
#include "reader/token_block.h"
#include "reader/usage_list.h"
#include "reader/values.h"

namespace qm::openclaw::session_log {

using reader::at;

std::optional<MessageUsage> message_usage(reader::MaybeElement usage) {
  const auto r = reader::count_block(usage, {"input", "output", "cacheWrite", "cacheRead", "totalTokens"});
  if (r.counts_nothing()) return std::nullopt;
  // A negative or non-finite cost would lower the totals: it counts as not recorded.
  return MessageUsage{reader::Counts::of(r), reader::amount(at(usage, {"cost", "total"}))};
}

std::uint32_t label_of(SessionLog& log, AgentKind kind, std::string_view model) {
  const std::uint32_t name = log.names.id(model);
  if (name == log.labels.size()) log.labels.push_back(log.models.id(model_label(kind, model)));
  return log.labels[name];
}

namespace {

// The key of an entry's usage, its model known.
const reader::EventKey& key_of(reader::EventKey& key, const LogUsage& u, const EntryIdentity& identity,
                               std::string_view label) {
  key.clear();
  if (identity.own_id) key.id(*identity.own_id);
  if (identity.time_text) key.time_text(*identity.time_text);
  key.time(u.time);
  if (u.model != reader::Names::kNone) key.model(label);
  return key.counts(u.usage.counts).cost(u.usage.recorded_cost);
}

}  // namespace

void add_usage(SessionLog& log, LogUsage u, const EntryIdentity& identity) {
  if (u.model == kInheritedModel) {
    // pi names no model it does not know; only OpenClaw's entries wait, and they have no
    // time text.
    u.key = kNoKey;
    u.has_id = identity.own_id.has_value();
    if (u.has_id) u.own_id = log.texts.keep(*identity.own_id);
    log.usages.push_back(u);
    return;
  }
  const std::string_view label = u.model == reader::Names::kNone ? std::string_view() : log.models[u.model];
  const auto met = log.keys.meet(key_of(log.scratch, u, identity, label).view());
  if (!met.first) return;
  u.key = static_cast<std::uint32_t>(met.number);
  log.usages.push_back(u);
}

void append_part(SessionLog& whole, SessionLog&& part, std::uint32_t inherited) {
  std::vector<std::uint32_t> labels(part.models.size());
  for (std::uint32_t i = 0; i < labels.size(); ++i) labels[i] = whole.models.id(part.models[i]);
  // Each usage is let go as it is appended.
  for (; !part.usages.empty(); part.usages.pop_front()) {
    LogUsage u = part.usages.front();
    reader::SeenKeys::Met met;
    if (u.key == kNoKey) {
      u.model = inherited;
      EntryIdentity identity;
      if (u.has_id) identity.own_id = part.texts[u.own_id];
      const std::string_view label = inherited == reader::Names::kNone ? std::string_view() : whole.models[inherited];
      met = whole.keys.meet(key_of(whole.scratch, u, identity, label).view());
    } else {
      if (u.model != reader::Names::kNone) u.model = labels[u.model];
      met = whole.keys.meet_from(part.keys, u.key);
    }
    if (!met.first) continue;
    u.key = static_cast<std::uint32_t>(met.number);
    u.has_id = false;
    whole.usages.push_back(u);
  }
  part = SessionLog();
}

std::string model_label(AgentKind kind, std::string_view model) {
  std::string label = "[";
  label += agent_id(kind);
  label += "] ";
  label += model;
  return label;
}

void add_usages(std::vector<SessionLog>& logs, const all::loader::LoadOptions& options,
                const pricing::PricingTable& table, reader::UsageList& usages) {
  constexpr std::size_t kAhead = 8;  // usages whose key's lookup is prefetched
  const CostMode mode = options.common.mode;
  reader::Prices prices(&table);  // a label is never an exact key: look each up once
  reader::RunEvents events;
  for (auto& log : logs) {
    reader::ListModels models(log.models, usages);
    // A log's own keys are each met once in it: the first log's are all new to the run.
    const bool adopted = events.adopt(std::move(log.keys));
    // Each usage is let go once it is one of the list's.
    for (; !log.usages.empty(); log.usages.pop_front()) {
      if (!adopted && log.usages.size() > kAhead) events.prefetch(log.keys.hash_of(log.usages[kAhead].key));
      const LogUsage& u = log.usages.front();
      if (!adopted && !events.first(log.keys, u.key)) continue;
      const TokenUsageRaw block = u.usage.counts.block();
      const bool recorded = u.usage.recorded_cost.has_value();
      const bool labelled = u.model != reader::Names::kNone;
      // Looked up only when the cost is computed: a missed name may fetch the catalogue.
      const bool computed = mode == CostMode::Calculate || (mode == CostMode::Auto && !recorded);
      const pricing::ModelPrice* price = labelled && computed ? prices.find(log.models[u.model]) : nullptr;
      reader::Usage& added = reader::add_counts(usages, u.time, models(u.model), u.usage.counts);
      added.cost = pricing::cost_for(mode, u.usage.recorded_cost, price, block);
      added.unpriced = labelled && !price && pricing::reports_missing_price(block, recorded, mode);
    }
    log.keys.clear();
  }
}

}  // namespace qm::openclaw::session_log
