// A diagram's source cut into statements: lines, cut again where a semicolon
// ends a statement; comments and blank lines dropped, directives and entity
// codes refused.
#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::mermaid {

namespace {

bool is_entity_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "&amp;", "#35;" and the like, anywhere on the line.
bool holds_entity_code(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '&' && line[i] != '#') continue;
    std::size_t j = i + 1;
    while (j < line.size() && is_entity_char(line[j])) ++j;
    if (j > i + 1 && j < line.size() && line[j] == ';') return true;
  }
  return false;
}

struct HeaderContext {
  bool is_flowchart = false;
  bool is_sequence = false;
  bool is_class_or_state = false;
  bool class_diagram = false;
};

HeaderContext context_of(const std::vector<std::string_view>& found) {
  HeaderContext c;
  if (found.empty()) return c;
  const std::string_view h = found.front();
  const auto words = split_white_space(h);
  c.is_flowchart = !words.empty() && (words[0] == "graph" || words[0] == "flowchart");
  c.is_sequence = h == "sequenceDiagram";
  c.class_diagram = h == "classDiagram";
  c.is_class_or_state = c.class_diagram || h == "stateDiagram" || h == "stateDiagram-v2";
  return c;
}

// Where the piece ends at a statement-ending ';', or npos.
std::size_t statement_end(std::string_view piece, const HeaderContext& c) {
  bool in_quotes = false;
  bool text_mode = c.is_sequence;
  char awaited = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char ch = piece[i];
    if (ch == '"' && !text_mode) {
      in_quotes = !in_quotes;
      continue;
    }
    if (ch == ':' && c.is_class_or_state && !in_quotes) {
      text_mode = true;
      continue;
    }
    if (ch == ';' && !in_quotes && awaited == 0) return i;
    if (!c.is_flowchart || in_quotes) continue;
    if (awaited != 0) {
      if (ch == awaited) awaited = 0;
    } else if (ch == '|') {
      awaited = '|';
    } else if (ch == '{') {
      awaited = '}';
    } else if (ch == '[') {
      awaited = ']';
    }
  }
  return std::string_view::npos;
}

}  // namespace

Drawn<std::vector<std::string_view>> split_statements(std::string_view source) {
  std::vector<std::string_view> found;
  bool in_class_body = false;
  for (std::string_view line : text_lines_without_cr(source)) {
    const std::string_view t = trim_white_space(line);
    if (t.starts_with("%%{")) return std::unexpected(DiagramRefusal::unsupported);
    if (t.starts_with("%%")) continue;
    if (holds_entity_code(t)) return std::unexpected(DiagramRefusal::unsupported);
    if (t.empty()) continue;
    std::string_view piece = t;
    while (true) {
      const HeaderContext c = context_of(found);
      if (c.class_diagram) {
        if (in_class_body) {
          found.push_back(piece);
          if (piece == "}") in_class_body = false;
          break;
        }
        const std::size_t brace = piece.find('{');
        if (piece.starts_with("class ") && brace != std::string_view::npos &&
            piece.substr(0, brace).find(';') == std::string_view::npos) {
          in_class_body = true;
          found.push_back(piece);
          break;
        }
      }
      const std::size_t end = statement_end(piece, c);
      if (end == std::string_view::npos) {
        found.push_back(trim_white_space(piece));
        break;
      }
      const std::string_view before = trim_white_space(piece.substr(0, end));
      if (!before.empty()) found.push_back(before);
      piece = trim_white_space(piece.substr(end + 1));
      if (piece.empty()) break;
    }
  }
  return found;
}

std::optional<std::pair<std::string_view, std::string_view>> split_once_after_quote(std::string_view text,
                                                                                    std::string_view separator) {
  if (text.starts_with('"')) {
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::size_t q = close + 1;
    if (text.substr(q).starts_with(separator)) return std::pair{text.substr(0, q), text.substr(q + separator.size())};
    return std::nullopt;
  }
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + separator.size())};
}

}  // namespace tovrin::tui::mermaid
