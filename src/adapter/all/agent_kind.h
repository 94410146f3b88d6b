#pragma once
// The sixteen agents, numbered in the order of the agent table (adapter/all/registry.cpp):
// the order in which a load runs them and reports what they found. Their id words and display
// names live here, with the numbers, so that the reader toolkit and the core name an agent
// without reaching up to the table, which takes them from here.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

enum class AgentKind : std::uint8_t {
  Claude, Codex, OpenCode, Amp, Droid, Codebuff, Hermes, Pi,
  Goose, OpenClaw, Kilo, Cursor, Copilot, Gemini, Kimi, Qwen,
};
inline constexpr std::size_t kAgentKindCount = 16;

struct AgentNames {
  std::string_view id;            // the word of --agents, the rows and the documents
  std::string_view display_name;  // the word of the screens and messages
};

// In kind order.
inline constexpr AgentNames kAgentNames[kAgentKindCount] = {
    {"claude", "Claude"},
    {"codex", "Codex"},
    {"opencode", "OpenCode"},
    {"amp", "Amp"},
    {"droid", "Droid"},
    {"codebuff", "Codebuff"},
    {"hermes", "Hermes"},
    {"pi", "pi-agent"},
    {"goose", "Goose"},
    {"openclaw", "OpenClaw"},
    {"kilo", "Kilo"},
    {"cursor", "Cursor"},
    {"copilot", "GitHub Copilot CLI"},
    {"gemini", "Gemini CLI"},
    {"kimi", "Kimi"},
    {"qwen", "Qwen"},
};

constexpr std::string_view agent_id(AgentKind kind) { return kAgentNames[static_cast<std::size_t>(kind)].id; }
constexpr std::string_view display_name(AgentKind kind) {
  return kAgentNames[static_cast<std::size_t>(kind)].display_name;
}

}  // namespace qm
