#pragma once
// The tables of Hermes's state database, for every test that builds one.
#include <string_view>

namespace qm::kit {

inline constexpr std::string_view kHermesSessionsTable =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, model TEXT, billing_provider TEXT, started_at REAL, "
    "message_count INTEGER, input_tokens INTEGER, output_tokens INTEGER, cache_read_tokens INTEGER, "
    "cache_write_tokens INTEGER, reasoning_tokens INTEGER, estimated_cost_usd REAL, actual_cost_usd REAL)";

// Every call's usage per session, model and task: the main loop's under task '', compression,
// vision, title generation and background reviews under their own.
inline constexpr std::string_view kHermesModelUsageTable =
    "CREATE TABLE session_model_usage (session_id TEXT, model TEXT, billing_provider TEXT, billing_base_url TEXT, "
    "billing_mode TEXT, task TEXT, api_call_count INTEGER, input_tokens INTEGER, output_tokens INTEGER, "
    "cache_read_tokens INTEGER, cache_write_tokens INTEGER, reasoning_tokens INTEGER, estimated_cost_usd REAL, "
    "actual_cost_usd REAL, cost_status TEXT, cost_source TEXT, first_seen REAL, last_seen REAL)";

}  // namespace qm::kit
