// Writes the C++ source that carries the window's 3D and text-layout library
// files and its fonts (as scripts/install-deps took them out of their pinned
// packages) into the program, each with its type, for the window's routes.
//
//   node scripts/window-libs.js LIBS_DIR OUT.cpp
"use strict";
const fs = require("fs");
const path = require("path");

const [dir, out] = process.argv.slice(2);
const files = [];
function walk(lib, from, rel) {
  for (const name of fs.readdirSync(from).sort()) {
    const full = path.join(from, name), inside = rel ? rel + "/" + name : name;
    if (fs.statSync(full).isDirectory()) walk(lib, full, inside);
    else if (name === "LICENSE" || name.endsWith(".js") || (lib === "fonts" && (name.endsWith(".woff2") || name.endsWith(".txt")))) files.push({ lib, name: inside, bytes: fs.readFileSync(full) });
  }
}
for (const lib of ["three", "pretext", "fonts"]) walk(lib, path.join(dir, lib), "");
if (!files.some((f) => f.lib === "three" && f.name === "three.module.min.js") || !files.some((f) => f.lib === "pretext" && f.name === "layout.js") ||
    !files.some((f) => f.lib === "fonts" && f.name === "figtree-latin.woff2"))
  throw new Error(dir + " lacks the libraries' files: run scripts/install-deps");

const parts = ["// Made by scripts/window-libs.js from the pinned packages; not edited by hand.",
               "#include \"cli/tui/watch/watch_home.hpp\"", "", "namespace tovrin::tui::watch {", "", "namespace {", ""];
files.forEach((f, i) => {
  const hex = [];
  for (let at = 0; at < f.bytes.length; at += 40)
    hex.push(Array.from(f.bytes.subarray(at, at + 40), (b) => "0x" + b.toString(16)).join(","));
  parts.push("const unsigned char kFile" + i + "[] = {" + (hex.length ? hex.join(",\n") : "0") + "};");
});
parts.push("", "struct LibEntry { std::string_view lib, name; const unsigned char* bytes; std::size_t size; };", "",
           "const LibEntry kFiles[] = {");
files.forEach((f, i) => parts.push("    {" + JSON.stringify(f.lib) + ", " + JSON.stringify(f.name) + ", kFile" + i + ", " + f.bytes.length + "},"));
parts.push("};", "", "}  // namespace", "",
           "std::optional<WindowLibFile> window_lib_file(std::string_view lib, std::string_view name) {",
           "  for (const LibEntry& e : kFiles)",
           "    if (e.lib == lib && e.name == name)",
           "      return WindowLibFile{std::string_view(reinterpret_cast<const char*>(e.bytes), e.size),",
           "                           lib == \"fonts\" ? (name.ends_with(\".woff2\") ? \"font/woff2\" : \"text/plain; charset=utf-8\")",
           "                           : name.ends_with(\".js\") ? \"text/javascript; charset=utf-8\" : \"text/plain; charset=utf-8\"};",
           "  return std::nullopt;", "}", "", "}  // namespace tovrin::tui::watch", "");
fs.writeFileSync(out + ".tmp", parts.join("\n"));
fs.renameSync(out + ".tmp", out);
