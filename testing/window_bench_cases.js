// Runs the window's page script in jsdom over a made-up stream and
// prints what the page shows, as one JSON object: the workbench (who is on
// it, the files' tabs, the file being written, Escape, the remembered flag),
// the helpers' corner, the palette's offers with a task, the context view and
// its act, the plan answered by its keys, the written page's frame, the
// changes view's limits, and the rail's faces.
//
//   node window_bench_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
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

function open(act) {
  const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
  const w = dom.window;
  w.addEventListener("error", (e) => errors.push(String(e.message)));
  const acts = [];
  const home = { woods: [{ path: "/w/here", folder: "here", this: true, git: null,
                           last: { state: "working", at: NOW, name: "the task", words: "working" } }] };
  w.fetch = (url) => url === "home" ? Promise.resolve({ ok: true, json: () => Promise.resolve(home) }) : new Promise(() => {});
  w.tovrinAct = (name, body) => { acts.push([name, body]); return Promise.resolve(act ? act(name, body) : { ok: true, status: 200 }); };
  w.eval(pageScript);
  const feed = (m) => w.tovrinTaskRead(Object.assign({ at: NOW }, m));
  const event = (e, extra) => feed(Object.assign({ kind: "event", event: e }, extra || {}));
  return { w, d: w.document, acts, feed, event, close: () => w.close() };
}
const settle = () => new Promise((r) => setTimeout(r, 60));
// Waits for what the page does at a time of its own (the assistant's hello, 0.7 s
// after it opens): until `check()` holds, looking every 20 ms, at most 60 s.
async function until(check, what) {
  for (const end = Date.now() + 60000; !check();) {
    if (Date.now() > end) throw new Error("waited 60 s for " + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}
// The assistant's hello said, so what it says next stands above it and the
// hello's own moves are made.
const greeted = (p) => until(() => p.d.querySelector("#answers .answer"), "the assistant's hello");
function key(p, k, o) { p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true }, o || {}))); }
const texts = (p, q) => [...p.d.querySelectorAll(q)].map((e) => e.textContent);
const lines = (n, kind) => Array.from({ length: n }, (_, i) => ({ kind: kind || "+", number: i + 1, text: "line " + i }));

async function main() {
  const out = {};

  // A working task with an edit, two helpers (one done) and a file being written.
  {
    const p = open();
    p.feed({ kind: "hello" });
    // Its hello opens a workbench it remembers: said first, it can't redraw the one opened below.
    await greeted(p);
    p.event({ type: "task_started", name: "build it", folder: "/w/here" });
    p.event({ type: "step_started", step: 1 });
    p.event({ type: "tool_call", id: "c1", tool: "write", arguments: JSON.stringify({ path: "site/index.html" }) });
    p.event({ type: "edit", path: "site/index.html", added: 3, removed: 1, lines: [{ kind: "-", text: "old" }].concat(lines(3)) },
            { highlighted: ["old", "<span class=\"hl-tag\">line 0</span><script>x()</script>", "line 1", "line 2"] });
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "step_started", step: 2 });
    p.event({ type: "helper_started", helper: 1, kind: "reviewer", job: "read the tests", step: 2 });
    p.event({ type: "helper_started", helper: 2, job: "look at the styles", writes: true, step: 2 });
    p.event({ type: "helper_step", helper: 2, doing: "reading style.css", tokens: { read: 12500 }, cost_micro_credits: 3000 });
    p.event({ type: "helper_done", helper: 1, outcome: "done", report: "The tests pass.\nAll of them." });
    p.feed({ kind: "partial", part: "call", tool: "write", path: "app.js", last: ["let a = 1;", "let b = 2;"], lines: 2,
             doing: "writing app.js \u00b7 2 lines" });
    await settle();
    out.doing = p.w.tovrinTask.doing;
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.corner = p.d.getElementById("corner").hidden ? null : p.d.getElementById("corner").textContent;
    out.cornerFaces = p.d.querySelectorAll("#corner canvas.face").length;
    out.pillHidden = p.d.getElementById("pill").hidden;
    key(p, "k", { ctrlKey: true });
    out.palette = texts(p, "#pal-list .item .label");
    key(p, "Escape");
    key(p, "w");
    await settle();
    const wb = p.d.getElementById("wb");
    out.wbShown = !wb.hidden;
    out.wbClass = p.d.documentElement.classList.contains("wl-wb");
    out.who = texts(p, "#wb .who-entry .name");
    out.whoNow = texts(p, "#wb .who-entry .now");
    out.atWork = p.d.querySelector("#wb .who .small").textContent;
    out.tag = p.d.querySelector("#wb .tag").textContent;
    out.tabs = texts(p, "#wb .tab");
    out.writing = p.d.querySelector("#wb .writing").textContent;
    out.caret = p.d.querySelector("#wb .caret").textContent;
    out.crumb = p.d.getElementById("crumb-more").textContent;
    out.stored = p.w.localStorage.getItem("tovrin.vesk.wb");
    // The edited file picked: its diff, the highlighted line cleaned of its script.
    p.d.querySelector('#wb .tab[data-file="site/index.html"]').click();
    await settle();
    out.diffHead = p.d.querySelector("#wb .diff .diff-head").textContent;
    out.diffRows = [...p.d.querySelectorAll("#wb .diff .dl")].map((r) => r.className.replace("dl ", "") + ":" + r.textContent);
    out.scripts = p.d.querySelectorAll("#wb script").length;
    // A helper's own body.
    p.d.querySelector('#wb .who-entry[data-who="h:2"]').click();
    await settle();
    out.helper = [...p.d.querySelectorAll("#wb .helper > :not(.time)")].map((e) => e.textContent);
    out.helperTime = p.d.querySelector("#wb .helper > .time").textContent;
    key(p, "Escape");
    await settle();
    out.afterEscape = { wb: !p.d.getElementById("wb").hidden, open: texts(p, "#things .wood.open .name"),
                        stored: p.w.localStorage.getItem("tovrin.vesk.wb") };
    p.d.getElementById("corner").click();
    await settle();
    out.cornerOpens = !p.d.getElementById("wb").hidden;
    key(p, "Escape");
    // A new message: the helpers go with the turn.
    p.feed({ kind: "you", text: "and the footer" });
    await settle();
    out.helpersAfterMessage = p.w.tovrinTask.helperOrder.length;
    out.cornerAfterMessage = p.d.getElementById("corner").hidden;
    out.railFaces = p.d.querySelectorAll("#r-list button canvas.face").length;
    out.railButtons = p.d.querySelectorAll("#r-list button").length;
    p.close();
  }

  // What the next step sends: ten kept parts and four left out, and an act on one.
  {
    const p = open((name, body) => ({ ok: true, status: 200, said: "left out" }));
    p.feed({ kind: "hello" });
    await greeted(p);
    p.event({ type: "task_started", name: "look" });
    p.event({ type: "step_started", step: 1 });
    const parts = [];
    // One name of characters outside the BMP: it is cut at 41 characters, never inside one.
    for (let i = 0; i < 12; i++)
      parts.push({ key: "k" + i, kind: "result", call: "c" + i, label: i === 10 ? "\u{1F332}".repeat(45) : "result " + i,
                   tokens: 1000 * (i + 1) });
    for (let i = 0; i < 5; i++) parts.push({ key: "d" + i, kind: "result", call: "d" + i, label: "gone " + i, tokens: 10, dropped: true });
    parts.push({ key: "f", kind: "file", path: "src/a-very-long-folder-name/and-a-long-file-name-too.txt", tokens: 500 });
    p.event({ type: "context_map", window: 200000, total: 50000, parts: parts });
    await settle();
    key(p, "k", { ctrlKey: true });
    const items = [...p.d.querySelectorAll("#pal-list .item")];
    items.find((i) => i.querySelector(".label").textContent === "What the next step sends").click();
    await settle();
    out.ctxLabel = p.d.querySelector(".view.context .label").textContent;
    out.ctxMeasure = p.d.querySelector(".view.context .measure").textContent;
    out.ctxRows = texts(p, ".view.context .part .name");
    out.ctxTokens = texts(p, ".view.context .part .tokens");
    p.d.querySelector('.view.context .part[data-part="k11"] .part-act').click();
    await settle();
    out.ctxAct = p.acts.filter((a) => a[0] === "context");
    out.ctxSaid = p.d.querySelector("#answers .answer").textContent;
    out.ctxActions = texts(p, '.view.context .part[data-part="d0"] .part-act');
    // Files as the session lists them: one read at a step carries its call, one
    // left out, one pinned.
    p.event({ type: "context_map", window: 200000, total: 900, parts: [
      { key: "call:r1", kind: "file", call: "r1", path: "src/read.js", label: "src/read.js", tokens: 400 },
      { key: "call:r2", kind: "file", call: "r2", path: "src/gone.js", label: "src/gone.js", tokens: 5, dropped: true },
      { key: "pin:src/p.js", kind: "file", path: "src/p.js", label: "src/p.js", pinned: true, tokens: 300 }] });
    await settle();
    out.ctxFileActions = [...p.d.querySelectorAll(".view.context .part .part-act")]
      .map((b) => b.textContent + " " + b.getAttribute("data-action"));
    // Shares alone, then nothing measured.
    p.event({ type: "context_map", window: 200000, total: 0, parts: [] });
    // The session sends the three totals and a count of the parts.
    p.event({ type: "context", total: 900, parts: 3, shares: { read: 300, instructions: 300, talk: 300 } });
    await settle();
    out.ctxShares = texts(p, ".view.context .share");
    p.w.tovrinTask.ctx = null;
    p.w.tovrinTaskRead({ kind: "idle" });
    await settle();
    out.ctxNone = p.d.querySelector(".view.context p").textContent;
    key(p, "Escape");
    out.viewAfterEscape = p.d.querySelectorAll(".view.context").length;
    p.close();
  }

  // A plan waiting: its toggles, a refusal with nothing kept, then its keys.
  {
    const p = open((name, body) => ({ ok: true, status: 200, said: body.how === "keep" ? "keeps planning" : "making the changes" }));
    p.feed({ kind: "hello" });
    await greeted(p);
    p.event({ type: "task_started", name: "plan it" });
    p.event({ type: "step_started", step: 1 });
    p.event({ type: "plan", steps: [{ step: "read", state: "next" }, { step: "change", state: "next" }, { step: "test", state: "next" }] });
    p.event({ type: "task_done", outcome: "done", answer: "Here's a plan." });
    await settle();
    out.planPill = p.d.getElementById("pill-words").textContent;
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.planLabel = p.d.querySelector(".view.plan .label").textContent.replace(/ · planned .*/, "");
    out.planButtons = texts(p, ".view.plan [data-plan]");
    for (const box of p.d.querySelectorAll(".view.plan [data-plan-step]")) { box.checked = false; box.dispatchEvent(new p.w.Event("change")); }
    await settle();
    out.planDisabled = [...p.d.querySelectorAll(".view.plan [data-plan]")].map((b) => b.disabled);
    key(p, "y");
    await settle();
    out.planWhy = p.d.querySelector(".view.plan .why").textContent;
    out.planActsBefore = p.acts.filter((a) => a[0] === "follow_plan").length;
    const second = p.d.querySelector('.view.plan [data-plan-step="1"]');
    second.checked = true;
    second.dispatchEvent(new p.w.Event("change"));
    await settle();
    key(p, "g");
    await settle();
    out.planAct = p.acts.filter((a) => a[0] === "follow_plan");
    out.planGone = p.w.tovrinTask.plan === null && !p.d.querySelector(".view.plan");
    out.planSaid = p.d.querySelector("#answers .answer").textContent;
    out.planToast = texts(p, "#toasts .toast .words");
    // A second plan kept planning with n: the composer takes the words.
    p.event({ type: "plan", steps: [{ step: "again", state: "next" }] });
    await settle();
    key(p, "n");
    await settle();
    out.keepAct = p.acts.filter((a) => a[0] === "follow_plan").pop();
    out.keepSaid = p.d.querySelector("#answers .answer").textContent;
    out.keepFocus = p.d.activeElement && p.d.activeElement.id;
    // A plan being followed.
    p.event({ type: "plan", following: true, steps: [{ step: "read", state: "done" }, { step: "change", state: "now" }, { step: "test", state: "next" }] });
    await settle();
    out.followed = texts(p, ".view.followed > *");
    p.close();
  }

  // The written page: its frame's address with the versions, kept across redraws.
  {
    const dom = new JSDOM(page.replace(/<meta name="tovrin-preview" content="[^"]*">/, '<meta name="tovrin-preview" content="http://127.0.0.1:2/p/pk/">'),
                          { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
    const w = dom.window;
    w.addEventListener("error", (e) => errors.push(String(e.message)));
    w.fetch = () => new Promise(() => {});
    w.tovrinAct = () => Promise.resolve({ ok: true });
    w.eval(pageScript);
    const d = w.document;
    const feed = (m) => w.tovrinTaskRead(Object.assign({ at: NOW }, m));
    feed({ kind: "hello" });
    feed({ kind: "event", event: { type: "task_started", name: "a page" } });
    feed({ kind: "event", event: { type: "step_started", step: 1 } });
    feed({ kind: "pages", here: [{ path: "site/old page.html", at: 5 }, { path: "site/index.html", at: 9 }, { at: 12 }] });
    await settle();
    d.dispatchEvent(new w.KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true }));
    const see = [...d.querySelectorAll("#pal-list .item")].find((i) => i.querySelector(".label").textContent === "See the page");
    out.seeSub = see && see.querySelector(".sub").textContent;
    see.click();
    await settle();
    const frames = [d.querySelector("#page-frame iframe").getAttribute("src")];
    feed({ kind: "version" });
    await settle();
    const once = d.querySelector("#page-frame iframe");
    frames.push(once.getAttribute("src"));
    feed({ kind: "event", event: { type: "text", text: "more" } });
    await settle();
    out.frameKept = d.querySelector("#page-frame iframe") === once;
    feed({ kind: "version" });
    await settle();
    frames.push(d.querySelector("#page-frame iframe").getAttribute("src"));
    out.frames = frames;
    out.frameCount = d.querySelectorAll("#page-frame iframe").length;
    // The page's console errors: from its own frame, origin and key only.
    const own = d.querySelector("#page-frame iframe").contentWindow;
    const post = (data, origin, source) => w.dispatchEvent(new w.MessageEvent("message", { data, origin, source }));
    const error = (text) => ({ tovrin: "console", key: "pk", kind: "error", text });
    post(error("from elsewhere"), "http://127.0.0.1:9", own);
    post(Object.assign(error("another key"), { key: "nope" }), "http://127.0.0.1:2", own);
    post(error("another frame"), "http://127.0.0.1:2", w);
    post(Object.assign(error("only a log"), { kind: "log" }), "http://127.0.0.1:2", own);
    // Kept to 300 characters, not cut inside one outside the BMP.
    post(error("\u{1F332}".repeat(301)), "http://127.0.0.1:2", own);
    post(error("x is not defined at http://127.0.0.1:2/p/pk/app.js?v=2:3:7"), "http://127.0.0.1:2", own);
    post(error("y is not defined"), "http://127.0.0.1:2", own);
    await settle();
    out.pageSays = d.querySelector("#page-frame .says").textContent;
    out.pageSaid = w.tovrinTask.pageSays;
    feed({ kind: "version" });
    await settle();
    out.pageSaysAfterVersion = d.querySelector("#page-frame .says").textContent;
    out.own = d.querySelector("#page-frame .own").getAttribute("href");
    out.picks = [...d.querySelectorAll("#page-frame .page-pick")].map((b) => b.textContent);
    out.previewLabel = d.querySelector(".view.preview .label").textContent;
    // A card waiting: the task isn't working, so the page is shown as it is.
    feed({ kind: "card", card: 1, what: "run ls", question: { kind: "command", command: "ls" }, answers: [] });
    await settle();
    out.previewLabelWaiting = d.querySelector(".view.preview .label").textContent;
    w.close();
  }

  // The workbench's bar for what waits: a question alone shows none; its card shows its title.
  {
    const p = open();
    p.feed({ kind: "hello" });
    await greeted(p);
    p.event({ type: "task_started", name: "ask first", folder: "/w/here" });
    p.event({ type: "step_started", step: 1 });
    p.event({ type: "question", what: "run touch x", tool: "run" });
    await settle();
    key(p, "w");
    await settle();
    out.wbWaitsQuestion = texts(p, "#wb .waits");
    p.feed({ kind: "card", card: 1, what: "run touch x", question: { kind: "command", command: "touch x" },
             answers: [{ answer: "yes", label: "yes" }, { answer: "no", label: "no" }] });
    await settle();
    out.wbWaitsCard = texts(p, "#wb .waits strong");
    out.wbLeadNowCard = texts(p, '#wb .who-entry[data-who="lead"] .now');
    p.close();
  }

  // The changes view: an edit of 450 lines shows 400, and nine changes show the newest eight.
  {
    const p = open();
    p.feed({ kind: "hello" });
    p.event({ type: "task_started", name: "many" });
    p.event({ type: "step_started", step: 1 });
    p.event({ type: "edit", path: "big.txt", new_file: true, added: 450, removed: 0, lines: lines(450) });
    for (let i = 0; i < 8; i++) p.event({ type: "edit", path: "f" + i + ".txt", added: 1, removed: 0, lines: lines(1) });
    p.event({ type: "task_done", outcome: "done", answer: "Done." });
    await settle();
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.next = texts(p, ".surface .next button");
    [...p.d.querySelectorAll(".surface .next button")].find((b) => /^Review/.test(b.textContent)).click();
    await settle();
    out.changesNote = p.d.querySelector(".view.changes .small").textContent;
    out.changesDiffs = p.d.querySelectorAll(".view.changes .diff").length;
    out.changesFirst = p.d.querySelector(".view.changes .file").textContent;
    out.nextInView = texts(p, ".surface .next button");
    p.close();
  }
  {
    const p = open();
    p.feed({ kind: "hello" });
    p.event({ type: "task_started", name: "big" });
    p.event({ type: "step_started", step: 1 });
    p.event({ type: "edit", path: "big.txt", new_file: true, added: 450, removed: 0, lines: lines(450) });
    await settle();
    key(p, "w");
    await settle();
    out.bigHead = p.d.querySelector("#wb .diff-head").textContent;
    out.bigRows = p.d.querySelectorAll("#wb .diff .dl").length;
    out.bigMore = p.d.querySelector("#wb .diff .dl.more").textContent;
    p.close();
  }
  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n", () => process.exit(0));
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ errors: errors.concat([String(e && e.stack || e)]) }) + "\n", () => process.exit(0));
});
