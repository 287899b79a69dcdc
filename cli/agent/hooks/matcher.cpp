// The matcher rule that picks a hook for an event's subject: the tool names
// another agent uses, and the matcher as a whole-subject regular expression.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"

namespace tovrin::agent::hooks {
namespace {

// A matcher comes from a file the person may not have written: one test must
// not run away, whatever the pattern.
constexpr std::uint32_t kMatchLimit = 100'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKib = 4096;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

using Code = std::unique_ptr<pcre2_code, CodeFree>;

// The matcher as ^(?:M)$, anchored at both ends of the subject whatever M
// holds (an unbalanced ")|(" can't undo the anchors); none when it doesn't compile.
Code compile_matcher(std::string_view matcher) {
  std::string pattern = "^(?:" + std::string(matcher) + ")$";
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  return Code(code);
}

// Whether the whole of `subject` matches; a match that passes the limits counts as none.
bool whole_match(const pcre2_code* code, std::string_view subject) {
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
  if (!data || !context) return false;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  pcre2_set_heap_limit(context.get(), kHeapLimitKib);
  std::string valid = to_valid_utf8(subject);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0, 0, data.get(),
                       context.get());
  return rc >= 0;
}

}  // namespace

std::optional<std::string_view> hook_subject_alias(std::string_view subject) {
  if (subject == "run") return "Bash";
  if (subject == "read") return "Read";
  if (subject == "edit" || subject == "apply_patch") return "Edit";
  if (subject == "write") return "Write";
  if (subject == "fetch") return "WebFetch";
  if (subject == "search") return "Grep";
  if (subject.starts_with("mcp__")) return "mcp";
  return std::nullopt;
}

bool hook_matcher_matches(const Hook& hook, const std::optional<std::string>& subject) {
  if (!subject || !hook.matcher) return true;
  std::string_view matcher = trim_white_space(*hook.matcher);
  if (matcher.empty() || matcher == "*") return true;
  std::optional<std::string_view> alias = hook_subject_alias(*subject);
  Code code = compile_matcher(matcher);
  if (code) return whole_match(code.get(), *subject) || (alias && whole_match(code.get(), *alias));
  return matcher == *subject || (alias && matcher == *alias);
}

}  // namespace tovrin::agent::hooks
