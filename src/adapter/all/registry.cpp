/*
 * Builds the agent table at compile time, one row per agent kind, and answers lookups by kind or
 * by id word. Each row takes its id and display name from agent_kind.h and adds a color index, a
 * page color and its reader. A static assertion keeps row i the agent of kind i, which lets
 * lookups by kind index the table directly. Lookups by id scan the rows; an unknown id falls back
 * to color 1, kOtherPageColor, or the word itself as display name.
 */
#include "adapter/all/registry.h"

#include <array>

#include "adapter/amp/reader.h"
#include "adapter/claude/loader.h"
#include "adapter/codebuff/reader.h"
#include "adapter/codex/aggregate.h"
#include "adapter/copilot/reader.h"
#include "adapter/cursor/reader.h"
#include "adapter/droid/reader.h"
#include "adapter/gemini/reader.h"
#include "adapter/goose/reader.h"
#include "adapter/hermes/reader.h"
#include "adapter/kilo/reader.h"
#include "adapter/kimi/reader.h"
#include "adapter/openclaw/reader.h"
#include "adapter/opencode/reader.h"
#include "adapter/pi/reader.h"
#include "adapter/qwen/reader.h"

namespace qm::all::registry {
namespace {

// A reader that may cut a large file into parts, with the part sizes of a real run.
template <auto read>
AgentLoadResult in_parts(const loader::LoadOptions& options, const pricing::PricingTable& prices) {
  // Adapts a reader that takes part sizes to the table's two-argument Reader by passing
  // default-constructed PartSizes.
  return read(options, prices, parallel::PartSizes{});
}

// Used both for agents without a page color of their own and for ids the table does not know.
constexpr std::string_view kOtherPageColor = "#94a3b8";

// A row of the table: the names of its kind (agent_kind.h), so that they cannot differ.
constexpr Agent row(AgentKind kind, std::uint8_t color_index, std::string_view page_color, Reader reader) {
  return Agent{kind, agent_id(kind), display_name(kind), color_index, page_color, reader};
}

// Rows must stay in AgentKind order, or the static_assert below fails the build. Readers that take
// part sizes go through in_parts.
constexpr std::array<Agent, kAgentKindCount> kAgents{{
    row(AgentKind::Claude, 4, "#d96bf5", claude::run_claude_loader),
    row(AgentKind::Codex, 2, "#34d399", codex::aggregate::load_codex_usage),
    row(AgentKind::OpenCode, 1, "#22d3ee", opencode::report::load_opencode_usage),
    row(AgentKind::Amp, 1, "#fb7185", amp::load_amp_usage),
    row(AgentKind::Droid, 1, "#fbbf24", droid::load_droid_usage),
    row(AgentKind::Codebuff, 1, kOtherPageColor, codebuff::parser::load_codebuff_usage),
    row(AgentKind::Hermes, 1, kOtherPageColor, hermes::load_hermes_usage),
    row(AgentKind::Pi, 1, "#a78bfa", in_parts<pi::load_pi_usage>),
    row(AgentKind::Goose, 1, kOtherPageColor, goose::parser::load_goose_usage),
    row(AgentKind::OpenClaw, 1, "#22d3ee", in_parts<openclaw::parser::load_openclaw_usage>),
    row(AgentKind::Kilo, 1, kOtherPageColor, kilo::load_kilo_usage),
    row(AgentKind::Cursor, 5, "#f97316", cursor::loader::load_cursor_usage),
    row(AgentKind::Copilot, 1, kOtherPageColor, in_parts<copilot::load_copilot_usage>),
    row(AgentKind::Gemini, 1, "#60a5fa", in_parts<gemini::parser::load_gemini_usage>),
    row(AgentKind::Kimi, 1, kOtherPageColor, in_parts<kimi::load_kimi_usage>),
    row(AgentKind::Qwen, 1, kOtherPageColor, qwen::parser::load_qwen_usage),
}};

// Evaluated at compile time, so a misplaced row stops the build rather than showing up at run
// time.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kAgents.size(); ++i)
    if (static_cast<std::size_t>(kAgents[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_kind_order(), "row i of the agent table is the agent of kind i");

}  // namespace

std::span<const Agent> agents() { return kAgents; }

// Indexing by the kind's number is correct only because rows_in_kind_order holds.
const Agent& agent(AgentKind kind) { return kAgents[static_cast<std::size_t>(kind)]; }

// Returns nullopt for any word that is no row's id, including "all".
std::optional<AgentKind> agent_kind_from_id(std::string_view id) {
  for (const auto& a : kAgents)
    if (a.id == id) return a.kind;
  return std::nullopt;
}

// Gives "All" for "all", the display name for a known id, and any other word unchanged, so "foo"
// gives "foo".
std::string_view agent_display_name(std::string_view word) {
  if (word == "all") return "All";
  if (auto kind = agent_kind_from_id(word)) return agent(*kind).display_name;
  return word;
}

// Unknown ids, "all" among them, get color index 1.
std::uint8_t agent_color(std::string_view agent_id) {
  if (auto kind = agent_kind_from_id(agent_id)) return agent(*kind).color_index;
  return 1;
}

std::string_view agent_page_color(std::string_view agent_id) {
  if (auto kind = agent_kind_from_id(agent_id)) return agent(*kind).page_color;
  return kOtherPageColor;
}

}  // namespace qm::all::registry
