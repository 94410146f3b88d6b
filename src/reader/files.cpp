/*
 * Finds the files of a search under its roots, reads a regular file whole into a padded `Text`,
 * and gives a file's modification time in milliseconds. find_files and find_rooted_files resolve
 * the candidate roots and walk each of them. Directories that cannot be listed go to `UnreadFiles`
 * rather than failing the search, and the result is sorted with duplicates dropped; the rooted
 * variant also keeps each file's root index. The readers return the bytes with json::kPadding zero
 * bytes after them.
 */
#include "reader/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "util.h"
#include "util_files.h"

namespace qm::reader {

void walk(const fs::path& directory, std::string_view extension, const std::function<bool(const fs::path&)>& keep,
          std::vector<fs::path>& out, UnreadFiles& unread) {
  // Only the files this call appends are filtered; entries already in `out` are left alone.
  std::size_t first = out.size();
  std::vector<util::Unlisted> unlisted;
  util::collect_files_with_extension(directory, extension, out, &unlisted);
  add_unlisted(unlisted, unread);
  if (!keep) return;
  // remove_if keeps the order of the files it retains.
  auto dropped = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                                [&](const fs::path& p) { return !keep(p); });
  out.erase(dropped, out.end());
}

void add_unlisted(const std::vector<util::Unlisted>& unlisted, UnreadFiles& unread) {
  for (const auto& u : unlisted) unread.add(u.path.native(), util::os_error(u.error));
}

void sort_paths(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  // Duplicates are adjacent only after sorting, as when two roots overlap.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

namespace {
std::expected<std::vector<fs::path>, std::string> search_roots(const FileSearch& search) {
  auto candidates = candidate_roots(search.variable, search.agent_variable, search.default_below_home, search.no_home);
  if (!candidates) return candidates;
  return existing_dirs(*candidates);
}

// Appends the files of the search below one root.
void walk_root(const FileSearch& search, const fs::path& root, std::vector<fs::path>& files, UnreadFiles& unread) {
  // An empty `below` walks the root itself.
  const fs::path directory = search.below.empty() ? root : root / search.below;
  if (!search.keep) return walk(directory, search.extension, files, unread);
  // The filter sees the walked directory as well as each path.
  walk(directory, search.extension, [&](const fs::path& p) { return search.keep(directory, p); }, files, unread);
}
}  // namespace

std::expected<std::vector<fs::path>, std::string> find_files(const FileSearch& search, UnreadFiles& unread) {
  auto roots = search_roots(search);
  if (!roots) return std::unexpected(std::move(roots.error()));
  std::vector<fs::path> files;
  for (const auto& root : *roots) walk_root(search, root, files, unread);
  sort_paths(files);
  return files;
}

std::expected<RootedFiles, std::string> find_rooted_files(const FileSearch& search, UnreadFiles& unread) {
  auto roots = search_roots(search);
  if (!roots) return std::unexpected(std::move(roots.error()));
  std::vector<std::pair<fs::path, std::uint32_t>> found;
  std::vector<fs::path> files;
  // The list is cleared after each root, so each file is paired with the root it was found under.
  for (std::uint32_t r = 0; r < roots->size(); ++r) {
    walk_root(search, (*roots)[r], files, unread);
    for (auto& f : files) found.emplace_back(std::move(f), r);
    files.clear();
  }
  // As sort_paths: a file found under two roots is kept once, with the first of them.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  RootedFiles out{std::move(*roots), {}, {}};
  out.files.reserve(found.size());
  out.root_of.reserve(found.size());
  for (auto& [file, root] : found) {
    out.files.push_back(std::move(file));
    out.root_of.push_back(root);
  }
  return out;
}

Text::Text(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {
  // size_ holds the content length taken before the zero padding is appended.
  bytes_.append(json::kPadding, '\0');
}

namespace {
std::expected<std::string, std::string> regular_file_bytes(const fs::path& path) {
  auto fd = util::open_regular(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string error;
  // The padding is requested from read_to_end, so the bytes are not copied to add it.
  auto bytes = util::read_to_end(*fd, &error, json::kPadding);  // no copy for the padding
  if (!bytes) return std::unexpected(std::move(error));
  return std::move(*bytes);
}
}  // namespace

std::expected<Text, std::string> read_text(const fs::path& path) {
  auto bytes = regular_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The whole file must be valid UTF-8, or it fails with kNotUtf8.
  if (!util::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
  return Text(std::move(*bytes));
}

std::expected<Text, std::string> read_bytes(const fs::path& path) {
  auto bytes = regular_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Text(std::move(*bytes));
}

std::expected<Text, std::string> read_json_text(const fs::path& path) {
  // A line feed never sits inside a character: a bad byte spoils only its line, which the
  // JSON parser refuses.
  return path.extension() == ".jsonl" ? read_bytes(path) : read_text(path);
}

namespace {
std::expected<std::int64_t, std::string> modified_ms(const fs::path& path, bool saturate) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(util::os_error(errno));
  // Times before 1970 are refused rather than turned into negative milliseconds.
  if (st.st_mtim.tv_sec < 0) return std::unexpected(std::string("modification time is before 1970"));
  std::int64_t ms;
  // Nanoseconds are truncated to whole milliseconds: 1 s and 999999999 ns give 1999.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000), &ms)) {
    // Saturating callers get the largest int64 instead of an error.
    if (saturate) return std::numeric_limits<std::int64_t>::max();
    return std::unexpected(std::string("modification time out of range"));
  }
  return ms;
}
}  // namespace

std::expected<std::int64_t, std::string> file_time(const fs::path& path) { return modified_ms(path, false); }

std::optional<std::int64_t> file_time_ms(const fs::path& path) {
  // Drops the error text; any failure becomes nullopt.
  auto ms = file_time(path);
  if (!ms) return std::nullopt;
  return *ms;
}

std::optional<std::int64_t> file_time_ms_saturating(const fs::path& path) {
  auto ms = modified_ms(path, true);
  if (!ms) return std::nullopt;
  return *ms;
}

std::optional<std::string> file_stem(const fs::path& path) {
  // A path with no file name gives nullopt; otherwise the stem drops only the last extension.
  if (!path.has_filename()) return std::nullopt;
  return path.stem().string();
}

}  // namespace qm::reader
