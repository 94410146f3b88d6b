#include "adapter/kimi/config.h"

// Header-only and without exceptions: a file that does not parse is a result, not a throw,
// and nothing of the library is seen outside this unit.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "json/parser.h"
#include "reader/files.h"
#include "reader/values.h"
#include "util.h"

namespace qm::kimi {

std::optional<std::string> toml_default_model(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  const toml::table& config = parsed.table();
  const auto alias = config["default_model"].value<std::string_view>();
  if (!alias) return std::nullopt;
  const auto model = config["models"][*alias]["model"].value<std::string_view>();
  if (!model) return std::nullopt;
  const std::string_view id = util::trim(*model);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string configured_model(const std::filesystem::path& root, json::StrictParser& parser) {
  if (auto text = reader::read_text(root / "config.toml"))
    if (auto model = toml_default_model(text->view())) return std::move(*model);
  auto text = reader::read_text(root / "config.json");
  if (!text) return std::string(kDefaultModel);
  auto config = parser.parse(text->view());
  if (!config) return std::string(kDefaultModel);
  return std::string(reader::text(reader::at(*config, "model")).value_or(kDefaultModel));
}

}  // namespace qm::kimi
