// A whole project as one page: each of its tasks as the task's own export
// writes it, then what the project has written down and a word on its code.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/export/export_task.hpp"

namespace tovrin::tui::exporting {

namespace {

std::string ep_count_words(std::uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", digits_with_commas(n), many);
}

}  // namespace

std::string export_project_section(const ProjectTree& project) {
  std::string out = "<section class=\"project\" id=\"project\">\n<h1>What the project has written down</h1>\n";
  for (const RulesFile& file : project.rules) {
    // The survey's lines are the text cut at each line feed; its count leaves
    // out the empty piece after a final one.
    const std::size_t count = std::min(file.lines, file.text.size());
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) lines += '\n';
      lines += file.text[i];
    }
    out += fmt::format("<details class=\"read-text\"><summary>{} \u00b7 {}</summary><pre>{}</pre></details>\n",
                       html_escape_marked(file.path), ep_count_words(count, "line", "lines"), html_escape_marked(lines));
  }
  if (project.rules.empty() && project.decisions.empty() && project.skills.empty())
    out += "<p class=\"soft\">Nothing written down yet: /init in tovrin code drafts AGENTS.md.</p>\n";
  if (!project.decisions.empty()) {
    out += fmt::format("<h2>Decision records <span class=\"when\">{}</span></h2>\n<ul>\n", project.decisions.size());
    for (const auto& [name, title] : project.decisions) out += "<li>" + html_escape_marked(title) + "</li>\n";
    out += "</ul>\n";
  }
  if (!project.skills.empty()) {
    out += "<h2>Skills</h2>\n<ul>\n";
    for (const auto& [name, description] : project.skills)
      out += "<li><strong>" + html_escape_marked(name) + "</strong> " + html_escape_marked(description) + "</li>\n";
    out += "</ul>\n";
  }
  if (project.memory_on)
    out += fmt::format("<h2>tovrin code's memories of it</h2>\n<p>{} confirmed \u00b7 {} new \u00b7 {} waiting for you</p>\n",
                       project.memories_confirmed, project.memories_new, project.memories_waiting);
  out += "<h2>The code</h2>\n<p>" + ep_count_words(project.files, "file", "files");
  if (!project.languages.empty()) {
    std::string languages;
    for (const auto& [name, count] : project.languages) {
      if (!languages.empty()) languages += ", ";
      languages += fmt::format("{} {}", name, count);
    }
    out += " \u00b7 " + html_escape_marked(languages);
  }
  out += "</p>\n";
  if (project.branch)
    out += fmt::format("<p>git: on {}, {} changed since the last commit</p>\n", html_escape_marked(*project.branch),
                       count_words(project.changed, "file", "files"));
  if (!project.commits.empty()) {
    out += "<ul class=\"commits\">\n";
    for (const RecentCommit& c : project.commits)
      out += fmt::format("<li><code>{}</code> {} <span class=\"soft\">{}</span></li>\n", html_escape_marked(c.hash),
                         html_escape_marked(c.subject), html_escape_marked(c.when));
    out += "</ul>\n";
  }
  out += "</section>\n";
  return out;
}

std::string export_html_tasks(const ProjectTree& project, const ExportRecordsOf& records_of, const ExportTaskHelp& help,
                              std::uint64_t now_ms) {
  ExportCollector collector;
  if (project.tasks.empty()) {
    collector.main +=
        "<section class=\"task\"><p class=\"soft\">tovrin code hasn't worked in this folder yet: there are no tasks to "
        "show.</p></section>\n";
  }
  std::uint32_t number = 0;
  for (const TaskTree& tree : project.tasks) {
    ++number;
    const std::vector<json::Json> records = records_of ? records_of(tree) : std::vector<json::Json>{};
    export_html_steps(collector, number, tree, records, help);
  }
  return export_html_page(collector, project.folder_name + " \u00b7 tovrin code",
                          ExportProject{project.folder_name, export_project_section(project)}, now_ms);
}

}  // namespace tovrin::tui::exporting
