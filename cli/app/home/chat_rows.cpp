// The rows of one exchange of the chat screen.
#include "cli/app/home/chat_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/tui/markdown/code.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::home {
namespace {

using tui::ColourKind;
using tui::SpanLine;

constexpr ColourKind kRowText = ColourKind::Text;
constexpr ColourKind kRowBold = ColourKind::TextBold;
constexpr ColourKind kRowDim = ColourKind::Muted;
constexpr ColourKind kRowDimBold = ColourKind::MutedBold;
constexpr ColourKind kRowAmber = ColourKind::Amber;
constexpr ColourKind kRowAlarm = ColourKind::Alert;
constexpr ColourKind kRowStrong = ColourKind::Bright;
constexpr ColourKind kRowFaint = ColourKind::Dim;
constexpr std::string_view kNbsp = "\u00A0";

SpanLine rows_span(std::string_view text, ColourKind kind) {
  SpanLine line;
  tui::line_push_span(line, text, kind);
  return line;
}

void rows_push(SpanLine& line, std::string_view text, ColourKind kind) { tui::line_push_span(line, text, kind); }

// The text cut at line feeds, each piece wrapped to `width` on its own.
std::vector<SpanLine> rows_wrap_cut(std::string_view text, std::size_t width, ColourKind kind) {
  std::vector<SpanLine> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    for (auto& l : tui::wrap_text(rows_span(piece, kind), width, width, 0)) out.push_back(std::move(l));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<SpanLine> rows_wrap(const SpanLine& line, std::size_t width) { return tui::wrap_text(line, width, width, 0); }

std::optional<std::uint8_t> rows_species(const ChatExchange& m) {
  if (!m.routed) return std::nullopt;
  if (m.routed->species == "birch") return 0;
  if (m.routed->species == "pine") return 1;
  if (m.routed->species == "oak") return 2;
  return std::nullopt;
}

std::string rows_species_words(std::uint8_t kind) {
  static constexpr std::string_view kWords[] = {"a Mac", "an NVIDIA computer", "another computer"};
  return std::string(kWords[kind]);
}

std::size_t rows_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8_at(text, pos);
  return n;
}

// The code lines coloured and wrapped with a gutter before each row.
void rows_code_lines(std::vector<ChatRow>& out, const std::vector<std::string>& lines, std::size_t from,
                     std::string_view language, std::size_t width, std::size_t gutter, bool numbered, ChatRowKind kind,
                     BlockKey key) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    const SpanLine coloured = tui::code_block_lines(lines[i], language);
    const auto wrapped = tui::wrap_text(coloured.empty() ? rows_span("", kRowText) : coloured, width, width, 2);
    bool first = true;
    for (const auto& w : wrapped) {
      SpanLine line;
      if (numbered && first) rows_push(line, fmt::format("{:>{}} ", i + 1, gutter - 1), kRowFaint);
      else rows_push(line, std::string(gutter, ' '), kRowFaint);
      for (const auto& s : w) line.push_back(s);
      out.push_back(ChatRow{kind, std::move(line), {}, key});
      first = false;
    }
  }
}

}  // namespace

SpanLine chat_witness_line(const ChatExchange& ex, std::uint64_t tick, bool motion) {
  SpanLine witness;
  if (!ex.receipt) return witness;
  const std::uint64_t age = !motion ? 3 : (ex.receipt_tick && tick > *ex.receipt_tick ? tick - *ex.receipt_tick : 0);
  rows_push(witness, age == 0 ? "·" : age == 1 ? "○" : "◎", kRowStrong);
  // The count's words, kept on one row: their spaces don't break.
  std::string count;
  for (char c : credits::witnesses_text(ex.receipt->witnesses)) {
    if (c == ' ') count += kNbsp;
    else count += c;
  }
  rows_push(witness, fmt::format("{0}signed{0}by{0}{1}", kNbsp, count), kRowDim);
  return witness;
}

std::vector<std::string> chat_finish_notes(const ChatExchange& ex) {
  std::vector<std::string> finish;
  if (ex.routed && ex.routed->attempt > 1) finish.emplace_back("finished by another computer");
  if (ex.settled && ex.settled->termination != "complete") {
    std::string t = ex.settled->termination;
    std::replace(t.begin(), t.end(), '_', ' ');
    finish.push_back("ended: " + t);
  }
  return finish;
}

std::string lines_count_words(std::uint64_t count) {
  return count == 1 ? std::string("1 line") : digits_with_commas(count) + " lines";
}

std::string line_count_words(std::uint64_t count) {
  return count == 1 ? std::string("1 line") : fmt::format("{} lines", count);
}

std::string code_block_copy_text(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text + "\n";
}

ChatExchangeRows chat_exchange_rows(const ChatRowsContext& context, std::size_t index, const ChatExchange& ex,
                                    const ChatLayout& layout, std::uint64_t tick, bool motion,
                                    std::size_t& block_counter) {
  ChatExchangeRows result;
  auto& rows = result.rows;
  const std::size_t tw = std::max<std::size_t>(layout.text_width, 1);
  const bool in_progress = ex.in_progress();
  const bool under_way = ex.under_way();

  // 1-3. The person's words, the question's note, a blank row.
  if (layout.labels_above) rows.push_back(ChatRow{ChatRowKind::Blank, {}, rows_span("you", kRowDimBold), {}});
  bool first = true;
  for (auto& l : rows_wrap_cut(ex.question, tw, kRowText)) {
    rows.push_back(ChatRow{ChatRowKind::Text, std::move(l),
                           first && !layout.labels_above ? rows_span("you", kRowDimBold) : SpanLine{}, {}});
    first = false;
  }
  if (ex.question_note)
    for (auto& l : rows_wrap_cut(*ex.question_note, tw, kRowDim)) rows.push_back(ChatRow{ChatRowKind::Text, std::move(l), {}, {}});
  rows.push_back(ChatRow{});
  const std::size_t head = rows.size();

  // 4. The label word.
  const auto kind = rows_species(ex);
  std::optional<std::string> word;
  if (ex.place.kind == 1) word = ex.place.name;
  else if (kind) word = rows_species_words(*kind);
  std::vector<SpanLine> labels;
  std::size_t label_rows_before = 0;
  if (word) {
    const std::size_t column = layout.label_end > layout.label_start ? layout.label_end - layout.label_start : 0;
    if (layout.labels_above) {
      rows.push_back(ChatRow{ChatRowKind::Blank, {}, rows_span(*word, kRowDimBold), {}});
    } else if (rows_chars(*word) + 2 <= column || layout.facts_beside) {
      labels.push_back(rows_span(*word, kRowDimBold));
    } else {
      rows.push_back(ChatRow{ChatRowKind::Label, rows_span(*word, kRowDimBold), {}, {}});
    }
  }
  label_rows_before = rows.size() - head;

  // 5. The thinking, when shown.
  std::vector<ChatRow> a;
  if (context.show_thinking && !ex.thinking.empty()) {
    std::string thinking(trim_white_space(ex.thinking));
    for (auto& l : rows_wrap_cut(thinking, tw, kRowDim)) a.push_back(ChatRow{ChatRowKind::Text, std::move(l), {}, {}});
    a.push_back(ChatRow{});
  }

  // 6. The answer's pieces.
  const auto pieces = tui::text_code_segments(trim_white_space_end(ex.answer));
  bool last_was_code = false;
  std::size_t block_index = 0;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const auto& piece = pieces[p];
    if (p > 0) a.push_back(ChatRow{});
    if (!piece.code) {
      for (auto& l : tui::markdown_lines(piece.prose, tw)) a.push_back(ChatRow{ChatRowKind::Text, std::move(l), {}, {}});
      last_was_code = false;
      continue;
    }
    last_was_code = true;
    const BlockKey key{index, block_index++};
    const std::size_t block_number = ++block_counter;
    const std::size_t n = piece.lines.size();
    const bool newest = context.newest_block && *context.newest_block == key;
    const bool writing = in_progress && !piece.closed;
    const bool toggled = context.toggled != nullptr && context.toggled->contains(key);
    const std::size_t room = tw > 2 ? tw - 2 : 0;
    auto place_hint = [&](SpanLine& header, const std::string& hint) {
      const std::size_t hw = rows_chars(hint);
      if (room >= tui::line_display_width(header) + hw + 2) {
        rows_push(header, std::string(room - tui::line_display_width(header) - hw, ' '), kRowDim);
        rows_push(header, hint, kRowDim);
      }
    };
    // A closed Mermaid block is drawn, unless the person flipped it to its
    // source; one the drawer refuses shows its source under the reason.
    std::optional<tui::MermaidOutcome> drawing;
    if (piece.closed && ascii_lower(piece.language) == "mermaid")
      drawing = tui::chat_diagram_lines(code_block_copy_text(piece.lines), tw > 4 ? tw - 4 : 0);
    if (drawing && drawing->diagram && !toggled) {
      SpanLine header;
      rows_push(header, "▸ ", kRowStrong);
      rows_push(header, "mermaid", kRowBold);
      rows_push(header, " · a diagram", kRowDim);
      place_hint(header, newest ? fmt::format("ctrl+o shows its source · /copy {}", block_number)
                                : fmt::format("/copy {}", block_number));
      a.push_back(ChatRow{ChatRowKind::Header, std::move(header), {}, key});
      for (const SpanLine& line : *drawing->diagram) {
        SpanLine row = rows_span("  ", kRowText);
        row.insert(row.end(), line.begin(), line.end());
        a.push_back(ChatRow{ChatRowKind::BandClick, std::move(row), {}, key});
      }
      continue;
    }
    const bool open = drawing ? true : !writing && ((n < 9) != toggled);
    SpanLine header;
    rows_push(header, open ? "▾ " : "▸ ", kRowStrong);
    rows_push(header, piece.language.empty() ? "code" : piece.language, kRowBold);
    rows_push(header, " · ", kRowDim);
    rows_push(header, writing ? fmt::format("writing, {} so far", lines_count_words(n)) : lines_count_words(n), kRowDim);
    if (!writing) {
      const std::string hint = !newest ? fmt::format("/copy {}", block_number)
                               : drawing ? fmt::format("ctrl+o draws it · /copy {}", block_number)
                               : open    ? fmt::format("ctrl+o folds · /copy {}", block_number)
                                         : fmt::format("click or ctrl+o opens · /copy {}", block_number);
      place_hint(header, hint);
    }
    a.push_back(ChatRow{ChatRowKind::Header, std::move(header), {}, key});
    const std::size_t narrow = std::max<std::size_t>(8, tw > 4 ? tw - 4 : 0);
    if (drawing && !drawing->diagram)
      for (auto& l : tui::wrap_text(rows_span(drawing->note, kRowDim), narrow, narrow, 0)) {
        SpanLine row = rows_span("  ", kRowDim);
        row.insert(row.end(), l.begin(), l.end());
        a.push_back(ChatRow{ChatRowKind::Band, std::move(row), {}, key});
      }
    if (open) {
      const bool numbered = n >= 2;
      std::size_t digits = 1;
      for (std::size_t v = n; v >= 10; v /= 10) ++digits;
      const std::size_t gutter = numbered ? digits + 1 : 2;
      std::size_t width = tw > 2 + gutter ? tw - 2 - gutter : 0;
      if (width < 9) width = 8;
      rows_code_lines(a, piece.lines, 0, piece.language, width, gutter, numbered, ChatRowKind::Band, key);
    } else if (writing) {
      if (n > 2) a.push_back(ChatRow{ChatRowKind::Band, rows_span(fmt::format("  … {} above", lines_count_words(n - 2)), kRowDim), {}, key});
      rows_code_lines(a, piece.lines, n > 2 ? n - 2 : 0, piece.language, narrow, 2, false, ChatRowKind::Band, key);
    } else {
      std::vector<std::string> head_lines(piece.lines.begin(), piece.lines.begin() + static_cast<long>(std::min<std::size_t>(2, n)));
      rows_code_lines(a, head_lines, 0, piece.language, narrow, 2, false, ChatRowKind::BandClick, key);
      if (n >= 3)
        a.push_back(ChatRow{ChatRowKind::BandClick,
                            rows_span(n == 3 ? std::string("  … 1 more line") : fmt::format("  … {} more lines", digits_with_commas(n - 2)), kRowDim),
                            {}, key});
    }
  }

  // 7. The cursor while the answer is written.
  if (in_progress && under_way) {
    if (!a.empty() && a.back().kind == ChatRowKind::Text && !ex.answer.empty() && !last_was_code && !pieces.empty())
      rows_push(a.back().line, "▍", kRowStrong);
    else if (!last_was_code || pieces.empty())
      a.push_back(ChatRow{ChatRowKind::Text, rows_span("▍", kRowStrong), {}, {}});
  }

  // 8. The notes.
  std::vector<SpanLine> notes;
  std::vector<SpanLine> facts;  // label lines beside a settled answer
  if (!context.show_thinking && !ex.thinking.empty()) {
    std::uint64_t count = 0;
    if (ex.settled && ex.settled->thinking != 0) count = ex.settled->thinking;
    else if (ex.counted && ex.counted->thinking != 0) count = ex.counted->thinking;
    notes.push_back(rows_span(count ? fmt::format("+ thinking, {} {} (tab shows it)", digits_with_commas(count),
                                                  count == 1 ? "token" : "tokens")
                                    : std::string("+ thinking (tab shows it)"),
                              kRowDim));
  }
  if (in_progress && under_way) {
    SpanLine l = rows_span("answering", kRowDim);
    if (ex.counted) {
      rows_push(l, " · ", kRowDim);
      rows_push(l, tui::credits_short_text(ex.counted->cost) + " credits", kRowAmber);
      rows_push(l, " so far", kRowDim);
    }
    notes.push_back(std::move(l));
  } else if (in_progress && ex.place.kind == 1) {
    notes.push_back(rows_span(fmt::format("sent to private group {}; free", ex.place.name), kRowDim));
  } else if (in_progress) {
    SpanLine l = rows_span("sent · may cost up to ", kRowDim);
    rows_push(l, format_micro_amount(ex.held ? ex.held->max : context.default_cost_cap) + " credits", kRowAmber);
    notes.push_back(std::move(l));
  } else if (ex.settled) {
    const ChatSettled& s = *ex.settled;
    const bool entry = s.entry != 0 && s.entry != std::numeric_limits<std::uint64_t>::max();
    const SpanLine witness = chat_witness_line(ex, tick, motion);
    const std::vector<std::string> finish = chat_finish_notes(ex);
    const std::string amount = format_micro_amount(s.charged);
    if (layout.facts_beside) {
      facts.push_back(rows_span(amount + " credits", kRowAmber));
      facts.push_back(rows_span(fmt::format("{} read, {} written", digits_with_commas(s.read), digits_with_commas(s.written)), kRowDim));
      if (entry) facts.push_back(rows_span(fmt::format("entry {}", s.entry), kRowDim));
      if (!witness.empty()) facts.push_back(witness);
      for (const auto& f : finish) notes.push_back(rows_span(f, kRowDim));
    } else {
      SpanLine l = rows_span(ex.place.kind == 1 ? fmt::format("private group {} · ", ex.place.name) : "public network · ", kRowDim);
      rows_push(l, fmt::format("{}{}credits", amount, kNbsp), kRowAmber);
      rows_push(l, fmt::format(" · {1}{0}read, {2}{0}written", kNbsp, digits_with_commas(s.read), digits_with_commas(s.written)), kRowDim);
      if (entry) rows_push(l, fmt::format(" · entry{}{}", kNbsp, s.entry), kRowDim);
      if (!witness.empty()) {
        rows_push(l, " · ", kRowDim);
        for (const auto& sp : witness) l.push_back(sp);
      }
      for (const auto& f : finish) {
        rows_push(l, " · ", kRowDim);
        rows_push(l, f, kRowDim);
      }
      notes.push_back(std::move(l));
    }
    if (s.note)
      for (auto& l : rows_wrap_cut(*s.note, tw, kRowDim)) notes.push_back(std::move(l));
  } else if (ex.finished && !ex.error && !ex.stopped && ex.place.kind == 1) {
    notes.push_back(rows_span(fmt::format("private group {} · free · tovrin saw nothing", ex.place.name), kRowDim));
  }
  if (ex.stopped) {
    SpanLine l = rows_span("stopped by you", kRowDim);
    if (ex.counted) {
      rows_push(l, " · about ", kRowDim);
      rows_push(l, tui::credits_short_text(ex.counted->cost) + " credits", kRowAmber);
      rows_push(l, " by the last count", kRowDim);
    }
    notes.push_back(std::move(l));
  }
  if (ex.error) notes.push_back(rows_span("(x_x) " + *ex.error, kRowAlarm));

  // 9. The notes under the answer.
  if (!notes.empty() && last_was_code) a.push_back(ChatRow{});
  for (const auto& n : notes)
    for (auto& l : rows_wrap(n, tw)) a.push_back(ChatRow{ChatRowKind::Text, std::move(l), {}, {}});

  // 10. The figure.
  result.figure_kind = kind;
  if (kind) {
    bool shown = true;
    if (in_progress) {
      result.figure_pose = FigurePose::Answering;
    } else if (motion && ex.settled_tick && tick == *ex.settled_tick) {
      result.figure_pose = FigurePose::JustDone;
    } else if (motion && ex.settled_tick && tick == *ex.settled_tick + 1) {
      result.figure_pose = FigurePose::Done;
    } else if (layout.facts_beside && index + 1 == context.exchanges) {
      result.figure_pose = ex.error ? FigurePose::Failed : ex.stopped ? FigurePose::Stopped : FigurePose::Done;
    } else {
      shown = false;
    }
    if (!shown) result.figure_kind.reset();
  }
  if (result.figure_kind && layout.facts_beside) {
    const std::size_t before = labels.size();
    labels.insert(labels.end(), 8, SpanLine{});
    result.figure_row = head + label_rows_before + before;
  } else {
    result.figure_row = head;
  }
  for (auto& f : facts) labels.push_back(std::move(f));

  // 11. The answer section: bodies beside label lines.
  const std::size_t count = std::max(a.size(), labels.size());
  for (std::size_t i = 0; i < count; ++i) {
    ChatRow row = i < a.size() ? std::move(a[i]) : ChatRow{};
    if (i < labels.size()) row.label = std::move(labels[i]);
    rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace tovrin::app::home
