// The OpenCode reader over real databases and older message stores.
#include "adapter/opencode/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "adapter/opencode/loader.h"
#include "adapter/opencode/message_rows.h"
#include "adapter/opencode/message_tables.h"
#include "kit/env.h"
#include "kit/reader.h"
#include "kit/snapshot.h"
#include "kit/sqlite.h"

namespace qm::opencode::report {
namespace {

namespace fs = std::filesystem;

// Messages at kJune1 and at kJune1 + kDay fall on two different day rows, which is how the tests
// below split usage into days.
constexpr std::int64_t kJune1 = kit::kJune1Ms;
constexpr std::int64_t kDay = kit::kDayMs;

// Thin shorthands over the kit helpers, so each test builds assistant messages, token blocks and
// database rows in one short call.
kit::Message message(std::string model, std::string provider, std::string tokens, std::int64_t created) {
  return kit::assistant_message(std::move(model), std::move(provider), std::move(tokens), created);
}
std::string tokens(std::uint64_t input, std::uint64_t output) { return kit::message_tokens(input, output); }
using kit::message_db;
kit::SqlRow row(std::string id, const kit::Message& data) { return kit::message_row(std::move(id), data); }

// Never falls back to the models.dev tables.
pricing::PricingTable prices() {
  // The first two prices are per input and per output token, as the cost checks below use them:
  // claude-x's 10 input and 30 output tokens cost 10 * 1e-6 + 30 * 2e-6.
  return kit::price_table({
      {"claude-x", {1e-6, 2e-6, 1e-6, 1e-7}},
      {"free-m", {0, 0, 1e-6, 1e-7}},  // priced at nothing: the provider's name is tried next
      {"anthropic/free-m", {1e-5, 1e-5, 1e-6, 1e-7}},
  });
}

// Starts from the kit's options for the cost mode, then sets only the debug and single-thread
// switches the tests vary.
all::loader::LoadOptions options(CostMode mode, bool debug, bool single_thread) {
  auto o = kit::reader_options(mode);
  o.common.debug = debug;
  o.common.single_thread = single_thread;
  return o;
}

// The reader with the test's price table, counting how often it is loaded.
struct Reader {
  // Counts every call of the price loader over this object's life, across every read made through
  // it; the tests expect 1 for a run that needs prices and 0 otherwise.
  int loads = 0;
  // Defaults to Auto cost mode, no debug output and the multi-threaded path.
  AgentLoadResult operator()(CostMode mode = CostMode::Auto, bool debug = false, bool single_thread = false) {
    // The reader calls this lambda only when it needs prices: Display mode and a missing data
    // directory leave loads at 0.
    return load_opencode_usage(options(mode, debug, single_thread), [this] {
      ++loads;
      return prices();
    });
  }
};

// Checks de-duplication across two data directories and the older store, the messages passed over,
// and pricing fallbacks, all in one run.
TEST(OpenCodeReader, MessagesOfTwoDirectoriesCountedOncePricedUnderTheFirstPositiveName) {
  kit::TempDir t;
  kit::EnvGuard env;
  // Two directories in one variable, separated by a comma and a space; both are read.
  env.set("OPENCODE_DATA_DIR", (t / "one").string() + ", " + (t / "two").string());
  // A total of 40 against input 10 and output 5 leaves 25, which the reader counts as reasoning
  // and prices as output.
  auto with_total = message("claude-x", "anthropic", R"({"input":10,"output":5,"total":40})", kJune1);
  // nowhere-m has no price in the table, so only its recorded cost of 0.5 reaches the totals.
  auto recorded = message("nowhere-m", "x", tokens(7, 0), kJune1 + 1);
  recorded.cost = "0.5";
  auto negative = message("claude-x", "anthropic", tokens(100, 0), kJune1 + 2);
  negative.cost = "-2.0";  // would lower the totals: priced instead
  // Without a creation time the message has no day; it is row p1 below.
  auto timeless = message("claude-x", "anthropic", tokens(1000, 0), kJune1);
  timeless.created.reset();
  auto no_provider = message("claude-x", "anthropic", tokens(1000, 0), kJune1);
  no_provider.provider.reset();
  // Of the rows passed over, p3 has zero tokens, p4 has no tokens member, p5 is not JSON and p6
  // has no session; none of them adds to the totals.
  message_db(t / "one/opencode.db",
             {
                 row("m1", with_total),  // output 5 and 25 reasoning, priced as 30 output
                 row("m2", recorded),
                 row("m3", negative),
                 row("m4", message("free-m", "anthropic", tokens(100, 0), kJune1 + 3)),
                 row("m5", message("nowhere-m", "x", tokens(0, 3), kJune1 + 4)),  // unpriced
                 row("dup", message("claude-x", "anthropic", tokens(1, 0), kJune1 + 5)),
                 // passed over
                 row("p1", timeless),
                 row("p2", no_provider),
                 row("p3", message("claude-x", "anthropic", tokens(0, 0), kJune1)),
                 {"p4", "ses_1",
                  R"({"modelID":"claude-x","providerID":"anthropic","time":{"created":)" + std::to_string(kJune1) + "}}"},
                 {"p5", "ses_1", "{not json"},
                 {"p6", nullptr, with_total.text()},
             });
  // The older store of the first directory: "dup" counts as the database has it.
  auto stored = message("claude-x", "anthropic", tokens(2000, 0), kJune1 + kDay);
  // An id member lets this store file match, or not match, a database row by id.
  stored.id = "stored-1";
  kit::write_file(t / "one/storage/message/ses_1/a.json", stored.text());
  // Shares the id "dup" with a database row, so its 999 input tokens are dropped and the
  // database's 1 is kept.
  auto stored_dup = message("claude-x", "anthropic", tokens(999, 0), kJune1);
  stored_dup.id = "dup";
  kit::write_file(t / "one/storage/message/ses_1/b.json", stored_dup.text());
  // A broken JSON file and a file not ending in .json are skipped without failing the run: day 2
  // holds only 2000 + 3 input tokens.
  kit::write_file(t / "one/storage/message/ses_1/c.json", "{broken");
  kit::write_file(t / "one/storage/message/ses_1/d.txt", stored.text());
  // The second directory: the first channel database in path order; m1 was counted already.
  message_db(t / "two/opencode-beta.db", {row("b1", message("claude-x", "anthropic", tokens(5000, 0), kJune1))});
  // Only the first channel database in path order is read, so alpha is read and beta's 5000 tokens
  // never count; alpha's m1 repeats an id already counted in the first directory.
  message_db(t / "two/opencode-alpha.db", {row("m1", with_total), row("a1", message("claude-x", "anthropic", tokens(3, 0), kJune1 + kDay))});

  // Taken before reading, so the check after the run proves the reader wrote nothing under the
  // directory.
  kit::Snapshot files(t.path());
  Reader read;
  auto got = read();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(files.unchanged());
  EXPECT_EQ(read.loads, 1);  // one price table for the run, not one per directory
  EXPECT_TRUE(got->detected);
  ASSERT_EQ(got->rows.size(), 2u);

  const UsageRow& day1 = got->rows[0];
  EXPECT_EQ(day1.label, "2025-06-01");
  EXPECT_EQ(day1.agent_id, "opencode");
  // The models are listed in the order their first messages were created: m1 (claude-x) at +0, m2
  // (nowhere-m) at +1, m4 (free-m) at +3.
  EXPECT_EQ(day1.models, (std::vector<std::string>{"claude-x", "nowhere-m", "free-m"}));
  const ModelUsage* claude = kit::model_usage(day1, "claude-x");
  ASSERT_TRUE(claude);
  // m1's 10, m3's 100 (priced despite its negative cost) and dup's 1; stored_dup's 999 and alpha's
  // repeated m1 are left out.
  EXPECT_EQ(claude->input, 10u + 100 + 1);
  EXPECT_EQ(claude->output, 5u);
  EXPECT_EQ(claude->reasoning, 25u);
  // m1 costs 10 * 1e-6 + 30 * 2e-6, m3 costs 100 * 1e-6 and dup costs 1e-6, which sums to 1.71e-4.
  EXPECT_DOUBLE_EQ(claude->cost, 10 * 1e-6 + 30 * 2e-6 + 100 * 1e-6 + 1e-6);
  const ModelUsage* free = kit::model_usage(day1, "free-m");
  ASSERT_TRUE(free);
  EXPECT_DOUBLE_EQ(free->cost, 100 * 1e-5);  // as anthropic/free-m
  const ModelUsage* nowhere = kit::model_usage(day1, "nowhere-m");
  ASSERT_TRUE(nowhere);
  // m2's recorded 0.5; m5 adds nothing to the cost but marks the model unpriced.
  EXPECT_DOUBLE_EQ(nowhere->cost, 0.5);
  EXPECT_TRUE(nowhere->unpriced);  // m5 has no price and no recorded cost

  const UsageRow& day2 = got->rows[1];
  EXPECT_EQ(day2.label, "2025-06-02");
  // The store's 2000 and alpha's a1 with 3 tokens, both at claude-x's input price of 1e-6.
  EXPECT_EQ(day2.input, 2000u + 3);
  EXPECT_DOUBLE_EQ(day2.cost, 2003 * 1e-6);
}

// The single-threaded and multi-threaded paths must give identical rows, float costs included,
// over input large enough to split into many batches.
TEST(OpenCodeReader, ManyMessagesGiveTheSameRowsOnOneThreadAndOnMany) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("OPENCODE_DATA_DIR", (t / "one").string());
  std::vector<kit::SqlRow> rows;
  const char* models[] = {"claude-x", "free-m", "nowhere-m"};
  // (i % 7) * kDay / 3 reaches at most 2 days past kJune1, which gives the three day rows.
  for (int i = 0; i < 9000; ++i) {  // several batches; equal times, costs whose sum depends on their order
    auto m = message(models[i % 3], "anthropic", tokens(static_cast<std::uint64_t>(i % 50), 1), kJune1 + (i % 7) * kDay / 3);
    // Mixing 1e13 with 0.1 makes a float sum depend on the order of its terms, so equal rows show
    // that both paths combine their parts in one order.
    if (i % 4 == 0) m.cost = i % 8 == 0 ? "10000000000000.0" : "0.1";
    // Ids wrap at 8500, so the last 500 messages reuse earlier ids.
    const std::string id = "m" + std::to_string(i % 8500);  // some ids repeat
    // Every tenth row is a user message with no tokens, which adds nothing.
    rows.push_back(i % 10 ? row(id, m) : kit::SqlRow{id, "ses_1", R"({"role":"user"})"});
  }
  message_db(t / "one/opencode.db", rows);
  Reader read;
  auto one = read(CostMode::Auto, false, true);
  auto many = read(CostMode::Auto, false, false);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->rows.size(), 3u);
  // Compared whole, so any difference in day, model list, tokens or cost fails the test.
  EXPECT_EQ(one->rows, many->rows);
}

// A fork copies each message of a session with new ids and a new parent, and may write its
// members in another order: over many rows, read on one thread or on many, each copy counts
// once and nothing else is dropped.
TEST(OpenCodeReader, ForkCopiesOverManyRowsCountOnceOnOneThreadAndOnMany) {
  // Builds one source session and two copies that use new ids and parents, reordered members and a
  // cost spelt otherwise. Only the source's input tokens may appear in the totals.
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("OPENCODE_DATA_DIR", (t / "one").string());
  constexpr int kMessages = 6000;
  std::vector<kit::SqlRow> rows;
  std::uint64_t input = 0;
  for (int i = 0; i < kMessages; ++i) {
    auto m = message(i % 2 ? "claude-x" : "nowhere-m", "anthropic", tokens(static_cast<std::uint64_t>(i % 40 + 1), 1),
                     kJune1 + i * 1000);
    // The source spells the cost "0.250" and the copies spell it 0.25: one value written two ways.
    if (i % 3 == 0) m.cost = "0.250";
    // Inserting at index 1 makes parentID the first member, just after the opening brace.
    rows.push_back({"m" + std::to_string(i), "ses_1", m.text().insert(1, R"("parentID":"u1",)")});
    input += static_cast<std::uint64_t>(i % 40 + 1);
  }
  for (const char* fork : {"ses_f1", "ses_f2"})  // a fork, and a fork of the fork
    for (int i = 0; i < kMessages; ++i) {
      const std::int64_t created = kJune1 + i * 1000;
      // Each copy keeps the source's tokens, created time and model, but takes a new id and a
      // parent of its own session, and puts its members in a different order.
      rows.push_back({std::string(fork) + "_m" + std::to_string(i), fork,
                      std::string(R"({"tokens":)") + tokens(static_cast<std::uint64_t>(i % 40 + 1), 1) +
                          (i % 3 == 0 ? R"(,"cost":0.25)" : "") + R"(,"role":"assistant","time":{"created":)" +
                          std::to_string(created) + R"(,"completed":)" + std::to_string(created + 900) +
                          R"(},"providerID":"anthropic","parentID":")" + fork + R"(_u1","modelID":")" +
                          (i % 2 ? "claude-x" : "nowhere-m") + R"("})"});
    }
  message_db(t / "one/opencode.db", rows);
  Reader read;
  auto one = read(CostMode::Auto, false, true);
  auto many = read(CostMode::Auto, false, false);
  ASSERT_TRUE(one && many);
  // The sum runs over the source messages only, so each of the three sessions' copies of a message
  // counts once.
  EXPECT_EQ(kit::input_tokens(one), input);
  EXPECT_EQ(one->rows, many->rows);
}

// A message and a fork's copy of it are one usage event: the copy has new ids and a new
// parent, and may be written again (members in another order, numbers and texts spelt
// otherwise). Any other value the readers read makes another event.
TEST(OpenCodeReader, ACopyIsOneEventWithItsMessageAndAnyValueReadTellsEventsApart) {
  // The base reply that every case is compared against; the same token and cost values reappear in
  // the fork test above.
  const std::string reply =
      R"({"role":"assistant","time":{"created":1767588094532,"completed":1767588138499},"parentID":"msg_u1",)"
      R"("modelID":"gpt-5-codex","providerID":"openai","mode":"build","path":{"cwd":"/a","root":"/a"},"cost":0.357096,)"
      R"("tokens":{"input":1916,"output":864,"reasoning":198,"total":156585,"cache":{"read":153607,"write":0}},"finish":"stop"})";
  // Replaces the first match of `from`; the check that it was found keeps a mistyped case from
  // passing as unchanged.
  auto changed = [&](std::string_view from, std::string_view to) {
    std::string text = reply;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    bool same;
  } cases[] = {
      {R"({"id":"msg_f2","sessionID":"ses_fork","finish":"stop","tokens":{"cache":{"write":0,"read":153607},"total":156585,)"
       R"("reasoning":198,"output":864,"input":1916},"cost":0.3570960,"path":{"root":"/a","cwd":"/a"},"mode":"build",)"
       R"("providerID":"openai","modelID":"gpt-5-codex","parentID":"msg_f1","time":{"completed":1767588138499,)"
       R"("created":1767588094532},"role":"assistant"})",
       true},
      {changed(R"("cwd":"/a")", R"("cwd":"/b")"), true},  // not read
      {changed(R"("finish":"stop")", R"("finish":"length")"), true},
      {changed("1767588094532", "1767588094533"), false},  // created
      {changed("1767588138499", "1767588138500"), false},  // completed
      {changed(R"(,"completed":1767588138499)", ""), false},
      {changed(R"("role":"assistant")", R"("role":"user")"), false},
      {changed("gpt-5-codex", "gpt-5"), false},
      {changed(R"("providerID":"openai")", R"("providerID":"azure")"), false},
      {changed(R"("input":1916)", R"("input":1917)"), false},
      {changed(R"("output":864)", R"("output":865)"), false},
      {changed(R"("reasoning":198)", R"("reasoning":199)"), false},
      {changed(R"("total":156585)", R"("total":156586)"), false},
      {changed(R"("read":153607)", R"("read":153608)"), false},
      {changed(R"("write":0)", R"("write":1)"), false},
      {changed("0.357096", "0.357097"), false},
      {changed(R"("cost":0.357096,)", ""), false},
  };
  qm::json::StrictParser parser;
  // A message's identity here is its created time paired with the copy digest; two texts are one
  // event exactly when both parts are equal.
  auto identity = [&](const std::string& text) {
    const auto doc = parser.parse_copy(text);
    EXPECT_TRUE(doc) << text;
    // An unparsable text yields an empty pair; the failed expectation above already reports it.
    if (!doc) return std::pair<std::optional<std::int64_t>, std::uint64_t>{};
    const message::Members m = message::members_of(*doc);
    // Reasoning is left out of the token count, as for OpenCode, yet the reasoning case still
    // differs, so the digest sees more than this count.
    return std::pair(message::created(m.time), message::copy_digest(m, message::tokens_of(m.tokens, false)));
  };
  const auto of_reply = identity(reply);
  for (const auto& c : cases) EXPECT_EQ(identity(c.text) == of_reply, c.same) << c.text;
}

TEST(OpenCodeReader, MembersNamedWithEscapesAreRead) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("OPENCODE_DATA_DIR", (t / "one").string());
  const std::string escaped = R"({"modelID":"claude-x","providerID":"anthropic","tok\u0065ns":{"input":1000},"time":{"created":)" +
                              std::to_string(kJune1) + "}}";
  message_db(t / "one/opencode.db", {{"e", "ses_1", escaped}});
  Reader read;
  auto day = kit::one_row(read());
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(day->input, 1000u);
}

// The one pass over a message's members finds what a lookup of each key finds: the first of
// repeated keys, keys spelt with escapes, nothing in other values or in a longer or shorter
// key, nothing at all in what is no object.
TEST(OpenCodeReader, MembersOfOnePassAreThoseOfAKeyLookup) {
  // The first document repeats keys at both levels (tokens, input, cache read, id, role). The
  // second has escaped names and near-miss names. The third holds the wanted keys only in nested
  // values. The last three are not objects.
  const std::string docs[] = {
      R"({"role":"assistant","tokens":{"input":1,"output":2,"cache":{"read":3,"write":4,"read":9},"input":7},"id":"a",)"
      R"("modelID":"m","providerID":"p","time":{"created":1},"cost":0.5,"id":"b","role":"user","tokens":{}})",
      R"({"rol\u0065":"assistant","i\u0064":"x","modelIDs":"m","modelI":"n","providerId":"p","costs":1,"tim":{},)"
      R"("Tokens":{"input":1},"tokens":{"inputs":1,"Input":2,"reasoning":3,"total":4,"cache":[1]}})",
      R"({"nested":{"id":"z","tokens":{"input":1}},"list":[{"modelID":"q"}],"cost":"1"})",
      R"(["id","tokens"])",
      R"("tokens")",
      R"(null)",
  };
  qm::json::StrictParser parser;
  for (const auto& text : docs) {
    const auto doc = parser.parse_copy(text);
    ASSERT_TRUE(doc) << text;
    static constexpr std::array<std::string_view, 7> kKeys{"role", "tokens", "modelID", "providerID", "time", "id", "cost"};
    // The per-key lookup acts as the reference that the one-pass reader must agree with, key by
    // key.
    const auto want = reader::members(*doc, kKeys);
    const message::Members got = message::members_of(*doc);
    const reader::MaybeElement in_order[] = {got.role, got.tokens, got.model_id, got.provider_id, got.time, got.id, got.cost};
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      ASSERT_EQ(in_order[k].has_value(), want[k].has_value()) << text << " " << kKeys[k];
      if (want[k]) {
        // Compared as minified text, so an equal value at a different place in the document still
        // matches.
        EXPECT_EQ(simdjson::minify(*in_order[k]), simdjson::minify(*want[k])) << text << " " << kKeys[k];
      }
    }
    // Checked both with and without reasoning, since the total is reconciled differently in each
    // case.
    for (bool reasoning : {false, true}) {
      const auto t = message::tokens_of(got.tokens, reasoning);
      const auto from_lookups = [&] {
        static constexpr std::array<std::string_view, 5> kTokenKeys{"input", "output", "cache", "reasoning", "total"};
        // Builds the expected block from separate lookups: cache write becomes cache_creation,
        // cache read becomes cache_read, and reasoning counts only when the flag is set.
        const auto [input, output, cache, reasoned, total] = reader::members(got.tokens, kTokenKeys);
        const auto [write, read] = reader::members(cache, std::array<std::string_view, 2>{"write", "read"});
        TokenUsageRaw block;
        block.input = reader::count_or_zero(input);
        block.output = reader::count_or_zero(output);
        block.cache_creation = reader::count_or_zero(write);
        block.cache_read = reader::count_or_zero(read);
        return all::types::reconcile_token_total(block, reasoning ? reader::count_or_zero(reasoned) : 0,
                                                 reader::count_or_zero(total));
      }();
      EXPECT_EQ(t.block.input, from_lookups.block.input) << text;
      EXPECT_EQ(t.block.output, from_lookups.block.output) << text;
      EXPECT_EQ(t.block.cache_creation, from_lookups.block.cache_creation) << text;
      EXPECT_EQ(t.block.cache_read, from_lookups.block.cache_read) << text;
      EXPECT_EQ(t.extra, from_lookups.extra) << text;
    }
  }
  // Scalars at the edges: padded and Unicode-spaced strings, empty text, signed zero, negatives,
  // fractions, overflowing and maximal numbers, and created objects that are repeated, fractional
  // or differently cased.
  for (std::string_view text : {R"("claude")", R"(" claude\t")", R"("\u00a0claude\u2009")", R"("c\u2009")", R"(" ")",
                                 R"("")", R"("é")", R"(1)", R"(-0.0)", R"(-1)", R"(1.5)", R"(1e400)", R"(18446744073709551615)",
                                 R"({"created":12,"created":13})", R"({"created":1.0})", R"({"Created":1})", R"([12])",
                                 R"(null)"}) {
    const auto doc = parser.parse_copy(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(message::string(*doc), reader::string(*doc)) << text;
    EXPECT_EQ(message::text(*doc), reader::text(*doc)) << text;
    const auto amount = message::amount(*doc);
    ASSERT_EQ(amount.has_value(), reader::amount(*doc).has_value()) << text;
    if (amount) {
      // -0.0 compares equal to 0.0, so the sign bit is checked on its own.
      EXPECT_EQ(std::signbit(*amount), std::signbit(*reader::amount(*doc))) << text;
    }
    EXPECT_EQ(amount, reader::amount(*doc)) << text;
    EXPECT_EQ(message::created(*doc), reader::integer(reader::at(*doc, "created"))) << text;
  }
  // Absent input gives absent output from every helper.
  for (auto none : {message::string(std::nullopt), message::text(std::nullopt)}) EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(message::amount(std::nullopt), std::nullopt);
  EXPECT_EQ(message::created(std::nullopt), std::nullopt);
}

// The quick test passes over a message only when no member "tokens" can be in it, however
// its letters are spelt.
TEST(OpenCodeReader, TheQuickTestForTokensPassesOverOnlyWhatCannotHoldThem) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"tokens":{}})", true},
      {R"({"x":"\u001b[0m","tokens":1})", true},
      {R"({"tok\u0065ns":1})", true},
      {R"({"\u0074okens":1})", true},
      {R"({"token\u0073":1})", true},
      {R"({"toke\u006Es":1})", true},
      {R"({"t\u006f\u006bens":1})", true},
      {R"({"summary":"no tok ens here","text":"\u001b[31m\u00e9\\u0074"})", false},
      {R"({"role":"user","text":"tokens"})", true},  // a text that says it: parsed, and has none
      {R"({"Tokens":1,"tokens_x":2})", false},
      {R"({"t":"\u0074"})", true},  // a letter of the name escaped anywhere
      {R"({"t":"\u00"})", false},
      {"", false},
  };
  for (const auto& [text, may] : cases) EXPECT_EQ(message::may_hold_tokens(text), may) << text;
}

// Valid JSON is read however deep a member the reader never looks at nests. (Each message
// has a time of its own: messages alike in all that is read are copies of one.)
TEST(OpenCodeReader, MessagesNestingDeepInAMemberNeverReadCount) {
  // Each nested message takes a distinct created time (kJune1 + depth), so none is treated as a
  // copy of another.
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("OPENCODE_DATA_DIR", (t / "one").string());
  auto nested = [](std::size_t depth) {
    std::string text = message("claude-x", "anthropic", tokens(1000, 0), kJune1 + static_cast<std::int64_t>(depth)).text();
    // Inserted as the first member: depth opening brackets, then depth closing ones.
    text.insert(1, R"("summary":)" + std::string(depth, '[') + std::string(depth, ']') + ",");
    return text;
  };
  message_db(t / "one/opencode.db", {{"a", "ses_1", nested(128)}, {"b", "ses_1", nested(900)}});
  kit::write_file(t / "one/storage/message/ses_1/c.json", nested(500));
  Reader read;
  // Three messages of 1000 input tokens each, including the 900-deep one in the database and the
  // 500-deep one in the store.
  EXPECT_EQ(kit::input_tokens(read()), 3000u);
}

TEST(OpenCodeReader, CostModesAndThePriceTable) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("OPENCODE_DATA_DIR", (t / "one").string());
  // claude-x carries a recorded 0.5, while nowhere-m has neither a price nor a recorded cost.
  auto recorded = message("claude-x", "anthropic", tokens(7, 0), kJune1);
  recorded.cost = "0.5";
  message_db(t / "one/opencode.db", {row("r", recorded), row("c", message("nowhere-m", "x", tokens(10, 0), kJune1))});
  struct Case {
    CostMode mode;
    double cost;
    bool unpriced;
    int loads;
  } cases[] = {
      {CostMode::Auto, 0.5, true, 1},
      {CostMode::Calculate, 0.5, true, 1},  // a positive recorded cost wins here too
      {CostMode::Display, 0.5, false, 0},   // no table: computed costs are 0, nothing marked
  };
  // A fresh Reader per case, so loads counts the price-table loads of that mode alone.
  for (const auto& c : cases) {
    Reader read;
    auto day = kit::one_row(read(c.mode));
    ASSERT_TRUE(day) << day.error();
    EXPECT_DOUBLE_EQ(day->cost, c.cost);
    const ModelUsage* nowhere = kit::model_usage(*day, "nowhere-m");
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(nowhere->unpriced, c.unpriced);
    EXPECT_EQ(read.loads, c.loads);
  }
  env.set("OPENCODE_DATA_DIR", (t / "gone").string());  // no directory: no table either
  Reader nothing;
  ASSERT_TRUE(nothing());
  EXPECT_EQ(nothing.loads, 0);
}

// As the cases show, a dot between digits becomes a dash, "45" in sonnet-45 becomes "4-5", the
// provider prefix turns dashes into underscores, "unknown" adds no prefix, and some names are
// replaced by an alias instead of being kept.
TEST(OpenCodeReader, PriceCandidates) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string model, provider;
    Names names;
  } cases[] = {
      {"claude-opus-4.5", "anthropic",
       {"claude-opus-4.5", "claude-opus-4-5", "anthropic/claude-opus-4.5", "anthropic/claude-opus-4-5"}},
      {"claude-sonnet-45-20250929", "unknown", {"claude-sonnet-45-20250929", "claude-sonnet-4-5-20250929"}},
      {"claude-haiku-4-5", "amazon-bedrock", {"claude-haiku-4-5", "amazon_bedrock/claude-haiku-4-5"}},
      {"claude-opus-4.x", "a", {"claude-opus-4.x", "a/claude-opus-4.x"}},  // no digit after the dot
      {"claude-opus-4", "a", {"claude-opus-4", "a/claude-opus-4"}},
      {"gemini-3-pro-high", "google", {"gemini-3-pro-preview", "google/gemini-3-pro-preview"}},
      {"k2p6", "moonshot", {"kimi-k2.6", "moonshot/kimi-k2.6"}},
      {"gpt-5", "unknown", {"gpt-5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_model(c.model, c.provider), c.names) << c.model;
}

// A channel database is opencode-<name>.db, where the name holds letters, digits, dashes or
// underscores. Dots, é, directories and other names are not channels, and the channel databases
// are sorted by path.
TEST(OpenCodeReader, TheDatabaseOfADirectory) {
  kit::TempDir t;
  for (const char* name : {"opencode-beta.db", "opencode-alpha.db", "opencode-dev.1.db", "opencode-.x.db", "other.db"})
    kit::write_file(t / name, "");
  fs::create_directory(t / "opencode-dir.db");
  EXPECT_EQ(loader::channel_databases(t.path()), (std::vector<fs::path>{t / "opencode-alpha.db", t / "opencode-beta.db"}));
  // With no opencode.db, the first channel database stands in for it; opencode.db wins once it
  // exists, and a missing directory gives nothing.
  EXPECT_EQ(loader::database_in(t.path()), t / "opencode-alpha.db");
  kit::write_file(t / "opencode.db", "");
  EXPECT_EQ(loader::database_in(t.path()), t / "opencode.db");
  EXPECT_EQ(loader::database_in(t / "missing"), std::nullopt);
  struct Case {
    std::string name;
    bool channel;
  } names[] = {{"opencode-beta.db", true}, {"opencode-Dev_2-x.db", true}, {"opencode-dev.1.db", false},
               {"opencode-é.db", false},   {"opencode.db", false},         {"opencode-beta.db-wal", false}};
  for (const auto& c : names) EXPECT_EQ(loader::is_channel_database(c.name), c.channel) << c.name;
}

TEST(OpenCodeReader, DataDirectoriesUnreadableStoreAndUnusableDatabases) {
  kit::TempDir home;
  kit::EnvGuard env;
  env.set("HOME", home.path().string()).unset("OPENCODE_DATA_DIR").set("XDG_DATA_HOME", (home / "xdg").string());
  // With OPENCODE_DATA_DIR unset, both the home directory's default location and the one below
  // XDG_DATA_HOME are read, so 1 + 2 input tokens.
  message_db(home / ".local/share/opencode/opencode.db", {row("a", message("claude-x", "anthropic", tokens(1, 0), kJune1))});
  message_db(home / "xdg/opencode/opencode.db", {row("b", message("claude-x", "anthropic", tokens(2, 0), kJune1))});
  Reader read;
  auto found = kit::one_row(read());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->input, 3u);  // the default directory and the one below XDG_DATA_HOME

  env.set("OPENCODE_DATA_DIR", (home / "gone").string());  // the only place, when set
  auto none = read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->detected);

  // A database without the message table is reported on stderr when debug is on, and the run still
  // succeeds.
  kit::SqliteFile(home / "d/opencode.db").exec("CREATE TABLE other (x)");
  env.set("OPENCODE_DATA_DIR", (home / "d").string());
  testing::internal::CaptureStderr();
  auto broken = read(CostMode::Auto, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read OpenCode database: " + (home / "d/opencode.db").string() + "\n");
  ASSERT_TRUE(broken);  // a database it cannot query is no failure

  // An invalid UTF-8 byte in a store file makes that one file unread with the reason given, not a
  // failed run.
  kit::write_file(home / "d/storage/message/s/m.json", "{\"id\":\"\xff\"}");
  kit::expect_one_unread(read(), 0, home / "d/storage/message/s/m.json", "not valid UTF-8");

  // With no data directory variable and no home directory, no location is left, and the read fails
  // with this error.
  env.unset("OPENCODE_DATA_DIR");
  kit::unset_home(env);
  EXPECT_EQ(read().error(), "home directory is not set");
}

}  // namespace
}  // namespace qm::opencode::report
