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
namespace {

// Where the library looks for white space it asks of a non-ASCII character whether it is
// white space, and for the characters of these ranges (none of which is) it reaches
// __builtin_unreachable instead of answering no: undefined behaviour on a file that holds
// one there, a letter at the start of a line, say. Such a character is replaced, before the
// text is parsed, by one of the same length that it answers for: the document is read as
// it would be, and a name of it that holds a stand-in is not trusted.
constexpr char32_t kTwoByteUnanswered[][2] = {{0xA1, 0x499}};
constexpr char32_t kThreeByteUnanswered[][2] = {{0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};
constexpr std::string_view kTwoByteStandIn = "\xD2\xA0";          // U+04A0
constexpr std::string_view kThreeByteStandIn = "\xE4\xB8\x80";  // U+4E00

template <std::size_t N>
bool unanswered(char32_t c, const char32_t (&ranges)[N][2]) {
  for (const auto& r : ranges)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string with_stand_ins(std::string_view text) {
  std::string out(text);
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
  for (std::size_t i = 0; i < out.size();) {
    if ((at(i) & 0xE0) == 0xC0 && i + 1 < out.size() && continuation(at(i + 1))) {
      const char32_t c = (char32_t{at(i)} & 0x1F) << 6 | (at(i + 1) & 0x3F);
      if (unanswered(c, kTwoByteUnanswered)) out.replace(i, 2, kTwoByteStandIn);
      i += 2;
    } else if ((at(i) & 0xF0) == 0xE0 && i + 2 < out.size() && continuation(at(i + 1)) && continuation(at(i + 2))) {
      const char32_t c = (char32_t{at(i)} & 0x0F) << 12 | (char32_t{at(i + 1)} & 0x3F) << 6 | (at(i + 2) & 0x3F);
      if (unanswered(c, kThreeByteUnanswered)) out.replace(i, 3, kThreeByteStandIn);
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

bool holds_stand_in(std::string_view name) {
  return name.find(kTwoByteStandIn) != std::string_view::npos || name.find(kThreeByteStandIn) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> toml_default_model(std::string_view text) {
  const std::string safe = with_stand_ins(text);
  toml::parse_result parsed = toml::parse(safe);
  if (!parsed) return std::nullopt;
  const toml::table& config = parsed.table();
  const auto alias = config["default_model"].value<std::string_view>();
  if (!alias || holds_stand_in(*alias)) return std::nullopt;
  const auto model = config["models"][*alias]["model"].value<std::string_view>();
  if (!model) return std::nullopt;
  const std::string_view id = util::trim(*model);
  if (id.empty() || holds_stand_in(id)) return std::nullopt;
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
