// Runs the window's home, task and figure scripts in jsdom over made-up
// streams and prints, as one JSON object, the words the page says of the task
// in each of its situations: the greeting's line, the live row's line, what
// the assistant says when asked what it is doing or poked, what the task
// model says it is doing, the assistant's words when an ask is refused or
// doesn't arrive, and a run without a screen refusing an act.
//
//   node window_words_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, open, settle, until, press, words, ask, ready } = require("./window_column_harness.js");

function line(p) { return p.d.getElementById("sub").textContent; }
function liveNow(p) { const r = p.d.querySelector('.wood[data-key="live"] .now'); return r ? r.textContent : null; }
function said(p) { const a = p.d.querySelector("#answers .exchange .answer"); return a ? a.textContent : null; }
function poke(p) { p.d.querySelector("#stage canvas.figure").click(); return settle(); }

async function main() {
  const out = {};

  // At work with a helper busy: the greeting counts it, the row lists it, the
  // assistant names it; a tool call's doing words are its verb and target.
  {
    const p = open();
    await ready(p);
    p.event({ type: "tool_call", id: "c1", tool: "read", arguments: { path: "src/app.js" } });
    out.callDoing = p.w.tovrinTask.doing;
    p.event({ type: "tool_call", id: "c0", tool: "run", arguments: {} });
    out.runDoing = p.w.tovrinTask.doing;
    // A page's address that isn't one: its first 48 characters, whole.
    out.fetchDoing = ["a" + "\u{1F600}".repeat(30), "b" + "\u{1F600}".repeat(60)].map(function (url, i) {
      p.event({ type: "tool_call", id: "f" + i, tool: "fetch", arguments: { url: url } });
      return p.w.tovrinTask.doing;
    });
    // The words before "trying again" say why it waits: only the named ones read as a rate limit.
    out.retryDoing = [
      "the place answered rate_limit_exceeded; trying again in 20 s",
      "HTTP 429; trying again in 1,500 ms",
      "Rate limit reached; trying again in 2 s",
      "ratelimit reached; trying again in 2 s",
      "rate\nlimit reached; trying again in 2 s",
      "the model isn't answering; trying again in 2 s",
    ].map(function (message) {
      p.event({ type: "note", level: "warn", message: message });
      return p.w.tovrinTask.doing;
    });
    // A command's words, from its text as the stream has it.
    out.testingDoing = [
      "cd site && FOO=1 python3 -m unittest -q > out.txt",
      "cd site &amp;&amp; /usr/bin/make test 2&gt;&amp;1",
      "A=1 B=2 npm test | tee log",
      "echo " + "a".repeat(60),
    ].map(function (command) {
      p.event({ type: "testing", command: command });
      return p.w.tovrinTask.doing;
    });
    p.event({ type: "helper_started", helper: "h1", kind: "fixer", job: "fix the footer", step: 1 });
    p.event({ type: "edit", path: "index.html", added: 3, removed: 0, new_file: true });
    await settle();
    out.working = { line: line(p), now: liveNow(p), pill: p.d.getElementById("pill-words").textContent };
    await press(p, "What is it doing?");
    out.working.doing = words(p);
    p.close();
  }
  // A helper without a kind is named by its number, which the task counts on
  // across the person's messages, not by its place among this message's helpers.
  {
    const p = open();
    await ready(p);
    p.feed({ kind: "you", text: "look around", joining: false });
    p.event({ type: "helper_started", helper: 1, job: "read the tests", step: 1 });
    p.event({ type: "helper_started", helper: 2, job: "read the styles", step: 1 });
    p.event({ type: "task_done", outcome: "done", answer: "looked" });
    p.feed({ kind: "you", text: "and once more", joining: false });
    p.event({ type: "helper_started", helper: 3, job: "read the docs", step: 2 });
    out.helperNumber = p.w.tovrinTask.doing;
    p.close();
  }
  // Thinking takes over from the words that only say it waits.
  {
    const p = open();
    await ready(p);
    p.feed({ kind: "you", text: "and a header", joining: false });
    out.sending = p.w.tovrinTask.doing;
    p.feed({ kind: "partial", part: "thinking", piece: "hm" });
    out.thinking = p.w.tovrinTask.doing;
    p.close();
  }
  // The plan waits.
  {
    const p = open();
    await ready(p);
    p.event({ type: "plan", steps: [{ step: "Read the page", state: "next" }, { step: "Add a footer", state: "next" }] });
    await settle();
    out.plan = { line: line(p), now: liveNow(p) };
    p.close();
  }
  // A card waits: its title in the greeting, its ask when poked.
  {
    const p = open();
    await ready(p);
    p.feed({ kind: "card", card: 1, what: "run touch ran.txt", question: { kind: "command", command: "touch ran.txt", why: "" },
             answers: [{ answer: "yes", label: "yes" }, { answer: "no", label: "no" }] });
    await settle();
    out.card = { line: line(p) };
    await poke(p);
    out.card.poked = words(p);
    p.close();
  }
  // Done: the answer's first line; stopped: the outcome's words.
  {
    const p = open();
    await ready(p);
    p.event({ type: "task_done", outcome: "done", answer: "## Made the page\n\nIt says hello." });
    await settle();
    out.done = { now: liveNow(p), doing: p.w.tovrinTask.doing };
    await poke(p);
    out.done.poked = words(p);
    p.close();
  }
  // A first line counted in characters: 160 faces stay whole, 161 are cut to 159 and "…".
  out.doneWide = [];
  for (const n of [160, 161]) {
    const p = open();
    await ready(p);
    p.event({ type: "task_done", outcome: "done", answer: "\u{1F600}".repeat(n) + "\n\nMore." });
    await settle();
    out.doneWide.push(liveNow(p));
    p.close();
  }
  {
    const p = open();
    await ready(p);
    p.event({ type: "task_done", outcome: "budget" });
    await settle();
    out.stopped = { now: liveNow(p) };
    await press(p, "What happened?");
    out.stopped.doing = words(p);
    p.close();
  }
  // Asks that are refused or don't arrive.
  const asks = [
    ["short", () => Promise.resolve({ ok: false, status: 413, text: () => Promise.resolve("a question that long isn't taken") })],
    ["page", () => Promise.resolve({ ok: false, status: 502, text: () => Promise.resolve("<html>" + "x".repeat(400) + "</html>") })],
    ["wide", () => Promise.resolve({ ok: false, status: 413, text: () => Promise.resolve("\u{1F600}".repeat(200)) })],
    ["notJson", () => Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve("not json") })],
    ["gone", () => Promise.reject(new Error("network"))],
  ];
  out.asks = {};
  for (const [name, answer] of asks) {
    const p = open();
    await ready(p);
    const fetched = p.w.fetch;
    p.w.fetch = (url, init) => url === "ask" ? answer() : fetched(url, init);
    ask(p, "what changed?");
    await until(() => said(p) && said(p) !== "\u2026");
    out.asks[name] = { said: said(p), words: words(p) };
    p.close();
  }
  // A run without a screen: a message to it is refused in the window's own words.
  {
    const p = open({ actAnswer: (name) => name === "send"
      ? Promise.resolve({ ok: false, status: 409, why: "this run has no screen: from the window, it takes only stop" })
      : Promise.reject(new Error("gone")) });
    await ready(p);
    out.noScreen = await p.w.tovrinAct("send", { text: "x" });
    out.thrown = await p.w.tovrinAct("stop", {});
    p.close();
  }

  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
