/*
 * Turns a reader's output into an agent's daily usage rows and tracks one reader run.
 * records_to_usage loads each record into a UsageList in the report time zone and hands it to
 * list_to_usage, which groups the list by day within the options' date range and builds the rows.
 * Run marks the agent as loading when it is built, skipped in fail and done in finish; finish also
 * moves the unread files collected during the run into the result.
 */
#include "reader/reader.h"

#include "date_utils.h"
#include "log.h"
#include "reader/usage_list.h"

namespace qm::reader {

AgentUsage records_to_usage(std::string_view agent_id, std::vector<UsageRecord> records,
                            const all::loader::LoadOptions& options, all::loader::RecordOrder order) {
  UsageList list(options.zone);
  for (const auto& r : records) list.add_record(r);
  return list_to_usage(agent_id, list, options, order);
}

AgentUsage list_to_usage(std::string_view agent_id, const UsageList& list, const all::loader::LoadOptions& options,
                         all::loader::RecordOrder order) {
  AgentUsage usage;
  // Set from the whole list before the date filter, so an agent whose records all fall outside the
  // range is still detected.
  usage.detected = !list.empty();
  const all::loader::DateRange range = options.range();
  usage.rows = all::loader::to_usage_rows(
      agent_id, list.group_by_day([&](std::string_view date) { return all::loader::in_date_range(range, date); },
                                  order == all::loader::RecordOrder::ByTime));
  return usage;
}

Run::Run(AgentKind kind, const all::loader::LoadOptions& options)
    : progress_(progress::start_spinner(!options.common.json && log::output_enabled() && progress::spinner_enabled())),
      kind_(kind),
      options_(options) {
  progress::mark_loading(progress_, kind_);
}

AgentLoadResult Run::fail(std::string message) {
  progress::mark_skipped(progress_, kind_);
  return std::unexpected(std::move(message));
}

AgentLoadResult Run::finish(std::vector<UsageRecord> records, all::loader::RecordOrder order) {
  progress::mark_done(progress_, kind_);
  AgentUsage usage = records_to_usage(agent_id(kind_), std::move(records), options_, order);
  usage.unread = std::move(unread_);
  return usage;
}

AgentLoadResult Run::finish(const UsageList& usages) {
  progress::mark_done(progress_, kind_);
  AgentUsage usage = list_to_usage(agent_id(kind_), usages, options_);
  usage.unread = std::move(unread_);
  return usage;
}

UsageRecord record_at(std::string model, std::int64_t time_ms, const cctz::time_zone& zone) {
  UsageRecord r;
  // The key is copied before `model` is moved into the record.
  r.model_key = model;
  r.model = std::move(model);
  r.date_key = date_utils::format_local_date(time_ms, zone);
  r.timestamp_ms = time_ms;
  return r;
}

}  // namespace qm::reader
