#pragma once
// The sessions table as Goose keeps it, for every test that builds a Goose database.
#include <string_view>

namespace qm::kit {

inline constexpr std::string_view kGooseSessionsTable =
    "CREATE TABLE sessions (id TEXT, model_config_json TEXT, provider_name TEXT, created_at TEXT, "
    "total_tokens INTEGER, input_tokens INTEGER, output_tokens INTEGER, accumulated_total_tokens INTEGER, "
    "accumulated_input_tokens INTEGER, accumulated_output_tokens INTEGER)";

// The table before Goose's schema version 6, which added provider_name and model_config_json.
inline constexpr std::string_view kGooseVersion5SessionsTable =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, description TEXT NOT NULL DEFAULT '', working_dir TEXT, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, total_tokens INTEGER, input_tokens INTEGER, "
    "output_tokens INTEGER, accumulated_total_tokens INTEGER, accumulated_input_tokens INTEGER, "
    "accumulated_output_tokens INTEGER)";

// The table from schema version 13 on, which records the session's cost.
inline constexpr std::string_view kGooseCostSessionsTable =
    "CREATE TABLE sessions (id TEXT, model_config_json TEXT, provider_name TEXT, created_at TEXT, "
    "total_tokens INTEGER, input_tokens INTEGER, output_tokens INTEGER, accumulated_total_tokens INTEGER, "
    "accumulated_input_tokens INTEGER, accumulated_output_tokens INTEGER, accumulated_cost REAL)";

}  // namespace qm::kit
