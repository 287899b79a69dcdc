// Runs the window's page and figure scripts in jsdom over made-up
// streams and prints, as one JSON object, what the open task shows: the
// trail's nodes (pills of file changes, step titles, ghosts, the end), what
// picking them does, and the surface under them (a step's blocks, an earlier
// message, the helpers at work, a wait before trying again, a lost stream).
//
//   node window_trail_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, open, settle, until, ready } = require("./window_column_harness.js");

const row = (p) => p.d.querySelector('#things .wood[data-key="live"]');
async function openTask(p) { row(p).click(); await settle(); }
// Each node of the trail: its title, what it shows, and its marks.
function nodes(p) {
  return [...p.d.querySelectorAll(".trail-row .tnode")].map((b) => {
    const marks = ["pill", "ghost", "done", "live", "bad", "picked", "arrive"].filter((c) => b.classList.contains(c));
    return { title: b.getAttribute("title"), shows: b.textContent, marks };
  });
}
const titles = (p) => nodes(p).map((n) => n.title);
function node(p, title) { return [...p.d.querySelectorAll(".trail-row .tnode")].find((b) => b.getAttribute("title") === title); }
const surface = (p) => p.d.querySelector("#things .wood.open .surface");
const texts = (p, q) => [...surface(p).querySelectorAll(q)].map((e) => e.textContent);
const one = (p, q) => { const e = surface(p).querySelector(q); return e ? e.textContent : null; };
const lines = (n) => Array.from({ length: n }, (_, i) => ({ kind: "+", number: i + 1, text: "line " + i }));
// A stream from its start: the message, the task, then `events` (a session event, or a line of the stream).
function stream(p, text, events) {
  p.feed({ kind: "hello" });
  p.feed({ kind: "you", text: text });
  p.event({ type: "task_started", name: text, folder: "/w/here" });
  for (const e of events) e.type ? p.event(e) : p.feed(e);
}
function step(n, events, done) {
  return [{ type: "step_started", step: n }].concat(events, done === false ? [] : [{ type: "step_done", step: n }]);
}
const call = (id, tool, args) => ({ type: "tool_call", id, tool, arguments: args });
const result = (id, ok, summary) => ({ type: "tool_result", id, ok, summary });

// What the cases saw; on a failure, what they saw until then goes out with it.
const out = {};
async function main() {

  // Three steps that each change index.html are one pill; a command between
  // two changing steps splits them; a step changing two files names how many.
  {
    const p = open({ clock: true, task: false });
    stream(p, "build the page", [].concat(
      step(1, [{ type: "edit", path: "site/index.html", new_file: true, added: 3, removed: 0, lines: lines(3) }]),
      step(2, [{ type: "edit", path: "site/index.html", added: 4, removed: 1, lines: lines(4) }]),
      step(3, [{ type: "edit", path: "site/index.html", added: 5, removed: 0, lines: lines(5) }]),
      step(4, [call("r1", "run", { command: "cd site && python3 -m unittest -q" }),
               { type: "ran", command: "cd site && python3 -m unittest -q", tests: true, code: 0, seconds: 1.5, tail: ["OK"] },
               result("r1", true, "exit 0")]),
      step(5, [{ type: "edit", path: "site/index.html", added: 1, removed: 0, lines: lines(1) },
               { type: "edit", path: "site/style.css", new_file: true, added: 2, removed: 0, lines: lines(2) }]),
      step(6, [{ type: "edit", path: "site/index.html", added: 1, removed: 0, lines: lines(1) }], false)));
    await ready(p);
    await openTask(p);
    out.pills = nodes(p);
    p.close();
  }

  // Each step's title by what it did, the first that holds.
  {
    const p = open({ clock: true, task: false });
    const long = "a very long pattern that goes on and on well past the sixty characters a target keeps";
    const steps = [
      [{ type: "helper_started", helper: "h1", job: "read the tests", step: 1 },
       { type: "helper_started", helper: "h2", job: "read the styles", step: 1 }],
      [call("c2", "write", { path: "src/app.js", content: "x" }),
       { type: "edit", path: "src/app.js", new_file: true, added: 10, removed: 0, lines: lines(10) }],
      [{ type: "ran", command: "npm test", tests: true, code: 1, seconds: 3 }],
      [call("c4", "edit", { path: "a.txt" }), { type: "edit", path: "a.txt", added: 2, removed: 1, lines: lines(2) },
       { type: "edit", path: "b.txt", added: 1, removed: 0, lines: lines(1) }],
      [{ type: "ran", command: "pytest -q", tests: true, code: 0, seconds: 3, timed_out: true }],
      [{ type: "ran", command: "pytest -q", tests: true, code: 0, seconds: 3 }],
      [{ type: "ran", command: "FOO=1 ./scripts/build.sh 2>&1 > out.log --fast", code: 0, seconds: 1 }],
      [call("c8", "run", { command: "cd site && python3 -m unittest -q" })],
      [call("c9a", "think_aloud", {}), call("c9b", "read", { path: "src/deep/a.txt" }), call("c9c", "search", { text: "x" })],
      [call("c10", "search", { pattern: long })],
      [call("c11", "fetch", { url: "https://example.com/docs/page?x=1" })],
      [call("c12", "mcp", { server: "github", tool: "list_issues" })],
      [call("c13", "read", { path: "notes/a&amp;b.txt" })],
      [call("c14", "sprout", { jobs: ["look at a", "look at b"] })],
      [call("c15", "tree", {})],
      [call("c16", "frobnicate", {})],
      [call("c17", "run", { command: "ls", background: true }), call("c17b", "write", { path: "x/notes.md", append: true })],
      [{ type: "text", text: "It's a small site." }],
      [],
      [{ type: "ran", command: "pytest -q", tests: true, code: 1, seconds: 2 },
       { type: "ran", command: "./deploy.sh", code: 0, seconds: 1 }],
    ];
    stream(p, "look around", [].concat(...steps.map((e, i) => step(i + 1, e)), step(steps.length + 1, [], false)));
    await ready(p);
    await openTask(p);
    out.titles = titles(p);
    // An edit step's title is its surface's.
    node(p, "step 2: changed src/app.js").click();
    await settle();
    out.editTitles = [one(p, ".step-surface h3")];
    node(p, "step 4: changed 2 files").click();
    await settle();
    out.editTitles.push(one(p, ".step-surface h3"));
    p.close();
  }

  // The ghosts: the plan waiting, a card waiting, a message not read yet; "Done" at the end; none without steps.
  {
    const p = open({ clock: true, task: false });
    stream(p, "plan it", []);
    await ready(p);
    await openTask(p);
    out.ghosts = { none: p.d.querySelector(".trail-row").textContent, noneSurface: texts(p, ".step-surface > *") };
    p.event({ type: "step_started", step: 1 });
    p.event({ type: "plan", steps: [{ step: "read", state: "next" }, { step: "change", state: "next" }] });
    await settle();
    out.ghosts.plan = nodes(p);
    out.ghosts.planSurface = one(p, ".view.plan h3");
    p.feed({ kind: "card", card: 1, what: "run touch x", answers: [{ answer: "yes", label: "yes" }, { answer: "no", label: "no" }] });
    await settle();
    out.ghosts.card = titles(p);
    p.feed({ kind: "card_done", card: 1 });
    p.feed({ kind: "you", text: "go on" });
    p.event({ type: "step_started", step: 2 });
    await settle();
    // Sent from the composer while it works: listed at once, for the next step.
    p.d.getElementById("c-to").click();
    p.d.getElementById("ask-input").value = "use the blue one";
    p.d.querySelector("#composer button[type=submit]").click();
    await settle();
    out.ghosts.unread = { titles: titles(p), acts: p.acts() };
    p.event({ type: "step_done", step: 2 });
    p.event({ type: "step_started", step: 3 });
    await settle();
    out.ghosts.read = { titles: titles(p), heard: texts(p, ".step-surface .heard > *") };
    p.event({ type: "step_done", step: 3 });
    p.event({ type: "task_done", outcome: "done", answer: "Done it." });
    await settle();
    out.ghosts.done = nodes(p).slice(-1);
    node(p, "Done").click();
    await settle();
    out.ghosts.doneSurface = one(p, ".answer-text");
    p.close();
  }
  {
    // A refused send takes its listed message back; a message joining the
    // running step is read by it; earlier steps not kept say where they are.
    const p = open({ clock: true, task: false, refuse: true });
    stream(p, "work", [{ kind: "trimmed" }].concat(step(4, [], false)));
    await ready(p);
    await openTask(p);
    p.d.getElementById("c-to").click();
    p.d.getElementById("ask-input").value = "stop that";
    p.d.querySelector("#composer button[type=submit]").click();
    await settle();
    out.refused = { titles: titles(p), msgs: p.w.tovrinTask.msgs.length };
    p.feed({ kind: "you", text: "and the footer", joining: true });
    await settle();
    out.joined = { titles: titles(p), heard: texts(p, ".step-surface .heard > *") };
    const note = p.d.querySelector(".trail-row .kept-note");
    out.trimmed = [note.textContent, note.getAttribute("data-tip")];
    p.close();
  }

  // Picking: a node picks its step, the live node un-picks, "Back to the work"
  // un-picks too; a node arriving after the page settled moves in.
  {
    const p = open({ clock: true, task: false });
    stream(p, "pick", [].concat(step(1, [call("c1", "read", { path: "a.txt" }), result("c1", true, "3 lines")]),
                                step(2, [{ type: "text", text: "Looked." }]), step(3, [], false)));
    await ready(p);
    await openTask(p);
    out.pick = { live: nodes(p).map((n) => n.marks), label: one(p, ".step-surface .label") };
    node(p, "step 1: Read a.txt").click();
    await settle();
    out.pick.picked = { marks: nodes(p).map((n) => n.marks), label: one(p, ".step-surface .label"),
                        next: texts(p, ".next button") };
    node(p, "step 3: Thinking").click();
    await settle();
    out.pick.unpicked = { marks: nodes(p).map((n) => n.marks), label: one(p, ".step-surface .label") };
    node(p, "step 2: Answered").click();
    await settle();
    [...surface(p).querySelectorAll(".next button")].find((b) => b.textContent === "Back to the work").click();
    await settle();
    out.pick.back = { marks: nodes(p).map((n) => n.marks), label: one(p, ".step-surface .label") };
    // Escape un-picks a picked step and leaves the task open; a second Escape closes it.
    node(p, "step 2: Answered").click();
    await settle();
    p.d.activeElement && p.d.activeElement.blur && p.d.activeElement.blur();
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    out.pick.escaped = { marks: nodes(p).map((n) => n.marks), label: one(p, ".step-surface .label") };
    await settle(1600);
    // A node with the focus keeps it across a redraw.
    node(p, "step 1: Read a.txt").focus();
    p.feed({ kind: "status", window: 1000 });
    await settle();
    out.pick.focus = p.d.activeElement.getAttribute("data-key");
    p.event({ type: "step_done", step: 3 });
    p.event({ type: "step_started", step: 4 });
    await settle();
    out.pick.arrived = nodes(p).map((n) => n.marks);
    // A pass drawn again while it moves in keeps its motion; once the motion is over, it is gone.
    p.feed({ kind: "status", window: 2000 });
    await settle();
    out.pick.redrawn = nodes(p).map((n) => n.marks);
    // Once its motion is over, the next pass draws it still.
    await settle(500);
    p.feed({ kind: "status", window: 3000 });
    await settle();
    out.pick.moved = nodes(p).map((n) => n.marks);
    p.close();
  }

  // A step's blocks: its texts, edits, commands and other calls; the live
  // step's call being written and its command's output.
  {
    const p = open({ clock: true, task: false });
    stream(p, "blocks", [].concat(
      step(1, [{ type: "text", text: "# Plan\n- one\n- two\n\n`npm test` and **then** <b>done</b>\n```\nif (a < b) x();\n```" },
               { type: "text", text: "Also this." }, { kind: "event", event: { type: "text", text: "ignored" }, html: "<p>Safe <script>x()</script><b>words</b></p>" },
               { type: "edit", path: "big.txt", new_file: true, added: 450, removed: 0, lines: lines(450) }]),
      step(2, [call("r1", "run", { command: "npm test" }),
               { type: "ran", command: "npm test", tests: true, code: 1, seconds: 2.5, tail: ["1 failing", "done"], more: 40, sandboxed: true },
               result("r1", false, "exit 1"),
               { type: "ran", command: "sleep 99", code: null, seconds: 65, timed_out: true },
               { type: "ran", command: "make", code: null, seconds: 0.4, stopped: true },
               { type: "ran", command: "true", code: 0, seconds: 0.2 },
               { type: "ran", command: "make bench", code: 0, seconds: 3725 },
               { type: "ran", command: "kill -9 $$", code: null, seconds: 12 },
               call("c1", "read", { path: "src/a.txt" }), result("c1", true, "12 lines"),
               call("c2", "fetch", { url: "https://example.com" }), result("c2", false, "404"),
               call("c3", "write", { path: "ok.txt" }), result("c3", true, "wrote it"),
               call("c4", "edit", { path: "no.txt" }), result("c4", false, "the text to replace isn't in no.txt " + "x".repeat(100))]),
      step(3, [call("c5", "search", { text: "todo" })], false),
      [{ type: "task_done", outcome: "stopped", answer: "" }]));
    await ready(p);
    await openTask(p);
    node(p, "step 1: changed big.txt").click();
    await settle();
    out.blocks = {
      title: one(p, ".step-surface h3"),
      label: one(p, ".step-surface .label"),
      markdown: [...surface(p).querySelectorAll(".md")].map((m) => [...m.children].map((c) => c.tagName.toLowerCase() + ":" + c.textContent)),
      inline: [...surface(p).querySelectorAll(".md p > *")].map((c) => c.tagName.toLowerCase() + ":" + c.textContent),
      html: one(p, ".said-html"),
      scripts: surface(p).querySelectorAll("script").length,
      diffRows: surface(p).querySelectorAll(".edits .diff .dl").length,
      diffMore: one(p, ".edits .diff .dl.more"),
    };
    node(p, "step 2: Ran kill -9 $$").click();
    await settle();
    out.terminals = [...surface(p).querySelectorAll(".term")].map((t) => ({
      marks: ["ok", "fail"].filter((c) => t.classList.contains(c)), lines: [...t.children].map((c) => c.textContent) }));
    out.calls = texts(p, ".calls .call");
    node(p, "step 3: Searched for todo").click();
    await settle();
    out.cut = texts(p, ".calls .call .how");
    p.close();
  }
  {
    const p = open({ clock: true, task: false });
    const output = Array.from({ length: 20 }, (_, i) => ({ type: "output", command: "npm test", line: "out " + i }));
    stream(p, "live", [].concat(step(1, [], false)));
    await ready(p);
    await openTask(p);
    out.live = { title: one(p, ".step-surface h3"), dots: surface(p).querySelectorAll(".step-surface h3 .dots span").length,
                 label: one(p, ".step-surface .label"), nothing: one(p, ".blocks") };
    p.feed({ kind: "partial", part: "thinking" });
    await settle();
    out.live.thinking = one(p, ".blocks");
    p.feed({ kind: "partial", part: "call", tool: "write", path: "app.js", last: ["let a = 1;"], last_html: ["<span class=\"hl-kw\">let</span> a = 1;"],
             lines: 1, doing: "writing app.js \u00b7 1 line" });
    for (const o of output) p.event(o);
    await settle();
    out.live.writing = [one(p, ".writing-call .diff-head"), texts(p, ".writing-call .dl"), surface(p).querySelectorAll(".writing-call .caret").length];
    out.live.output = one(p, ".term.running").split("\n");
    p.feed({ kind: "partial", part: "call", tool: "write", last: ["x"] });
    await settle();
    out.live.noPath = one(p, ".writing-call .diff-head");
    p.event({ type: "ran", command: "npm test", code: 0, seconds: 1 });
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "step_started", step: 2 });
    p.event({ type: "step_done", step: 2 });
    p.event({ type: "task_done", outcome: "done", answer: "ok" });
    await settle();
    node(p, "step 2: Thought").click();
    await settle();
    out.live.empty = one(p, ".blocks");
    p.close();
  }

  // A wait before trying again counts down on the step; one heard long after
  // its time doesn't; a lost stream marks the step it stopped on.
  {
    const p = open({ clock: true, task: false });
    stream(p, "retry", step(1, [], false));
    await ready(p);
    await openTask(p);
    p.event({ type: "note", level: "warn", message: "the step didn't finish: rate limit (429); trying again in 20 s (esc stops)" },
            { at: Date.now() - 10000 });
    await settle();
    out.retry = { stale: one(p, ".notice.retry"), doing: p.w.tovrinTask.doing };
    p.event({ type: "note", level: "warn", message: "the step didn't finish: rate limit (429); trying again in 20 s (esc stops)" });
    await settle();
    out.retry.fresh = one(p, ".notice.retry");
    out.retry.doing = p.w.tovrinTask.doing;
    p.feed({ kind: "partial", part: "text" });
    await settle();
    out.retry.after = one(p, ".notice.retry");
    p.w.tovrinTask.connection = "lost";
    p.w.tovrinTaskChanged(p.w.tovrinTask);
    await settle();
    out.lost = { label: one(p, ".step-surface .label"), notice: one(p, ".notice.bad"), marks: nodes(p).map((n) => n.marks),
                 next: texts(p, ".next button") };
    // Once the turn ended with an error (a line the stream brings once it is
    // live again), carrying on can be sent again.
    p.w.tovrinTask.connection = "live";
    p.event({ type: "task_done", outcome: "error", answer: "" });
    await settle();
    out.lost.ended = texts(p, ".next button");
    p.close();
  }

  // The helpers at work while tovrin code waits for them; picking one shows its body.
  {
    const p = open({ clock: true, task: false });
    stream(p, "helpers", [].concat(step(1, [{ type: "text", text: "Asking two helpers." }]), step(2, [
      { type: "helper_started", helper: "h1", kind: "reviewer", job: "read the tests", step: 2 },
      { type: "helper_started", helper: "h2", job: "read the styles", step: 2 },
      { type: "helper_step", helper: "h2", doing: "reading style.css", tokens: { read: 1200 } },
      { type: "helper_done", helper: "h1", outcome: "done", report: "## Found\n- the tests pass" }], false)));
    await ready(p);
    await openTask(p);
    out.helpers = { shown: texts(p, ".helpers-at-work > :not(.block)"), list: texts(p, ".helpers-at-work .helper-entry"),
                    faces: surface(p).querySelectorAll(".helper-entry canvas").length };
    surface(p).querySelector('.helper-entry[data-helper="h1"]').click();
    await settle();
    out.helpers.picked = [...surface(p).querySelectorAll(".helper > *")].map((e) => e.textContent);
    out.helpers.report = [...surface(p).querySelectorAll(".helper .report > *")].map((e) => e.tagName.toLowerCase());
    // Each helper's label by how it ended, as the workbench shows its body: one at work, one
    // reported back, one failed, one stopped.
    p.event({ type: "helper_started", helper: "h3", job: "read the docs", step: 2 });
    p.event({ type: "helper_done", helper: "h3", outcome: "error", report: "" });
    p.event({ type: "helper_started", helper: "h4", job: "read the notes", step: 2 });
    p.event({ type: "helper_done", helper: "h4", outcome: "stopped", report: "" });
    await settle();
    p.w.tovrinWorkbench(true);
    await settle();
    out.helpers.moods = [];
    for (const id of ["h2", "h1", "h3", "h4"]) {
      p.d.querySelector('#wb .who-entry[data-who="h:' + id + '"]').click();
      await settle();
      const label = p.d.querySelector("#wb .helper > .label");
      out.helpers.moods.push([label.textContent, [...label.classList].filter((c) => c !== "label")]);
    }
    p.close();
  }

  // An earlier message: a node in the trail, and picked, its words, its answer and what its turn did.
  {
    const p = open({ clock: true, task: false });
    stream(p, "make a page that says hello to everyone who visits it and keeps saying it for a long while after", [].concat(
      step(1, [{ type: "edit", path: "index.html", new_file: true, added: 5, removed: 1, lines: lines(5) }]),
      step(2, [{ type: "text", text: "Made it." }]),
      [{ type: "task_done", outcome: "done", answer: "Made **the page**." }, { kind: "you", text: "add a footer" }],
      step(3, [], false)));
    await ready(p);
    await openTask(p);
    out.earlier = { titles: titles(p) };
    p.d.querySelector('.trail-row .tnode[data-key="trail:t:0"]').click();
    await settle();
    out.earlier.surface = [...surface(p).querySelector(".step-surface.message").children].map((e) => e.textContent);
    out.earlier.next = texts(p, ".next button");
    p.close();
  }

  // An edit heard with no step under way, in a turn that has no step yet,
  // goes with step 1, not with the earlier turn's last step.
  {
    const p = open({ clock: true, task: false });
    stream(p, "first", [].concat(step(1, [{ type: "text", text: "Looked." }]), step(2, [{ type: "text", text: "Done." }]),
                                 [{ type: "task_done", outcome: "done", answer: "Done." }, { kind: "you", text: "second" },
                                  { type: "edit", path: "late.txt", added: 1, removed: 0, lines: lines(1) }]));
    await settle();
    const T = p.w.tovrinTask;
    out.editOutsideAStep = T.order.map((n) => [n, T.steps[n].edits.map((e) => e.path)]);
    p.close();
  }

  // A step whose main act is starting a helper stays a node of its own
  // between two steps that change files, though it changed a file too.
  {
    const p = open({ clock: true, task: false });
    stream(p, "split by a helper", [].concat(
      step(1, [{ type: "edit", path: "a.txt", added: 1, removed: 0, lines: lines(1) }]),
      step(2, [{ type: "helper_started", helper: "h1", job: "write b", step: 2 },
               { type: "edit", path: "b.txt", added: 2, removed: 0, lines: lines(2) }]),
      step(3, [{ type: "edit", path: "a.txt", added: 3, removed: 0, lines: lines(3) }], false)));
    await ready(p);
    await openTask(p);
    out.helperSplits = titles(p);
    p.close();
  }

  // Coloured lines are parsed once and kept with their edit: a step showing
  // more of them than the page's shared store holds (11 edits of 400 lines)
  // is drawn again without parsing any of them.
  {
    const p = open({ clock: true, task: false });
    const coloured = (k) => Array.from({ length: 400 }, (_, i) => "<span class=\"hl-kw\">e" + k + " l" + i + "</span>");
    const edits = Array.from({ length: 11 }, (_, k) => ({ kind: "event", highlighted: coloured(k),
      event: { type: "edit", path: "f" + k + ".js", new_file: true, added: 400, removed: 0, lines: lines(400) } }));
    stream(p, "many coloured lines", step(1, edits, false));
    await ready(p);
    await openTask(p);
    const rows = () => surface(p) ? surface(p).querySelectorAll(".edits .diff .dl .code").length : 0;
    await until(() => rows() === 4400, 20000);
    const parse = p.w.DOMParser.prototype.parseFromString;
    let parsed = 0;
    p.w.DOMParser.prototype.parseFromString = function () { parsed += 1; return parse.apply(this, arguments); };
    p.event({ type: "text", text: "Still going." });
    await until(() => surface(p) && surface(p).textContent.indexOf("Still going.") >= 0, 20000);
    out.parsedAgain = { rows: rows(), parsed };
    p.close();
  }

  // With less motion asked for, a node arriving after the page settled just appears.
  {
    const p = open({ clock: true, task: false, reducedMotion: true });
    stream(p, "calm", step(1, [], false));
    await ready(p);
    await openTask(p);
    await settle(1600);
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "step_started", step: 2 });
    await settle();
    out.calm = nodes(p).map((n) => n.marks);
    p.close();
  }

  // Cuts count characters, so one outside the BMP is never split in two.
  {
    const p = open({ clock: true, task: false });
    stream(p, "\u{1F600}".repeat(100), [].concat(step(1, []), [{ type: "task_done", outcome: "done", answer: "" }, { kind: "you", text: "more" }],
                                                  step(2, [call("s1", "search", { text: "\u{1F600}".repeat(70) })], false)));
    await ready(p);
    await openTask(p);
    out.cuts = titles(p).map((t) => [t.replace(/\u{1F600}/gu, "").replace(/\p{Cs}/gu, "?"), Array.from(t).filter((c) => c === "\u{1F600}").length]);
    p.close();
  }

  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => {
  process.stdout.write(JSON.stringify(Object.assign(out, { errors: errors.concat([String(e && e.stack || e)]) })) + "\n");
  process.exit(0);
});
