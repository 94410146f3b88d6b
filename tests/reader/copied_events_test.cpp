// Events told apart by what a copy of them keeps, across the files of a run.
#include "reader/copied_events.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::reader {
namespace {

EventKey key_of(std::string_view id, std::int64_t time, std::string_view model, std::uint64_t input,
                std::optional<double> cost) {
  EventKey k;
  if (!id.empty()) k.id(id);
  k.time(time).model(model).counts(Counts{.input = input}).cost(cost);
  return k;
}

// Keys that differ in any member, or in which members they have, are different events.
TEST(EventKey, EveryMemberAndItsPresenceTellEventsApart) {
  RunEvents events;
  const EventKey keys[] = {
      key_of("m1", 1000, "gpt", 5, 0.5),    key_of("m2", 1000, "gpt", 5, 0.5),  key_of("m1", 1001, "gpt", 5, 0.5),
      key_of("m1", 1000, "gpt-4", 5, 0.5),  key_of("m1", 1000, "gpt", 6, 0.5),  key_of("m1", 1000, "gpt", 5, 0.25),
      key_of("m1", 1000, "gpt", 5, std::nullopt), key_of("", 1000, "gpt", 5, 0.5),
      // The same bytes under another member: a model "m1" is not an id "m1".
      EventKey().model("m1"), EventKey().id("m1"), EventKey().text("m1"), EventKey().time_text("m1"),
      EventKey().number(7), EventKey().time(7)};
  for (const auto& k : keys) EXPECT_TRUE(events.first(k));
  for (const auto& k : keys) EXPECT_FALSE(events.first(k));
  EXPECT_EQ(events.size(), std::size(keys));
}

// A file's keys, made apart from the run's table, meet the run's events as the same keys:
// the second file's copy of an event is not new, its own event is.
TEST(RunEvents, FileKeysJoinTheRunsEvents) {
  SeenKeys file_a, file_b;
  const auto a = file_a.meet(key_of("e1", 1, "m", 1, std::nullopt).view());
  const auto b_copy = file_b.meet(key_of("e1", 1, "m", 1, std::nullopt).view());
  const auto b_own = file_b.meet(key_of("e2", 2, "m", 1, std::nullopt).view());
  RunEvents events;
  EXPECT_TRUE(events.first(file_a, a.number));
  EXPECT_FALSE(events.first(file_b, b_copy.number));
  EXPECT_TRUE(events.first(file_b, b_own.number));
  // The last file's events are looked up, not kept.
  SeenKeys last;
  const auto last_copy = last.meet(key_of("e2", 2, "m", 1, std::nullopt).view());
  const auto last_own = last.meet(key_of("e3", 3, "m", 1, std::nullopt).view());
  EXPECT_TRUE(events.met(last, last_copy.number));
  EXPECT_FALSE(events.met(last, last_own.number));
  EXPECT_FALSE(RunEvents().met(last, last_own.number));
  EXPECT_EQ(events.size(), 2u);
  // A store read again forgets what it added.
  events.truncate(1);
  EXPECT_TRUE(events.first(file_b, b_own.number));
}

// A file's whole table joins the run's at once, the keys of items the file passed over
// included: each key is new or not to the run, and the first file's table is taken whole.
TEST(RunEvents, AFilesWholeTableJoinsTheRunsEvents) {
  SeenKeys file_a, file_b;
  for (const char* id : {"e1", "e2"}) file_a.meet(key_of(id, 1, "m", 1, std::nullopt).view());
  for (const char* id : {"e3", "e2", "e4", "e1"}) file_b.meet(key_of(id, 1, "m", 1, std::nullopt).view());
  RunEvents events;
  EXPECT_EQ(events.join(std::move(file_a)), (std::vector<char>{1, 1}));
  EXPECT_EQ(events.join(file_b), (std::vector<char>{1, 0, 1, 0}));
  EXPECT_EQ(events.join(std::move(file_b)), (std::vector<char>{0, 0, 0, 0}));
  EXPECT_EQ(events.size(), 4u);
  EXPECT_FALSE(events.first(key_of("e2", 1, "m", 1, std::nullopt)));
  EXPECT_TRUE(events.first(key_of("e5", 1, "m", 1, std::nullopt)));
}

// The first file's table taken whole keeps its numbers and meets the later files' events;
// once the run has met events, no table is taken.
TEST(RunEvents, TheFirstFilesKeysAreTakenWhole) {
  SeenKeys first, second, third;
  const auto e1 = first.meet(key_of("e1", 1, "m", 1, std::nullopt).view());
  const auto e2 = first.meet(key_of("e2", 2, "m", 1, std::nullopt).view());
  const auto copy = second.meet(key_of("e2", 2, "m", 1, std::nullopt).view());
  const auto own = second.meet(key_of("e3", 3, "m", 1, std::nullopt).view());
  third.meet(key_of("e1", 1, "m", 1, std::nullopt).view());
  RunEvents events;
  EXPECT_TRUE(events.adopt(SeenKeys()));  // nothing met yet: still empty
  ASSERT_TRUE(events.adopt(std::move(first)));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(e1.number, 0u);
  EXPECT_EQ(e2.number, 1u);
  EXPECT_FALSE(events.first(second, copy.number));
  EXPECT_TRUE(events.first(second, own.number));
  EXPECT_FALSE(events.adopt(std::move(third)));
  EXPECT_EQ(third.size(), 1u);  // left alone
  EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace qm::reader
