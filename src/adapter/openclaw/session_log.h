#pragma once
// What OpenClaw and pi session logs share: an assistant message's "usage" object, and
// usages that keep the agent's recorded cost and count an entry once wherever the agent
// copied it (a rotated or checkpointed log, a forked session, a transcript in the database).
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "adapter/all/load_options.h"
#include "adapter/all/types.h"
#include "pricing/table.h"
#include "reader/copied_events.h"
#include "reader/file_usage.h"
#include "reader/row_workers.h"
#include "reader/usage_list.h"
#include "reader/maybe_element.h"

namespace qm::openclaw::session_log {

struct MessageUsage {
  reader::Counts counts;  // reconciled with "totalTokens"
  std::optional<double> recorded_cost;
};

// The counts of a "usage" object and its "cost"."total"; none when it counts no token.
std::optional<MessageUsage> message_usage(reader::MaybeElement usage);

// The model of a usage of a part of a log that began after the file's start, when it names
// none and the part has announced none yet: the model the lines before the part left current.
inline constexpr std::uint32_t kInheritedModel = UINT32_MAX - 1;

// A usage's key among its log's keys while it has none yet: its model is kInheritedModel.
inline constexpr std::uint32_t kNoKey = UINT32_MAX;

struct LogUsage {
  MessageUsage usage;
  std::int64_t time = 0;
  std::uint32_t model = reader::Names::kNone;  // the label ("[agent] " and the model name), of the log's models
  std::uint32_t key = kNoKey;                  // the number of its event's key among the log's keys
  // The entry's own id, kept only while the key waits for the model.
  bool has_id = false;
  reader::TextRef own_id;
};

// What a copy keeps of an entry beside its usage: its own id (when it has one) and the time
// as written (pi's, where the text says more than the instant). With the instant, the model
// label, the counts and the recorded cost they are the entry's key: no file, session or
// folder is part of it.
struct EntryIdentity {
  std::optional<std::string_view> own_id;
  std::optional<std::string_view> time_text;
};

// The usages of one session file.
struct SessionLog {
  std::string project;
  std::string session_id;
  std::deque<LogUsage> usages;  // a deque: growing never copies what was read
  reader::SeenKeys keys;        // the usages' event keys (reader/copied_events.h)
  reader::Names models;
  reader::KeptTexts texts;
  // The models met, by name, and their labels' numbers: each label is made once.
  reader::Names names;
  std::vector<std::uint32_t> labels;
  reader::EventKey scratch;
};

// Adds a usage unless the log has met its entry before (a line repeated in the file). A usage
// of kInheritedModel waits for its model, and for its key, until its part is appended.
void add_usage(SessionLog& log, LogUsage usage, const EntryIdentity& identity);

// The number of the label of a model in the log's models.
std::uint32_t label_of(SessionLog& log, AgentKind kind, std::string_view model);

// Appends the usages of the next part of the same file, their models and keys made
// `whole`'s, but those whose entries `whole` has met; a usage of kInheritedModel takes
// `inherited` (a label of `whole`'s models). The part is left empty.
void append_part(SessionLog& whole, SessionLog&& part, std::uint32_t inherited);

// "[agent] model"
std::string model_label(AgentKind kind, std::string_view model);

// Adds the usages of all logs, in order, to `usages`: each priced by the cost mode with its
// recorded cost; an entry met in an earlier log (whatever its file, session or store) counts
// once.
void add_usages(std::vector<SessionLog>& logs, const all::loader::LoadOptions& options,
                const pricing::PricingTable& table, reader::UsageList& usages);

}  // namespace qm::openclaw::session_log
