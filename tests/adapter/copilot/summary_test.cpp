// `quillimare summary --agents copilot` run as a user would, over homes laid out as GitHub
// Copilot CLI writes them: its telemetry export (spans with counts, as older versions write
// them, or redacted spans and cumulative metrics, as current ones do) and its session records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/env.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/run.h"

namespace qm::copilot {
namespace {

constexpr std::int64_t kMay1 = 1746093600;  // 2025-05-01T10:00:00Z
constexpr std::int64_t kMay2 = kMay1 + 86400;

struct Usage {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
};

std::string pair(std::int64_t seconds, std::int64_t nanos = 0) {
  return "[" + std::to_string(seconds) + "," + std::to_string(nanos) + "]";
}

// A chat span of the export; `usage` none: its counts redacted, as current versions write them.
std::string chat_span(std::string_view trace, std::string_view session, std::string_view model, std::int64_t end,
                      const Usage* usage) {
  auto count = [&](std::uint64_t n) { return usage ? std::to_string(n) : std::string(R"("[REDACTED]")"); };
  const Usage u = usage ? *usage : Usage{};
  return R"({"type":"span","traceId":")" + std::string(trace) + R"(","spanId":"b7ad6b7169203331","name":"chat )" +
         std::string(model) + R"(","kind":2,"startTime":)" + pair(end - 3) + R"(,"endTime":)" + pair(end, 500000000) +
         R"(,"status":{"code":0},"attributes":{"gen_ai.operation.name":"chat","gen_ai.provider.name":"github","gen_ai.request.model":")" +
         std::string(model) + R"(","gen_ai.response.model":")" + std::string(model) +
         R"(","gen_ai.response.id":"msg_)" + std::string(trace) + R"(","gen_ai.usage.input_tokens":)" + count(u.input) +
         R"(,"gen_ai.usage.output_tokens":)" + count(u.output) + R"(,"gen_ai.usage.cache_read.input_tokens":)" +
         count(u.cache_read) + R"(,"gen_ai.usage.cache_write.input_tokens":)" + count(u.cache_write) +
         R"(,"gen_ai.usage.reasoning.output_tokens":)" + count(u.reasoning) + R"(,"gen_ai.conversation.id":")" +
         std::string(session) + R"("},"events":[],"links":[],"resource":{"attributes":{"service.name":"github-copilot"}}})" "\n";
}

// One export of the five token metrics of a model: each its series' running total.
std::string metrics(std::string_view model, std::int64_t start, std::int64_t end, const Usage& total) {
  const std::pair<const char*, std::uint64_t> five[] = {
      {"input_tokens", total.input},
      {"output_tokens", total.output},
      {"cache_read.input_tokens", total.cache_read},
      {"cache_write.input_tokens", total.cache_write},
      {"reasoning.output_tokens", total.reasoning}};
  std::string out;
  for (const auto& [name, value] : five)
    out += R"({"type":"metric","name":"gen_ai.client.inference.usage.)" + std::string(name) +
           R"(","description":"The number of tokens used","unit":"{token}","dataPointType":3,"aggregationTemporality":1,"isMonotonic":true,"dataPoints":[{"attributes":{"gen_ai.response.model":")" +
           std::string(model) + R"(","gen_ai.provider.name":"github"},"startTime":)" + pair(start, 123000000) +
           R"(,"endTime":)" + pair(end, 500000000) + R"(,"value":)" + std::to_string(value) + "}]}\n";
  return out;
}

// A shutdown event of a session record: each model's usage since the session (re)started.
std::string shutdown(std::string_view timestamp, const std::vector<std::pair<std::string, Usage>>& models) {
  std::string metrics;
  for (const auto& [model, u] : models) {
    if (!metrics.empty()) metrics += ",";
    metrics += "\"" + model + R"(":{"requests":{"count":3,"cost":3},"usage":{"inputTokens":)" + std::to_string(u.input) +
               R"(,"outputTokens":)" + std::to_string(u.output) + R"(,"cacheReadTokens":)" + std::to_string(u.cache_read) +
               R"(,"cacheWriteTokens":)" + std::to_string(u.cache_write) + R"(,"reasoningTokens":)" +
               std::to_string(u.reasoning) + "}}";
  }
  return R"({"type":"session.shutdown","data":{"shutdownType":"routine","totalPremiumRequests":3,"modelMetrics":{)" +
         metrics + R"(},"currentModel":"claude-sonnet-4.5"},"id":"5f0c","timestamp":")" + std::string(timestamp) +
         R"(","parentId":"4e1b"})" "\n";
}

// Lines of a session record that hold no usage.
std::string session_events(std::string_view session) {
  return R"({"type":"session.start","data":{"sessionId":")" + std::string(session) +
         R"(","version":1,"producer":"copilot-agent","copilotVersion":"0.0.354","startTime":"2025-05-01T09:00:00.000Z"},"id":"1a","timestamp":"2025-05-01T09:00:00.000Z","parentId":null})" "\n"
         R"({"type":"user.message","data":{"content":"mention modelMetrics and session.shutdown in text"},"id":"2b","timestamp":"2025-05-01T09:00:01.000Z","parentId":"1a"})" "\n"
         R"({"type":"assistant.message","data":{"content":"done","toolRequests":[]},"id":"3c","timestamp":"2025-05-01T09:00:09.000Z","parentId":"2b"})" "\n";
}

kit::RunResult summary(const kit::TempDir& home) { return kit::agent_summary(home.path(), "copilot"); }

// The agents part of the document: what the two homes of a fixture and its control compare.
std::string agents(const kit::TempDir& home) {
  auto run = summary(home);
  EXPECT_EQ(run.status, 0) << run.err;
  return kit::json_at(run.out, "/agents");
}

std::uint64_t breakdown(const std::string& document, std::string_view member) {
  return static_cast<std::uint64_t>(kit::json_number(document, "/0/tokenBreakdown/" + std::string(member)));
}

// A real chat span: input 22,799 = 10 non-cached + 13,013 cache read + 9,776 cache write; its
// output 1,934 holds 1,325 reasoning tokens. Each token counts once, and costs once.
TEST(CopilotSummary, InputHoldsBothCacheKindsAndOutputTheReasoning) {
  const Usage call{22799, 1934, 13013, 9776, 1325};
  kit::TempDir home;
  kit::write_file(home / ".copilot/otel/copilot-1.jsonl", chat_span("t1", "s1", "claude-sonnet-4.5", kMay1, &call));
  const std::string got = agents(home);
  EXPECT_EQ(breakdown(got, "input"), 10u);
  EXPECT_EQ(breakdown(got, "cacheRead"), 13013u);
  EXPECT_EQ(breakdown(got, "cacheWrite"), 9776u);
  EXPECT_EQ(breakdown(got, "output"), 609u);  // the reasoning apart
  EXPECT_EQ(kit::json_number(got, "/0/totalTokens"), 22799 + 1934);
  // 10 x 3e-6 + 1,934 x 15e-6 + 9,776 x 3.75e-6 + 13,013 x 0.3e-6
  EXPECT_NEAR(kit::json_number(got, "/0/totalCost"), 0.0696039, 1e-9);

  // Control: the same call in the session record means the same; and a span without cache
  // writes or reasoning counts its input less the cache reads, as before.
  kit::TempDir recorded;
  kit::write_file(recorded / ".copilot/session-state/s1/events.jsonl",
                  session_events("s1") + shutdown("2025-05-01T10:00:00.500Z", {{"claude-sonnet-4.5", call}}));
  EXPECT_EQ(agents(recorded), got);
  kit::TempDir plain;
  const Usage without{13023, 609, 13013, 0, 0};
  kit::write_file(plain / ".copilot/otel/copilot-1.jsonl", chat_span("t1", "s1", "claude-sonnet-4.5", kMay1, &without));
  const std::string control = agents(plain);
  EXPECT_EQ(breakdown(control, "input"), 10u);
  EXPECT_EQ(breakdown(control, "output"), 609u);
  EXPECT_EQ(kit::json_number(control, "/0/totalTokens"), 13023 + 609);
}

// Current versions redact every count of their spans and export the counts as cumulative
// metrics, again about once a minute: each export counts what it adds to the last.
TEST(CopilotSummary, CurrentExportsCountWhatEachMetricExportAdds) {
  const Usage first{103102, 2000, 60000, 40000, 500}, second{280948, 5000, 170000, 100000, 1200};
  const Usage gpt{5000, 300, 1000, 0, 100};
  kit::TempDir home;
  kit::write_file(home / ".copilot/otel/copilot-2025-05-01.jsonl",
                  chat_span("t1", "s1", "claude-sonnet-4.5", kMay1 - 30, nullptr) +
                      metrics("claude-sonnet-4.5", kMay1 - 60, kMay1, first) + metrics("gpt-5", kMay1 - 60, kMay1, gpt) +
                      chat_span("t2", "s1", "claude-sonnet-4.5", kMay2 - 30, nullptr) +
                      metrics("claude-sonnet-4.5", kMay1 - 60, kMay2, second) + metrics("gpt-5", kMay1 - 60, kMay2, gpt));
  // Control: the same usage as older versions export it, a span per call with its counts.
  const Usage added{second.input - first.input, second.output - first.output, second.cache_read - first.cache_read,
                    second.cache_write - first.cache_write, second.reasoning - first.reasoning};
  const std::string spans = chat_span("t1", "s1", "claude-sonnet-4.5", kMay1, &first) +
                            chat_span("t3", "s1", "gpt-5", kMay1, &gpt) +
                            chat_span("t2", "s1", "claude-sonnet-4.5", kMay2, &added);
  kit::TempDir control;
  kit::write_file(control / ".copilot/otel/copilot-2025-05-01.jsonl", spans);
  const std::string expected = agents(control);
  EXPECT_EQ(breakdown(expected, "input"), 3102u + 7846u + 4000u);
  EXPECT_EQ(agents(home), expected);

  // Where a model's spans in the file carry counts, they are its usage: its metrics, the same
  // usage again, add nothing.
  kit::TempDir both;
  kit::write_file(both / ".copilot/otel/copilot-2025-05-01.jsonl",
                  spans + metrics("claude-sonnet-4.5", kMay1 - 60, kMay1, first) +
                      metrics("claude-sonnet-4.5", kMay1 - 60, kMay2, second) + metrics("gpt-5", kMay1 - 60, kMay2, gpt));
  EXPECT_EQ(agents(both), expected);
}

// The session record counts a session the export does not count; a session whose export
// carries counts is counted from the export only.
TEST(CopilotSummary, SessionRecordsCountTheSessionsTheExportDoesNot) {
  const Usage a{22799, 1934, 13013, 9776, 1325}, b{40000, 800, 30000, 0, 0}, c{900, 90, 0, 0, 0};
  const Usage exported{12000, 400, 8000, 1000, 0};
  auto records = [&](const kit::TempDir& home) {
    // Session s2 resumed twice: three shutdowns, each its part of the session.
    kit::write_file(home / ".copilot/session-state/s2/events.jsonl",
                    session_events("s2") + shutdown("2025-05-01T11:00:00.000Z", {{"claude-sonnet-4.5", a}}) +
                        shutdown("2025-05-02T11:00:00.000Z", {{"claude-sonnet-4.5", b}, {"gpt-5", c}}) +
                        shutdown("2025-05-02T12:00:00.000Z", {{"gpt-5", c}}));
    // Session s1, which the export counts.
    kit::write_file(home / ".copilot/session-state/s1/events.jsonl",
                    session_events("s1") + shutdown("2025-05-01T10:30:00.000Z", {{"claude-sonnet-4.5", exported}}));
  };
  kit::TempDir home;
  records(home);
  kit::write_file(home / ".copilot/otel/copilot-1.jsonl", chat_span("t1", "s1", "claude-sonnet-4.5", kMay1, &exported));

  // Control: the same usage, all of it in the export.
  kit::TempDir control;
  kit::write_file(control / ".copilot/otel/copilot-1.jsonl",
                  chat_span("t1", "s1", "claude-sonnet-4.5", kMay1, &exported) +
                      chat_span("t2", "s2", "claude-sonnet-4.5", kMay1 + 3600, &a) +
                      chat_span("t3", "s2", "claude-sonnet-4.5", kMay2 + 3600, &b) +
                      chat_span("t4", "s2", "gpt-5", kMay2 + 3600, &c) + chat_span("t5", "s2", "gpt-5", kMay2 + 7200, &c));
  const std::string expected = agents(control);
  ASSERT_EQ(kit::json_size(expected, "/0/daily"), 2u);
  EXPECT_EQ(kit::json_number(expected, "/0/totalTokens"),
            12400 + 22799 + 1934 + 40800 + 2 * 990);
  EXPECT_EQ(agents(home), expected);

  // A current export whose metrics name no session count the sessions its spans name: s1's
  // record is not counted again.
  kit::TempDir current;
  records(current);
  kit::write_file(current / ".copilot/otel/copilot-1.jsonl",
                  chat_span("t1", "s1", "claude-sonnet-4.5", kMay1 - 30, nullptr) +
                      metrics("claude-sonnet-4.5", kMay1 - 60, kMay1, exported));
  EXPECT_EQ(agents(current), expected);

  // A session the export names without counts (no metric export yet) is counted from its
  // record.
  kit::TempDir redacted;
  records(redacted);
  kit::write_file(redacted / ".copilot/otel/copilot-1.jsonl", chat_span("t1", "s1", "claude-sonnet-4.5", kMay1, nullptr));
  kit::TempDir recorded_only;
  records(recorded_only);
  const std::string from_records = agents(recorded_only);
  EXPECT_EQ(from_records, expected);
  EXPECT_EQ(agents(redacted), from_records);
}

}  // namespace
}  // namespace qm::copilot
