// Help, usage and error texts, rendered from the same table the parser reads.
#include <fmt/format.h>

#include "cli/app/cmdline/cmdline.hpp"

namespace tovrin::cmdline {
namespace {

const Command* find_path(const Command& root, const std::vector<std::string>& path) {
  const Command* c = &root;
  for (size_t i = 1; i < path.size() && c; ++i) c = c->find_subcommand(path[i]);
  return c;
}

bool is_positional(const Arg& a) { return a.kind == ArgKind::Positional || a.kind == ArgKind::PositionalList; }

std::string positional_left(const Arg& a) {
  if (a.kind == ArgKind::PositionalList) return a.required ? fmt::format("<{}>...", a.value_name) : fmt::format("[{}]...", a.value_name);
  return a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
}

std::string option_left(const Arg& a) {
  std::string left = a.short_name ? fmt::format("-{}, --{}", a.short_name, a.long_name) : "    --" + a.long_name;
  if (a.kind == ArgKind::Value) left += fmt::format(" <{}>", a.value_name);
  if (a.kind == ArgKind::OptionalValue) left += fmt::format(" [<{}>]", a.value_name);
  return left;
}

struct Row {
  std::string left, right;
};

void append_section(std::string& out, const std::string& title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& r : rows) {
    if (r.right.empty()) out += fmt::format("  {}\n", r.left);
    else out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
  }
}

Row arg_row(const Arg& a) {
  std::string right = a.help;
  if (!a.env.empty()) right += fmt::format(" [env: {}]", a.env);
  if (a.default_value && !a.default_value->empty()) right += fmt::format(" [default: {}]", *a.default_value);
  if (right.starts_with(' ')) right.erase(0, 1);
  return {is_positional(a) ? positional_left(a) : option_left(a), right};
}

}  // namespace

std::string render_usage(const Command& root, const std::vector<std::string>& path) {
  const Command* c = find_path(root, path);
  std::string out = fmt::format("{}", fmt::join(path, " "));
  if (!c) return out;
  out += " [OPTIONS]";
  for (const auto& a : c->args) {
    if (!is_positional(a) || a.hidden) continue;
    if (a.after_dashes) out += fmt::format(" [-- <{}>...]", a.value_name);
    else out += " " + positional_left(a);
  }
  bool any_visible = false;
  for (const auto& s : c->subcommands) any_visible = any_visible || !s.hidden;
  if (!c->subcommands.empty() && any_visible) out += c->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(const Command& root, const std::vector<std::string>& path) {
  const Command* c = find_path(root, path);
  if (!c) return {};
  std::string out;
  if (!c->about.empty()) out += c->about + "\n\n";
  out += "Usage: " + render_usage(root, path) + "\n";

  std::vector<Row> commands;
  for (const auto& s : c->subcommands)
    if (!s.hidden) commands.push_back({s.name, s.about});
  append_section(out, "Commands", commands);

  std::vector<Row> positionals, options;
  std::vector<std::pair<std::string, std::vector<Row>>> headed;
  auto place = [&](const Arg& a) {
    if (a.hidden) return;
    if (!a.heading.empty()) {
      auto it = std::find_if(headed.begin(), headed.end(), [&](auto& h) { return h.first == a.heading; });
      if (it == headed.end()) it = headed.insert(headed.end(), {a.heading, {}});
      it->second.push_back(arg_row(a));
    } else {
      (is_positional(a) ? positionals : options).push_back(arg_row(a));
    }
  };
  for (const auto& a : c->args) place(a);
  if (c != &root)
    for (const auto& a : root.args)
      if (a.global) place(a);
  options.push_back({"-h, --help", "Print help"});
  if (c == &root && !root.version.empty()) options.push_back({"-V, --version", "Print version"});

  append_section(out, "Arguments", positionals);
  append_section(out, "Options", options);
  for (const auto& [title, rows] : headed) append_section(out, title, rows);
  if (!c->after_help.empty()) out += "\n" + c->after_help + "\n";
  return out;
}

Exit usage_error(const Command& root, const std::vector<std::string>& path, const std::string& message) {
  return Exit{2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                             render_usage(root, path))};
}

}  // namespace tovrin::cmdline
