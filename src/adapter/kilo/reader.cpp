/*
 * Turns each Kilo database's message rows into usage records. load_kilo_usage finds the data
 * directories and, for each kilo.db, hands read_messages a factory whose parsers call
 * count_message on every row. count_message keeps only assistant messages that have tokens, a
 * model and a positive creation time, gives each a record key and an event key, and costs it by
 * the mode. One set of seen keys and events is passed to every database's read.
 */
#include "adapter/kilo/reader.h"

#include <algorithm>

#include "adapter/opencode/message_rows.h"
#include "reader/epoch.h"
#include "pricing/cost.h"
#include "reader/prices.h"
#include "reader/reader.h"
#include "reader/roots.h"
#include "reader/row_workers.h"
#include "reader/seen.h"
#include "reader/usage_list.h"

namespace qm::kilo {
namespace {

namespace fs = std::filesystem;
namespace message = opencode::message;

// Creation times below this are read as seconds and scaled to milliseconds: 1'700'000'000 is
// scaled, 1'700'000'000'000 is kept.
constexpr std::int64_t kMillisecondsFrom = 1'000'000'000'000;

}  // namespace

// The path part is fed to the hasher here, so each row's key copies this state and adds only the
// row's id.
RowKeys::RowKeys(const fs::path& db) : prefix(db.native() + ':') { hashed.add(prefix); }

std::optional<message::Counted> count_message(const RowKeys& keys, std::string_view id_column, json::element data,
                                              CostMode mode, message::RecentPrices& prices, reader::EventKey& event,
                                              reader::KeptTexts& kept) {
  const message::Members members = message::members_of(data);
  if (message::string(members.role) != "assistant" || !members.tokens) return std::nullopt;
  const message::Tokens tokens = message::tokens_of(members.tokens, true);
  if (!tokens.any()) return std::nullopt;
  const auto model = message::text(members.model_id);
  const auto created = message::created(members.time);
  if (!model || !created || *created <= 0) return std::nullopt;
  const auto time = *created < kMillisecondsFrom ? reader::seconds_to_ms(*created) : created;
  // seconds_to_ms may give none, and then the message is dropped.
  if (!time) return std::nullopt;
  message::Counted r;
  r.set_tokens(tokens);
  r.time_ms = *time;

  if (auto id = message::text(members.id)) {
    r.keep_key(*id, kept);
  } else {
    // The database's path begins the key of each of its rows: kept once.
    r.keep_key(keys.prefix, id_column, reader::KeyHasher(keys.hashed).add(id_column).done(), kept);
  }
  r.model = kept.keep_name(*model);
  r.keep_event(message::copy_digest(members, tokens), event, kept);

  const auto recorded = message::amount(members.cost);
  if (mode == CostMode::Display) {
    r.cost = recorded.value_or(0.0);
    return r;
  }
  // The names are looked up only for a cost to compute or a marker that may be due.
  const bool recorded_cost = mode == CostMode::Auto && recorded;
  // This is true when there is no recorded cost or it is not above zero. In Auto mode a positive
  // recorded cost is taken with no lookup, while a zero one is still priced and may be marked
  // unpriced.
  const bool may_be_unpriced = !(recorded && *recorded > 0);
  if (recorded_cost && !may_be_unpriced) {
    r.cost = *recorded;
    return r;
  }
  const auto provider = message::text(members.provider_id);
  // A missing provider is passed as empty text; the lambda gives price_candidates' list for this
  // model and provider.
  const auto& names = prices.candidates(*model, provider.value_or(""), [&] { return price_candidates(*model, provider); });
  r.cost = pricing::cost_for(mode, recorded, pricing::CostRule::FirstPriced, names.prices, tokens.priced());
  // Only a message without a positive recorded cost can carry the marker, and then only if its
  // names are unpriced for its token sum.
  r.unpriced = may_be_unpriced && prices.prices().unpriced(names, tokens.sum());
  return r;
}

std::vector<std::string> price_candidates(std::string_view model, std::optional<std::string_view> provider) {
  std::vector<std::string> names;
  if (provider) {
    std::string p(*provider);
    // Dashes become underscores before the prefix is formed: provider "x-ai" with model "m" gives
    // "x_ai/m" ahead of "m".
    std::replace(p.begin(), p.end(), '-', '_');
    if (p != "unknown" && p != "kilo") names.push_back(p + "/" + std::string(model));
  }
  reader::add_candidate(names, std::string(model));
  return names;
}

AgentLoadResult load_kilo_usage(const all::loader::LoadOptions& options, const pricing::PricingTable& table) {
  reader::Run run(AgentKind::Kilo, options);
  // Without a home there is no default directory, and no error.
  auto dirs = message::data_dirs("KILO_DATA_DIR", "kilo", reader::NoHome::Empty);
  if (!dirs) return run.fail(dirs.error());
  const CostMode mode = options.common.mode;
  reader::UsageList usages(options.zone);
  // Record ids, and events that forked sessions copied: over all databases.
  reader::SeenKeys seen;
  reader::RunEvents events;
  for (const auto& dir : *dirs) {
    const fs::path db = dir / "kilo.db";
    std::error_code ec;
    // A directory without a regular kilo.db, or whose check fails, is skipped and adds no error.
    if (!fs::is_regular_file(db, ec)) continue;
    // Each call gives a parser with its own RowKeys, RecentPrices and EventKey, so these states
    // are not shared between parsers.
    auto make_parse = [&] {
      return [keys = RowKeys(db), mode, prices = message::RecentPrices(&table), event = reader::EventKey()](
                 std::string_view id, json::element data, reader::KeptTexts& kept) mutable {
        return count_message(keys, id, data, mode, prices, event, kept);
      };
    };
    message::read_messages(db, "Kilo", options.common.debug, reader::row_workers(options.common.single_thread),
                           make_parse, seen, events, usages, run.unread());
  }
  return run.finish(usages);
}

}  // namespace qm::kilo
