// The window's scripts as the jsdom cases run them, as classic scripts of the
// page: the figure's module (figure.js) with what it exports put in
// `window.__figureModule`, and the page's script with its import of the
// figure's names read from there (so the figure's script goes first).
"use strict";
const fs = require("fs");

function figureScript(file) {
  const text = fs.readFileSync(file, "utf8");
  const names = [...text.matchAll(/^export (?:function|const|let|var) ([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]);
  return "(function () {\n" + text.replace(/^export /gm, "") + "\nwindow.__figureModule = { " + names.join(", ") + " };\n})();";
}
function pageScript(file) {
  const text = fs.readFileSync(file, "utf8");
  const out = text.replace(/^import \{([^}]*)\} from "\.\/figure\.js";$/m, "var {$1} = window.__figureModule;");
  if (out === text) throw new Error("the page's script doesn't import the figure's names as the cases expect");
  return out;
}
module.exports = { figureScript, pageScript };
