#include "cli/session/review_close.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {

std::string review_heading(const SessionState& state) {
  if (state.task_name && !state.task_name->empty()) return *state.task_name;
  if (state.first_message && !state.first_message->empty()) return *state.first_message;
  return std::filesystem::path(state.project_folder).filename().string();
}

std::optional<SessionCommand> review_action_command(const review::ReviewAction& action) {
  using Kind = review::ReviewAction::Kind;
  if (action.kind != Kind::PutBack && action.kind != Kind::Mark) return std::nullopt;
  SessionCommand c = SessionCommand::of(CommandTag::ReviewAct);
  c.text = action.path;
  if (action.kind == Kind::Mark) {
    c.byte = action.marked ? 1 : 0;
    c.detail = action.content_id;
  } else {
    c.byte = 2;
    c.detail = action.base_revision;
    c.base = static_cast<std::uint8_t>(action.base);
    c.number = action.turn_number;
  }
  return c;
}

void review_view_close(SessionState& state, const review::ReviewState& view) {
  review::ReviewSummary summary;
  if (!view.data.entries.empty()) {
    const auto [reviewed, total] = review::review_reviewed_count(view.data.reviewed, view.data.entries.front().files);
    summary.reviewed = reviewed;
    summary.total = total;
  }
  summary.put_back_paths = view.put_back_paths;
  summary.comments = view.comments.size();
  session_push_item(state, ReviewPaneItem{[card = review::ReviewCard{std::move(summary)}](std::size_t width) {
                      return review::review_card_lines(card, width);
                    }});
  if (view.comments.empty()) return;
  const std::string comments = review::review_comments_text(view.comments);
  const std::string typed(trim_white_space_end(state.typing_text));
  state.typing_text = typed.empty() ? comments : typed + "\n\n" + comments;
  typing_cursor_set(state, state.typing_text.size());
  session_notice(state, "your comments are in your message: Enter sends them, with anything you add");
}

}  // namespace tovrin::tui::rozadu
