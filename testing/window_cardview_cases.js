// Runs the window's page and figure scripts in jsdom over made-up
// streams and prints, as one JSON object, what the open task's surface shows
// for a card waiting (its answers, the compact answers of its row, the answer
// in words, the "why not" box and the answers it sends), each kind of card's
// ask, title and details, a model's choices, the ending (done and stopped) and
// the ending that went wrong, and the plan's words in full.
//
//   node window_cardview_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, open, settle, until, toasts, ready, words } = require("./window_column_harness.js");

// The page's act function replaced by one that records and answers as told.
function acting(p, answer) {
  const acts = [];
  p.w.tovrinAct = (name, body) => {
    acts.push([name, body]);
    return Promise.resolve(answer ? answer(name, body) : { ok: true, status: 200, said: "done" });
  };
  return acts;
}
function openLive(p) { p.d.querySelector('#things .wood[data-key="live"]').click(); }
function ask(p) { return p.d.querySelector("#things .view.ask"); }
function buttonsOf(box) {
  return [...box.querySelectorAll("button[data-answer]")].map((b) => ({
    label: b.firstChild ? b.firstChild.textContent : "", key: b.querySelector("kbd") ? b.querySelector("kbd").textContent : null,
    primary: b.classList.contains("primary"), disabled: b.disabled }));
}
function rowAnswers(p) {
  return [...p.d.querySelectorAll('#things .wood[data-key="live"] > .end button[data-answer]')].map((b) => b.firstChild.textContent);
}
function pressAnswer(p, answer) { ask(p).querySelector('button[data-answer="' + answer + '"]').click(); }
function buttonNamed(box, label) { return [...box.querySelectorAll("button")].filter((b) => b.textContent === label)[0]; }
function key(p, k) { p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: k, bubbles: true })); }
function text(box, q) { const e = box && box.querySelector(q); return e ? e.textContent : null; }

async function main() {
  const out = {};

  // A card with yes, an answer in words and no: its surface, its row, and
  // each way of answering it.
  {
    const p = open();
    await ready(p);
    const acts = acting(p, (name, body) => body.answer === "no" ? { ok: true, status: 202 } : { ok: true, status: 200 });
    p.feed({ kind: "card", card: 3, what: "run make test", question: { kind: "command", command: "make test", why: "to see it pass" },
             answers: [{ answer: "no", label: "no, and say why" }, { answer: "words", label: "send your answer" },
                       { answer: "yes", label: "yes" }] });
    openLive(p);
    await settle();
    const a = ask(p);
    out.card = {
      label: text(a, ".label"), when: text(a, ".when"), title: text(a, "h3"), titleCode: text(a, "h3 code"),
      ask: a.querySelector(".answers").getAttribute("aria-label"), notice: text(a, ".notice"),
      early: buttonsOf(a), row: rowAnswers(p), line: text(p.d, '#things .wood[data-key="live"] > .now'),
      details: [...a.querySelectorAll(".details > *")].map((e) => e.textContent),
      field: a.querySelector("#card-words") ? a.querySelector("#card-words").placeholder : null
    };
    // Pressed in its first moment, by button or key, it sends nothing.
    a.querySelector('button[data-answer="yes"]').click();
    key(p, "y");
    out.card.earlyActs = acts.length;
    await settle(450);
    out.card.armed = buttonsOf(ask(p));
    // Words with no words are refused on the page.
    pressAnswer(p, "words");
    await settle();
    out.card.noWords = { why: text(ask(p), ".why"), acts: acts.length };
    // No opens the "why not" box; Cancel closes it; n opens it again, and Send no sends the reason.
    pressAnswer(p, "no");
    await settle();
    const box = ask(p).querySelector(".why-not");
    out.card.whyNot = { label: text(box, "label"), buttons: [...box.querySelectorAll("button")].map((b) => b.textContent),
                        focused: p.d.activeElement === p.d.getElementById("card-why"), acts: acts.length };
    buttonNamed(box, "Cancel").click();
    await settle();
    out.card.cancelled = !ask(p).querySelector(".why-not");
    // n opens it again; Escape (out of its field) closes the box alone, and the task stays open.
    key(p, "n");
    await settle();
    p.d.getElementById("card-why").blur();
    key(p, "Escape");
    await settle();
    out.card.escaped = { box: !!ask(p).querySelector(".why-not"),
                         open: !!p.d.querySelector('#things .wood[data-key="live"].open') };
    p.d.getElementById("card-why") && p.d.getElementById("card-why").blur();
    key(p, "n");
    await settle();
    out.card.byKey = !!ask(p).querySelector(".why-not");
    const why = p.d.getElementById("card-why");
    why.value = "not before lunch";
    why.dispatchEvent(new p.w.Event("input"));
    buttonNamed(ask(p).querySelector(".why-not"), "Send no").click();
    await until(() => text(ask(p), ".done"));
    out.card.no = { acts: acts.slice(), done: text(ask(p), ".done"), toasts: toasts(p),
                    icon: text(p.d, "#toasts .toast:last-child .icon"), after: buttonsOf(ask(p)).map((b) => b.disabled) };
    p.close();
  }
  // Enter in the "why not" field sends no with its words.
  {
    const p = open();
    await ready(p);
    const acts = acting(p);
    p.feed({ kind: "card", card: 6, what: "run make", question: { kind: "command", command: "make" },
             answers: [{ answer: "yes", label: "yes" }, { answer: "no", label: "no" }] });
    openLive(p);
    await settle(500);
    pressAnswer(p, "no");
    await settle();
    const why = p.d.getElementById("card-why");
    why.value = "later";
    why.dispatchEvent(new p.w.Event("input"));
    why.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => acts.length);
    out.whyEnter = acts.slice();
    p.close();
  }
  // The answer in words, typed into its field and sent with Enter; a refusal
  // leaves the card with the reason.
  {
    const p = open();
    await ready(p);
    let refuse = true;
    const acts = acting(p, () => refuse ? { ok: false, status: 409, why: "the card was answered in the terminal" } : { ok: true, status: 200 });
    p.feed({ kind: "card", card: 4, what: "which colour?", question: { kind: "model", question: "Which colour?", choices: ["Blue", "Red"] },
             answers: [{ answer: "words", label: "send your answer" }, { answer: "stop", label: "stop" }] });
    openLive(p);
    await settle(500);
    const a = ask(p);
    out.model = { title: text(a, "h3"), buttons: buttonsOf(a).map((b) => b.label + "|" + b.key + "|" + b.primary),
                  choices: [...a.querySelectorAll(".choices button")].map((b) => b.textContent), row: rowAnswers(p) };
    const field = p.d.getElementById("card-words");
    field.value = "green, please";
    field.dispatchEvent(new p.w.Event("input"));
    field.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => text(ask(p), ".why"));
    out.model.refused = { acts: acts.slice(), why: text(ask(p), ".why"), kept: p.d.getElementById("card-words").value,
                          enabled: buttonsOf(ask(p)).every((b) => !b.disabled) };
    refuse = false;
    buttonNamed(ask(p), "2 Red").click();
    await until(() => text(ask(p), ".done"));
    out.model.choice = { act: acts[acts.length - 1], done: text(ask(p), ".done"), toast: toasts(p).pop() };
    p.feed({ kind: "card_done", card: 4 });
    await settle();
    out.model.gone = !ask(p);
    p.close();
  }
  // A page that can't act: the surface's answers stay disabled, the row offers
  // none, and a key says why instead of answering.
  {
    const p = open({ act: false });
    await ready(p);
    p.feed({ kind: "card", card: 5, what: "run make", question: { kind: "command", command: "make", why: "" },
             answers: [{ answer: "yes", label: "yes" }, { answer: "no", label: "no, and say why" }] });
    openLive(p);
    await settle(500);
    key(p, "y");
    await settle();
    out.watchOnly = { disabled: buttonsOf(ask(p)).map((b) => b.disabled), row: rowAnswers(p), said: words(p) };
    p.close();
  }
  // Each kind of card: the ask, the title (its code parts) and the details.
  {
    const p = open();
    await ready(p);
    acting(p);
    openLive(p);
    const diff = [{ number: 1, text: "old", marker: "-" }, { number: 1, text: "new", marker: "+" }];
    const kinds = {
      create: { kind: "change", tool: "write", path: "site/a.html", new_file: true, why: "", lines: [{ text: "<p>", marker: "+" }], lost: [] },
      writeOver: { kind: "change", tool: "write", path: "a.txt", new_file: false, why: "it's stale", lines: diff, lost: ["a.txt as it was"],
                   every_time: "it asks every time: this file is protected" },
      append: { kind: "change", tool: "append", path: "log.md", new_file: false, why: "", lines: [], lost: [] },
      patch: { kind: "change", tool: "apply_patch", path: "src/x.c", new_file: false, why: "", lines: diff, lost: [] },
      edit: { kind: "change", tool: "edit", path: "src/x.c", new_file: false, why: "", lines: diff, lost: [] },
      command: { kind: "command", command: "cargo test", why: "to check it" },
      budget: { kind: "budget", spent: 5000000, budget: 5000000, next: 200000 },
      reachRun: { kind: "reach", what: "~/.ssh/config", risk: "it reads your keys' settings", command: "cat ~/.ssh/config", why: "" },
      reachRead: { kind: "reach", what: "~/.aws/credentials", risk: "your cloud keys", why: "" },
      mcp: { kind: "mcp", server: "files", tool: "read_file", arguments: "{\n  \"path\": \"a\"\n}", why: "", risk: "", always: true,
             secret: ".env" },
      outside: { kind: "outside", command: "npm install", steps: ["npm install"], downloads_only: true, why: "",
                 reaches: "it reaches registry.npmjs.org", changed: [], never: "a file you marked never is there",
                 secret: "this task has read .env" },
      commit: { kind: "commit", subject: "Fix the footer", files: ["a.html", "b.css"], hooks: ["pre-commit: npm run lint"], changed: [] },
      cantUndo: { kind: "cant_undo", command: "rm -rf build", lost: ["build/"], why: "a clean start" },
      fetch: { kind: "fetch", url: "https://example.org/a", site: "example.org", why: "", always: true, secret: "notes/key.txt" },
      pictures: { kind: "pictures", pictures: ["shot.png", "diagram.jpg"], place: "provider openai", tokens: 900 },
      verify: { kind: "verify", skill: "check", how: "failed", result: "2 tests fail" },
      verifyUnsaid: { kind: "verify", skill: "check", how: "", result: "" }
    };
    out.kinds = {};
    let n = 10;
    for (const [name, question] of Object.entries(kinds)) {
      p.feed({ kind: "card", card: ++n, what: "x", question, answers: [{ answer: "yes", label: "yes" }, { answer: "stop", label: "stop" }] });
      await settle();
      const a = ask(p);
      out.kinds[name] = { ask: a.querySelector(".answers").getAttribute("aria-label"), title: text(a, "h3"),
                          code: [...a.querySelectorAll("h3 code")].map((c) => c.textContent),
                          details: [...a.querySelectorAll(".details > *")].map((e) => e.textContent) };
    }
    for (const [name, what] of [["other", "go on past the limit"], ["otherUnsaid", ""]]) {
      p.feed({ kind: "card", card: ++n, what, question: { kind: "hooked", said: "a hook spoke", card: {} }, answers: [] });
      await settle();
      out.kinds[name] = { ask: ask(p).querySelector(".answers").getAttribute("aria-label"), title: text(ask(p), "h3"),
                          line: text(p.d, '#things .wood[data-key="live"] > .now') };
    }
    p.feed({ kind: "card", card: ++n, what: "x", question: kinds.command, answers: [] });
    await settle();
    out.kinds.listed = text(p.d, '#things .wood[data-key="live"] > .now');
    p.close();
  }
  // Done: its answer from Markdown, its facts, and the newest page in the frame.
  {
    const p = open();
    await ready(p);
    acting(p);
    p.event({ type: "edit", path: "site/index.html", new_file: true, added: 3, removed: 0 });
    p.event({ type: "step_done", step: 1, place: "this computer" });
    p.event({ type: "step_started", step: 2 });
    p.event({ type: "edit", path: "site/style.css", added: 2, removed: 1 });
    p.event({ type: "step_done", step: 2 });
    p.feed({ kind: "pages", here: [{ path: "site/old.html", at: 1 }, { path: "site/index.html", at: 5 }] });
    p.event({ type: "task_done", outcome: "done", answer: "**Made** the page.\n\n- `index.html`\n- style.css" }, { at: Date.now() + 185000 });
    openLive(p);
    await settle();
    const e = p.d.querySelector("#things .view.ending");
    const frame = p.d.querySelector("#page-frame iframe");
    out.done = { label: text(e, ".label"), labelOk: e.querySelector(".label").classList.contains("ok"), when: text(e, ".when"),
                 notice: text(e, ".notice"), bold: text(e, ".answer-text strong"), items: [...e.querySelectorAll(".answer-text li")].map((l) => l.textContent),
                 code: text(e, ".answer-text li code"), facts: [...e.querySelectorAll(".facts span")].map((f) => f.textContent),
                 free: text(e, ".facts .free"), frameShown: !p.d.getElementById("page-frame").hidden,
                 frame: frame ? frame.getAttribute("src").replace(/^.*\/p\/[^/]+\//, "") : null };
    // An older page picked in the preview stays the preview's: back at the answer, the newest shows again.
    const frameNow = () => p.d.querySelector("#page-frame iframe").getAttribute("src").replace(/^.*\/p\/[^/]+\//, "");
    const nextButton = (words) => [...p.d.querySelectorAll(".surface .next button")].find((b) => b.textContent === words);
    nextButton("See the page").click();
    await settle();
    [...p.d.querySelectorAll("#page-frame .page-pick")].find((b) => b.textContent === "site/old.html").click();
    await settle();
    out.done.framePicked = frameNow();
    nextButton("Back to the answer").click();
    await settle();
    out.done.frameBack = frameNow();
    p.close();
  }
  // Stopped without an answer, with the plan it followed and a helper's cost.
  {
    const p = open();
    await ready(p);
    acting(p);
    p.event({ type: "plan", following: true, steps: [{ step: "read", state: "done" }, { step: "write", state: "now" }] });
    p.event({ type: "helper_started", helper: 1, kind: "reviewer", job: "read it", step: 1 });
    p.event({ type: "helper_step", helper: 1, doing: "reading", cost_micro_credits: 250000 });
    p.event({ type: "helper_done", helper: 1, outcome: "done", report: "fine" });
    p.event({ type: "step_done", step: 1, cost_micro_credits: 1000000 });
    p.event({ type: "task_done", outcome: "budget", answer: "" });
    openLive(p);
    await settle();
    const e = p.d.querySelector("#things .view.ending");
    out.stopped = { label: text(e, ".label"), notice: text(e, ".notice"), noticeBold: text(e, ".notice strong"), title: text(e, "h3"),
                    followed: text(e, ".view.followed .label"), facts: [...e.querySelectorAll(".facts span")].map((f) => f.textContent),
                    frameShown: !p.d.getElementById("page-frame").hidden, endings: p.d.querySelectorAll("#things .view.followed").length };
    p.close();
  }
  // Went wrong with the turn ended: its words, what it said last (cut), and what to do.
  {
    const p = open();
    await ready(p);
    acting(p);
    p.event({ type: "note", level: "error", message: "the provider said 500: " + "\u{1F332}".repeat(600) });
    p.event({ type: "task_done", outcome: "provider" });
    openLive(p);
    await settle();
    const e = p.d.querySelector("#things .view.ending.wrong");
    out.wrong = { label: text(e, ".label"), bad: e.querySelector(".label").classList.contains("bad"), title: text(e, "h3"),
                  said: text(e, ".said-last strong"), error: [...text(e, ".said-last pre")].length,
                  errorStart: text(e, ".said-last pre").slice(0, 23), last: text(e, "p.small") };
    p.close();
  }
  // A plan waiting, and then a card: the row's end and the rail's peek answer what waits, with a look first.
  {
    const p = open();
    await ready(p);
    const acts = acting(p);
    p.event({ type: "plan", steps: [{ step: "read", state: "next" }, { step: "write", state: "next" }] });
    await settle();
    const endTexts = () => [...p.d.querySelectorAll('#things .wood[data-key="live"] > .end > *')].map((e) => e.textContent);
    const peekTexts = () => {
      p.d.querySelector('#r-list button[data-key="live"]').dispatchEvent(new p.w.MouseEvent("mouseenter"));
      return [...p.d.querySelectorAll("#peek .acts > button")].map((b) => b.textContent);
    };
    out.waiting = { planRow: endTexts(), planPeek: peekTexts() };
    p.d.querySelector('#things .wood[data-key="live"] > .end .plan-make').click();
    await settle();
    out.waiting.planActs = acts.map((a) => a[0]);
    out.waiting.planOpened = !!p.d.querySelector("#things .wood.open");
    p.feed({ kind: "card", card: 5, what: "run make", question: { kind: "command", command: "make" },
             answers: [{ answer: "yes", label: "yes" }, { answer: "always", label: "always" }, { answer: "no", label: "no" }] });
    await settle();
    out.waiting.cardRow = endTexts();
    out.waiting.cardPeek = peekTexts();
    p.close();
  }
  // The plan with the turn's words folded under "Its words in full".
  {
    const p = open();
    await ready(p);
    acting(p);
    p.event({ type: "plan", steps: [{ step: "read", state: "next" }, { step: "write", state: "next" }] });
    p.event({ type: "task_done", outcome: "done", answer: "First I read, then I write." });
    openLive(p);
    await settle();
    const plan = () => p.d.querySelector("#things .view.plan");
    out.plan = { label: text(plan(), ".label"), when: text(plan(), ".when"), folded: text(plan(), ".plan-words"),
                 hidden: !plan().querySelector(".answer-text") };
    plan().querySelector(".plan-words").click();
    await settle();
    out.plan.open = { button: text(plan(), ".plan-words"), words: text(plan(), ".answer-text") };
    plan().querySelector(".plan-words").click();
    await settle();
    out.plan.closed = text(plan(), ".plan-words");
    p.close();
  }

  out.errors = errors;
  process.stdout.write(JSON.stringify(out));
}

main().then(() => process.exit(0), (e) => { process.stdout.write(JSON.stringify({ errors: [String(e && e.stack || e)] })); process.exit(0); });
