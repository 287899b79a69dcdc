// Runs the window's page script in jsdom over made-up overviews of the woods
// and prints what the page shows for each case, as one JSON object: the
// list's order and quiet rows, the rail's initials, the hello by the hour,
// the palette's last item for typed words, the start card's refusal of empty
// words, toasts pushed out, and the words kept lower case.
//
//   node window_home_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
require("./stand_in_life.cjs"); // first: the script ends with the process that started it
const fs = require("fs");
const path = require("path");

const [jsdomDir, pageFile, scriptFile, figureFile] = process.argv.slice(2);
const { JSDOM } = require(path.join(jsdomDir, "node_modules", "jsdom"));
const page = fs.readFileSync(pageFile, "utf8").replace(/<script[^>]*><\/script>/g, "");
const scripts = require("./window_scripts.js");
// The figure's script goes first: the page's takes the faces' painter from it.
const pageScript = scripts.figureScript(figureFile) + "\n" + scripts.pageScript(scriptFile);
const errors = [];
const NOW = Date.now();
const MIN = 60 * 1000;

function wood(folder, state, minutesAgo, extra) {
  return Object.assign({ path: "/w/" + folder, folder: folder, git: null,
                         last: { state: state, at: NOW - minutesAgo * MIN, name: "task in " + folder, words: "words of " + folder } },
                       extra || {});
}

// A page over `home`, with the hour given and the acts recorded.
function open(home, options) {
  options = options || {};
  const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
  const w = dom.window;
  w.addEventListener("error", (e) => errors.push(String(e.message)));
  const acts = [];
  const shown = { home: false };
  w.fetch = (url) => url === "home"
    ? Promise.resolve({ ok: true, json: () => Promise.resolve(home).then((h) => { shown.home = true; return h; }) })
    : new Promise(() => {});
  if (options.act) w.tovrinAct = (name, body) => { acts.push([name, body]); return Promise.resolve(options.act(name, body)); };
  if (options.hour !== undefined) w.eval("Date.prototype.getHours = function () { return " + options.hour + "; };");
  w.eval(pageScript);
  // The task's stream is open and has said hello, as a live one does at once.
  w.tovrinTaskRead({ kind: "hello", at: Date.now() });
  return { w: w, d: w.document, acts: acts, shown: shown, close: () => w.close() };
}
// Until the page has read its overview and drawn what it asked to draw: a draw
// is asked for an animation frame, so two frames asked after it come after it.
// On a loaded machine a fixed wait could end before the first draw.
async function settle(p) {
  await new Promise((r) => setTimeout(r, 60));
  for (let waited = 0; !p.shown.home && waited < 20000; waited += 10) await new Promise((r) => setTimeout(r, 10));
  await new Promise((r) => p.w.requestAnimationFrame(() => p.w.requestAnimationFrame(() => r())));
}
function key(p, k, o) { p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true }, o || {}))); }
function type(p, field, text) { field.value = text; field.dispatchEvent(new p.w.Event("input", { bubbles: true })); }

async function main() {
  const out = {};

  // Fifteen other woods: twelve listed, those needing the person first, then those at work, then the newest.
  {
    const woods = [wood("here", "done", 1, { this: true })];
    for (let i = 0; i < 15; i++) woods.push(wood("w" + i, i % 5 === 0 ? "needs_you" : i % 4 === 0 ? "working" : "done", i * 3));
    woods.push(wood("gone", "needs_you", 0, { missing: true }));
    const p = open({ woods: woods, needs_you: [], running: [] });
    await settle(p);
    out.order = [...p.d.querySelectorAll("#things .wood")].map((r) => r.getAttribute("data-key"));
    p.close();
  }
  // Quiet rows under "Earlier": done two hours ago is quiet, went wrong half an hour ago is not.
  {
    const p = open({ woods: [wood("old", "done", 120), wood("broke", "went_wrong", 30)] });
    await settle(p);
    out.quiet = [...p.d.querySelectorAll("#things > *")].map((r) =>
      r.className === "earlier" ? "Earlier" : r.getAttribute("data-key") + (r.classList.contains("quiet") ? " quiet" : ""));
    p.close();
  }
  // A quiet row's time ticks in place every second, with nothing drawn again.
  {
    const p = open({ woods: [wood("old", "done", 120)] });
    await settle(p);
    const tick = p.d.querySelector('#things .wood[data-key="w:/w/old"] .end [data-tick]');
    out.tick = { before: tick ? tick.textContent : null };
    if (tick) {
      tick.setAttribute("data-at", String(Date.now() - 3 * 60 * MIN));
      for (let waited = 0; tick.textContent !== "3 h ago" && waited < 5000; waited += 20) await new Promise((r) => setTimeout(r, 20));
      out.tick.after = tick.textContent;
    }
    p.close();
  }
  // The rail's initials.
  for (const [name, woods] of [["two", [wood("site", "done", 1), wood("server", "done", 2)]], ["one", [wood("site", "done", 1)]],
                               ["marks", [wood("_site", "done", 1), wood("9lives", "done", 2)]],
                               ["astral", [wood("\u{20BB7}\u91CE\u5BB6", "done", 1), wood("\u{20BB7}\u7530", "done", 2)]]]) {
    const p = open({ woods: woods });
    await settle(p);
    out["rail_" + name] = [...p.d.querySelectorAll("#r-list button")].map((b) => b.firstChild.textContent + "|" + b.getAttribute("aria-label"));
    p.close();
  }
  // The hello by the local hour.
  out.hello = {};
  for (const hour of [4, 11, 12, 17]) {
    const p = open({ woods: [] }, { hour: hour });
    await settle(p);
    out.hello[hour] = p.d.getElementById("hello").textContent;
    p.close();
  }
  // The palette's last item for typed words, and the start card's refusal of empty words.
  {
    const p = open({ woods: [wood("here", "done", 1, { this: true })] }, { act: (name, body) => ({ ok: true, status: 200, said: "started " + body.task }) });
    await settle(p);
    key(p, "k", { ctrlKey: true });
    const last = () => [...p.d.querySelectorAll("#pal-list .item .label")].map((e) => e.textContent).pop();
    out.palette = {};
    for (const words of ["fix the login", "Refactor it", "what changed?", "tell me a story", "prefix things"]) {
      type(p, p.d.getElementById("pal-input"), words);
      out.palette[words] = last();
    }
    // The palette's input holds 300 whole characters, however many halves they are written in.
    const palInput = p.d.getElementById("pal-input");
    out.paletteMost = [];
    for (const [name, text] of [["plain", "a".repeat(310)], ["wide", "a" + "\u{1F642}".repeat(310)], ["wideFits", "\u{1F642}".repeat(300)]]) {
      type(p, palInput, text);
      out.paletteMost.push({ name: name, limit: palInput.getAttribute("maxlength"), chars: Array.from(palInput.value).length,
                             whole: !/[\uD800-\uDBFF]$/.test(palInput.value) });
    }
    key(p, "Escape");
    p.d.getElementById("r-new").click();
    p.d.querySelector('[data-key="new"] [data-start]').click();
    out.empty = p.d.getElementById("no-why").textContent;
    out.emptyActs = p.acts.length;
    // Four starts, four toasts: the oldest goes.
    for (let i = 1; i <= 4; i++) {
      p.d.getElementById("r-new").click();
      type(p, p.d.getElementById("start-words"), "job " + i);
      p.d.querySelector('[data-key="new"] [data-start="background"]').click();
      await settle(p);
    }
    out.toasts = [...p.d.querySelectorAll("#toasts .toast .words")].map((t) => t.textContent);
    out.starts = p.acts.filter((a) => a[0] === "start").map((a) => a[1]);
    p.close();
  }
  // A lost connection: its words keep their lower-case "tovrin".
  {
    const p = open({ woods: [] });
    await settle(p);
    p.w.tovrinTaskChanged({ connection: "lost", turns: [], order: [], steps: {}, doing: "" });
    await settle(p);
    out.lost = p.d.getElementById("sub").textContent;
    out.lostPill = p.d.getElementById("pill-words").textContent;
    p.close();
  }
  // A task on this computer, done: where words go, what the start card starts with, the pill.
  {
    const p = open({ woods: [wood("here", "done", 1, { this: true })] }, { task: true, act: () => ({ ok: true }) });
    await settle(p);
    const events = [{ type: "task_started", name: "look", model: "m1" }, { type: "step_started", step: 1 },
                    { type: "step_done", step: 1, place: "this computer", cost_micro_credits: 0 },
                    { type: "task_done", outcome: "done", answer: "Looked." }];
    p.w.tovrinTaskRead({ kind: "hello" });
    for (const e of events) p.w.tovrinTaskRead({ kind: "event", event: e });
    await settle(p);
    p.d.getElementById("r-set").click();
    out.where = p.d.getElementById("privacy-where").textContent;
    p.d.getElementById("r-new").click();
    out.startWith = p.d.querySelector('[data-key="new"] .where').textContent;
    out.startButtons = [...p.d.querySelectorAll('[data-key="new"] [data-start]')].map((b) => b.textContent);
    out.donePill = p.d.getElementById("pill-words").textContent;
    // With a plan waiting here, the card starts only in the background.
    p.w.tovrinTaskRead({ kind: "event", event: { type: "plan", steps: [{ step: "read", state: "next" }] } });
    await settle(p);
    p.d.getElementById("r-new").click();
    await settle(p);
    out.startButtonsPlan = [...p.d.querySelectorAll('[data-key="new"] [data-start]')].map((b) => b.textContent);
    p.close();
  }
  // Two woods need the person: the title counts them, the pill opens the first, the keys move and start.
  {
    const p = open({ woods: [wood("here", "done", 1, { this: true }), wood("shop", "needs_you", 5), wood("site", "needs_you", 9),
                             wood("blog", "done", 3)] }, { act: (name, body) => ({ ok: true, said: "started " + body.task }) });
    await settle(p);
    out.title = p.d.title;
    p.d.getElementById("pill").click();
    out.pillOpened = p.d.querySelector("#things .wood.open").getAttribute("data-key");
    out.pillSaid = p.d.querySelector("#answers .answer").textContent;
    out.crumb = p.d.getElementById("crumb-more").textContent;
    p.d.querySelector("#things .wood.open .body button").click();
    out.startIn = p.d.getElementById("start-in").value;
    key(p, "Escape");
    key(p, "Escape");
    out.afterEscape = p.d.querySelectorAll("#things .wood.open").length;
    key(p, "j");
    key(p, "j");
    out.focused = p.d.activeElement.getAttribute("data-key");
    key(p, "k");
    out.focusedUp = p.d.activeElement.getAttribute("data-key");
    p.d.getElementById("r-new").click();
    const words = p.d.getElementById("start-words");
    type(p, words, "tidy the shop");
    words.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
    await settle(p);
    out.ctrlEnter = p.acts.filter((a) => a[0] === "send" || a[0] === "start").map((a) => a[0] + " " + JSON.stringify(a[1]));
    p.close();
  }
  // A pass keeps the rows by their key: moved into place, their words changed
  // in place, a row that left removed; an unchanged pass changes nothing in
  // them; a kept row answers its click once; the start card's field keeps what
  // is typed in it and the focus.
  {
    const home = { woods: [wood("here", "done", 1, { this: true }), wood("a", "done", 10), wood("b", "done", 20),
                           wood("gone", "done", 30)] };
    const p = open(home, { act: () => ({ ok: true }) });
    await settle(p);
    const rowOf = (k) => p.d.querySelector('#things [data-key="w:/w/' + k + '"]');
    const before = { a: rowOf("a"), b: rowOf("b"), gone: rowOf("gone") };
    const again = () => p.d.dispatchEvent(new p.w.Event("visibilitychange"));
    const changed = [];
    const note = (records) => records.forEach((r) => {
      const at = r.target.nodeType === 1 ? r.target : r.target.parentNode;
      const inRow = at && at.closest && at.closest('[data-key^="w:"]');
      if (inRow) changed.push(inRow.getAttribute("data-key") + " " + r.type);
    });
    const watcher = new p.w.MutationObserver(note);
    watcher.observe(p.d.getElementById("things"), { subtree: true, childList: true, attributes: true, characterData: true });
    again();
    await settle(p);
    note(watcher.takeRecords());
    out.keptUnchanged = changed.slice();
    watcher.disconnect();
    home.woods = [wood("here", "done", 1, { this: true }), wood("b", "needs_you", 20), wood("c", "done", 1),
                  Object.assign(wood("a", "done", 10), { last: Object.assign(wood("a", "done", 10).last, { words: "new words of a" }) })];
    again();
    await settle(p);
    out.keptOrder = [...p.d.querySelectorAll("#things .wood")].map((r) => r.getAttribute("data-key"));
    out.kept = { a: rowOf("a") === before.a, b: rowOf("b") === before.b, goneOnPage: before.gone.isConnected };
    out.keptWords = rowOf("a").querySelector(".now").textContent;
    out.keptClass = rowOf("b").classList.contains("st-needs");
    rowOf("b").click();
    await settle(p);
    out.keptClickOpens = p.d.querySelectorAll("#things .wood.open").length + " " + (rowOf("b").classList.contains("open"));
    key(p, "Escape");
    p.d.getElementById("r-new").click();
    await settle(p);
    const field = p.d.getElementById("start-words");
    field.focus();
    field.value = "half a thou";
    again();
    await settle(p);
    const after = p.d.getElementById("start-words");
    out.keptField = { same: after === field, words: after.value, focused: p.d.activeElement === field };
    p.close();
  }
  // The start card: 2,000 whole characters at most, and Ctrl+Enter starts it
  // from its folder choice too; the palette's "Who sees this window" opens the
  // panel when picked with the pointer.
  {
    const p = open({ woods: [wood("here", "done", 1, { this: true }), wood("shop", "done", 5)] },
                   { act: (name, body) => ({ ok: true, said: "started " + body.task }) });
    await settle(p);
    p.d.getElementById("r-new").click();
    await settle(p);
    const field = p.d.getElementById("start-words");
    type(p, field, "\u{20BB7}".repeat(2001));
    out.startMost = { chars: Array.from(field.value).length, whole: !/[\uD800-\uDBFF]$/.test(field.value) };
    type(p, field, "tidy the shop");
    const pick = p.d.getElementById("start-in");
    pick.value = "/w/shop";
    pick.dispatchEvent(new p.w.Event("change", { bubbles: true }));
    await settle(p);
    const picked = p.d.getElementById("start-in");
    picked.focus();
    picked.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
    await settle(p);
    out.ctrlEnterFromFolder = p.acts.filter((a) => a[0] === "send" || a[0] === "start").map((a) => a[0] + " " + JSON.stringify(a[1]));
    key(p, "k", { ctrlKey: true });
    type(p, p.d.getElementById("pal-input"), "who sees");
    const item = [...p.d.querySelectorAll("#pal-list .item")].filter((i) => i.querySelector(".label").textContent === "Who sees this window")[0];
    if (item) item.click();
    out.panelFromPalette = { found: !!item, open: !p.d.getElementById("settings").hidden, palette: !p.d.getElementById("pal").hidden };
    p.close();
  }
  // Others at work: a wood counts once however many of its tasks run, and this
  // window's own entry and its wood's background tasks are not elsewhere.
  {
    const p = open({ woods: [wood("here", "done", 1, { this: true }), wood("shop", "working", 2), wood("site", "done", 3)],
                     running: [{ path: "/w/here", background: false }, { path: "/w/here", background: true },
                               { path: "/w/shop", background: true }, { path: "/w/shop", background: true }] });
    await settle(p);
    out.elsewhere = { line: p.d.getElementById("sub").textContent, pill: p.d.getElementById("pill-words").textContent };
    p.close();
  }
  out.errors = errors;
  // The pages' own timers (their polling, a pending draw) end with them.
  process.stdout.write(JSON.stringify(out) + "\n", () => process.exit(0));
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ errors: errors.concat([String(e && e.stack || e)]) }) + "\n", () => process.exit(0));
});
