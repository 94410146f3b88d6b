// The README's command lines run as written: the install step puts both programs on a
// PATH, and every command of the two programs that the README shows (in its code blocks, in
// its text, as the hook command) then succeeds there, in a home of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include "kit/env.h"
#include "kit/run.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

bool is_command(std::string_view text) {
  for (std::string_view program : {"quillimare", "pellox-bridge"})
    if (text == program || (text.starts_with(program) && text[program.size()] == ' ')) return true;
  return text.starts_with("cmake --install ");
}

void hook_commands(const nlohmann::json& value, std::set<std::string>& into) {
  if (value.is_object() && value.contains("command") && value["command"].is_string())
    into.insert(value["command"].get<std::string>());
  if (value.is_structured())
    for (const auto& member : value) hook_commands(member, into);
}

// Indented code lines, code spans of the text, and the commands of JSON examples.
std::set<std::string> readme_commands(const std::string& readme) {
  std::set<std::string> commands;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("    ")) {
      const std::string code = line.substr(line.find_first_not_of(' '));
      if (code.starts_with('{')) {
        auto doc = nlohmann::json::parse(code, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << code;
        hook_commands(doc, commands);
      } else if (is_command(code)) {
        commands.insert(code);
      }
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string span = line.substr(open + 1, close - open - 1);
      if (is_command(span)) commands.insert(span);
      open = close + 1;
    }
  }
  return commands;
}

TEST(Readme, EveryCommandLineRunsAsWritten) {
  const auto commands = readme_commands(kit::read_file(fs::path(QM_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(commands.empty());

  kit::TempDir home;
  kit::write_file(home / ".claude/projects/p/s.jsonl",
                  R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","id":"msg_1","usage":{"input_tokens":10,"output_tokens":5}},"requestId":"r","timestamp":"2026-11-02T10:00:00.000Z"})"
                  "\n");
  // The browser opener is a stand-in; `build` is where the README builds.
  kit::write_file(home / "fake-bin/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(home / "fake-bin/xdg-open", fs::perms(0755));
  kit::TempDir checkout;
  fs::create_directory_symlink(QM_BUILD_DIR, checkout / "build");

  kit::RunOptions o;
  o.env = kit::base_env(home.path().string());  // every service on a closed loopback port
  o.env["PATH"] = (home / "fake-bin").string() + ":" + (home / ".local/bin").string() + ":" + o.env["PATH"];
  o.cwd = checkout.path().string();
  auto shell = [&](const std::string& command) { return kit::run({"/bin/bash", "-o", "pipefail", "-c", command}, o); };

  // First the install step, as a user would: the other commands then run the installed programs.
  std::size_t installs = 0;
  for (const auto& command : commands) {
    if (!command.starts_with("cmake --install ")) continue;
    ++installs;
    auto r = shell(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
  }
  ASSERT_EQ(installs, 1u);
  std::set<std::string> installed;
  if (fs::exists(home / ".local"))
    for (const auto& entry : fs::recursive_directory_iterator(home / ".local"))
      if (!entry.is_directory()) installed.insert(fs::relative(entry.path(), home / ".local").string());
  EXPECT_EQ(installed, (std::set<std::string>{"bin/pellox-bridge", "bin/quillimare"}));
  auto version = shell("command -v quillimare && quillimare --version");
  EXPECT_EQ(version.out, (home / ".local/bin/quillimare").string() + "\nquillimare 20.0.21\n");

  for (const auto& command : commands) {
    if (command.starts_with("cmake --install ")) continue;
    auto r = shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  }
}

}  // namespace
}  // namespace qm
