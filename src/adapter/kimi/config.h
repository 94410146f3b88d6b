#pragma once
// The model a Kimi data directory's agent runs. The agent keeps its settings in config.toml:
// `default_model` names an alias, and the table `[models.<alias>]` holds the model's id in
// `model`. Older versions kept the model in config.json (renamed config.json.bak when the
// settings move to config.toml, and not read then).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/dom_fwd.h"

namespace qm::kimi {

// The model of a data directory without usable settings.
inline constexpr std::string_view kDefaultModel = "kimi-for-coding";

// config.toml's default model, else config.json's "model", else kDefaultModel.
std::string configured_model(const std::filesystem::path& root, json::StrictParser& parser);

// The id of the default model a config.toml text names (trimmed, not empty); none when the
// text does not parse or names none.
std::optional<std::string> toml_default_model(std::string_view text);

}  // namespace qm::kimi
