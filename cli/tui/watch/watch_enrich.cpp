// The page's ready HTML.
#include "cli/tui/watch/watch_enrich.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::watch {

namespace {

namespace ex = exporting;
using highlight::CodeLanguage;

constexpr std::uintmax_t kEnrichFileMost = 524'288;

std::string enrich_text_of(const nlohmann::json& record, const char* key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool enrich_valid_utf8(std::string_view text) { return is_valid_utf8(text); }

// The file's lines as plain text and as HTML coloured with the whole file.
struct FileLines {
  std::vector<std::string> plain, html;
};

std::optional<FileLines> enrich_file_lines(const std::filesystem::path& folder, const std::string& path,
                                           CodeLanguage language) {
  const std::filesystem::path file = std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : folder / path;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::uintmax_t(st.st_size) > kEnrichFileMost)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Read no further than the limit and one byte more, so a file that grew
  // after the look at its size is refused without being read whole.
  std::string text(kEnrichFileMost + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(std::size_t(in.gcount()));
  if (text.size() > kEnrichFileMost || !enrich_valid_utf8(text)) return std::nullopt;
  FileLines lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.plain.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.html = ex::watch_page_highlight(text, language);
  return lines;
}

void enrich_edit(nlohmann::json& message, const nlohmann::json& record,
                 const std::optional<std::filesystem::path>& folder) {
  const std::string path = enrich_text_of(record, "path");
  std::vector<agent::EditLine> lines;
  if (auto found = record.find("lines"); found != record.end() && found->is_array())
    for (const nlohmann::json& item : *found) lines.push_back(edit_line_from_json(item));
  const std::optional<CodeLanguage> language = ex::highlight_language_of(path);
  message["lang"] = language ? nlohmann::json(std::string(highlight::code_language_name(*language))) : nlohmann::json();
  nlohmann::json highlighted = nlohmann::json::array();
  if (!language) {
    for (const auto& line : lines) highlighted.push_back(ex::code_html_escape(line.text));
    message["highlighted"] = std::move(highlighted);
    return;
  }
  std::optional<FileLines> file;
  if (folder) file = enrich_file_lines(*folder, path, *language);
  // Removed lines are no longer in the file: in a web page they take the
  // language in force where the change is (a script or style element).
  CodeLanguage removed_language = *language;
  if (*language == CodeLanguage::html && file) {
    for (const auto& line : lines) {
      if (!line.number) continue;
      std::string before;
      for (std::uint64_t n = 1; n < *line.number && n <= file->plain.size(); ++n) {
        if (n > 1) before += '\n';
        before += file->plain[n - 1];
      }
      removed_language = ex::html_tail_language(before).value_or(CodeLanguage::html);
      break;
    }
  }
  std::vector<ex::ChangeLine> change;
  for (const auto& line : lines) change.push_back(ex::ChangeLine{line.kind, line.text});
  const std::vector<std::string> kept = ex::highlight_lines(change, [](char m) { return m != '-'; }, *language);
  const std::vector<std::string> gone = ex::highlight_lines(change, [](char m) { return m == '-'; }, removed_language);
  std::size_t next_kept = 0, next_gone = 0;
  for (const auto& line : lines) {
    const bool removed = line.kind == '-';
    const std::vector<std::string>& block = removed ? gone : kept;
    std::size_t& next = removed ? next_gone : next_kept;
    std::string html = next < block.size() ? block[next] : ex::code_html_escape(line.text);
    ++next;
    if (!removed && line.number && *line.number >= 1 && file && *line.number <= file->plain.size() &&
        *line.number <= file->html.size()) {
      std::string_view own = line.text;
      while (own.ends_with('\r')) own.remove_suffix(1);
      if (file->plain[*line.number - 1] == own) html = file->html[*line.number - 1];
    }
    highlighted.push_back(std::move(html));
  }
  message["highlighted"] = std::move(highlighted);
}

}  // namespace

agent::EditLine edit_line_from_json(const nlohmann::json& item) {
  agent::EditLine line;
  if (!item.is_object()) return line;
  if (auto kind = item.find("kind"); kind != item.end() && kind->is_string() && !kind->get_ref<const std::string&>().empty())
    line.kind = kind->get_ref<const std::string&>()[0];
  if (auto number = item.find("number"); number != item.end() && number->is_number_unsigned())
    line.number = number->get<std::uint64_t>();
  else if (number != item.end() && number->is_number_integer() && number->get<std::int64_t>() >= 0)
    line.number = std::uint64_t(number->get<std::int64_t>());
  line.text = enrich_text_of(item, "text");
  return line;
}

void watch_page_enrich(nlohmann::json& message, const std::optional<std::filesystem::path>& folder) {
  auto found = message.find("event");
  if (found == message.end() || !found->is_object()) return;
  const nlohmann::json& record = *found;
  const std::string type = enrich_text_of(record, "type");
  if (type == "task_done") {
    const std::string answer = enrich_text_of(record, "answer");
    if (!trim_white_space(answer).empty()) message["answer_html"] = ex::export_html_table(answer, true);
  } else if (type == "text") {
    message["html"] = ex::export_html_table(enrich_text_of(record, "text"), true);
  } else if (type == "edit") {
    const nlohmann::json copy = record;
    enrich_edit(message, copy, folder);
  }
}

}  // namespace tovrin::tui::watch
