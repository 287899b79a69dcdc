// Runs the window's page and figure scripts in jsdom over made-up
// streams and prints, as one JSON object, what the composer shows and where
// its words go: the tag before the field and its placeholder in each of the
// task's situations, switching by the tag, sending to the task (one act) and
// to the assistant; and what each kind of the assistant's proposals does.
//
//   node window_composer_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, NOW, HERE, ELSEWHERE, open, settle, until, chips, primary, press, words, mood, bubble, toasts, ask, ready } =
  require("./window_column_harness.js");


const $ = (p, id) => p.d.getElementById(id);
function line(p) {
  const tag = $(p, "c-to"), c = $(p, "ask-input");
  return { tag: tag.hidden ? null : tag.textContent, placeholder: c.placeholder };
}
async function send(p, text) {
  $(p, "ask-input").value = text;
  $(p, "ask-input").dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await settle();
}
async function openTask(p) { p.d.querySelector('#things .wood[data-key="live"]').click(); await settle(); }
async function switchTag(p) { $(p, "c-to").click(); await settle(); }
function shownView(p) {
  const v = p.d.querySelector('#things .wood[data-key="live"] .view');
  return v ? v.className : null;
}
function openKeys(p) { return [...p.d.querySelectorAll("#things .wood")].filter((r) => r.classList.contains("open")).map((r) => r.getAttribute("data-key")); }
function proposing(action, extra) {
  return Object.assign({ answer: { text: "Here's how.", text_html: "<p>Here's how.</p>", action: action } }, extra || {});
}

async function main() {
  const out = {};

  // Working: nothing open, no tag; the task open, the tag says where the
  // words go, and a click on it switches; sent to the task is one act.
  {
    const p = open({ woods: [HERE, ELSEWHERE] });
    await ready(p);
    out.closed = line(p);
    await openTask(p);
    out.opened = line(p);
    await switchTag(p);
    out.toTask = line(p);
    out.toTask.focused = p.d.activeElement === $(p, "ask-input");
    await send(p, "   ");
    out.blank = { acts: p.acts(), asks: p.asks.slice() };
    await send(p, "use the blue one");
    out.sent = { acts: p.acts(), asks: p.asks.slice(), said: words(p), toasts: toasts(p), left: $(p, "ask-input").value };
    await send(p, "/model fast");
    out.slash = { acts: p.acts().length, said: words(p) };
    await switchTag(p);
    out.back = line(p);
    await send(p, "what is it up to?");
    await until(() => p.asks.length);
    out.asked = { asks: p.asks.slice(), acts: p.acts().length };
    // The workbench takes the task's view: no tag there, and words go to the assistant.
    await switchTag(p);
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "w", bubbles: true }));
    await settle();
    out.workbench = { open: !$(p, "wb").hidden, line: line(p) };
    p.close();
  }
  // The placeholders to the task: the plan waiting, done, stopped.
  {
    const p = open();
    await ready(p);
    await openTask(p);
    await switchTag(p);
    out.working = line(p);
    p.event({ type: "task_done", outcome: "done", answer: "Made it." });
    await settle();
    out.done = line(p);
    p.event({ type: "plan", steps: [{ step: "Read the page", state: "next" }, { step: "Add a footer", state: "next" }] });
    await settle();
    out.plan = line(p);
    p.close();
  }
  {
    const p = open();
    await ready(p);
    p.event({ type: "task_done", outcome: "stopped", answer: "" });
    await settle();
    await openTask(p);
    out.stoppedToAssistant = line(p);
    await switchTag(p);
    out.stopped = line(p);
    p.close();
  }
  // A refused send keeps the words in the field and says why.
  {
    const p = open({ refuse: true });
    await ready(p);
    await openTask(p);
    await switchTag(p);
    await send(p, "use the blue one");
    out.refused = { acts: p.acts().length, said: words(p), left: $(p, "ask-input").value };
    p.close();
  }
  // To the assistant: no task and no other wood; a page that can't act has no tag.
  {
    const p = open({ woods: [], task: false });
    await ready(p);
    out.nothing = line(p);
    p.close();
  }
  {
    const p = open({ act: false });
    await ready(p);
    await openTask(p);
    out.watchOnly = line(p);
    p.close();
  }

  // Words that read as a job open the start card, and a copy of them flies there from the composer.
  {
    const p = open({ woods: [HERE, ELSEWHERE] });
    await ready(p);
    await send(p, "add a footer to the page");
    await until(() => $(p, "start-words"));
    const fly = p.d.querySelector(".fly");
    out.flies = { words: fly ? fly.textContent : null, start: $(p, "start-words").value, asks: p.asks.length };
    p.close();
  }

  // Proposals. A start opens the start card on its folder and says its caution.
  {
    const p = open(proposing({ action: "start", task_words: "delete the old pages", path: "/w/there", folder: "there",
                               caution: "it asks to delete or overwrite: read the card before you say yes" },
                             { woods: [HERE, ELSEWHERE] }));
    await ready(p);
    await send(p, "clear out there");
    await until(() => $(p, "start-words"));
    await settle();
    const pick = $(p, "start-in");
    out.start = { words: $(p, "start-words") ? $(p, "start-words").value : null, folder: pick ? pick.value : null,
                  said: words(p), acts: p.acts(), open: openKeys(p) };
    p.close();
  }
  // A send for this window's task waits in the composer, to the task, focused.
  {
    const p = open(proposing({ action: "send", task: "build it", text: "Use the blue one.", path: "/w/here", this: true }));
    await ready(p);
    await send(p, "tell it blue");
    await until(() => $(p, "ask-input").value);
    await settle();
    out.sendHere = Object.assign(line(p), { value: $(p, "ask-input").value, focused: p.d.activeElement === $(p, "ask-input"),
                                            said: words(p), acts: p.acts(), open: openKeys(p) });
    await send(p, $(p, "ask-input").value);
    out.sendHere.sent = p.acts();
    p.close();
  }
  // The composer holds 2,000 characters, however many halves they are written in: typed, and
  // proposed for the task.
  {
    const smile = "\u{1F642}", many = smile.repeat(2100);
    const p = open(proposing({ action: "send", task: "build it", text: many, path: "/w/here", this: true }));
    await ready(p);
    const c = $(p, "ask-input");
    c.value = "a" + many;
    c.dispatchEvent(new p.w.Event("input", { bubbles: true }));
    out.composerMost = { limit: c.getAttribute("maxlength"), typed: Array.from(c.value).length, typedWhole: c.value === "a" + smile.repeat(1999) };
    c.value = "";
    await send(p, "tell it to smile");
    await until(() => $(p, "ask-input").value);
    out.composerMost.proposed = Array.from(c.value).length;
    out.composerMost.proposedWhole = c.value === smile.repeat(2000);
    p.close();
  }
  // A send for another task, named and unnamed, is its terminal's.
  for (const [name, task] of [["sendThere", "tidy"], ["sendUnnamed", undefined]]) {
    const p = open(proposing({ action: "send", task: task, text: "Go on.", path: "/w/there" }, { woods: [HERE, ELSEWHERE] }));
    await ready(p);
    await send(p, "tell tidy to go on");
    await settle(200);
    out[name] = { said: words(p), acts: p.acts(), value: $(p, "ask-input").value };
    p.close();
  }
  // Open: this window's task on the preview, the changes or its surface; another wood by its path.
  for (const [name, action] of [["openChanges", { action: "open", task: "build it", what: "change", path: "/w/here" }],
                                ["openPreview", { action: "open", task: "build it", what: "preview", path: "/w/here" }],
                                ["openTask", { action: "open", task: "build it", what: "task", path: "/w/here" }],
                                ["openThere", { action: "open", task: "tidy", what: "task", path: "/w/there" }],
                                ["openMissing", { action: "open", task: "gone", what: "task", path: "/w/gone" }]]) {
    const p = open(proposing(action, { woods: [HERE, ELSEWHERE] }));
    await ready(p);
    p.event({ type: "edit", path: "a.txt", added: 2, removed: 0 });
    await send(p, "show me");
    await settle(200);
    out[name] = { open: openKeys(p), view: shownView(p), acts: p.acts() };
    p.close();
  }
  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stdout.write(JSON.stringify({ errors: [String(e && e.stack || e)] }) + "\n"); process.exit(0); });
