// The project tree view: its state, its rows, the keys and the mouse, the
// reload of a live task's record file, and its drawing into a buffer. Owned
// by the one loop that runs it; nothing here is shared.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/plugins/views.hpp"
#include "cli/tui/draw/braille.hpp"
#include "cli/tui/draw/buffer.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/tree/project_tree.hpp"

namespace tovrin::tui {

enum class TreeRowKind : std::uint8_t { Task, Message, Step, Helper, HelperStep, Aside, Rules, Memory, Code, View };

/// One row of the list, and the key of the open rows.
struct TreeRow {
  TreeRowKind kind = TreeRowKind::Rules;
  std::size_t task = 0;
  std::size_t a = 0;  // message, step, helper, aside or plugin view
  std::size_t b = 0;  // a helper's step
  auto operator<=>(const TreeRow&) const = default;
};

enum class TreeActionKind : std::uint8_t {
  Stay,
  Close,
  GoBack,
  DropResults,
  EditRules,
  TryAgain,
  BackToAttempt,
  SummariseUpTo,
  RunViewKey
};

struct TreeAction {
  TreeActionKind kind = TreeActionKind::Stay;
  std::uint32_t n = 0;
  // RunViewKey: the view's name, and its key's label and command.
  std::string view, label, command;
};

/// One plugin view the session offers the tree: its name and its plugin's.
struct TreeViewOffer {
  std::string name, plugin;
};

/// Draws a plugin view's pane into `area`: the view, what it showed last
/// (none yet), whether its plugin is being asked now, and the first line
/// wanted. Given by whoever offers the views.
using TreeViewPane = std::function<void(Buffer& buf, Rect area, const TreeViewOffer& view,
                                        const agent::plugins::ViewResult* shown, bool asking, std::size_t scroll,
                                        const Theme& theme)>;

/// When each plugin view last answered, and which one is being asked now.
/// Kept by the loop that asks them.
struct TreeViewRefresh {
  std::vector<std::optional<std::chrono::steady_clock::time_point>> answered_at;
  std::optional<std::size_t> asking;
};

struct PartReading {
  std::string title;
  std::string text;
  std::uint32_t step = 0;
};

struct RecordStamp {
  std::int64_t seconds = 0, nanoseconds = 0;
  std::uint64_t size = 0;
  bool operator==(const RecordStamp&) const = default;
};

struct TreeView {
  TreeViewRefresh view_refresh;
  std::vector<TreeViewOffer> views;  // one View row each, after Rules, Memory and Code
  std::vector<std::optional<agent::plugins::ViewResult>> view_outputs;  // what each view showed last
  TreeViewPane view_pane;
  ProjectTree project;
  std::optional<std::filesystem::path> record_path;
  const agent::LineSealing* sealing = nullptr;  // for the live task's record file
  std::optional<PartReading> reading;
  std::optional<std::string> notice;
  std::optional<RecordStamp> record_seen;
  std::set<TreeRow> expanded;
  std::size_t selected = 0;
  std::size_t list_top = 0;
  std::size_t detail_top = 0;
  std::size_t part_selected = 0;
  std::uint16_t screen_width = 0, screen_height = 0, list_width = 0, list_y = 0, list_height = 0;
  bool wide = false;
  bool turn_running = false;
  bool waiting_for_yes = false;
  bool live = false;
  bool detail_focus = false;
  bool follow = true;
  bool help_shown = false;
  bool redraw_all = false;  // the screen was left (for the editor): the next frame is drawn whole
};

/// A new view of the project, the live task reloaded and the newest step chosen.
TreeView tree_view_new(ProjectTree project, std::optional<std::filesystem::path> record_path,
                       const agent::LineSealing* sealing = nullptr);
/// The project's facts from a fresh survey (after its rules were edited); the
/// tasks, and where the person is in them, stay.
void tree_view_project_refresh(TreeView& view, ProjectTree fresh);
/// The rows in display order, computed afresh.
std::vector<TreeRow> tree_view_rows(const TreeView& view);
/// One key press; releases and repeats are the loop's to drop.
TreeAction tree_view_key(TreeView& view, const KeyEvent& key);
/// One mouse event; always `Stay`.
TreeAction tree_view_mouse(TreeView& view, const MouseEvent& mouse);
/// Reloads the live task when its record file's modified time or size changed.
bool tree_view_reload_if_changed(TreeView& view);
/// Loads the task of `record_path` again and puts it in the project: in place
/// of the task of that file, or first when the project has none. False, and
/// the project as it was, when the file can't be read as a task. Blocking.
bool tree_task_reload(ProjectTree& project, const std::filesystem::path& record_path,
                      const agent::LineSealing* sealing);
void tree_view_select_newest(TreeView& view);
std::optional<std::size_t> tree_view_live_task(const TreeView& view);
TreeRow tree_view_chosen_row(const TreeView& view);
void tree_view_choose_row(TreeView& view, std::size_t index);
bool tree_view_toggle(TreeView& view, const TreeRow& row);

/// The plugin view of the chosen row, when it is a View row.
std::optional<std::size_t> tree_view_chosen_view(const TreeView& view);
/// The right pane's room (columns, rows) at the last drawing.
std::pair<std::uint16_t, std::uint16_t> tree_view_pane_room(const TreeView& view);
/// The first row the list shows, of `rows` rows in `height` lines: from
/// `list_top`, moved so the chosen row is on screen, kept to the last row.
/// Worked out afresh for each frame and each click, never stored.
std::size_t tree_view_first_shown(const TreeView& view, std::size_t rows, std::size_t height);

/// Draws one frame; writes the layout numbers back into the view.
void tree_view_draw(TreeView& view, Buffer& buf, const Theme& theme);

// ---- panes ----

/// One line of the right pane: its spans, and whether it is the chosen part.
struct PaneLine {
  SpanLine spans;
  bool marked = false;
};

void labelled_lines(std::vector<PaneLine>& out, std::string_view label, std::string_view text, ColourKind role,
                    std::size_t width);
std::string call_verb(std::string_view tool);
/// The words for a part's kind in a reading's title: "your message" for
/// "yours", "the rules files" for "notes", "a note from tovrin code" for
/// "rozadu", "memories" for "card"; any other kind as it is.
std::string part_kind_words(const std::string& kind);
/// A step's one line beside its row, and its colour.
std::pair<std::string, ColourKind> step_outcome_words(const TreeStep& step, bool running);
std::vector<PaneLine> step_pane_lines(const TreeStep& step, const std::vector<TreePart>* previous_parts,
                                      std::size_t width, bool keys_here, std::size_t chosen_part, bool running,
                                      bool show_model);
std::vector<PaneLine> task_story_lines(const TaskTree& task, std::size_t width, const std::string& face,
                                       ColourKind face_role);
std::vector<PaneLine> message_pane_lines(const TaskTree& task, std::size_t message, std::size_t width);
std::vector<PaneLine> aside_pane_lines(const TreeAside& aside, std::size_t width);
std::vector<PaneLine> helper_pane_lines(const TreeHelper& helper, std::size_t width, const std::string& face,
                                        ColourKind face_role);
std::vector<PaneLine> rules_pane_lines(const ProjectTree& project, std::size_t width);
std::vector<PaneLine> memory_pane_lines(const ProjectTree& project, std::size_t width);
std::vector<PaneLine> code_pane_lines(const ProjectTree& project, std::size_t width);

/// The face of a task in the list, and its colour.
std::pair<std::string, ColourKind> tree_task_face(const TreeView& view, std::size_t task);
/// The face of a helper in the list and its pane, and its colour.
std::pair<std::string, ColourKind> tree_helper_face(const TreeView& view, std::size_t task, std::size_t helper);
/// The tree lines in front of a helper's row (or one of its steps' rows).
std::string tree_helper_prefix(const TreeView& view, std::size_t task, std::size_t helper, bool step_row);

// ---- the picture under the list ----

/// The seed of a text: FNV-1a over its bytes, 64 bits, from 1469598103934665603.
std::uint64_t tree_picture_hash(std::string_view text);
/// The project drawn as a tree on a canvas of `width` × `height` cells. Pure.
DotCanvas tree_picture_canvas(const TreeView& view, std::size_t width, std::size_t height);
/// The picture in the list's free rows, from row y + drawn + 1 and column x,
/// `width` − (x + 1) cells across; nothing unless at least 8 rows are free
/// under the `drawn` rows of a list `height` rows high. Cells without dots are
/// left as they are.
void tree_picture_draw(const TreeView& view, Buffer& buf, const Theme& theme, std::uint16_t x, std::uint16_t y,
                       std::uint16_t width, std::uint16_t height, std::uint16_t drawn);

}  // namespace tovrin::tui
