// Highlighting a file of 10,000 lines with its full grammar against parsing it
// alone (goal: at most twice the parse), for Rust, Python and TypeScript; and
// the same file as the coloured HTML lines the pages show. Exits 1 when a goal
// is missed.
#include <tree_sitter/api.h>

#include <cstdio>
#include <string>

#include "bench/median.hpp"
#include "cli/tui/export/export_html.hpp"
#include "cli/tui/highlight/highlight.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_typescript();
}

namespace {

using namespace tovrin::tui;

// Ten-line pieces of ordinary code, repeated to 10,000 lines.
std::string ten_thousand_lines(std::string_view piece) {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += piece;
  return s;
}

constexpr std::string_view kRust =
    "/// Adds the numbers.\n"
    "pub fn add_all(values: &[u64], limit: Option<u64>) -> Result<u64, String> {\n"
    "    let mut total: u64 = 0;\n"
    "    for v in values.iter() {\n"
    "        total = total.checked_add(*v).ok_or_else(|| \"too large\".to_string())?;\n"
    "    }\n"
    "    if let Some(l) = limit { if total > l { return Err(format!(\"over {}\", l)); } }\n"
    "    println!(\"total {}\", total);\n"
    "    Ok(total)\n"
    "}\n";
constexpr std::string_view kPython =
    "def add_all(values: list[int], limit: int | None = None) -> int:\n"
    "    \"\"\"Adds the numbers.\"\"\"\n"
    "    total = 0\n"
    "    for v in values:\n"
    "        total += v  # running sum\n"
    "    if limit is not None and total > limit:\n"
    "        raise ValueError(f\"over {limit}\")\n"
    "    print(\"total\", total, 0x1F, 3.5)\n"
    "    return total\n"
    "\n";
constexpr std::string_view kTypeScript =
    "// Adds the numbers.\n"
    "export function addAll(values: number[], limit?: number): number {\n"
    "  let total = 0;\n"
    "  for (const v of values) {\n"
    "    total += v;\n"
    "  }\n"
    "  if (limit !== undefined && total > limit) throw new Error(`over ${limit}`);\n"
    "  console.log(\"total\", total, 0x1f);\n"
    "  return total;\n"
    "}\n";

}  // namespace

int main() {
  bool missed = false;
  struct Case {
    const char* name;
    const TSLanguage* grammar;
    highlight::CodeLanguage language;
    std::string code;
  };
  const Case cases[] = {
      {"Rust", tree_sitter_rust(), highlight::CodeLanguage::rust, ten_thousand_lines(kRust)},
      {"Python", tree_sitter_python(), highlight::CodeLanguage::python, ten_thousand_lines(kPython)},
      {"TypeScript", tree_sitter_typescript(), highlight::CodeLanguage::typescript, ten_thousand_lines(kTypeScript)},
  };
  (void)highlight::highlight_configs();  // built once per process, not part of a run
  for (const Case& c : cases) {
    const double parse_ms = tovrin::bench::median_ms(7, [&] {
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, c.grammar);
      TSTree* tree = ts_parser_parse_string(parser, nullptr, c.code.data(), static_cast<std::uint32_t>(c.code.size()));
      ts_tree_delete(tree);
      ts_parser_delete(parser);
    });
    const highlight::HighlightConfig* config = highlight::highlight_configs().get(c.language);
    if (!config) {
      std::printf("%s: no configuration\n", c.name);
      missed = true;
      continue;
    }
    std::size_t events = 0;
    const double highlight_ms = tovrin::bench::median_ms(7, [&] {
      const auto got = highlight::highlight_events(*config, c.code, highlight::injection_config);
      events = got ? got->size() : 0;
    });
    std::size_t lines = 0;
    const double html_ms = tovrin::bench::median_ms(7, [&] { lines = exporting::watch_page_highlight(c.code, c.language).size(); });
    const double ratio = highlight_ms / parse_ms;
    std::printf("%s, 10,000 lines (%zu bytes): parse %.1f ms, highlight %.1f ms (%zu events, %.2fx the parse, goal 2x), "
                "as %zu HTML lines %.1f ms\n",
                c.name, c.code.size(), parse_ms, highlight_ms, events, ratio, lines, html_ms);
    if (events == 0 || ratio > 2.0) missed = true;
  }
  return missed ? 1 : 0;
}
