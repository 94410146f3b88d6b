// The Amp reader over small thread documents.
#include "adapter/amp/reader.h"

#include <gtest/gtest.h>

#include "json/parser.h"
#include "kit/env.h"
#include "kit/reader.h"
#include "kit/snapshot.h"

namespace qm::amp {
namespace {

namespace fs = std::filesystem;

// Every rate here is per token. The cost expectations below are token counts multiplied by these:
// input 1e-6, output 2e-6, cache creation 3e-6, cache read 1e-7.
pricing::PricingTable prices() {
  return kit::price_table({{"claude-x", {.input = 1e-6, .output = 2e-6, .cache_creation = 3e-6, .cache_read = 1e-7}}});
}

// Parses thread text as the reader would see it, returning an empty optional when the text is
// rejected as a thread.
std::optional<Thread> parse(const std::string& text) {
  json::StrictParser parser;
  // Appends json::kPadding NUL bytes so the parser may read past the end of the text; the padded
  // string must outlive the parse because the view points into it.
  std::string padded = text + std::string(json::kPadding, '\0');
  // The view covers only the original text, so the padding is never taken as document content.
  return parse_thread(std::string_view(padded.data(), text.size()), parser);
}

// A thread with a usage ledger: the messages lend their cache counts to the events.
const std::string kLedgerThread = R"({"id":" T-1 ","messages":[
  {"role":"assistant","messageId":1,"usage":{"cacheCreationInputTokens":1,"cacheReadInputTokens":1}},
  {"role":"assistant","messageId":1,"usage":{"cacheCreationInputTokens":10,"cacheReadInputTokens":20}},
  {"role":"assistant","messageId":2},
  {"role":"user","messageId":3,"usage":{"cacheReadInputTokens":99}},
  {"role":"assistant","messageId":4,"usage":{"inputTokens":500,"model":"claude-x","timestamp":"2025-01-01T00:00:00Z"}}],
 "usageLedger":{"events":[
  {"id":"e1","timestamp":"2025-01-01T01:00:00+01:00","model":"claude-x","credits":0.5,"toMessageId":1,
   "tokens":{"input":100,"output":50,"total":200}},
  {"id":"e2","timestamp":"2025-01-02T10:00:00Z","model":"claude-x","credits":1.5,"toMessageId":2,"tokens":{"input":7}},
  {"timestamp":"2025-01-02T10:00:00Z","model":"claude-x","toMessageId":"1","tokens":{"output":3}},
  {"timestamp":"2025-01-02T10:00:00.000000Z","model":"claude-x","tokens":{"input":1}},
  {"timestamp":"2025-01-02T10:00:00Z","tokens":{"input":1}},
  {"timestamp":"2025-01-02T10:00:00Z","model":"claude-x"},
  {"model":"claude-x","tokens":{"input":1}}]}})";

// Of the seven ledger events, only the first three are expected to become usages. Each of the
// other four lacks a model, tokens or timestamp, or has a six-digit fraction of a second.
TEST(AmpReader, LedgerEventsWithTheirMessagesCacheCounts) {
  auto thread = parse(kLedgerThread);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->id, "T-1");
  ASSERT_EQ(thread->usages.size(), 3u);  // the events only; a message of its own gives nothing
  const AmpUsage& e1 = thread->usages[0];
  EXPECT_EQ(e1.timestamp_text, "2025-01-01T01:00:00+01:00");  // as written, the instant parsed
  // 01:00 at +01:00 is 00:00 UTC on 2025-01-01, which is 1735689600000 ms since the epoch.
  EXPECT_EQ(e1.time, 1735689600000);
  EXPECT_EQ(e1.tokens.cache_creation, 10u);  // the later message with that id
  EXPECT_EQ(e1.tokens.cache_read, 20u);
  EXPECT_EQ(e1.reasoning, 20u);  // 200 - (100 + 50 + 10 + 20), output being non-zero
  EXPECT_EQ(e1.record_id, "e1");
  EXPECT_EQ(e1.credits, 0.5);
  EXPECT_EQ(thread->usages[1].tokens.cache_read, 0u);  // its message has no usage
  EXPECT_EQ(thread->usages[2].tokens.cache_read, 0u);  // a string id matches nothing
  // The third event has no "id" field, so it carries no record id.
  EXPECT_EQ(thread->usages[2].record_id, std::nullopt);

  // The guards restore the environment and remove the directory when the test ends.
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("AMP_DATA_DIR", t.path().string());
  // The thread goes under threads/ of the data directory that AMP_DATA_DIR names.
  kit::write_file(t / "threads/T-1.json", kLedgerThread);
  auto table = prices();
  auto got = load_amp_usage(kit::reader_options(), table);
  ASSERT_TRUE(got) << got.error();
  // e1 falls on one day; e2 and e3 share 2025-01-02 and make the second row.
  ASSERT_EQ(got->rows.size(), 2u);
  const UsageRow& day1 = got->rows[0];
  EXPECT_EQ(day1.label, "2025-01-01");
  // The reasoning tokens are priced as output and shown apart.
  EXPECT_DOUBLE_EQ(day1.cost, 100 * 1e-6 + 70 * 2e-6 + 10 * 3e-6 + 20 * 1e-7);
  // 100 input, 50 output plus 20 reasoning makes 70 at the output rate, 10 cache creation and 20
  // cache read: 1e-4 + 1.4e-4 + 3e-5 + 2e-6 = 2.72e-4.
  EXPECT_EQ(day1.model_usages[0].reasoning, 20u);
  // Each day's metadata sums the credits of its events: 0.5 from e1, and 1.5 from e2 alone because
  // e3 has none.
  EXPECT_EQ(kit::metadata_text(day1.metadata), R"({"credits":0.5})");
  EXPECT_EQ(kit::metadata_text(got->rows[1].metadata), R"({"credits":1.5})");
}

// An "events" value that is an object rather than an array is not a ledger, so the messages are
// read instead.
TEST(AmpReader, MessagesWhenThereIsNoLedger) {
  auto thread = parse(R"({"id":"T-2","usageLedger":{"events":{}},"messages":[
    {"role":"assistant","messageId":7,"model":"m","timestamp":"2025-01-03T00:00:00Z",
     "usage":{"inputTokens":1,"outputTokens":2,"cacheCreationInputTokens":3,"cacheReadInputTokens":4,"credits":2}},
    {"role":"assistant","messageId":"x-8","usage":{"model":"u","timestamp":"2025-01-03T00:00:00Z","outputTokens":0,"totalTokens":9}},
    {"role":"assistant","messageId":9,"usage":{"timestamp":"2025-01-03T00:00:00Z","inputTokens":1}},
    {"role":"assistant","timestamp":"2025-01-03T00:00:00Z","model":"m","usage":{"timestamp":"later","inputTokens":1}},
    {"role":"assistant","timestamp":"2025-01-03T00:00:00Z","model":"m","usage":{"inputTokens":0}},
    {"role":"user","timestamp":"2025-01-03T00:00:00Z","model":"m","usage":{"inputTokens":1}}]})");
  ASSERT_TRUE(thread);
  // Of the six messages, only the first two are expected to count. The user message, the message
  // with zero input, the one with no model and the one whose usage timestamp is "later" give
  // nothing.
  ASSERT_EQ(thread->usages.size(), 2u);
  // A numeric messageId becomes its decimal text as the record id.
  EXPECT_EQ(thread->usages[0].record_id, "7");
  EXPECT_EQ(thread->usages[0].model, "m");
  // The credits are taken from the message's usage object.
  EXPECT_EQ(thread->usages[0].credits, 2.0);
  EXPECT_EQ(thread->usages[0].tokens.cache_read, 4u);
  EXPECT_EQ(thread->usages[1].record_id, "x-8");
  // The model comes from the usage object when the message itself has none.
  EXPECT_EQ(thread->usages[1].model, "u");
  EXPECT_EQ(thread->usages[1].tokens.output, 9u);  // the shortfall becomes the output

  // These are rejected as threads: text that is not JSON, a top-level array, an id that is blank
  // once trimmed, and an id that is not a string.
  for (auto text : {"not json", "[1]", R"({"id":" ","messages":[]})", R"({"id":5})"})
    EXPECT_FALSE(parse(text)) << text;
  // An empty events array is still a ledger, so the message beside it is ignored and no usages
  // result.
  EXPECT_TRUE(parse(R"({"id":"T","usageLedger":{"events":[]},"messages":[{"role":"assistant","model":"m",
    "timestamp":"2025-01-03T00:00:00Z","usage":{"inputTokens":1}}]})")->usages.empty());
}

// The same thread is reachable four ways: a's file, a nested copy under threads/old, a again
// through a symlink, and b's file. It must add its 5 input tokens once; T-2 adds 1, for 6.
TEST(AmpReader, AThreadInTwoPlacesCountsOnce) {
  kit::TempDir t;
  kit::EnvGuard env;
  const std::string thread = R"({"id":"T-1","messages":[{"role":"assistant","model":"claude-x",
    "timestamp":"2025-01-03T00:00:00Z","usage":{"inputTokens":5}}]})";
  kit::write_file(t / "a/threads/T-1.json", thread);
  kit::write_file(t / "a/threads/old/copy.json", thread);
  kit::write_file(t / "b/threads/T-1.json", thread);
  kit::write_file(t / "b/threads/T-2.json", R"({"id":"T-2","messages":[{"role":"assistant","model":"claude-x",
    "timestamp":"2025-01-03T00:00:00Z","usage":{"inputTokens":1}}]})");
  // The symlink makes the root a appear twice in the list under another name.
  fs::create_directory_symlink(t / "a", t / "link");
  // AMP_DATA_DIR takes several roots separated by commas.
  env.set("AMP_DATA_DIR", (t / "a").string() + "," + (t / "link").string() + "," + (t / "b").string());
  auto table = prices();
  auto row = kit::one_row(load_amp_usage(kit::reader_options(), table));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->input, 6u);
}

// Copies of one thread that differ: every usage of every copy counts once, whichever copy is
// read first; by its id, or without one by all that it records.
TEST(AmpReader, DifferingCopiesOfAThreadCountEachUsageOnce) {
  // The id argument is spliced in as a raw JSON fragment that starts with a comma; an empty string
  // leaves the message without an id.
  auto message = [](std::string id, int input) {
    return R"({"role":"assistant","model":"claude-x","timestamp":"2025-01-03T00:00:00Z")" + id +
           R"(,"usage":{"inputTokens":)" + std::to_string(input) + "}}";
  };
  // Builds a thread with id T-x from whole message texts joined by commas.
  auto messages = [](std::vector<std::string> list) {
    std::string out = R"({"id":"T-x","messages":[)";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out + "]}";
  };
  // Builds one ledger event text; id is a raw fragment, as for message.
  auto event = [](std::string id, int input) {
    return R"({"timestamp":"2025-01-03T00:00:00Z","model":"claude-x")" + id + R"(,"tokens":{"input":)" +
           std::to_string(input) + "}}";
  };
  // A ledger thread always carries message 9 with 7 input tokens. The expected totals leave those
  // 7 out, since a ledger's messages do not count.
  auto ledger = [&](std::vector<std::string> events) {
    std::string out = R"({"id":"T-x","messages":[)" + message(R"(,"messageId":9)", 7) + R"(],"usageLedger":{"events":[)";
    for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}}";
  };
  // older and newer are two copies of thread T-x; input is the input-token total expected from
  // both together.
  struct Case {
    std::string name, older, newer;
    std::uint64_t input;
  };
  // In each case the union counts. Shared usage 1000 plus new 5500 gives 6500, not 7500. For
  // usages without ids, the copy holding three equal usages sets the count at 3000.
  const std::vector<Case> cases = {
      {"message ids", messages({message(R"(,"messageId":1)", 1000)}),
       messages({message(R"(,"messageId":1)", 1000), message(R"(,"messageId":2)", 5500)}), 6500},
      {"message ids as text", messages({message(R"(,"messageId":"a")", 1000)}),
       messages({message(R"(,"messageId":"a")", 1000), message(R"(,"messageId":"b")", 5500)}), 6500},
      {"ledger entry ids", ledger({event(R"(,"id":"e1")", 1000)}),
       ledger({event(R"(,"id":"e1")", 1000), event(R"(,"id":"e2")", 5500)}), 6500},
      {"no ids: by what they record", messages({message("", 1000)}),
       messages({message("", 1000), message("", 5500)}), 6500},
      // Within one copy every usage counts, the same twice too; a copy adds what it holds more.
      {"no ids, twice in a copy", messages({message("", 1000), message("", 1000)}),
       messages({message("", 1000), message("", 1000), message("", 1000)}), 3000},
      {"a ledger in one copy: from the ledgers only", messages({message(R"(,"messageId":1)", 1000)}),
       ledger({event(R"(,"id":"e1")", 1000), event(R"(,"id":"e2")", 5500)}), 6500},
  };
  auto table = prices();
  // Each case gets a fresh directory and environment, so no files carry over between cases.
  for (const Case& c : cases) {
    kit::TempDir t;
    kit::EnvGuard env;
    kit::write_file(t / "a/threads/T-x.json", c.older);
    kit::write_file(t / "b/threads/T-x.json", c.newer);
    // Both orders of the roots must give the same total; order[0] and order[2] pick the two
    // letters around the comma.
    for (std::string order : {"a,b", "b,a"}) {
      env.set("AMP_DATA_DIR", (t / std::string(1, order[0])).string() + "," + (t / std::string(1, order[2])).string());
      EXPECT_EQ(kit::input_tokens(load_amp_usage(kit::reader_options(), table)), c.input) << c.name << " " << order;
    }
  }
}

// The expected computed cost is 1000 input tokens at 1e-6. The "nowhere" model has no price, so
// its token adds nothing.
TEST(AmpReader, CostModesAndUnpricedModels) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("AMP_DATA_DIR", t.path().string());
  kit::write_file(t / "threads/T.json", R"({"id":"T","usageLedger":{"events":[
    {"timestamp":"2025-01-03T00:00:00Z","model":"claude-x","credits":3,"tokens":{"input":1000}},
    {"timestamp":"2025-01-03T00:00:00Z","model":"nowhere","tokens":{"input":1}}]}})");
  auto table = prices();
  kit::expect_computed_cost_modes([&](CostMode mode) { return load_amp_usage(kit::reader_options(mode), table); },
                                  1000e-6);
  for (CostMode mode : {CostMode::Auto, CostMode::Display})  // credits are carried in every mode
    EXPECT_EQ(kit::metadata_text(load_amp_usage(kit::reader_options(mode), table)->rows[0].metadata), R"({"credits":3})");

  // Credits beyond a double's range are none: the day's other credits stand.
  kit::write_file(t / "threads/U.json", R"({"id":"U","usageLedger":{"events":[
    {"timestamp":"2025-01-03T01:00:00Z","model":"claude-x","credits":1e400,"tokens":{"input":1}}]}})");
  // U's event falls on the same day at 01:00. Its credits of 1e400 overflow a double, so the day
  // still shows 3.
  EXPECT_EQ(kit::metadata_text(load_amp_usage(kit::reader_options(CostMode::Auto), table)->rows[0].metadata),
            R"({"credits":3})");
}

// With AMP_DATA_DIR unset, the reader looks under HOME at .local/share/amp.
TEST(AmpReader, DataDirectoryHomeAndUnreadableThreads) {
  kit::TempDir home;
  kit::EnvGuard env;
  env.set("HOME", home.path().string()).unset("AMP_DATA_DIR");
  kit::write_file(home / ".local/share/amp/threads/T.json", R"({"id":"T","messages":[{"role":"assistant",
    "model":"claude-x","timestamp":"2025-01-03T00:00:00Z","usage":{"inputTokens":5}}]})");
  // This truncated JSON is passed over silently: the later unread check lists bad.json alone.
  kit::write_file(home / ".local/share/amp/threads/broken.json", "{\"id\":");
  kit::write_file(home / ".local/share/amp/other/T.json", "\xff");  // not below threads
  auto table = prices();
  auto got = load_amp_usage(kit::reader_options(), table);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->detected);
  {  // the agent table's amp row, as a user runs it
    // The snapshot records the home tree so the check can show that reporting the agent writes
    // nothing there.
    kit::Snapshot before(home.path());
    kit::expect_agent_reported(home.path(), "amp");
    EXPECT_TRUE(before.unchanged());
  }
  env.set("AMP_DATA_DIR", ", ");  // set, naming nothing
  // A value made only of separators and spaces names no root, so nothing is detected.
  EXPECT_FALSE(load_amp_usage(kit::reader_options(), table)->detected);

  env.unset("AMP_DATA_DIR");
  // A lone 0xC3 lead byte with nothing after it makes the file invalid UTF-8.
  kit::write_file(home / ".local/share/amp/threads/bad.json", "{\"id\":\"\xc3\"}");
  auto bad = load_amp_usage(kit::reader_options(), table);
  ASSERT_TRUE(bad) << bad.error();
  // The invalid file adds no rows; it is only reported as unread.
  EXPECT_EQ(bad->rows, got->rows);
  // The UnreadFiles fields are the count, the path of the file and the reason.
  EXPECT_EQ(bad->unread, (UnreadFiles{1, (home / ".local/share/amp/threads/bad.json").string(), "not valid UTF-8"}));
  kit::unset_home(env);
  // With no data directory variable and no HOME, the load fails rather than returning empty
  // results.
  EXPECT_EQ(load_amp_usage(kit::reader_options(), table).error(), "home directory is not set");
}

}  // namespace
}  // namespace qm::amp
