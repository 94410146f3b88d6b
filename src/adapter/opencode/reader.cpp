/*
 * Reads OpenCode usage from each data directory: the directory's database rows go through row
 * workers, then its older store's message files are parsed, and each message becomes a counted
 * record through count. A positive recorded cost is kept; otherwise the message is priced under
 * the names normalize_model gives. One SeenKeys and RunEvents span the whole run, so a message or
 * its forked copy counts once: database before store, earlier directory first. The price table is
 * loaded at most once per run, and never under the display mode or when there are no directories.
 */
#include "adapter/opencode/reader.h"

#include <algorithm>

#include "adapter/opencode/loader.h"
#include "adapter/opencode/message_rows.h"
#include "reader/files.h"
#include "pricing/cost.h"
#include "reader/prices.h"
#include "reader/reader.h"
#include "reader/row_workers.h"
#include "reader/seen.h"
#include "reader/usage_list.h"

namespace qm::opencode::report {
namespace {

namespace fs = std::filesystem;

// True for an empty view as well, since std::all_of holds on an empty range.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// claude-opus-4.5 and claude-sonnet-45-20250929 as claude-opus-4-5 and claude-sonnet-4-5-20250929.
std::optional<std::string> version_form(std::string_view name) {
  // The first matching prefix decides the result. For example, "claude-haiku-4-5" gives none: it
  // has no dot, and rest[1] is '-'.
  for (std::string_view prefix : {"claude-haiku-", "claude-opus-", "claude-sonnet-"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    // The dot may sit anywhere in rest. In "claude-opus-4-5.1" the part before the dot is "4-5",
    // which is not all digits, so the second rule is tried and fails on '-'.
    if (dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && dot + 1 < rest.size() && is_digit(rest[dot + 1]))
      return std::string(prefix) + std::string(rest.substr(0, dot)) + "-" + std::string(rest.substr(dot + 1));
    if (rest.size() >= 2 && is_digit(rest[0]) && is_digit(rest[1]))
      return std::string(prefix) + rest[0] + "-" + rest[1] + std::string(rest.substr(2));
    return std::nullopt;
  }
  return std::nullopt;
}

// A message of the older store, owning its texts (it outlives the file's parse).
struct StoredMessage {
  // Owned copies, because a Message holds views into the parsed document, which the next parse
  // reuses.
  std::string model, provider;
  message::Tokens tokens;
  std::int64_t time_ms = 0;
  std::optional<std::string> id;
  std::optional<double> recorded_cost;
  std::uint64_t copy_digest = 0;

  explicit StoredMessage(const Message& m)
      : model(m.model),
        provider(m.provider),
        tokens(m.tokens),
        time_ms(m.time_ms),
        recorded_cost(m.recorded_cost),
        copy_digest(m.copy_digest) {
    if (m.id) id = std::string(*m.id);
  }
  Message view() const {
    // The id starts empty and is then pointed at this object's own string, so view() stays valid
    // only while this StoredMessage lives.
    Message m{model, provider, tokens, time_ms, std::nullopt, recorded_cost, copy_digest};
    if (id) m.id = *id;
    return m;
  }
};

// A positive recorded cost, else the first positive cost among the candidates; the unpriced
// marker unless the cost mode is display (then there is no table).
message::Counted count(const Message& m, message::RecentPrices& prices, bool display, reader::EventKey& event,
                       reader::KeptTexts& kept) {
  message::Counted c;
  c.set_tokens(m.tokens);
  c.time_ms = m.time_ms;
  c.model = kept.keep_name(m.model);
  if (m.id) c.keep_key(*m.id, kept);
  c.keep_event(m.copy_digest, event, kept);
  // A positive recorded cost returns before any price lookup, and unpriced keeps its default.
  if (m.recorded_cost && *m.recorded_cost > 0) {
    c.cost = *m.recorded_cost;
    return c;
  }
  // normalize_model is handed over as a callback rather than computed up front.
  const auto& names = prices.candidates(m.model, m.provider, [&] { return normalize_model(m.model, m.provider); });
  c.cost = pricing::cost_for(CostMode::Calculate, std::nullopt, pricing::CostRule::FirstPositive, names.prices, m.tokens.priced());
  // The token sum is passed to prices().unpriced, and outside the display mode its answer sets the
  // unpriced flag.
  c.unpriced = !display && prices.prices().unpriced(names, m.tokens.sum());
  return c;
}

auto stored_message_parser() {
  // Each call makes a lambda with its own StrictParser. It is mutable because parsing uses the
  // parser's state. A file that does not parse, or holds no countable message, yields an empty
  // vector rather than an error.
  return [parser = json::StrictParser()](const fs::path&, std::string_view text) mutable
             -> std::expected<std::vector<StoredMessage>, std::string> {
    std::vector<StoredMessage> out;
    if (auto doc = parser.parse(text))
      if (auto m = parse_message(*doc, std::nullopt)) out.emplace_back(*m);
    return out;
  };
}

}  // namespace

std::optional<Message> parse_message(json::element data, std::optional<std::string_view> id) {
  const message::Members members = message::members_of(data);
  if (!members.tokens) return std::nullopt;
  Message m;
  m.tokens = message::tokens_of(members.tokens, false);
  // A token block whose counts are all zero is passed over, like a missing block.
  if (!m.tokens.any()) return std::nullopt;
  const auto model = message::text(members.model_id);
  const auto provider = message::text(members.provider_id);
  // A message without its time of creation is passed over: it would count on 1970-01-01.
  const auto created = message::created(members.time);
  if (!model || !provider || !created || *created <= 0) return std::nullopt;
  m.model = *model;
  m.provider = *provider;
  m.time_ms = *created;
  // A given id, such as a database row's, wins over the message's own "id" member.
  m.id = id ? id : message::text(members.id);
  m.recorded_cost = message::amount(members.cost);
  m.copy_digest = message::copy_digest(members, m.tokens);
  return m;
}

// For example, "claude-opus-4.5" under provider "github-copilot" gives "claude-opus-4.5",
// "claude-opus-4-5", "github_copilot/claude-opus-4.5" and "github_copilot/claude-opus-4-5".
std::vector<std::string> normalize_model(std::string_view model, std::string_view provider) {
  std::string n(model == "gemini-3-pro-high" ? "gemini-3-pro-preview" : model == "k2p6" ? "kimi-k2.6" : model);
  std::vector<std::string> names{n};
  if (auto normalised = version_form(n); normalised && *normalised != n) names.push_back(std::move(*normalised));
  if (provider != "unknown") {
    std::string prefix(provider);
    std::replace(prefix.begin(), prefix.end(), '-', '_');
    // The count is fixed before the loop, so only the unprefixed names get the prefix, not the
    // ones just appended.
    const std::size_t plain = names.size();
    for (std::size_t i = 0; i < plain; ++i) names.push_back(prefix + "/" + names[i]);
  }
  // std::unique drops only adjacent equal names.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

AgentLoadResult load_opencode_usage(const all::loader::LoadOptions& options, const pricing::PricingTable&) {
  // Never called under the display mode, which has no table.
  return load_opencode_usage(options, [&] { return std::move(*reader::own_table(options.common)); });
}

AgentLoadResult load_opencode_usage(const all::loader::LoadOptions& options,
                                    const std::function<pricing::PricingTable()>& load_table) {
  reader::Run run(AgentKind::OpenCode, options);
  auto dirs = loader::data_dirs();
  if (!dirs) return run.fail(dirs.error());

  // One table for the run: it depends only on the options.
  const bool display = options.common.mode == CostMode::Display;
  std::optional<pricing::PricingTable> table;
  if (!display && !dirs->empty()) table = load_table();
  // This is null under the display mode or with no data directory, and every RecentPrices is built
  // from it.
  const pricing::PricingTable* prices = table ? &*table : nullptr;

  reader::UsageList usages(options.zone);
  // A message counts once, and so does a copy of it in a forked session: the database before
  // the older store, the first directory first.
  reader::SeenKeys seen;
  reader::RunEvents events;
  message::RecentPrices store_prices(prices);
  reader::EventKey store_event;
  reader::KeptTexts store_texts;
  for (const auto& dir : *dirs) {
    if (auto db = loader::database_in(dir)) {
      // Each call makes a parse lambda with its own RecentPrices cache and EventKey, so no two
      // lambdas share that mutable state.
      auto make_parse = [&] {
        return [worker_prices = message::RecentPrices(prices), event = reader::EventKey(), display](
                   std::string_view id, json::element data, reader::KeptTexts& kept) mutable {
          const auto m = parse_message(data, id);
          return m ? std::optional(count(*m, worker_prices, display, event, kept)) : std::nullopt;
        };
      };
      message::read_messages(*db, "OpenCode", options.common.debug, reader::row_workers(options.common.single_thread),
                             make_parse, seen, events, usages, run.unread());
    }
    // A directory's older store is read after its database, so the database's copy of a message is
    // the one seen first.
    auto stored = reader::parse_files<StoredMessage>(loader::stored_message_files(dir, run.unread()),
                                                     options.common.single_thread, run.unread(),
                                                     stored_message_parser);
    for (const auto& file : stored)
      for (const auto& stored_message : file) {
        // The kept texts are cleared for each message, so they hold only this message's texts when
        // it is added.
        store_texts.clear();
        const std::optional<message::Counted> counted =
            count(stored_message.view(), store_prices, display, store_event, store_texts);
        message::add(std::span(&counted, 1), store_texts, seen, events, usages);
      }
  }
  return run.finish(usages);
}

}  // namespace qm::opencode::report
