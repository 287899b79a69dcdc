// Runs the window's home, task and figure scripts in jsdom over a made-up
// stream and prints, as one JSON object, what the assistant's bubble over the
// list shows as a thing opens and closes (its words, a card waiting for the
// person's yes, answered from the bubble once), whether the figure's words
// fade while a thing is open (and, with reduced motion, are hidden at once),
// and where the chips sit for given bottoms of the words' last line.
//
//   node window_bubble_cases.js JSDOM_DIR PAGE.html HOME.js TASK.js FIGURE.js
"use strict";
const fs = require("fs");
const path = require("path");

const [jsdomDir, pageFile, homeFile, taskFile, figureFile] = process.argv.slice(2);
const { JSDOM } = require(path.join(jsdomDir, "node_modules", "jsdom"));
const page = fs.readFileSync(pageFile, "utf8").replace(/<script[^>]*><\/script>/g, "");
// The page imports figure.js from its own address; here the module is the
// served file evaluated in the page, handed to that import.
const homeScript = fs.readFileSync(homeFile, "utf8").replace('import(base + "figure.js")', "Promise.resolve(window.__figureModule)");
const taskScript = fs.readFileSync(taskFile, "utf8");
const figureScript = "(function () {\n" + fs.readFileSync(figureFile, "utf8").replace(/^export /gm, "") +
                     "\nwindow.__figureModule = { createCompanion: createCompanion };\n})();";
const errors = [];
const NOW = Date.now();
const ANSWER = { text: "It can stop after this step.", text_html: "<p>It can stop after this step.</p>",
                 action: { action: "undo", task: "build it", path: "/w/here", this: true } };

function open(options) {
  options = options || {};
  const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
  const w = dom.window;
  w.addEventListener("error", (e) => errors.push(String(e.message)));
  if (options.reduced)
    w.matchMedia = (q) => ({ matches: /reduce/.test(q), media: q, addEventListener() {}, removeEventListener() {} });
  const acts = [];
  const home = { woods: [{ path: "/w/here", folder: "here", this: true, git: null,
                           last: { state: "working", at: NOW, name: "build it", words: "working" } }] };
  w.fetch = (url) => {
    if (url === "home") return Promise.resolve({ ok: true, json: () => Promise.resolve(home) });
    if (url === "ask") return Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve(JSON.stringify(ANSWER)) });
    return new Promise(() => {});
  };
  w.tovrinAct = (name, body) => { acts.push([name, body]); return Promise.resolve({ ok: true, status: 200, said: "done" }); };
  w.eval(figureScript);
  w.eval(taskScript);
  w.eval(homeScript);
  const feed = (m) => w.tovrinTaskRead(Object.assign({ at: NOW }, m));
  const event = (e, extra) => feed(Object.assign({ kind: "event", event: e }, extra || {}));
  feed({ kind: "hello" });
  event({ type: "task_started", name: "build it", folder: "/w/here" });
  event({ type: "step_started", step: 1 });
  return { w, d: w.document, acts, feed, event, close: () => w.close() };
}
const settle = (ms) => new Promise((r) => setTimeout(r, ms || 60));
async function until(what, ms) {
  for (let waited = 0; waited < (ms || 5000); waited += 20) { if (what()) return true; await settle(20); }
  return false;
}
function bubble(p) {
  const b = p.d.getElementById("bubble");
  return { shown: !b.hidden, kind: b.getAttribute("data-kind"), words: b.querySelector(".words") ? b.querySelector(".words").textContent : null,
           what: b.querySelector(".what") ? b.querySelector(".what").textContent : null,
           buttons: [...b.querySelectorAll("button")].map((x) => x.textContent) };
}
function words(p) {
  const l = p.d.querySelector("#stage .fig-words");
  return l ? { opacity: l.style.opacity, hidden: l.hidden, transition: l.style.transition } : null;
}
function ask(p, text) {
  p.d.getElementById("composer").value = text;
  [...p.d.querySelectorAll("#assistant button")].filter((b) => b.textContent === "Ask")[0].click();
}

async function main() {
  const out = {};

  // Words, then a card waiting for a yes, with the task open and closed.
  {
    const p = open();
    out.figure = await until(() => p.w.tovrinFigure);
    await settle();
    ask(p, "can it stop?");
    await until(() => p.d.querySelector("#answers .card[data-waiting]"));
    await settle();
    out.closed = { bubble: bubble(p), words: words(p) };
    p.d.querySelector('#woods .wood[data-key="live"]').click();
    await settle();
    out.openWithCard = { bubble: bubble(p), words: words(p) };
    // Answered in the bubble: one act, and neither copy waits any more.
    const yes = p.d.querySelector("#bubble button.yes");
    yes.click();
    yes.click();
    await settle();
    const card = p.d.querySelector("#answers .card");
    out.answered = { acts: p.acts.filter((a) => a[0] !== "mark"), bubble: bubble(p), cardWaits: card.hasAttribute("data-waiting"),
                     cardButtons: [...card.querySelectorAll("button")].map((b) => b.disabled) };
    card.querySelector("button.yes").click();
    await settle();
    out.answeredAgain = p.acts.filter((a) => a[0] !== "mark").length;
    // Words said while it is open show in the bubble too.
    p.d.getElementById("stage").querySelector("canvas.figure").click();
    await settle();
    out.poked = bubble(p);
    out.figureWords = p.w.tovrinFigure.state.words;
    // Closed again: no bubble, the words back.
    p.d.querySelector('#woods .wood[data-key="live"]').click();
    await settle();
    out.closedAgain = { bubble: bubble(p), words: words(p) };
    // The workbench: no bubble, and the words aren't faded there (the figure pauses).
    p.d.querySelector('#woods .wood[data-key="live"]').click();
    await settle();
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "w", bubbles: true }));
    await settle();
    out.workbench = { open: !p.d.getElementById("wb").hidden, bubble: bubble(p), words: words(p) };
    // "Not now" from the column's copy clears the bubble's copy too.
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    ask(p, "can it stop now?");
    await until(() => p.d.querySelector("#answers .card[data-waiting]"));
    await settle();
    out.secondCard = bubble(p);
    p.d.querySelector("#answers .card[data-waiting] button.no").click();
    await settle();
    out.notNow = { acts: p.acts.filter((a) => a[0] !== "mark"), bubble: bubble(p) };
    // The chips follow the words' last line, clamped both ways.
    const stage = p.d.getElementById("stage"), chips = p.d.querySelector("#assistant .chips");
    Object.defineProperty(stage, "clientHeight", { value: 400, configurable: true });
    out.chipsInStage = chips.parentNode === stage;
    out.chips = [0, 40, 100, 160, 500].map((y) => { p.w.tovrinFigure.onFlowEnd(y); return chips.style.top; });
    Object.defineProperty(stage, "clientHeight", { value: 200, configurable: true });
    p.w.tovrinFigure.onFlowEnd(120);
    out.chipsShortStage = chips.style.top;
    p.close();
  }
  // Reduced motion: the words are hidden at once, with no fade, and come back.
  {
    const p = open({ reduced: true });
    await until(() => p.w.tovrinFigure);
    await settle();
    p.d.querySelector('#woods .wood[data-key="live"]').click();
    await settle();
    out.reducedOpen = words(p);
    p.d.querySelector('#woods .wood[data-key="live"]').click();
    await settle();
    out.reducedClosed = words(p);
    p.close();
  }
  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stdout.write(JSON.stringify({ errors: [String(e && e.stack || e)] }) + "\n"); process.exit(0); });
