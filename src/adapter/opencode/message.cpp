/*
 * Gives the OpenCode and Kilo readers what they share per message: where the data directories are,
 * a cheap test of a message's raw text before parsing, a one-pass pick of the members read, token
 * counts reconciled with the written total, and the keys that let a copy of a message be told
 * apart. On a worker, members_of and tokens_of feed set_tokens, copy_digest feeds keep_event, and
 * keep_key stores the record id. On the consuming thread, add then counts each Counted unless its
 * event or record id was met before.
 */
#include "adapter/opencode/message.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "adapter/opencode/message_rows.h"
#include "hash_mix.h"
#include "reader/file_usage.h"
#include "reader/prices.h"
#include "util.h"

namespace qm::opencode::message {

namespace fs = std::filesystem;

std::expected<std::vector<fs::path>, std::string> data_dirs(const char* variable, std::string_view name,
                                                            reader::NoHome no_home) {
  // A set list variable replaces the home-based candidates entirely, even when none of its entries
  // are directories.
  if (auto listed = reader::env_list(variable)) return reader::existing_dirs(*listed);
  auto below_home = reader::below_home(".local/share");
  if (!below_home) {
    // Without a home directory, NoHome::Empty yields no directories instead of the error.
    if (no_home == reader::NoHome::Empty) return std::vector<fs::path>{};
    return std::unexpected(below_home.error());
  }
  std::vector<fs::path> candidates{*below_home / name};
  if (auto data_home = reader::xdg_data_home()) candidates.push_back(*data_home / name);
  return reader::existing_dirs(candidates);
}

bool may_hold_tokens(std::string_view data) {
  // Look for the "k", which JSON texts hold few of, then for the name around it: from the
  // end, as the agents write the member after the message's ids and paths.
  constexpr std::string_view kName = "\"tokens\"";
  // The "k" sits at index 3 of "\"tokens\"", so a match needs 3 bytes before it and 5 (k included)
  // from it to the end.
  constexpr std::size_t kAt = 3;
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  // Each search covers only the bytes before the last "k" found. The loop stops once a "k" could
  // no longer have 3 bytes before it.
  for (std::size_t left = data.size(); left > kAt;) {
    const char* const k = static_cast<const char*>(::memrchr(begin, 'k', left));
    if (!k) break;
    left = static_cast<std::size_t>(k - begin);
    // For {"tokens":1} the "k" is at index 4, so left is 4 and end - k is 8. The 8 bytes from
    // index 1 are "\"tokens\"", so the test is true.
    if (left >= kAt && static_cast<std::size_t>(end - k) >= kName.size() - kAt &&
        std::string_view(k - kAt, kName.size()) == kName)
      return true;
  }
  // Else a letter of the name spelt as an escape, \u0074 for the "t" say: others (the
  // terminal's \u001b) cannot make it.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (const char* b = begin; b < end && (b = static_cast<const char*>(std::memchr(b, '\\', static_cast<std::size_t>(end - b))));
       b += 2) {
    if (end - b < 6 || b[1] != 'u' || b[2] != '0' || b[3] != '0') continue;
    const int high = hex(b[4]), low = hex(b[5]);
    if (high >= 0 && low >= 0 && kName.substr(1, 6).find(static_cast<char>(high << 4 | low)) != std::string_view::npos)
      return true;
  }
  return false;
}

namespace {

// A key of the message's format: its few bytes are compared at once.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  // N - 1 leaves out the literal's terminating NUL.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}
void keep_first(reader::MaybeElement& member, json::element value) {
  // A repeated key keeps its first value; later ones are ignored.
  if (!member) member = value;
}

// A key and the slot that keeps the first value under it.
template <std::size_t N>
struct Wanted {
  const char (&key)[N];
  reader::MaybeElement& slot;
};
template <std::size_t N>
Wanted(const char (&)[N], reader::MaybeElement&) -> Wanted<N>;

// One pass over an object's members; the keys are known here, so each is compared at once.
template <std::size_t... N>
void keep_first_members(reader::MaybeElement object, Wanted<N>... wanted) {
  json::object obj;
  // A non-zero error from get means the value is no object, so every slot stays none.
  if (!object || object->get_object().get(obj)) return;
  for (auto field : obj) {
    const std::string_view key = field.key;
    (void)((is(key, wanted.key) && (keep_first(wanted.slot, field.value), true)) || ...);
  }
}

}  // namespace

Members members_of(reader::MaybeElement data) {
  Members m;
  json::object obj;
  if (!data || data->get_object().get(obj)) return m;
  for (auto field : obj) {
    const std::string_view key = field.key;
    // Switching on the length means a key is compared with at most three names.
    switch (key.size()) {
      case 2:
        if (is(key, "id")) keep_first(m.id, field.value);
        break;
      case 4:
        if (is(key, "role"))
          keep_first(m.role, field.value);
        else if (is(key, "time"))
          keep_first(m.time, field.value);
        else if (is(key, "cost"))
          keep_first(m.cost, field.value);
        break;
      case 6:
        if (is(key, "tokens")) keep_first(m.tokens, field.value);
        break;
      case 7:
        if (is(key, "modelID")) keep_first(m.model_id, field.value);
        break;
      case 10:
        if (is(key, "providerID")) keep_first(m.provider_id, field.value);
        break;
      default: break;
    }
  }
  return m;
}

std::optional<std::string_view> string(const reader::MaybeElement& v) {
  if (!v || !v->is_string()) return std::nullopt;
  // value_unsafe is reached only after is_string has held.
  return v->get_string().value_unsafe();
}

std::optional<std::string_view> text(const reader::MaybeElement& v) {
  // White space that trimming drops begins and ends outside printable ASCII.
  auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  const auto s = string(v);
  if (!s) return std::nullopt;
  // When both ends are printable non-space ASCII there is nothing to trim, and the view is
  // returned as it is. An empty string falls through to trimming and gives none.
  if (!s->empty() && printable(s->front()) && printable(s->back())) return s;
  const std::string_view t = util::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<double> amount(const reader::MaybeElement& v) {
  if (!v) return std::nullopt;
  const auto n = json::as_number(*v);
  if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
  return *n + 0.0;  // -0 + 0 is +0
}

std::optional<std::int64_t> created(const reader::MaybeElement& time) {
  json::object obj;
  json::element value;
  // A missing time, a time that is no object, or one without "created" gives none. Whether the
  // value is an integer is left to as_i64.
  if (!time || time->get_object().get(obj) || obj.at_key("created").get(value)) return std::nullopt;
  return json::as_i64(value);
}

bool Tokens::any() const {
  return block.input || block.output || block.cache_creation || block.cache_read || extra;
}

TokenUsageRaw Tokens::priced() const {
  TokenUsageRaw p = block;
  // The extra (reasoning) count is priced as output; adding it saturates instead of wrapping.
  p.output = util::saturating_add(block.output, extra);
  return p;
}

std::uint64_t Tokens::sum() const { return reader::token_sum(priced()); }

Tokens tokens_of(reader::MaybeElement tokens, bool with_reasoning) {
  reader::MaybeElement input, output, cache, reasoning, total, write, read;
  keep_first_members(tokens, Wanted{"input", input}, Wanted{"output", output}, Wanted{"cache", cache},
                     Wanted{"reasoning", reasoning}, Wanted{"total", total});
  // write and read come from the nested "cache" object; without it they stay none and count as
  // zero.
  keep_first_members(cache, Wanted{"write", write}, Wanted{"read", read});
  // reader::count_or_zero, without copying each member on the way.
  auto count_of = [](const reader::MaybeElement& v) -> std::uint64_t { return v ? json::as_count(*v).value_or(0) : 0; };
  TokenUsageRaw block;
  block.input = count_of(input);
  block.output = count_of(output);
  block.cache_creation = count_of(write);
  block.cache_read = count_of(read);
  // Reasoning enters the reconciliation only when the caller asks for it; otherwise it is passed
  // as 0.
  const auto reconciled =
      all::types::reconcile_token_total(block, with_reasoning ? count_of(reasoning) : 0, count_of(total));
  // Folded with an odd multiplier, counts that differ in one place never give one word; the
  // mix at the end spreads it.
  std::uint64_t written = 0;
  // The members are mixed in a fixed order, so swapping two counts changes the result, while an
  // absent member mixes in as 0.
  for (const auto* v : {&input, &output, &write, &read, &reasoning, &total})
    written = (written + count_of(*v)) * 0x9E3779B97F4A7C15ULL;
  // written hashes the counts as they were written, before reconciliation, so a copy hashes the
  // same whatever the reconciliation makes of them.
  return Tokens{reconciled.block, reconciled.extra, hash_mix::mix(written)};
}

void Counted::set_tokens(const Tokens& tokens) {
  counts = reader::Counts{tokens.block.input, tokens.block.output, tokens.block.effective_cache_creation(),
                          tokens.block.cache_read, tokens.extra};
}

std::uint64_t copy_digest(const Members& m, const Tokens& tokens) {
  // A number by its value (0.17455 and 0.174550 are one), else none.
  constexpr std::uint64_t kNone = 0x9E3779B97F4A7C15ULL;
  auto number = [&](const reader::MaybeElement& v) {
    const auto n = v ? json::as_number(*v) : std::nullopt;
    // Adding +0.0 turns -0 into +0, so both give one bit pattern.
    return n ? std::bit_cast<std::uint64_t>(*n + 0.0) : kNone;
  };
  auto text_of = [&](const reader::MaybeElement& v) {
    const auto s = string(v);
    return s ? reader::SeenKeys::hash(*s) : kNone;
  };
  reader::MaybeElement completed;
  keep_first_members(m.time, Wanted{"completed", completed});
  std::uint64_t h = tokens.written;
  // The order is fixed: completed time, role, model, provider, then cost, folded onto the token
  // hash.
  for (const std::uint64_t part : {number(completed), text_of(m.role), text_of(m.model_id), text_of(m.provider_id),
                                   number(m.cost)})
    h = hash_mix::combine(h, part);
  return h;
}

void Counted::keep_event(std::uint64_t digest, reader::EventKey& scratch, reader::KeptTexts& kept) {
  scratch.clear();
  // Two messages with the same created time and the same digest get the same event key, and so
  // count once.
  scratch.time(time_ms).number(digest);
  event = kept.keep(scratch.view());
  // The hash is computed here, on the worker, so the consumer can prefetch and look it up without
  // hashing again.
  event_hash = reader::RunEvents::hash(scratch);
}

void Counted::keep_key(std::string_view id, reader::KeptTexts& kept) {
  key = kept.keep(id);
  key_hash = reader::SeenKeys::hash(id);
  has_key = true;
}

void Counted::keep_key(std::string_view prefix, std::string_view rest, std::uint64_t hash, reader::KeptTexts& kept) {
  key = kept.keep(rest);
  // The prefix is kept as a name of the batch, stored once however many ids begin with it.
  key_prefix = kept.keep_name(prefix);
  key_hash = hash;
  has_key = true;
}

void add(std::span<const std::optional<Counted>> messages, const reader::KeptTexts& kept, reader::SeenKeys& seen,
         reader::RunEvents& events, reader::UsageList& usages) {
  constexpr std::size_t kAhead = 16;
  reader::BatchModels models(usages);
  models.reset(kept.names());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The table slots of the message 16 ahead are prefetched, so they are likely cached by the
    // time it is tested.
    if (i + kAhead < messages.size() && messages[i + kAhead]) {
      const Counted& ahead = *messages[i + kAhead];
      events.prefetch(ahead.event_hash);
      if (ahead.has_key) seen.prefetch(ahead.key_hash);
    }
    if (!messages[i]) continue;
    const Counted& c = *messages[i];
    // The event test runs for every message, and the record-id test is the left operand below.
    // Both are therefore always recorded, even when one of them already says the message is a
    // repeat.
    bool first = events.first(kept[c.event], c.event_hash);
    if (c.has_key) {
      const std::string_view prefix = c.key_prefix == Counted::kNoPrefix ? std::string_view() : kept.name(c.key_prefix);
      first = seen.first(prefix, kept[c.key], c.key_hash) && first;
    }
    if (!first) continue;
    // The model's number within the batch is mapped to the usage list's own number for that name.
    reader::Usage& u = reader::add_counts(usages, c.time_ms, models.id(c.model, kept.name(c.model)), c.counts);
    u.cost = c.cost;
    u.unpriced = c.unpriced;
  }
}

}  // namespace qm::opencode::message
