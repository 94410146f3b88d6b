// Forked OpenCode and Kilo sessions, run as a user runs the program: a fork is a new session
// whose messages are copies of the source session's, new only in their ids, their session and
// their parent message. Its replies are the source's usage again, not more of it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kit/env.h"
#include "kit/json_text.h"
#include "kit/reader.h"
#include "kit/run.h"
#include "kit/snapshot.h"
#include "kit/sqlite.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'767'588'038'296;  // 2026-01-05

struct Reply {
  std::int64_t created, completed;
  std::string model, provider;
  std::string cost;  // as the agent first wrote it
  std::uint64_t input, output, reasoning, read, write;
  std::string finish;

  // OpenCode does not count "reasoning", Kilo does.
  std::uint64_t tokens(bool kilo) const { return input + output + (kilo ? reasoning : 0) + read + write; }
  std::string tokens_json() const {
    return fmt::format(R"({{"input":{},"output":{},"reasoning":{},"cache":{{"read":{},"write":{}}}}})", input, output,
                       reasoning, read, write);
  }
  // The message as the agent writes it; `own` are the members of its ids, where it keeps them.
  std::string data(std::string_view parent, std::string_view own = "") const {
    return fmt::format(
        R"({{{}"role":"assistant","time":{{"created":{},"completed":{}}},"parentID":"{}","modelID":"{}","providerID":"{}",)"
        R"("mode":"build","agent":"build","path":{{"cwd":"/Users/alex/code/api","root":"/Users/alex/code/api"}},)"
        R"("cost":{},"tokens":{},"finish":"{}"}})",
        own, created, completed, parent, model, provider, cost, tokens_json(), finish);
  }
  // A copy of it, written again: its members in another order, the cost spelt as the shortest
  // text of its value, and a new parent.
  std::string copy(std::string_view parent, std::string_view own = "") const {
    return fmt::format(
        R"({{"tokens":{},"finish":"{}","cost":{},"path":{{"root":"/Users/alex/code/api","cwd":"/Users/alex/code/api"}},)"
        R"("agent":"build","mode":"build","providerID":"{}","modelID":"{}","time":{{"completed":{},"created":{}}},{}"parentID":"{}","role":"assistant"}})",
        tokens_json(), finish, std::stod(cost), provider, model, completed, created, own, parent);
  }
};

std::string user_data(std::int64_t created) {
  return fmt::format(
      R"({{"role":"user","time":{{"created":{}}},"agent":"build","model":{{"providerID":"anthropic","modelID":"claude-sonnet-4-5"}},"summary":{{"diffs":[]}}}})",
      created);
}

// Two turns of a session: a user message and the replies to it.
const std::vector<std::vector<Reply>> kTurns = {
    {{kStart + 56'236, kStart + 100'203, "claude-sonnet-4-5", "anthropic", "0.174550", 102, 534, 0, 20053, 4262, "tool-calls"},
     {kStart + 106'615, kStart + 150'679, "claude-sonnet-4-5", "anthropic", "0.068497", 4671, 196, 0, 12679, 7627, "stop"}},
    {{kStart + 3'600'000, kStart + 3'640'000, "gpt-5-codex", "openai", "0.357096", 1916, 864, 198, 153607, 0, "stop"}},
};
// A reply of another session that agrees with the first reply on its time of creation, model,
// tokens and cost, but not on when it completed: another event, however like a copy it looks.
const Reply kLookalike = {
    kStart + 56'236, kStart + 99'000, "claude-sonnet-4-5", "anthropic", "0.174550", 102, 534, 0, 20053, 4262, "stop"};

std::uint64_t turn_tokens(bool kilo) {
  std::uint64_t sum = 0;
  for (const auto& turn : kTurns)
    for (const auto& r : turn) sum += r.tokens(kilo);
  return sum;
}

struct Message {
  std::string id, session, data;
  std::int64_t created;
};

// The turns of a session begun `days` after kStart, its messages' ids beginning with
// `prefix`: as first written, or as a fork copies them (new ids, the copy of each reply's
// user message as its parent). With `with_ids` the ids are members of each message too.
std::vector<Message> session_messages(std::string_view session, std::string_view prefix, bool copy, int days = 0,
                                      bool with_ids = false) {
  std::vector<Message> out;
  int n = 0;
  for (auto turn : kTurns) {
    for (auto& r : turn) {
      r.created += days * 86'400'000LL;
      r.completed += days * 86'400'000LL;
    }
    const std::string user = fmt::format("msg_{}{:02}", prefix, n++);
    const std::int64_t asked = turn.front().created - 2000;
    auto own = [&](const std::string& id) {
      return with_ids ? fmt::format(R"("id":"{}","sessionID":"{}",)", id, session) : std::string();
    };
    std::string user_json = user_data(asked);
    if (with_ids) user_json.insert(1, own(user));
    out.push_back({user, std::string(session), user_json, asked});
    for (const auto& r : turn) {
      const std::string id = fmt::format("msg_{}{:02}", prefix, n++);
      out.push_back({id, std::string(session), copy ? r.copy(user, own(id)) : r.data(user, own(id)), r.created});
    }
  }
  return out;
}

// A database laid out as the agent's: its session table (Kilo's has more columns) and the
// message table of (id, session_id, time_created, time_updated, data).
void write_db(const fs::path& path, bool kilo, bool forked) {
  kit::SqliteFile db(path);
  db.exec(kilo ? "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, slug TEXT NOT "
                 "NULL, directory TEXT NOT NULL, title TEXT NOT NULL, version TEXT NOT NULL, time_created INTEGER NOT "
                 "NULL, time_updated INTEGER NOT NULL)"
               : "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, directory TEXT, title TEXT, time_created "
                 "INTEGER, time_updated INTEGER)")
      .exec("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, "
            "time_updated INTEGER NOT NULL, data TEXT NOT NULL); CREATE INDEX message_session_idx ON message (session_id)");
  auto add_session = [&](const std::string& id, const std::string& title, std::int64_t created) {
    if (kilo)
      db.insert("session", {"id", "project_id", "slug", "directory", "title", "version", "time_created", "time_updated"},
                {{id, "p1", "api", "/Users/alex/code/api", title, "4.2.0", created, created}});
    else
      db.insert("session", {"id", "project_id", "directory", "title", "time_created", "time_updated"},
                {{id, "p1", "/Users/alex/code/api", title, created, created}});
  };
  auto add_messages = [&](const std::vector<Message>& messages) {
    std::vector<kit::SqlRow> rows;
    for (const auto& m : messages) rows.push_back({m.id, m.session, m.created, m.created, m.data});
    db.insert("message", {"id", "session_id", "time_created", "time_updated", "data"}, rows);
  };
  add_session("ses_source", "Fix the parser", kStart);
  add_messages(session_messages("ses_source", "s", false));
  add_session("ses_other", "Another task", kStart);
  add_messages({{"msg_o1", "ses_other", user_data(kStart), kStart},
                {"msg_o2", "ses_other", kLookalike.data("msg_o1"), kLookalike.created}});
  if (forked) {
    add_session("ses_fork", "Fix the parser (fork #1)", kStart + 7'200'000);
    add_messages(session_messages("ses_fork", "f", true));
  }
}

// OpenCode's older store, of a session a week older: one file per message below
// storage/message/<session>/, each with its own ids.
void write_store(const fs::path& dir, bool forked) {
  auto write = [&](std::string_view session, std::string_view prefix, bool copy) {
    for (const auto& m : session_messages(session, prefix, copy, -7, true))
      kit::write_file(dir / "storage/message" / m.session / (m.id + ".json"), m.data);
  };
  write("ses_old", "old", false);
  if (forked) write("ses_oldfork", "oldf", true);
}

struct Home {
  kit::TempDir dir;
  explicit Home(bool forked) {
    write_db(dir / ".local/share/opencode/opencode.db", false, forked);
    write_store(dir / ".local/share/opencode", forked);
    write_db(dir / ".local/share/kilo/kilo.db", true, forked);
  }
  kit::RunResult run(bool single_thread) {
    std::vector<std::string> args;
    if (single_thread) args.push_back("--single-thread");
    return kit::agent_summary(dir.path(), "opencode,kilo", args);
  }
};

std::uint64_t agent_tokens(const std::string& document, std::string_view agent) {
  for (std::size_t i = 0; i < kit::json_size(document, "/agents"); ++i) {
    const std::string at = "/agents/" + std::to_string(i);
    if (kit::json_string(document, at + "/agent") == agent)
      return static_cast<std::uint64_t>(kit::json_number(document, at + "/totalTokens"));
  }
  return 0;
}

TEST(ForkedSessions, AForkCountsTheSourcesRepliesOnceInTheDatabaseAndTheOlderStore) {
  Home forked(true), control(false);
  kit::Snapshot files(forked.dir.path());
  for (bool single_thread : {false, true}) {
    const auto with_fork = forked.run(single_thread);
    const auto without = control.run(single_thread);
    ASSERT_EQ(with_fork.status, 0) << with_fork.err;
    ASSERT_EQ(without.status, 0) << without.err;
    // The database's session and the older store's each once, and the other session's reply.
    EXPECT_EQ(agent_tokens(with_fork.out, "opencode"), 2 * turn_tokens(false) + kLookalike.tokens(false)) << single_thread;
    EXPECT_EQ(agent_tokens(with_fork.out, "kilo"), turn_tokens(true) + kLookalike.tokens(true)) << single_thread;
    EXPECT_EQ(with_fork.out, without.out) << single_thread;  // days, models, costs: all as without the fork
  }
  EXPECT_TRUE(files.unchanged());
}

}  // namespace
}  // namespace qm
