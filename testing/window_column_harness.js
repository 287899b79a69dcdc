// What the jsdom cases of the assistant's column share: the window's page
// and figure scripts loaded from the files the test saved (named on the command
// line: JSDOM_DIR PAGE.html PAGE.js FIGURE.js), a page over made-up woods
// and streams, and the readings of the column the cases check.
"use strict";
require("./stand_in_life.cjs"); // first: the script ends with the process that started it
const fs = require("fs");
const path = require("path");

const [jsdomDir, pageFile, scriptFile, figureFile] = process.argv.slice(2);
const { JSDOM } = require(path.join(jsdomDir, "node_modules", "jsdom"));
const page = fs.readFileSync(pageFile, "utf8").replace(/<script[^>]*><\/script>/g, "");
const scripts = require("./window_scripts.js");
const pageScriptRead = scripts.pageScript(scriptFile);
const pageScript = pageScriptRead.replace('import(base + "figure.js")', "Promise.resolve(window.__figureModule)");
// The page where the figure's module doesn't load: the flat face stays.
const pageScriptFlat = pageScriptRead.replace('import(base + "figure.js")', 'Promise.reject(new Error("no figure here"))');
const figureScript = scripts.figureScript(figureFile);
const errors = [];
const NOW = Date.now();
const HERE = { path: "/w/here", folder: "here", this: true, git: null, last: { state: "working", at: NOW, name: "build it", words: "working" } };
const ELSEWHERE = { path: "/w/there", folder: "there", git: null, last: { state: "done", at: NOW, name: "tidy", words: "tidied" } };

// Pages on the cases' own clock: it moves only by what `settle` waits, so what
// the page decides by the time since it opened (a node arriving once the page
// settled moves in) is the same however slowly the machine runs the cases.
const clocks = [];

// A page over `woods`; `act` false leaves it without the act function, and
// `actAnswer` (name, body) answers its acts;
// `reducedMotion` makes the page one that asks for less motion; `figure`
// false leaves it without the figure's module; `clock` puts
// it on the cases' own clock, which the page's `tick` (ms) also moves, with no wait.
function open(options) {
  options = options || {};
  const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
  const w = dom.window;
  let clock = null;
  if (options.clock) {
    clock = { at: Date.now() };
    clocks.push(clock);
    w.Date.now = () => clock.at;
  }
  w.addEventListener("error", (e) => errors.push(String(e.message)));
  const acts = [], asks = [];
  const home = { woods: options.woods || [HERE] };
  w.fetch = (url, init) => {
    if (url === "home") return Promise.resolve({ ok: true, json: () => Promise.resolve(home) });
    if (url === "ask") {
      asks.push(JSON.parse(init.body));
      const answer = options.answer || { text: "Fine.", text_html: "<p>Fine.</p>" };
      return Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve(JSON.stringify(answer)) });
    }
    return new Promise(() => {});
  };
  if (options.act !== false)
    w.tovrinAct = (name, body) => {
      acts.push([name, body]);
      if (options.actAnswer) return options.actAnswer(name, body);
      return Promise.resolve(options.refuse ? { ok: false, status: 409, why: "it can't take words just now" } : { ok: true, status: 200, said: "done" });
    };
  if (options.reducedMotion) w.matchMedia = (q) => ({ matches: /prefers-reduced-motion: reduce/.test(q), media: q });
  w.eval(figureScript);
  w.eval(options.figure === false ? pageScriptFlat : pageScript);
  const feed = (m) => w.tovrinTaskRead(Object.assign({ at: w.Date.now() }, m));
  const event = (e, extra) => feed(Object.assign({ kind: "event", event: e }, extra || {}));
  if (options.task !== false) {
    feed({ kind: "hello" });
    feed({ kind: "you", text: "build it" });
    event({ type: "task_started", name: "build it", folder: "/w/here" });
    event({ type: "step_started", step: 1 });
  }
  return { w, d: w.document, acts: () => acts.filter((a) => a[0] !== "mark"), asks, feed, event, close: () => w.close(),
           tick: (ms) => { if (clock) clock.at += ms; } };
}
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const settle = (ms) => {
  for (const clock of clocks) clock.at += ms || 60;
  return wait(ms || 60);
};
// Waiting for something leaves the cases' own clock where it is.
async function until(what, ms) {
  for (let waited = 0; waited < (ms || 5000); waited += 20) { if (what()) return true; await wait(20); }
  return false;
}
function chips(p) { return [...p.d.querySelectorAll("#companion .chips button")].map((b) => b.textContent); }
function primary(p) { const b = p.d.querySelector("#companion .chips button.primary"); return b ? b.textContent : null; }
async function press(p, label) {
  const b = [...p.d.querySelectorAll("#companion .chips button")].filter((x) => x.textContent === label)[0];
  if (!b) return false;
  b.click();
  await settle();
  return true;
}
function words(p) { return p.w.tovrinFigure ? p.w.tovrinFigure.state.words : null; }
function mood(p) { return p.d.getElementById("companion").getAttribute("data-mood"); }
function bubble(p) {
  const b = p.d.getElementById("bubble");
  return { shown: !b.hidden, kind: b.getAttribute("data-kind"), what: b.querySelector(".what") ? b.querySelector(".what").textContent : null,
           more: b.querySelector(".caution") ? b.querySelector(".caution").textContent : null,
           buttons: [...b.querySelectorAll("button")].map((x) => x.textContent) };
}
function toasts(p) { return [...p.d.querySelectorAll("#toasts .toast .words")].map((t) => t.textContent); }
function ask(p, text) {
  p.d.getElementById("ask-input").value = text;
  p.d.querySelector("#composer button[type=submit]").click();
}
async function ready(p) { await until(() => p.w.tovrinFigure); await settle(800); }

module.exports = { errors, NOW, HERE, ELSEWHERE, open, settle, until, chips, primary, press, words, mood, bubble, toasts, ask, ready };
