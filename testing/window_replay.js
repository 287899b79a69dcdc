// Replays a recorded event stream of the window into its page script
// in jsdom, without a browser, and prints what they rebuilt as one
// JSON report: the task's turns, steps, calls and answer, and the text of the
// live task's trail as the home draws it.
//
//   node window_replay.js JSDOM_DIR PAGE_HTML PAGE_JS FIGURE_JS EVENTS
//
// EVENTS is the stream as the window sent it (server-sent events: "data:"
// lines, a blank line after each message).
"use strict";
require("./stand_in_life.cjs"); // first: the script ends with the process that started it
const fs = require("fs");
const path = require("path");

const [jsdomDir, pageFile, scriptFile, figureFile, eventsFile] = process.argv.slice(2);
const scripts = require("./window_scripts.js");
const { JSDOM } = require(path.join(jsdomDir, "node_modules", "jsdom"));

function messages(text) {
  const out = [];
  for (const block of text.split(/\r?\n\r?\n/)) {
    const data = block.split(/\r?\n/).filter((l) => l.startsWith("data:")).map((l) => l.slice(5).replace(/^ /, ""));
    if (!data.length) continue;
    try { out.push(JSON.parse(data.join("\n"))); } catch (e) { /* not one of ours */ }
  }
  return out;
}

const page = fs.readFileSync(pageFile, "utf8").replace(/<script[^>]*><\/script>/g, "");
const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/" });
const w = dom.window;
const errors = [];
w.addEventListener("error", (e) => errors.push(String(e.message)));
w.fetch = () => new Promise(() => {});
w.requestAnimationFrame = (f) => setTimeout(f, 0);
// The home draws on the next frame: the live row is there a moment after the replay.
const drawn = () => new Promise((r) => setTimeout(r, 50));

async function replay() {
  w.eval(scripts.figureScript(figureFile));
  w.eval(scripts.pageScript(scriptFile));
  const recorded = messages(fs.readFileSync(eventsFile, "utf8"));
  for (const m of recorded) w.tovrinTaskRead(m);
  await drawn();
  const row = w.document.querySelector('#things [data-key="live"]');
  if (row) row.click();
  const T = w.tovrinTask;
  const trail = w.document.querySelector("#things .body.trail");
  const report = {
    messages: recorded.length,
    outcome: T.outcome,
    turns: T.turns.map((t) => ({ text: t.text, steps: t.steps, answer: t.answer })),
    steps: T.order.map((n) => ({
      n,
      texts: T.steps[n].texts.map((x) => x.text),
      calls: T.steps[n].calls.map((c) => ({ id: c.id, tool: c.tool, arguments: c.arguments, ok: c.ok, summary: c.summary })),
    })),
    // The task's words on its row, each node of the trail by its title, and the surface under it.
    trail: trail ? [row.querySelector(".task").textContent].concat(
      [...trail.querySelectorAll(".trail-row .tnode")].map((e) => e.getAttribute("title")),
      [...trail.querySelectorAll(".surface")].map((e) => e.textContent)) : null,
    errors,
  };
  return report;
}

// The page's own timers (its polling, a pending draw) end with it.
replay().then(
  (report) => process.stdout.write(JSON.stringify(report) + "\n", () => process.exit(0)),
  (e) => process.stdout.write(JSON.stringify({ errors: errors.concat([String(e && e.stack || e)]) }) + "\n",
                              () => process.exit(0)));
