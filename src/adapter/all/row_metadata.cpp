/*
 * Turns a row's optional metadata into JSON: null when absent, otherwise an object holding
 * whichever of credits and reasoning tokens are set.
 */
#include "adapter/all/row_metadata.h"

#include <nlohmann/json.hpp>

#include "output.h"

namespace qm::all::types {

nlohmann::json metadata_json(const std::optional<RowMetadata>& metadata) {
  if (!metadata) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  if (metadata->credits) out["credits"] = output::json_number(*metadata->credits);
  // The last-activity field is written only alongside reasoning tokens, and as null when unset.
  if (const auto& reasoning = metadata->reasoning_output_tokens) {
    const auto& last = metadata->last_activity;
    out["lastActivity"] = last ? nlohmann::json(*last) : nlohmann::json(nullptr);
    out["reasoningOutputTokens"] = *reasoning;
  }
  return out;
}

}  // namespace qm::all::types
