// The Kimi reader over small wire logs.
#include "adapter/kimi/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/env.h"
#include "kit/reader.h"
#include "reader/files.h"

namespace qm::kimi {
namespace {

namespace fs = std::filesystem;

// One price, under moonshot/kimi-k2-turbo, the first candidate price_candidates gives for the
// configured kimi-k2-turbo. Rates are per token for input, output, cache creation and cache read.
pricing::PricingTable prices() {
  return kit::price_table(
      {{"moonshot/kimi-k2-turbo", {.input = 1e-6, .output = 4e-6, .cache_creation = 2e-6, .cache_read = 1e-7}}});
}

// Builds one StatusUpdate line with no trailing newline. The time is epoch seconds with a
// fraction; the default 1748772000.5 is 2025-06-01T10:00:00.500Z, as the parse check below
// asserts.
std::string update(std::string_view id, std::string_view counts, std::string_view time = "1748772000.5") {
  return std::string(R"({"timestamp":)") + std::string(time) +
         R"(,"message":{"type":"StatusUpdate","payload":{"message_id":")" + std::string(id) +
         R"(","token_usage":{)" + std::string(counts) + "}}}}";
}

TEST(KimiReader, StatusUpdatesBecomeDailyRowsOfTheConfiguredModel) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("KIMI_DATA_DIR", t.path().string());
  // The model's surrounding spaces are dropped, as the expected kimi-k2-turbo label shows, and the
  // other member is ignored.
  kit::write_file(t / "config.json", R"({"model":" kimi-k2-turbo ","other":1})");
  const std::string counts = R"("input_other":100,"output":20,"input_cache_read":30,"input_cache_creation":0,"total":200)";
  // m1 ends in CRLF. The last line has type metadata, and its nested output of 9 is not counted:
  // the expected output of 85 leaves no room for it.
  kit::write_file(t / "sessions/w/sess1/wire.jsonl",
                  update("m1", counts) + "\r\n" +
                      update("m2", R"("input_other":100,"output":0,"input_cache_read":30,"input_cache_creation":5,"total":200)") +
                      "\n" R"({"type":"metadata","message":{"type":"StatusUpdate","payload":{"token_usage":{"output":9}}}})" "\n");
  auto table = prices();
  auto got = load_kimi_usage(kit::reader_options(), table);
  auto row = kit::one_row(got, "kimi", "2025-06-01");
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(got->detected);
  EXPECT_EQ(row->input, 200u);
  EXPECT_EQ(row->output, 20u + 65u);  // the first total's shortfall is reasoning; with no output it is output
  EXPECT_EQ(row->cache_creation, 5u);
  // m1 is 100 + 20 + 30 + 0 = 150 of 200, so 50 reasoning. m2 is 100 + 0 + 30 + 5 = 135 of 200, so
  // 65 more output. The row total is 200 + 85 + 5 + 60 + 50 = 400, both totals in full.
  EXPECT_EQ(row->total, 200u + 85u + 5u + 60u + 50u);
  ASSERT_EQ(row->model_usages.size(), 1u);
  EXPECT_EQ(row->model_usages[0].model, "kimi-k2-turbo");
  EXPECT_EQ(row->model_usages[0].reasoning, 50u);
  // The reasoning tokens are not priced.
  EXPECT_DOUBLE_EQ(row->cost, 200 * 1e-6 + 85 * 4e-6 + 5 * 2e-6 + 60 * 1e-7);

  json::StrictParser parser;
  // After the parser come a session id, a model and a fallback time. The fractional seconds become
  // 1748772000500 milliseconds.
  auto item = parse_wire_line(reader::Text(update("m1", counts)).view(), parser, "sess1", "m", 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->timestamp, 1748772000500);
  EXPECT_EQ(item->timestamp_text, "2025-06-01T10:00:00.500Z");
  EXPECT_EQ(item->message_id, "m1");
}

// An update is its message id, time and counts, wherever it is logged: twice in a file, in
// another session (a fork's copy), in another data directory, or wrapped as a sub-agent's.
TEST(KimiReader, AnUpdateCountsOnceWhereverItIsLogged) {
  kit::TempDir t, t2;
  kit::EnvGuard env;
  // Two data directories that each hold sessions/z/other, so the same relative path in another
  // directory is another file, yet its update still counts once.
  env.set("KIMI_DATA_DIR", t.path().string() + "," + t2.path().string());
  const std::string one = update("m1", R"("input_other":1)") + "\n";
  kit::write_file(t / "sessions/x/s/wire.jsonl", one + one);
  kit::write_file(t / "sessions/y/s/wire.jsonl", one);
  kit::write_file(t / "sessions/z/other/wire.jsonl", one);
  kit::write_file(t2 / "sessions/z/other/wire.jsonl", one);
  kit::write_file(t / "sessions/x/s/subagents/a1/wire.jsonl", one);
  // Wrapped as a sub-agent event with the same time, id and counts, so it matches m1 above and
  // adds nothing.
  kit::write_file(t / "sessions/z/w/wire.jsonl",
                  R"({"timestamp":1748772000.5,"message":{"type":"SubagentEvent","payload":{"event":{"type":"StatusUpdate",)"
                  R"("payload":{"message_id":"m1","token_usage":{"input_other":1}}}}}})" "\n");
  // Not the same update: another time, another id, other counts, no id.
  kit::write_file(t / "sessions/x/s2/wire.jsonl", update("m1", R"("input_other":1)", "1748772000.75") + "\n" +
                                                      update("m2", R"("input_other":1)") + "\n" +
                                                      update("m1", R"("input_other":1,"output":0,"total":2)") + "\n" +
                                                      update(" ", R"("input_other":1)"));
  auto table = prices();
  // One for m1 however often it is copied, plus one each for the four differing updates in s2.
  EXPECT_EQ(kit::input_tokens(load_kimi_usage(kit::reader_options(), table)), 5u);
}

// Equal updates are dropped as the file is read: a log of many copies of a few updates keeps
// the few, in the order first met.
TEST(KimiReader, EqualUpdatesOfAFileAreKeptOnce) {
  kit::TempDir t;
  std::string log;
  // 1500 lines but only three distinct updates, each with input 1.
  for (int i = 0; i < 500; ++i)
    for (const char* id : {"b", "a", "c"}) log += update(id, R"("input_other":1)") + "\n";
  log += update("a", R"("input_other":2)") + "\n";  // other counts: another update
  kit::write_file(t / "sessions/x/s/wire.jsonl", log);
  WireReader reader;
  auto wire = reader.read(t / "sessions/x/s/wire.jsonl", 0);
  ASSERT_TRUE(wire) << wire.error();
  std::vector<std::uint64_t> inputs;
  for (const auto& u : wire->items) inputs.push_back(u.counts.input);
  // First-met order is b, a, c. Then a comes again with input 2, kept because its counts differ.
  EXPECT_EQ(inputs, (std::vector<std::uint64_t>{1, 1, 1, 2}));
}

TEST(KimiReader, FilesAndLinesPassedOver) {
  json::StrictParser parser;
  struct Case {
    std::string line;
    std::optional<std::int64_t> time;  // none: passed over
  } cases[] = {
      // Valid, but the quoted marker is not in its bytes: never parsed.
      {R"({"message":{"type":"Status\u0055pdate","payload":{"token_usage":{"output":1}}}})", std::nullopt},
      {R"({"message":{"type":"StatusUpdate x","payload":{"token_usage":{"output":1}}},"note":"StatusUpdate"})", std::nullopt},
      {R"({"message":{"type":"StatusUpdate","payload":{"usage":{"output":1}}},"x":"token_usage"})", std::nullopt},
      {update("m", R"("output":0,"input_other":-3,"total":"9")"), std::nullopt},
      {R"({"timestamp":"2025-06-01T10:00:00Z","message":{"type":"StatusUpdate","payload":{"token_usage":{"output":1}}}})", 42},
      {R"({"timestamp":1e300,"message":{"type":"StatusUpdate","payload":{"token_usage":{"output":1}}}})", 42},
      {R"({"timestamp":-1.5,"message":{"type":"StatusUpdate","payload":{"token_usage":{"output":1}}}})", -1500},
  };
  for (const auto& c : cases) {
    // 42 is the time used when a timestamp is text or out of range, as the ISO string and 1e300
    // cases show. -1.5 seconds is kept as -1500 milliseconds.
    auto item = parse_wire_line(reader::Text(c.line).view(), parser, "s", "m", 42);
    EXPECT_EQ(item ? std::optional(item->timestamp) : std::nullopt, c.time) << c.line;
  }

  kit::TempDir t;
  kit::EnvGuard env;
  env.set("KIMI_DATA_DIR", t.path().string());
  const std::string one = update("m1", R"("input_other":1)");
  // None of these four is at sessions/<work>/<session>/wire.jsonl. They sit zero, one and three
  // folders below sessions or have another name, so nothing is detected.
  kit::write_file(t / "sessions/wire.jsonl", one);
  kit::write_file(t / "sessions/a/wire.jsonl", one);
  kit::write_file(t / "sessions/a/b/c/wire.jsonl", one);
  kit::write_file(t / "sessions/a/b/other.jsonl", one);
  auto table = prices();
  auto got = load_kimi_usage(kit::reader_options(), table);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->detected);

  // A line that is not UTF-8 is passed over like any other the reader cannot use.
  kit::write_file(t / "sessions/a/b/wire.jsonl", "\xff" + one + "\n" + one);
  // The line starting with \xff is skipped, yet the file is not listed as unread. Its second line
  // gives the 1 input token.
  got = load_kimi_usage(kit::reader_options(), table);
  EXPECT_EQ(kit::input_tokens(got), 1u);
  EXPECT_TRUE(got->unread.empty());
}

TEST(KimiReader, RootsVariableAndTheDefaultDirectory) {
  kit::TempDir home;
  kit::EnvGuard env;
  env.set("HOME", home.path().string()).unset("KIMI_DATA_DIR");
  auto table = prices();
  auto none = load_kimi_usage(kit::reader_options(), table);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->detected);

  kit::write_file(home / ".kimi/sessions/a/s/wire.jsonl", update("m1", R"("input_other":1)"));
  kit::write_file(home / "d1/sessions/a/s/wire.jsonl", update("m1", R"("input_other":2)"));
  kit::write_file(home / "d2/sessions/a/s/wire.jsonl", update("m1", R"("input_other":4)"));
  // Without KIMI_DATA_DIR only ~/.kimi is read, giving 1, and d1 and d2 are ignored.
  EXPECT_EQ(kit::input_tokens(load_kimi_usage(kit::reader_options(), table)), 1u);
  kit::expect_agent_reported(home.path(), "kimi");  // its row of the agent table
  // Entries are trimmed, and the empty one and the missing folder give nothing. d1, named twice
  // (once with a trailing slash), adds its 2 once; with d2's 4 that is 6, and ~/.kimi is no longer
  // read.
  env.set("KIMI_DATA_DIR", (home / "d1").string() + " , " + (home / "d1/").string() + ",," + (home / "gone").string() + "," +
                               (home / "d2").string());
  EXPECT_EQ(kit::input_tokens(load_kimi_usage(kit::reader_options(), table)), 6u);

  env.unset("KIMI_DATA_DIR");
  kit::unset_home(env);
  auto no_home = load_kimi_usage(kit::reader_options(), table);
  ASSERT_TRUE(no_home);
  EXPECT_FALSE(no_home->detected);
}

TEST(KimiReader, TheDefaultModelIsPricedByItsReleaseThenUnderCostModes) {
  using Names = std::vector<std::string>;
  // Before kK26SinceMs, kimi-for-coding is first priced as moonshot/kimi-k2.5; from that instant
  // on as moonshot/kimi-k2.6. The moonshot/, kimi/ and bare forms follow.
  EXPECT_EQ(price_candidates("kimi-for-coding", kK26SinceMs - 1000),
            (Names{"moonshot/kimi-k2.5", "moonshot/kimi-for-coding", "kimi/kimi-for-coding", "kimi-for-coding"}));
  EXPECT_EQ(price_candidates("kimi-for-coding", kK26SinceMs)[0], "moonshot/kimi-k2.6");
  // The moonshot/ and kimi/ prefixes are added even to a name that already begins with one.
  EXPECT_EQ(price_candidates("moonshot/x", 0), (Names{"moonshot/moonshot/x", "kimi/moonshot/x", "moonshot/x"}));

  kit::TempDir t;
  kit::EnvGuard env;
  env.set("KIMI_DATA_DIR", t.path().string());  // no config.json: the default model
  kit::write_file(t / "sessions/a/s/wire.jsonl", update("m1", R"("input_other":1000)"));
  // Only moonshot/kimi-k2.5 is priced, at 3e-6 input. Auto's 1000 × 3e-6 = 3e-3 shows the update's
  // June 2025 time falls before kK26SinceMs. Display has no recorded cost, so 0.
  auto table = kit::price_table({{"moonshot/kimi-k2.5", {.input = 3e-6}}});
  struct Case {
    CostMode mode;
    double cost;
  } cases[] = {{CostMode::Auto, 3e-3}, {CostMode::Display, 0.0}};
  for (const auto& c : cases) {
    auto row = kit::one_row(load_kimi_usage(kit::reader_options(c.mode), table));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->model_usages[0].model, "kimi-for-coding");
    EXPECT_DOUBLE_EQ(row->cost, c.cost);
  }
  // With that price gone no candidate has a price, so the model is marked unpriced.
  table.prices.erase("moonshot/kimi-k2.5");
  auto unpriced = kit::one_row(load_kimi_usage(kit::reader_options(), table));
  ASSERT_TRUE(unpriced) << unpriced.error();
  EXPECT_TRUE(unpriced->model_usages[0].unpriced);
}

// Wire files cut anywhere, read by several workers, give what one worker reading them whole
// gives: an update repeated on both sides of a cut counts once, and so does one in another
// file (a fork's, a sub-agent's own log and its parent's wrapped step); the configured model
// holds for every part.
TEST(KimiReader, FilesReadInPartsGiveWhatTheyGiveWhole) {
  kit::TempDir t;
  kit::EnvGuard env;
  env.set("KIMI_DATA_DIR", t.path().string());
  kit::write_file(t / "config.json", R"({"model":"kimi-k2-turbo"})");
  auto counts = [](int input) { return R"("input_other":)" + std::to_string(input) + R"(,"output":2,"input_cache_read":1)"; };
  // shared is 86400 seconds after the default time, so it lands on the next day.
  const std::string first = update("m1", counts(100)), shared = update("m3", counts(300), "1748858400");
  // In s1, first appears three times and counts once, and the metadata and TurnBegin lines count
  // nothing. m2 counts twice under its two times, and the last update, with no timestamp or id,
  // takes the file's time.
  kit::write_file(t / "sessions/w1/s1/wire.jsonl",
                  first + "\n" + R"({"type":"metadata","message":{"type":"StatusUpdate","payload":{"token_usage":{"output":9}}}})" "\n" +
                      update("m2", counts(101)) + "\r\n" + first + "\n" R"({"message":{"type":"TurnBegin"}})" "\n" + shared + "\n" +
                      update("m2", counts(101), "1748772001") + "\n" + first + "\n" +
                      R"({"message":{"type":"StatusUpdate","payload":{"token_usage":{"input_other":102}}}})");  // the file's time
  kit::write_file(t / "sessions/w1/s2/wire.jsonl", first + "\n" + first + "\n");  // a fork of s1
  const std::string sub = update("m5", counts(500), "1748858401");
  // m5 here matches the wrapped m5 in w2/s1 by time, id and counts, so it counts once.
  kit::write_file(t / "sessions/w1/s2/subagents/a1/wire.jsonl", sub + "\n" + update("m6", counts(600)) + "\n");
  kit::write_file(t / "sessions/w2/s1/wire.jsonl",
                  shared + "\n" + update("m4", counts(400)) + "\n" + R"({"timestamp":1748858401,"message":{"type":"SubagentEvent",)"
                  R"("payload":{"task_tool_call_id":"t","event":{"type":"StatusUpdate","payload":{"message_id":"m5",)"
                  R"("token_usage":{"input_other":500,"output":2,"input_cache_read":1}}}}}})" "\n");
  auto table = prices();
  kit::expect_parts_read_as_whole([&](const all::loader::LoadOptions& options, const parallel::PartSizes& sizes) {
    return load_kimi_usage(options, table, sizes);
  });
  // 100 + 101 + 300 + 101 + 102 + 400 + 500 + 600 = 2204: each distinct update once, with m2 twice
  // for its two times.
  EXPECT_EQ(kit::input_tokens(load_kimi_usage(kit::reader_options(), table)), 100u + 101 + 300 + 101 + 102 + 400 + 500 + 600);
}

}  // namespace
}  // namespace qm::kimi
