// GitHub Copilot CLI export files and session records: read without fault; the same calls,
// metric points and sessions from a parser that read other files before, from the same lines
// with blank lines between them, from the file read in chunks, from the file read in two parts
// put together and from it cut into parts as the workers read it; a line passed over unparsed
// names neither counts nor a model; no kept call shares a trace or response id with a kept
// call of a more specific kind; the metric usages count each token once, and the same exports
// met again add nothing. The same input as a session record gives the same usages line by
// line, read in chunks and in parts.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/copilot/metrics.h"
#include "adapter/copilot/reader.h"
#include "adapter/copilot/session_state.h"
#include "reader/file_parts.h"
#include "reader/files.h"
#include "reading.h"
#include "support.h"

namespace {

namespace copilot = qm::copilot;

std::string counts_text(const qm::reader::Counts& c) {
  return std::to_string(c.input) + "," + std::to_string(c.output) + "," + std::to_string(c.cache_creation) + "," +
         std::to_string(c.cache_read) + "," + std::to_string(c.reasoning);
}

std::string session_text(const copilot::ExportItems& items, std::uint32_t session) {
  return session == copilot::kNoId ? "-" : "s:" + std::string(items.sessions.key(session));
}

// The calls that stay, the metric points and what the file's calls give numbers for, as the
// report and the session records see them.
std::string describe(copilot::ExportItems& items) {
  const auto numbered = copilot::settle(items);
  std::string out;
  for (const auto& c : items.calls) {
    out += items.models[c.model] + "|" + std::to_string(static_cast<int>(c.kind)) + "|" + std::to_string(c.time_ms) + "|" +
           counts_text(c.counts) + "|" + session_text(items, c.session) + "\n";
  }
  for (const auto& p : items.points)
    out += "point " + items.models[p.model] + "|" + std::to_string(static_cast<int>(p.metric)) + "|" +
           std::to_string(p.end_ms) + "|" + std::to_string(p.value) + "|" + std::string(items.series.key(p.series)) + "|" +
           session_text(items, p.session) + "\n";
  for (std::size_t m = 0; m < numbered.models.size(); ++m)
    if (numbered.models[m]) out += "numbered " + items.models[static_cast<std::uint32_t>(m)] + "\n";
  for (std::size_t s = 0; s < numbered.sessions.size(); ++s)
    if (numbered.sessions[s]) out += "numbered " + session_text(items, static_cast<std::uint32_t>(s)) + "\n";
  std::string named;
  for (std::size_t s = 0; s < items.sessions.size(); ++s) named += session_text(items, static_cast<std::uint32_t>(s)) + ";";
  return out + "named " + named + "\n";
}

std::string describe(const copilot::SessionEvents& events) {
  std::string out;
  for (const auto& u : events.usages)
    out += events.models[u.model] + "|" + std::to_string(u.time_ms) + "|" + counts_text(u.counts) + "\n";
  return out;
}

copilot::ExportItems fold(const std::vector<qm::reader::Text>& lines, std::size_t from, std::size_t to,
                          qm::json::StrictParser& parser) {
  copilot::ExportItems items;
  copilot::ExportFold f(items, 1746093600000);
  for (std::size_t i = from; i < to; ++i) f.line(lines[i].view(), parser);
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qm::json::StrictParser reused;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lines = fuzzing::lines_of(input);
  qm::json::StrictParser fresh;
  auto whole = fold(lines, 0, lines.size(), fresh);
  const std::string calls = describe(whole);
  auto again = fold(lines, 0, lines.size(), reused);
  FUZZ_CHECK(describe(again) == calls);

  std::string spaced;
  for (char c : input) spaced += c == '\n' ? std::string_view("\n\n") : std::string_view(&c, 1);
  const auto spaced_lines = fuzzing::lines_of(spaced);
  auto spaced_items = fold(spaced_lines, 0, spaced_lines.size(), reused);
  FUZZ_CHECK(describe(spaced_items) == calls);

  // Two parts cut at a line the input chooses, read apart and put together.
  const std::size_t cut = lines.empty() ? 0 : size % (lines.size() + 1);
  auto joined = fold(lines, 0, cut, reused);
  copilot::append_part(joined, fold(lines, cut, lines.size(), reused));
  FUZZ_CHECK(describe(joined) == calls);

  fuzzing::MemoryFile file(input);
  copilot::ExportReader reader(1 + size % 61);
  auto read = reader.read(file.path(), 1746093600000);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(describe(*read) == calls);
  auto read_part = [&](const std::filesystem::path& path, const qm::jsonl::FilePart& part, const qm::reader::FileTime&) {
    return reader.read(path, part, 1746093600000);
  };
  auto parts = qm::reader::read_in_parts<copilot::ExportJoin>(file.path(), 1 + (size / 3) % 97, read_part);
  FUZZ_CHECK(parts.has_value());
  FUZZ_CHECK(describe(*parts) == calls);

  // A line passed over unparsed names no count and no model, however it spells its names.
  for (const auto& line : lines) {
    if (copilot::may_matter(line.view())) continue;
    auto record = reused.parse(line.view());
    simdjson::dom::object attributes;
    if (!record || record->at_key("attributes").get_object().get(attributes)) continue;
    for (auto field : attributes)
      FUZZ_CHECK(!field.key.starts_with("gen_ai.usage.") && field.key != "gen_ai.response.model" &&
                 field.key != "gen_ai.request.model");
  }

  // The metric usages: each token once (the input at most what the exports added to it), and
  // the same exports met again add nothing.
  {
    auto again_items = fold(lines, 0, lines.size(), reused);
    const auto numbered = copilot::settle(again_items);
    copilot::SeriesTotals totals;
    for (const auto& u : copilot::metric_usages(again_items, numbered, totals)) {
      FUZZ_CHECK(u.counts.any());
      FUZZ_CHECK(u.model < again_items.models.size() && !numbered.models[u.model]);
    }
    FUZZ_CHECK(copilot::metric_usages(again_items, numbered, totals).empty());
  }

  // The input as a session record.
  {
    copilot::SessionEvents by_line;
    for (const auto& line : lines) copilot::session_line(line.view(), reused, 1746093600000, by_line);
    const std::string usages = describe(by_line);
    for (const auto& u : by_line.usages) FUZZ_CHECK(u.counts.any());
    copilot::SessionReader session_reader(1 + size % 53);
    auto read_session = session_reader.read(file.path(), 1746093600000);
    FUZZ_CHECK(read_session.has_value());
    FUZZ_CHECK(describe(*read_session) == usages);
    auto read_session_part = [&](const std::filesystem::path& path, const qm::jsonl::FilePart& part,
                                 const qm::reader::FileTime&) { return session_reader.read(path, part, 1746093600000); };
    auto session_parts =
        qm::reader::read_in_parts<copilot::SessionJoin>(file.path(), 1 + (size / 5) % 89, read_session_part);
    FUZZ_CHECK(session_parts.has_value());
    FUZZ_CHECK(describe(*session_parts) == usages);
  }

  const auto& kept = whole.calls;  // settled
  for (const auto& c : kept) {
    FUZZ_CHECK(c.model < whole.models.size() && !whole.models[c.model].empty());
    FUZZ_CHECK(c.counts.input || c.counts.output || c.counts.cache_creation || c.counts.cache_read || c.counts.reasoning);
    for (const auto& other : kept) {
      if (other.kind >= c.kind) continue;
      FUZZ_CHECK(!(c.trace != copilot::kNoId && other.trace == c.trace));
      FUZZ_CHECK(!(c.response != copilot::kNoId && other.response == c.response));
    }
  }
  return 0;
}
