// The painters of the transcript's kinds, one overload per kind; each
// appends the kind's lines after the separator. Used by `transcript_paint`.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::paint {

void paint_item(const YourMessageItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const EarlierExchangeItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const ReplyItem& item, std::size_t width, std::vector<WrappedLine>& out);
// A reply's Markdown laid out as its item paints it, and the item painted
// from lines laid out so.
std::vector<SpanLine> reply_markdown_lines(std::string_view text, std::size_t width);
void paint_reply(const ReplyItem& item, std::vector<SpanLine> lines, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const ReadCallItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const FileWriteItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const McpCallItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const CallNotDoneItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const CommandRunItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const BackgroundCommandItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const HelperResultItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const PlanStepsItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const QuestionCardItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const DimNoteItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const StampedNoteItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const AwayNoteItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const StopItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TurnDoneItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TurnEndedItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const PlanApprovalItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TrustQuestionItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const WholeOutputItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const MemoryListItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const GoneBackItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TreeViewItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TaskDiffItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const EditDiffItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const HelpAndKeysItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const WordsListItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const UndoRedoItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const SessionHeaderItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TaskReportItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const ModelListItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const PublicQuestionItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const ModelSwitchItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const StatusViewItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TaskListItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const DoctorReportItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const InfoSheet& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const DiagramItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const ReviewPaneItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const AttemptEntry& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const TaskCardItem& item, std::size_t width, std::vector<WrappedLine>& out);
void paint_item(const CheckSkillLinesItem& item, std::size_t width, std::vector<WrappedLine>& out);

}  // namespace tovrin::tui::paint
