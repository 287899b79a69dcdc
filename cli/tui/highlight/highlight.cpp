// The highlighter over tree-sitter's C interface: the highlights query picks a
// highlight for each captured node (the last pattern naming a highlight wins),
// the locals query lets a reference to a local definition take the definition's
// highlight, and the injections query hands embedded languages to their own
// configurations, whose highlights replace the host's inside them.
#include "cli/tui/highlight/highlight.hpp"

#include "base/text.hpp"

#include <re2/re2.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tovrin::tui::highlight {

namespace {

// Embedded languages inside embedded languages stop here.
constexpr int kMostInjectionDepth = 4;

std::vector<std::string_view> dotted_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t dot = name.find('.', at);
    const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    parts.push_back(name.substr(at, end - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// One text predicate of a pattern.
struct TextCheck {
  enum class Op : std::uint8_t { eq, match, any_of };
  Op op = Op::eq;
  bool positive = true;
  bool any = false;  // one node of the capture passing is enough
  std::uint32_t capture = 0;
  std::optional<std::uint32_t> other;  // eq with a second capture
  std::string value;
  std::shared_ptr<re2::RE2> regex;
  std::vector<std::string> values;
};

struct PatternFacts {
  std::vector<TextCheck> checks;
  std::map<std::string, std::string, std::less<>> settings;  // #set! key → value ("" when none)
  bool not_for_locals = false;                                // #is-not? local
  bool content = false;            // injections: the pattern captures @injection.content
  bool language_capture = false;   // injections: and @injection.language
  bool broken = false;                                        // a regex that didn't build: never matches
};

struct CompiledQuery {
  TSQuery* query = nullptr;
  std::vector<std::string> capture_names;
  std::vector<PatternFacts> patterns;

  CompiledQuery() = default;
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;
  ~CompiledQuery() {
    if (query) ts_query_delete(query);
  }
};

std::string query_string(const TSQuery* q, std::uint32_t id) {
  std::uint32_t length = 0;
  const char* text = ts_query_string_value_for_id(q, id, &length);
  return std::string(text, length);
}

// Reads a pattern's predicates into checks, settings and the locals flag;
// predicates this highlighter does not know are left out (they hold).
PatternFacts read_pattern(const TSQuery* q, std::uint32_t pattern) {
  PatternFacts facts;
  std::uint32_t count = 0;
  const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(q, pattern, &count);
  std::uint32_t i = 0;
  while (i < count) {
    std::uint32_t j = i;
    while (j < count && steps[j].type != TSQueryPredicateStepTypeDone) ++j;
    // steps[i, j) is one predicate: its name, then its arguments.
    if (j > i && steps[i].type == TSQueryPredicateStepTypeString) {
      const std::string op = query_string(q, steps[i].value_id);
      const TSQueryPredicateStep* args = steps + i + 1;
      const std::uint32_t n = j - i - 1;
      auto is_capture = [&](std::uint32_t k) { return k < n && args[k].type == TSQueryPredicateStepTypeCapture; };
      auto is_string = [&](std::uint32_t k) { return k < n && args[k].type == TSQueryPredicateStepTypeString; };
      if (op == "set!") {
        std::uint32_t k = 0;
        if (is_capture(0)) k = 1;  // a setting on a capture counts for the pattern
        if (is_string(k)) facts.settings[query_string(q, args[k].value_id)] = is_string(k + 1) ? query_string(q, args[k + 1].value_id) : "";
      } else if (op == "is-not?") {
        if (is_string(0) && query_string(q, args[0].value_id) == "local") facts.not_for_locals = true;
      } else if (op == "eq?" || op == "not-eq?" || op == "any-eq?" || op == "any-not-eq?") {
        if (n == 2 && is_capture(0)) {
          TextCheck c;
          c.op = TextCheck::Op::eq;
          c.positive = op.find("not") == std::string::npos;
          c.any = op.starts_with("any-");
          c.capture = args[0].value_id;
          if (is_capture(1)) c.other = args[1].value_id;
          else c.value = query_string(q, args[1].value_id);
          facts.checks.push_back(std::move(c));
        }
      } else if (op == "match?" || op == "not-match?" || op == "any-match?" || op == "any-not-match?") {
        if (n == 2 && is_capture(0) && is_string(1)) {
          TextCheck c;
          c.op = TextCheck::Op::match;
          c.positive = op.find("not") == std::string::npos;
          c.any = op.starts_with("any-");
          c.capture = args[0].value_id;
          re2::RE2::Options options;
          options.set_log_errors(false);
          c.regex = std::make_shared<re2::RE2>(query_string(q, args[1].value_id), options);
          if (!c.regex->ok()) facts.broken = true;
          facts.checks.push_back(std::move(c));
        }
      } else if (op == "any-of?" || op == "not-any-of?") {
        if (n >= 1 && is_capture(0)) {
          TextCheck c;
          c.op = TextCheck::Op::any_of;
          c.positive = op == "any-of?";
          c.capture = args[0].value_id;
          for (std::uint32_t k = 1; k < n; ++k)
            if (is_string(k)) c.values.push_back(query_string(q, args[k].value_id));
          facts.checks.push_back(std::move(c));
        }
      }
    }
    i = j + 1;
  }
  return facts;
}

std::unique_ptr<CompiledQuery> compile_query(const TSLanguage* language, std::string_view text, bool& failed) {
  if (text.empty()) return nullptr;
  std::uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  TSQuery* q = ts_query_new(language, text.data(), static_cast<std::uint32_t>(text.size()), &offset, &error);
  if (!q) {
    failed = true;
    return nullptr;
  }
  auto compiled = std::make_unique<CompiledQuery>();
  compiled->query = q;
  for (std::uint32_t id = 0; id < ts_query_capture_count(q); ++id) {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(q, id, &length);
    compiled->capture_names.emplace_back(name, length);
  }
  for (std::uint32_t p = 0; p < ts_query_pattern_count(q); ++p) compiled->patterns.push_back(read_pattern(q, p));
  return compiled;
}

}  // namespace

class HighlightConfig {
 public:
  const TSLanguage* language = nullptr;
  std::string name;
  // The three queries joined into one, so a text's tree is walked once:
  // patterns [0, locals_from) are the injections', [locals_from,
  // highlights_from) the locals', the rest the highlights'.
  std::unique_ptr<CompiledQuery> query;
  std::uint32_t locals_from = 0, highlights_from = 0;
  bool has_injections = false, has_locals = false;
  std::vector<std::optional<std::uint32_t>> capture_highlight;  // capture id → highlight
  std::vector<bool> capture_private;                            // "_name": for predicates only
  // Capture ids of the injections and locals queries.
  std::optional<std::uint32_t> injection_content, injection_language;
  std::vector<std::uint8_t> local_role;  // locals capture id → 0 none, 1 scope, 2 definition, 3 reference
};

namespace {

struct NodeKey {
  std::uintptr_t id = 0;
  std::uint32_t start = 0;
  bool operator==(const NodeKey&) const = default;
};
struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const noexcept { return std::hash<std::uintptr_t>()(k.id) ^ (k.start * 0x9E3779B97F4A7C15ULL); }
};
NodeKey key_of(TSNode n) { return {reinterpret_cast<std::uintptr_t>(n.id), ts_node_start_byte(n)}; }

std::string_view node_text(std::string_view code, TSNode n) {
  const std::uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  if (a > b || b > code.size()) return {};
  return code.substr(a, b - a);
}

bool match_passes(const CompiledQuery& q, const TSQueryMatch& m, std::string_view code) {
  const PatternFacts& facts = q.patterns[m.pattern_index];
  if (facts.broken) return false;
  for (const TextCheck& c : facts.checks) {
    std::vector<std::string_view> texts;
    std::optional<std::string_view> other;
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      if (m.captures[i].index == c.capture) texts.push_back(node_text(code, m.captures[i].node));
      if (c.other && !other && m.captures[i].index == *c.other) other = node_text(code, m.captures[i].node);
    }
    if (c.other && !other) continue;
    auto holds = [&](std::string_view t) {
      bool r = false;
      switch (c.op) {
        case TextCheck::Op::eq: r = t == (c.other ? *other : std::string_view(c.value)); break;
        case TextCheck::Op::match: r = re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *c.regex); break;
        case TextCheck::Op::any_of: r = std::find(c.values.begin(), c.values.end(), t) != c.values.end(); break;
      }
      return r == c.positive;
    };
    if (texts.empty()) continue;
    if (c.any) {
      if (std::none_of(texts.begin(), texts.end(), holds)) return false;
    } else {
      if (!std::all_of(texts.begin(), texts.end(), holds)) return false;
    }
  }
  return true;
}

// Runs a query over the tree and hands each match that passes its predicates on.
template <typename F>
void each_match(const CompiledQuery& q, TSNode root, std::string_view code, F&& f) {
  TSQueryCursor* cursor = ts_query_cursor_new();
  ts_query_cursor_exec(cursor, q.query, root);
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m))
    if (match_passes(q, m, code)) f(m);
  ts_query_cursor_delete(cursor);
}

struct Span {
  std::uint32_t start = 0, end = 0;
  std::uint32_t highlight = 0;
  int layer = 0;
  std::uint32_t order = 0;  // the span's place among its layer's spans of the same range
};

struct Injection {
  const HighlightConfig* config = nullptr;
  std::vector<TSRange> ranges;
};

TSRange range_between(TSPoint sp, std::uint32_t sb, TSPoint ep, std::uint32_t eb) {
  TSRange r;
  r.start_point = sp;
  r.end_point = ep;
  r.start_byte = sb;
  r.end_byte = eb;
  return r;
}

// The node's bytes, without its children's unless they are included.
void content_ranges(TSNode node, bool include_children, std::vector<TSRange>& out) {
  if (include_children || ts_node_child_count(node) == 0) {
    if (ts_node_end_byte(node) > ts_node_start_byte(node))
      out.push_back(range_between(ts_node_start_point(node), ts_node_start_byte(node), ts_node_end_point(node),
                                  ts_node_end_byte(node)));
    return;
  }
  TSPoint at_point = ts_node_start_point(node);
  std::uint32_t at = ts_node_start_byte(node);
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (ts_node_start_byte(child) > at)
      out.push_back(range_between(at_point, at, ts_node_start_point(child), ts_node_start_byte(child)));
    if (ts_node_end_byte(child) > at) {
      at = ts_node_end_byte(child);
      at_point = ts_node_end_point(child);
    }
  }
  if (ts_node_end_byte(node) > at) out.push_back(range_between(at_point, at, ts_node_end_point(node), ts_node_end_byte(node)));
}

// The parts of `ranges` that lie inside the layer's own ranges.
std::vector<TSRange> within_layer(std::vector<TSRange> ranges, const std::vector<TSRange>* layer) {
  std::sort(ranges.begin(), ranges.end(), [](const TSRange& a, const TSRange& b) { return a.start_byte < b.start_byte; });
  if (!layer) return ranges;
  std::vector<TSRange> out;
  for (const TSRange& r : ranges)
    for (const TSRange& l : *layer) {
      const std::uint32_t a = std::max(r.start_byte, l.start_byte), b = std::min(r.end_byte, l.end_byte);
      if (a >= b) continue;
      TSRange piece = r;
      if (a != r.start_byte) {
        piece.start_byte = l.start_byte;
        piece.start_point = l.start_point;
      }
      if (b != r.end_byte) {
        piece.end_byte = l.end_byte;
        piece.end_point = l.end_point;
      }
      out.push_back(piece);
    }
  return out;
}

struct Capture {
  std::uint32_t start = 0, end = 0;
  NodeKey key;
  std::uint32_t pattern = 0;
  std::uint32_t capture = 0;
  TSNode node;
};

std::uint32_t node_depth(TSNode n) {
  std::uint32_t depth = 0;
  for (TSNode p = ts_node_parent(n); !ts_node_is_null(p); p = ts_node_parent(p)) ++depth;
  return depth;
}

class LayerRun {
 public:
  LayerRun(std::string_view code, const InjectionLookup& lookup, std::vector<Span>& spans)
      : code_(code), lookup_(lookup), spans_(spans) {}

  bool run(const HighlightConfig& config, const std::vector<TSRange>* ranges, int depth);

 private:
  std::string_view code_;
  const InjectionLookup& lookup_;
  std::vector<Span>& spans_;
};

bool LayerRun::run(const HighlightConfig& config, const std::vector<TSRange>* ranges, int depth) {
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, config.language)) {
    ts_parser_delete(parser);
    return false;
  }
  if (ranges && !ts_parser_set_included_ranges(parser, ranges->data(), static_cast<std::uint32_t>(ranges->size()))) {
    ts_parser_delete(parser);
    return false;
  }
  TSTree* tree = ts_parser_parse_string(parser, nullptr, code_.data(), static_cast<std::uint32_t>(code_.size()));
  ts_parser_delete(parser);
  if (!tree) return false;
  const TSNode root = ts_tree_root_node(tree);

  // Embedded languages, and the host nodes whose highlighting they replace.
  std::vector<Injection> injections;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> replaced;  // [start, end) of included-children content
  std::unordered_set<NodeKey, NodeKeyHash> kept;                   // content nodes and same-range ancestors
  // The injections query runs only when one of its patterns could name a
  // language the lookup has (Rust's name only "rust", which it never has).
  bool could_inject = false;
  if (config.has_injections && depth < kMostInjectionDepth && config.injection_content) {
    for (std::uint32_t p = 0; p < config.locals_from; ++p) {
      const PatternFacts& facts = config.query->patterns[p];
      const auto fixed = facts.settings.find("injection.language");
      if (!facts.content || (fixed == facts.settings.end() ? !facts.language_capture : !lookup_(fixed->second))) continue;
      could_inject = true;
      break;
    }
  }
  struct LocalItem {
    std::uint32_t start, end;
    std::uint8_t role;  // 1 scope, 2 definition, 3 reference
    bool inherits;
    NodeKey key;
    std::string_view name;
  };
  std::vector<LocalItem> items;
  std::vector<Capture> captures;
  auto on_injection = [&](const TSQueryMatch& m) {
      const PatternFacts& facts = config.query->patterns[m.pattern_index];
      std::string language;
      std::vector<TSNode> contents;
      for (std::uint16_t i = 0; i < m.capture_count; ++i) {
        if (config.injection_language && m.captures[i].index == *config.injection_language && language.empty())
          language = std::string(node_text(code_, m.captures[i].node));
        if (m.captures[i].index == *config.injection_content) contents.push_back(m.captures[i].node);
      }
      if (language.empty()) {
        const auto found = facts.settings.find("injection.language");
        if (found != facts.settings.end()) language = found->second;
      }
      if (language.empty() || contents.empty()) return;
      const HighlightConfig* inner = lookup_(language);
      if (!inner) return;
      const bool include_children = facts.settings.contains("injection.include-children");
      const bool combined = facts.settings.contains("injection.combined");
      std::vector<TSRange> all;
      for (const TSNode& c : contents) {
        std::vector<TSRange> own;
        content_ranges(c, include_children, own);
        if (include_children) {
          replaced.emplace_back(ts_node_start_byte(c), ts_node_end_byte(c));
          kept.insert(key_of(c));
          for (TSNode p = ts_node_parent(c); !ts_node_is_null(p) && ts_node_start_byte(p) == ts_node_start_byte(c) &&
                                              ts_node_end_byte(p) == ts_node_end_byte(c);
               p = ts_node_parent(p))
            kept.insert(key_of(p));
        }
        if (combined) {
          all.insert(all.end(), own.begin(), own.end());
        } else {
          own = within_layer(std::move(own), ranges);
          if (!own.empty()) injections.push_back({inner, std::move(own)});
        }
      }
      if (combined) {
        all = within_layer(std::move(all), ranges);
        if (!all.empty()) injections.push_back({inner, std::move(all)});
      }
  };
  each_match(*config.query, root, code_, [&](const TSQueryMatch& m) {
    if (m.pattern_index < config.locals_from) {
      if (could_inject) on_injection(m);
    } else if (m.pattern_index < config.highlights_from) {
      const PatternFacts& facts = config.query->patterns[m.pattern_index];
      for (std::uint16_t i = 0; i < m.capture_count; ++i) {
        const std::uint8_t role = config.local_role[m.captures[i].index];
        if (role == 0) continue;
        const TSNode n = m.captures[i].node;
        const auto inherit = facts.settings.find("local.scope-inherits");
        items.push_back({ts_node_start_byte(n), ts_node_end_byte(n), role,
                         inherit == facts.settings.end() || inherit->second != "false", key_of(n), node_text(code_, n)});
      }
    } else {
      for (std::uint16_t i = 0; i < m.capture_count; ++i) {
        const TSQueryCapture& c = m.captures[i];
        if (config.capture_private[c.index]) continue;
        captures.push_back(
            {ts_node_start_byte(c.node), ts_node_end_byte(c.node), key_of(c.node), m.pattern_index, c.index, c.node});
      }
    }
  });
  std::sort(replaced.begin(), replaced.end());
  // Merged into disjoint stretches for the lookup below.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stretches;
  for (const auto& r : replaced) {
    if (!stretches.empty() && r.first < stretches.back().second) stretches.back().second = std::max(stretches.back().second, r.second);
    else stretches.push_back(r);
  }
  auto is_replaced = [&](const Capture& c) {
    if (stretches.empty() || kept.contains(c.key)) return false;
    auto it = std::upper_bound(stretches.begin(), stretches.end(), std::make_pair(c.start, UINT32_MAX));
    if (it == stretches.begin()) return false;
    --it;
    return c.start >= it->first && c.end <= it->second;
  };

  // Locals: which nodes are definitions, and which references name one.
  std::unordered_set<NodeKey, NodeKeyHash> definitions;
  std::unordered_map<NodeKey, NodeKey, NodeKeyHash> resolved;  // reference → its definition
  if (!items.empty()) {
    std::stable_sort(items.begin(), items.end(), [](const LocalItem& a, const LocalItem& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.end != b.end) return a.end > b.end;
      return a.role < b.role;
    });
    struct Scope {
      std::uint32_t end;
      bool inherits;
      std::unordered_map<std::string_view, NodeKey> names;
    };
    std::vector<Scope> scopes;
    scopes.push_back({UINT32_MAX, false, {}});
    for (const LocalItem& item : items) {
      while (scopes.size() > 1 && scopes.back().end <= item.start) scopes.pop_back();
      if (item.role == 1) {
        if (item.end > item.start) scopes.push_back({item.end, item.inherits, {}});
      } else if (item.role == 2) {
        scopes.back().names[item.name] = item.key;
        definitions.insert(item.key);
      } else if (!definitions.contains(item.key)) {
        for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
          const auto found = s->names.find(item.name);
          if (found != s->names.end()) {
            resolved.emplace(item.key, found->second);
            break;
          }
          if (!s->inherits) break;
        }
      }
    }
  }

  // Highlights: per node the last pattern that counts.
  std::sort(captures.begin(), captures.end(), [](const Capture& a, const Capture& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    if (a.key.id != b.key.id) return a.key.id < b.key.id;
    return a.pattern < b.pattern;
  });
  std::unordered_map<NodeKey, std::optional<std::uint32_t>, NodeKeyHash> definition_highlight;
  struct Found {
    Span span;
    TSNode node;
  };
  std::vector<Found> found;
  for (std::size_t i = 0; i < captures.size();) {
    std::size_t j = i;
    while (j < captures.size() && captures[j].key == captures[i].key && captures[j].end == captures[i].end) ++j;
    const Capture& first = captures[i];
    if (first.end > first.start && first.end <= code_.size() && !is_replaced(first)) {
      const bool is_definition = definitions.contains(first.key);
      const auto reference = resolved.find(first.key);
      const bool local = is_definition || reference != resolved.end();
      // The last pattern that matches the node and names a highlight wins: the
      // queries put their general patterns first ("(identifier) @variable"), and
      // a capture that names none of the fifteen never takes a node from one
      // that does (JSX tag names stay tags under the main highlights after them).
      const Capture* chosen = nullptr;
      for (std::size_t k = i; k < j; ++k) {
        if (local && config.query->patterns[captures[k].pattern].not_for_locals) continue;
        if (config.capture_highlight[captures[k].capture]) chosen = &captures[k];
      }
      if (chosen) {
        std::optional<std::uint32_t> h = config.capture_highlight[chosen->capture];
        if (is_definition) definition_highlight[first.key] = h;
        if (reference != resolved.end()) {
          const auto d = definition_highlight.find(reference->second);
          if (d != definition_highlight.end() && d->second) h = d->second;
        }
        if (h) found.push_back({{first.start, first.end, *h, depth, 0}, first.node});
      }
    }
    i = j;
  }
  // Spans of one range on different nodes: the outer node's first.
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i + 1;
    while (j < found.size() && found[j].span.start == found[i].span.start && found[j].span.end == found[i].span.end) ++j;
    if (j - i > 1) {
      for (std::size_t k = i; k < j; ++k) found[k].span.order = node_depth(found[k].node);
      std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(i), found.begin() + static_cast<std::ptrdiff_t>(j),
                       [](const Found& a, const Found& b) { return a.span.order < b.span.order; });
    }
    i = j;
  }
  for (const Found& f : found) spans_.push_back(f.span);
  ts_tree_delete(tree);

  for (const Injection& inj : injections) {
    std::vector<TSRange> inner_ranges = inj.ranges;
    if (!run(*inj.config, &inner_ranges, depth + 1)) {
      // An embedded text its grammar can't take keeps the host's highlighting.
      continue;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> highlight_name_for_capture(std::string_view capture) {
  if (capture.empty() || capture.starts_with('_')) return std::nullopt;
  const std::vector<std::string_view> parts = dotted_parts(capture);
  std::optional<std::uint32_t> best;
  std::size_t best_parts = 0;
  for (std::uint32_t i = 0; i < HIGHLIGHT_NAMES.size(); ++i) {
    const std::vector<std::string_view> need = dotted_parts(HIGHLIGHT_NAMES[i]);
    const bool all = std::all_of(need.begin(), need.end(), [&](std::string_view p) {
      return std::find(parts.begin(), parts.end(), p) != parts.end();
    });
    if (all && need.size() > best_parts) {
      best = i;
      best_parts = need.size();
    }
  }
  return best;
}

void HighlightConfigDelete::operator()(HighlightConfig* config) const { delete config; }

HighlightConfigPtr highlight_config_new(const TSLanguage* language, std::string_view name, std::string_view highlights,
                                        std::string_view injections, std::string_view locals) {
  if (!language) return nullptr;
  HighlightConfigPtr config(new HighlightConfig);
  config->language = language;
  config->name = std::string(name);
  bool failed = false;
  const std::string joined = std::string(injections) + "\n" + std::string(locals) + "\n" + std::string(highlights);
  config->query = compile_query(language, joined, failed);
  if (failed || !config->query) return nullptr;
  TSQuery* q = config->query->query;
  const std::uint32_t patterns = ts_query_pattern_count(q);
  const std::uint32_t locals_at = static_cast<std::uint32_t>(injections.size() + 1);
  const std::uint32_t highlights_at = static_cast<std::uint32_t>(injections.size() + 1 + locals.size() + 1);
  config->locals_from = config->highlights_from = patterns;
  for (std::uint32_t p = patterns; p-- > 0;) {
    const std::uint32_t at = ts_query_start_byte_for_pattern(q, p);
    if (at >= locals_at) config->locals_from = p;
    if (at >= highlights_at) config->highlights_from = p;
  }
  config->has_injections = config->locals_from > 0;
  config->has_locals = config->highlights_from > config->locals_from;
  const auto& names = config->query->capture_names;
  for (std::uint32_t id = 0; id < names.size(); ++id) {
    const std::string& capture = names[id];
    config->capture_highlight.push_back(highlight_name_for_capture(capture));
    config->capture_private.push_back(capture.starts_with('_'));
    if (capture == "injection.content") config->injection_content = id;
    if (capture == "injection.language") config->injection_language = id;
    std::uint8_t role = 0;
    if (capture == "local.scope") role = 1;
    else if (capture == "local.definition" || capture.starts_with("local.definition.")) role = 2;
    else if (capture == "local.reference") role = 3;
    config->local_role.push_back(role);
  }
  // Which of the two injection captures each injection pattern has.
  for (std::uint32_t p = 0; p < config->locals_from; ++p) {
    PatternFacts& facts = config->query->patterns[p];
    if (config->injection_content)
      facts.content = ts_query_capture_quantifier_for_id(q, p, *config->injection_content) != TSQuantifierZero;
    if (config->injection_language)
      facts.language_capture = ts_query_capture_quantifier_for_id(q, p, *config->injection_language) != TSQuantifierZero;
  }
  return config;
}

std::string_view highlight_config_name(const HighlightConfig& config) { return config.name; }

std::optional<std::vector<HighlightEvent>> highlight_events(const HighlightConfig& config, std::string_view code,
                                                            const InjectionLookup& injections) {
  // Every layer parses this same text (an embedded one a part of it): one look does for all.
  if (code.size() >= UINT32_MAX || !tree_sitter_may_parse(code)) return std::nullopt;
  std::vector<Span> spans;
  const InjectionLookup none = [](std::string_view) -> const HighlightConfig* { return nullptr; };
  LayerRun layer(code, injections ? injections : none, spans);
  if (!layer.run(config, nullptr, 0)) return std::nullopt;
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.layer < b.layer;
  });
  std::vector<HighlightEvent> events;
  events.reserve(spans.size() * 3 + 1);
  std::vector<std::uint32_t> open;  // the ends of the open spans, innermost last
  std::size_t at = 0;
  auto source_to = [&](std::size_t to) {
    if (to > at) events.push_back({HighlightEvent::Kind::source, 0, at, to});
    at = std::max(at, to);
  };
  for (Span s : spans) {
    while (!open.empty() && open.back() <= s.start) {
      source_to(open.back());
      events.push_back({HighlightEvent::Kind::end, 0, 0, 0});
      open.pop_back();
    }
    if (!open.empty() && s.end > open.back()) s.end = open.back();  // never crosses an open span
    if (s.start < at) s.start = static_cast<std::uint32_t>(at);
    if (s.end <= s.start) continue;
    source_to(s.start);
    events.push_back({HighlightEvent::Kind::start, s.highlight, 0, 0});
    open.push_back(s.end);
  }
  while (!open.empty()) {
    source_to(open.back());
    events.push_back({HighlightEvent::Kind::end, 0, 0, 0});
    open.pop_back();
  }
  source_to(code.size());
  return events;
}

}  // namespace tovrin::tui::highlight
