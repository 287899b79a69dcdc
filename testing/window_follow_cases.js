// Runs the window's page script in jsdom over made-up streams and
// prints, as one JSON object, how the assistant follows the task's state:
// what it says, its mood, the picture on its screen and the toasts, when the
// plan comes, a card comes and is answered, the task ends (done, stopped,
// gone quiet); and that the same stream replayed from long ago changes only
// the resting mood.
//
//   node window_follow_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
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

// A page whose stream lines carry the time `at()` gives (now, or long ago).
function open(at) {
  const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
  const w = dom.window;
  w.addEventListener("error", (e) => errors.push(String(e.message)));
  w.fetch = () => new Promise(() => {});
  w.tovrinAct = () => Promise.resolve({ ok: true, status: 200 });
  w.eval(pageScript);
  const feed = (m) => w.tovrinTaskRead(Object.assign({ at: at() }, m));
  const event = (e, extra) => feed(Object.assign({ kind: "event", event: e }, extra || {}));
  return { w, d: w.document, feed, event, close: () => w.close() };
}
const settle = () => new Promise((r) => setTimeout(r, 60));
// What the assistant shows now.
function seen(p) {
  const s = p.w.tovrinScreen, said = p.d.querySelector("#answers .answer");
  return {
    mood: p.d.getElementById("companion").getAttribute("data-mood"),
    show: s.show ? s.show.kind : null,
    showFor: s.show ? s.show.until - s.show.at : null,
    said: said ? said.textContent : null,
    toasts: [...p.d.querySelectorAll("#toasts .toast")].map((t) => [...t.children].map((c) => c.textContent).join("|")),
  };
}
function started(p) {
  p.feed({ kind: "hello" });
  p.feed({ kind: "you", text: "make ran.txt" });
  p.event({ type: "task_started", name: "make ran.txt", folder: "/w/proj" });
  p.event({ type: "step_started", step: 1 });
}

async function main() {
  const out = {};
  const now = () => Date.now();

  // A card comes, is answered, and the task ends with an answer: each heard as it happens.
  {
    const p = open(now);
    started(p);
    await settle();
    out.working = seen(p);
    p.event({ type: "tool_call", id: "c1", tool: "run", arguments: { command: "touch ran.txt" } });
    p.event({ type: "question", what: "run touch ran.txt", tool: "run" });
    // The question alone, before its card: the task still works.
    await settle();
    out.questionOnly = { pill: p.d.getElementById("pill").textContent, said: seen(p).said };
    p.feed({ kind: "card", card: 1, what: "run touch ran.txt", answers: [{ answer: "yes", label: "yes" }, { answer: "no", label: "no" }] });
    await settle();
    out.card = seen(p);
    out.cardPill = p.d.getElementById("pill").textContent;
    p.feed({ kind: "card_done", card: 1, answer: "yes" });
    p.event({ type: "tool_result", id: "c1", ok: true, summary: "ran" });
    await settle();
    out.answered = seen(p);
    out.answeredState = p.w.tovrinTask.question;
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "done", answer: "## Made it\n\n- ran.txt is there now." });
    await settle();
    out.done = seen(p);
    p.close();
  }
  // A card answered and the turn's end heard in one moment: done all the same.
  {
    const p = open(now);
    started(p);
    p.feed({ kind: "card", card: 1, what: "run touch ran.txt", answers: [] });
    await settle();
    p.feed({ kind: "card_done", card: 1, answer: "yes" });
    p.event({ type: "task_done", outcome: "done", answer: "Ran it." });
    await settle();
    out.cardThenDone = seen(p);
    p.close();
  }
  // A plan answered after its turn ended: the task isn't done, it is about to make the changes.
  {
    const p = open(now);
    started(p);
    p.event({ type: "plan", steps: [{ step: "one" }] });
    p.event({ type: "task_done", outcome: "done", answer: "Here's a plan." });
    await settle();
    p.w.tovrinTask.plan = null;
    p.w.tovrinTaskChanged(p.w.tovrinTask);
    await settle();
    out.planAnswered = seen(p);
    p.close();
  }
  // The plan comes while the page hears it.
  {
    const p = open(now);
    started(p);
    await settle();
    p.event({ type: "plan", steps: [{ step: "Read the page", state: "next" }, { step: "Add a footer", state: "next" }] });
    await settle();
    out.plan = seen(p);
    p.close();
  }
  // Ends that aren't done: stopped as asked, needing a yes (stopped too), refused (went wrong).
  out.ends = {};
  for (const outcome of ["stopped", "needs_yes", "refused"]) {
    const p = open(now);
    started(p);
    await settle();
    p.event({ type: "task_done", outcome: outcome, answer: "" });
    await settle();
    out.ends[outcome] = seen(p);
    p.close();
  }
  // The stream goes quiet mid-step: three errors lose the connection.
  {
    const p = open(now);
    started(p);
    await settle();
    p.w.tovrinTask.connection = "lost";
    p.w.tovrinTaskChanged(p.w.tovrinTask);
    await settle();
    out.lost = seen(p);
    p.close();
  }
  // The same card and end replayed from an hour ago (the page opened later):
  // no words, no pictures, no toast; the resting mood only.
  {
    const long = () => Date.now() - 3600 * 1000;
    const p = open(long);
    started(p);
    p.feed({ kind: "card", card: 1, what: "run touch ran.txt", answers: [] });
    await settle();
    out.replayedCard = seen(p);
    p.feed({ kind: "card_done", card: 1, answer: "yes" });
    p.event({ type: "task_done", outcome: "done", answer: "Made it." });
    await settle();
    out.replayedDone = seen(p);
    p.close();
  }
  // The context map's room is kept; a plan record without steps brings no plan to answer.
  {
    const p = open(now);
    started(p);
    p.event({ type: "context_map", step: 1, window: 8000, room: 6000, total: 2000, parts: [] });
    p.event({ type: "plan", steps: [] });
    out.mapRoom = p.w.tovrinTask.ctx.room;
    out.emptyPlan = p.w.tovrinTask.plan;
    p.close();
  }
  out.errors = errors;
  return out;
}

main().then(
  (out) => process.stdout.write(JSON.stringify(out) + "\n", () => process.exit(0)),
  (e) => process.stdout.write(JSON.stringify({ errors: errors.concat([String(e && e.stack || e)]) }) + "\n",
                              () => process.exit(0)));
