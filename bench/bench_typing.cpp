// Pastes in the typing area: a paste of 0.5, 5 and 50 MB folded into one
// placeholder, expanded for the model and pruned again. Goal: 5 MB under
// 100 ms, and the time growing no faster than the size. Exits 1 when the
// goal is missed.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/rozadu/completion_menu.hpp"
#include "cli/tui/rozadu/file_list.hpp"
#include "cli/tui/rozadu/paste.hpp"
#include "cli/tui/rozadu/screen_keys.hpp"

namespace {

namespace rz = tovrin::tui::rozadu;
using BenchClock = std::chrono::steady_clock;

// Lines of text with a hidden character now and then, as a log pasted whole.
std::string bench_paste_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  std::size_t n = 0;
  while (out.size() < bytes) {
    out += "2026-12-18 06:00:00 INFO worker " + std::to_string(n) + " took the next job from the queue";
    if (n % 97 == 0) out += "\u200B";
    out += "\r\n";
    ++n;
  }
  return out;
}

double bench_paste_ms(const std::string& text) {
  rz::SessionState state = rz::session_state_new("proj", "your server lab", "stub-model", {}, false);
  state.typing_text = "look at this: ";
  const auto start = BenchClock::now();
  rz::paste_event_apply(state, text, 1);
  const auto [model, shown] = rz::typing_text_expand(state, state.typing_text);
  state.typing_text.clear();
  state.typing_undo.clear();
  rz::paste_table_prune(state);
  const double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
  if (model.size() < text.size() / 2 || shown.size() > 200 || !state.paste_table.empty()) std::printf("typing: wrong result\n");
  return ms;
}

// "@main" typed a key at a time over 20,000 kept paths: each key is handled
// and the menu made for the new text, as the screen draws it. Goal: each
// menu under 5 ms.
int bench_mention_menu() {
  rz::SessionState state = rz::session_state_new("proj", "your server lab", "stub-model", {}, false);
  state.project_folder = "/nonexistent-bench-project";
  state.project_files = std::make_shared<rz::ProjectFileList>();
  std::vector<rz::ProjectFile> files;
  static const char* kFolders[] = {"src", "src/net", "lib/util", "tests/unit", "docs", "crates/core/src", "vendor/x"};
  static const char* kNames[] = {"main", "mod", "lib", "domain", "maintain", "reader", "writer", "Makefile"};
  for (std::size_t i = 0; files.size() < rz::kProjectFilesMax; ++i) {
    const std::string path = std::string(kFolders[i % 7]) + "/" + kNames[(i / 7) % 8] + "_" + std::to_string(i) + ".rs";
    files.push_back(rz::ProjectFile{path, rz::completion_lowered(path)});
  }
  state.project_files->set_files(std::move(files));
  double worst = 0;
  std::size_t rows = 0;
  for (int round = 0; round < 5; ++round) {
    state.typing_text.clear();
    state.typing_cursor.reset();
    for (char32_t c : std::u32string(U"@main")) {
      const auto start = BenchClock::now();
      (void)rz::session_key(state, tovrin::tui::KeyEvent{tovrin::tui::KeyCode::Char, c, 0, 0, tovrin::tui::KeyKind::Press}, 1);
      const std::optional<tovrin::tui::CompletionMenu> menu = rz::complete_slash_command(state);
      const double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
      worst = std::max(worst, ms);
      rows = menu ? menu->items.size() : 0;
    }
  }
  std::printf("typing: \"@main\" over %zu kept paths, the slowest key with its menu %.2f ms, %zu rows (goal under 5 ms)\n",
              rz::kProjectFilesMax, worst, rows);
  if (rows != 50) std::printf("typing: wrong result\n");
  return worst < 5 && rows == 50 ? 0 : 1;
}

}  // namespace

int main() {
  int status = 0;
  double per_mb[3] = {};
  const double sizes_mb[3] = {0.5, 5, 50};
  for (int i = 0; i < 3; ++i) {
    const std::string text = bench_paste_text(static_cast<std::size_t>(sizes_mb[i] * 1024 * 1024));
    double best = 1e9;
    for (int round = 0; round < 3; ++round) best = std::min(best, bench_paste_ms(text));
    per_mb[i] = best / sizes_mb[i];
    std::printf("typing: a %.1f MB paste folded, expanded and pruned in %.1f ms (%.1f ms a MB)%s\n", sizes_mb[i], best,
                per_mb[i], i == 1 ? " (goal under 100 ms)" : "");
    if (i == 1 && best >= 100) status = 1;
  }
  // Linear: a MB costs about the same at 50 MB as at 0.5 MB.
  std::printf("typing: 50 MB costs %.2f times as much a MB as 0.5 MB (goal at most 2)\n", per_mb[2] / per_mb[0]);
  if (per_mb[2] > 2 * per_mb[0]) status = 1;
  if (bench_mention_menu() != 0) status = 1;
  return status;
}
