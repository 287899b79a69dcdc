// The plan as a whole: the tool's words, the places, planning from one agent,
// the plan's JSON form and its lines for the person, and the counts.
#include <cctype>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;

template <class... F>
struct Each : F... {
  using F::operator()...;
};
template <class... F>
Each(F...) -> Each<F...>;

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

Json change_json(const PlannedChange& planned) {
  Json out = std::visit(
      Each{
          [](const ServerChange& c) { return Json{{"name", c.name}, {"config", c.config}, {"from", c.from}}; },
          [](const HookChange& c) {
            return Json{{"event", c.event},     {"matcher", agent::json_from_optional_text(c.matcher)},
                        {"command", c.command}, {"timeout", c.timeout ? Json(*c.timeout) : Json()},
                        {"project", c.project}, {"from", c.from}};
          },
          [](const SkillChange& c) {
            return Json{{"name", c.name}, {"files", c.files}, {"project", c.project}, {"from", c.from}};
          },
          [](const PromptChange& c) {
            return Json{{"name", c.name}, {"description", c.description}, {"project", c.project}, {"from", c.from}};
          },
          [](const KindChange& c) { return Json{{"name", c.name}, {"project", c.project}, {"from", c.from}}; },
          [](const RulesChange& c) { return Json{{"shown", c.shown}, {"from", c.from}}; },
          [](const PermissionChange& c) {
            return Json{{"decision", c.decision}, {"rule", c.rule}, {"from", c.from}, {"note", agent::json_from_optional_text(c.note)}};
          },
      },
      planned.change);
  out["kind"] = std::string(change_kind_word(planned.change));
  out["what"] = planned.what;
  if (planned.replaces) out["replaces"] = *planned.replaces;
  return out;
}

std::string things(std::size_t n) { return n == 1 ? std::string("1 thing") : fmt::format("{} things", n); }

}  // namespace

std::string_view other_agent_word(OtherAgent agent) {
  switch (agent) {
    case OtherAgent::claude: return "claude";
    case OtherAgent::codex: return "codex";
    case OtherAgent::opencode: return "opencode";
  }
  return "claude";
}

std::string_view other_agent_name(OtherAgent agent) {
  switch (agent) {
    case OtherAgent::claude: return "Claude Code";
    case OtherAgent::codex: return "Codex";
    case OtherAgent::opencode: return "opencode";
  }
  return "Claude Code";
}

std::optional<OtherAgent> import_source_parse(std::string_view word) {
  std::string w(trim_white_space(word));
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "claude" || w == "claudecode" || w == "claude-code") return OtherAgent::claude;
  if (w == "codex") return OtherAgent::codex;
  if (w == "opencode") return OtherAgent::opencode;
  return std::nullopt;
}

ImportPlaces import_places_for(const fs::path& home, const fs::path& tovrin_home, const fs::path& current) {
  ImportPlaces places{home, tovrin_home, std::nullopt};
  const fs::path here = canonical_or_same(current);
  if (here != canonical_or_same(home) && here != here.root_path()) places.project = here;
  return places;
}

std::string_view change_kind_word(const ImportChange& change) {
  static constexpr std::string_view kWords[] = {"server", "hook", "skill", "prompt", "kind", "rules", "permission"};
  return kWords[change.index()];
}

Json import_plan_json(const ImportPlan& plan) {
  Json changes = Json::array();
  for (const PlannedChange& c : plan.changes) changes.push_back(change_json(c));
  return Json{{"from", std::string(other_agent_word(plan.from))},
              {"changes", std::move(changes)},
              {"secrets", plan.secrets},
              {"left", plan.left},
              {"already", plan.already}};
}

ImportPlan import_from_agent(const ImportPlaces& places, OtherAgent agent) {
  PlanDraft draft{places, agent, {}, {}, {}, {}};
  switch (agent) {
    case OtherAgent::claude: import_claude_code(draft); break;
    case OtherAgent::codex: import_codex(draft); break;
    case OtherAgent::opencode: import_opencode(draft); break;
  }
  ImportPlan plan;
  plan.from = agent;
  plan.places = places;
  import_settle(draft, plan);
  return plan;
}

std::vector<std::string> import_plan_lines(const ImportPlan& plan) {
  const std::string_view name = other_agent_name(plan.from);
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "(o_o)  importing from {} into tovrin: first, what it would write. It only reads {}'s files, and never its "
      "credentials.",
      name, name));
  if (!plan.places.project)
    lines.push_back(
        "       not in a project folder: a project's own files and permissions aren't part of this import");
  std::vector<std::string> fresh, replacing;
  for (const PlannedChange& c : plan.changes) {
    if (c.replaces) replacing.push_back(c.what);
    else fresh.push_back(c.what);
  }
  auto section = [&](const std::string& heading, const std::vector<std::string>& items) {
    if (items.empty()) return;
    lines.emplace_back();
    lines.push_back(heading);
    for (const std::string& item : items) lines.push_back("  " + item);
  };
  section(fmt::format("It would write {}:", things(fresh.size())), fresh);
  section(fmt::format("It would replace {} of yours, only if you say so:", things(replacing.size())), replacing);
  section("Secrets, never copied:", plan.secrets);
  section("It couldn't bring:", plan.left);
  section("Already in tovrin:", plan.already);
  return lines;
}

std::pair<std::size_t, std::size_t> import_items_count(const std::vector<PlannedChange>& changes) {
  std::size_t replacing = 0;
  for (const PlannedChange& c : changes)
    if (c.replaces) ++replacing;
  return {changes.size() - replacing, replacing};
}

bool import_item_is_projects_own(const ImportChange& change) {
  return std::visit(Each{[](const ServerChange&) { return false; },
                         [](const HookChange& c) { return c.project; },
                         [](const SkillChange& c) { return c.project; },
                         [](const PromptChange& c) { return c.project; },
                         [](const KindChange& c) { return c.project; },
                         [](const RulesChange& c) {
                           return c.shown.empty() || (!c.shown.starts_with('/') && !c.shown.starts_with('~'));
                         },
                         [](const PermissionChange&) { return false; }},
                    change);
}

}  // namespace tovrin::agent::imports
