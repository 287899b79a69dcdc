// Runs a page as the project's preview served it, with the window's script in
// it, in jsdom, and prints what the script told the window as one JSON object:
// a long console line and a picked element's texts (each as its count of
// characters and whether it is the whole first part of what was cut), and
// where a picked SVG element of a camel-case name stands among its kind, and
// whether the page's own console.log still runs for an argument nothing can write.
//
//   node preview_cases.js JSDOM_DIR PAGE.html URL
"use strict";
require("./stand_in_life.cjs"); // first: the script ends with the process that started it
const fs = require("fs");
const path = require("path");

const [jsdomDir, pageFile, url] = process.argv.slice(2);
const { JSDOM, VirtualConsole } = require(path.join(jsdomDir, "node_modules", "jsdom"));
const page = fs.readFileSync(pageFile, "utf8");
const key = (page.match(/var k="([^"]*)"/) || [])[1];
const origin = (page.match(/o=\["(http:\/\/127\.0\.0\.1:\d+)"/) || [])[1];
const errors = [];
if (!key || !origin) errors.push("the page holds no preview script");

const sent = [];
// What reaches the page's own console: a wrapped call must still get there.
const own = [];
const pageConsole = new VirtualConsole();
pageConsole.on("log", (...args) => own.push(args.length));
const dom = new JSDOM(page, {
  url: url,
  runScripts: "dangerously",
  // The page's own console writes nowhere: only what reaches the window is read.
  virtualConsole: pageConsole,
  // The page's frame is the top here: what it posts to its parent is kept.
  beforeParse(w) { w.postMessage = (message, to) => sent.push({ message: JSON.parse(JSON.stringify(message)), to: to }); },
});
const w = dom.window;
w.addEventListener("error", (e) => errors.push(String(e.message)));

// A character outside the first plane: two UTF-16 units.
const E = "\u{1F600}";
const chars = (t) => Array.from(String(t)).length;
const firstChars = (t, n) => Array.from(String(t)).slice(0, n).join("");
const cutReport = (got, whole, n) => ({ chars: chars(got), whole: got === firstChars(whole, n) });

const report = { errors: errors };
const last = () => sent.length ? sent[sent.length - 1] : null;

w.console.log(E.repeat(2500));
const line = last();
report.console = line && line.message.tovrin === "console" ? cutReport(line.message.text, E.repeat(2500), 2000) : null;

// An argument neither JSON nor String can write (a looped object without a
// prototype): the page's own console.log still runs, and nothing is thrown at it.
const looped = w.eval("(function(){var o=Object.create(null);o.self=o;return o;})()");
const ownBefore = own.length;
let threw = null;
try { w.console.log(looped); } catch (e) { threw = String(e); }
report.unwritable = { threw: threw, reached: own.length - ownBefore };

const d = w.document;
const button = d.createElement("button");
button.setAttribute("title", E.repeat(300));
button.textContent = E.repeat(200);
d.body.appendChild(button);
d.body.insertAdjacentHTML("beforeend",
  '<svg><linearGradient id="a"></linearGradient><linearGradient id="b"></linearGradient></svg>');

w.dispatchEvent(new w.MessageEvent("message", { data: { tovrin: "pick", key: key, on: true }, origin: origin, source: w }));
button.click();
const picked = last();
if (picked && picked.message.tovrin === "pick" && !picked.message.cancel) {
  const m = picked.message;
  report.text = cutReport(m.text, E.repeat(200), 160);
  report.start = cutReport(m.start, button.outerHTML, 400);
  const title = (m.attrs || []).find((a) => a[0] === "title");
  report.title = title ? cutReport(title[1], E.repeat(300), 200) : null;
}
d.getElementById("b").dispatchEvent(new w.MouseEvent("click", { bubbles: true, cancelable: true }));
const svg = last();
if (svg && svg.message.tovrin === "pick" && svg !== picked)
  report.svg = { tag: svg.message.tag, index: svg.message.index, same: svg.message.same };

process.stdout.write(JSON.stringify(report) + "\n");
