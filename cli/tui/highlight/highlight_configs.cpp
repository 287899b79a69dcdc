// The ten configurations the program highlights with, each from its grammar's
// own query files, built once per process.
#include <string>

#include "cli/tui/highlight/highlight.hpp"
#include "cli/tui/highlight/highlight_queries.hpp"

extern "C" {
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_ruby();
}

namespace tovrin::tui::highlight {

namespace {

std::string joined_queries(std::initializer_list<std::string_view> entries) {
  std::string text;
  for (const std::string_view e : entries) text += grammar_query(e);
  return text;
}

struct BuiltConfigs {
  std::array<HighlightConfigPtr, kCodeLanguageCount> owned;
  HighlightConfigs view;
};

BuiltConfigs build_highlight_configs() {
  BuiltConfigs built;
  auto put = [&](CodeLanguage language, const TSLanguage* grammar, const std::string& highlights,
                 const std::string& injections, const std::string& locals) {
    const auto at = static_cast<std::size_t>(language);
    built.owned[at] = highlight_config_new(grammar, code_language_name(language), highlights, injections, locals);
    built.view.entries[at] = built.owned[at].get();
  };
  const std::string js_main = joined_queries({"tree-sitter-javascript/highlights"});
  const std::string js_jsx = joined_queries({"tree-sitter-javascript/highlights-jsx"});
  const std::string ts_main = joined_queries({"tree-sitter-typescript/highlights"});
  const std::string ts_locals = joined_queries({"tree-sitter-typescript/locals"});
  put(CodeLanguage::html, tree_sitter_html(), joined_queries({"tree-sitter-html/highlights"}),
      joined_queries({"tree-sitter-html/injections"}), "");
  put(CodeLanguage::css, tree_sitter_css(), joined_queries({"tree-sitter-css/highlights"}), "", "");
  put(CodeLanguage::javascript, tree_sitter_javascript(), js_jsx + js_main,
      joined_queries({"tree-sitter-javascript/injections"}), joined_queries({"tree-sitter-javascript/locals"}));
  put(CodeLanguage::typescript, tree_sitter_typescript(), ts_main + js_main, "", ts_locals);
  put(CodeLanguage::tsx, tree_sitter_tsx(), ts_main + js_main + js_jsx, "", ts_locals);
  put(CodeLanguage::python, tree_sitter_python(), joined_queries({"tree-sitter-python/highlights"}), "", "");
  put(CodeLanguage::rust, tree_sitter_rust(), joined_queries({"tree-sitter-rust/highlights"}),
      joined_queries({"tree-sitter-rust/injections"}), "");
  put(CodeLanguage::go, tree_sitter_go(), joined_queries({"tree-sitter-go/highlights"}), "", "");
  put(CodeLanguage::java, tree_sitter_java(), joined_queries({"tree-sitter-java/highlights"}), "", "");
  put(CodeLanguage::ruby, tree_sitter_ruby(), joined_queries({"tree-sitter-ruby/highlights"}), "",
      joined_queries({"tree-sitter-ruby/locals"}));
  return built;
}

}  // namespace

std::string_view code_language_name(CodeLanguage language) {
  static constexpr std::array<std::string_view, kCodeLanguageCount> kNames = {
      "html", "css", "javascript", "typescript", "tsx", "python", "rust", "go", "java", "ruby"};
  return kNames[static_cast<std::size_t>(language)];
}

const HighlightConfigs& highlight_configs() {
  // A function-local static: its first use builds it once, other threads wait.
  static const BuiltConfigs kBuilt = build_highlight_configs();
  return kBuilt.view;
}

const HighlightConfig* injection_config(std::string_view name) {
  const HighlightConfigs& configs = highlight_configs();
  if (name == "js" || name == "javascript") return configs.get(CodeLanguage::javascript);
  if (name == "ts" || name == "typescript") return configs.get(CodeLanguage::typescript);
  if (name == "css") return configs.get(CodeLanguage::css);
  if (name == "html") return configs.get(CodeLanguage::html);
  return nullptr;
}

}  // namespace tovrin::tui::highlight
