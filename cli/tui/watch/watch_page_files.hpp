// The window's own files, as they stand in cli/tui/watch/page: made into these
// constants at build time (cli/tui/CMakeLists.txt, cmake/Embed.cmake), each
// the file's bytes exactly. Nothing of the window is loaded from the network;
// watch_assets.cpp and watch_home.hpp give them out as the server serves them.
#pragma once

#include <string_view>

namespace tovrin::tui::watch::page {

/// The window page (window.html): its values are "{preview}", "{versions}",
/// "{index}" and "{folder}", and "{style}" stands for window.css.
extern const std::string_view kWindowTemplate;
/// The window page's style (window.css), put in the page's own style element.
extern const std::string_view kWindowStyle;
/// The preview's page while the project has no index.html (nothing.html).
extern const std::string_view kNothingPage;

/// The window page's script (task.js and home/*.js, joined in order into
/// page.js, loaded as a module). First the task from the stream: the watched
/// task rebuilt from the window's event stream (its turns, steps, calls,
/// edits, commands and answers) and what it is doing now in words, kept in
/// `window.tovrinTask`, with `window.tovrinTaskChanged` told of each change.
/// Then the home, which finds the page's parts by their ids and draws from
/// the task: the rail of the woods with their peeks, the header's brand and
/// trail, the woods listed with their last tasks, the greeting and the pill,
/// a wood opened in place, the task's trail and surface, the card that starts
/// a task, the palette, toasts, tips, the "Who sees this window" panel, the
/// keyboard, and the assistant with its chips, answers and cards. Every value
/// reaches the page as text; the assistant's HTML answers pass a strict list
/// of tags first. It asks nothing of any address but its own.
extern const std::string_view kPageScript;
/// The act script (act.js): defines `tovrinAct(name, body)`.
extern const std::string_view kActScript;
/// The assistant's figure (figure.mjs, served as figure.js): a
/// television-headed figure in a small 3D scene, drawn as text art, with its
/// words laid out along its outline. A module of its own that loads the 3D and
/// the text-layout libraries from the window's own addresses; without the 3D
/// library (or without a GPU) the page keeps its flat face, and without the
/// text-layout library the words are a plain block.
extern const std::string_view kFigureScript;
/// The script every HTML page of the preview gets (preview.js): what the page
/// logs, its errors and its load time, and the element picked in it, told to
/// the window. "%KEY%" (quoted) and "%PORT%" are filled in when it is served.
extern const std::string_view kPreviewScript;

}  // namespace tovrin::tui::watch::page
