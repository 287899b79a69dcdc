// Runs the window's page and figure scripts in jsdom over made-up
// streams and prints, as one JSON object, the chips under the assistant's
// words in each of the task's situations and what pressing them does, and a
// confirmation shown as chips and in the bubble: dismissed by Escape and by
// "Not now", answered by its yes (one act), and refused where the page can't act.
//
//   node window_chips_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, NOW, HERE, ELSEWHERE, open, settle, until, chips, primary, press, words, mood, bubble, toasts, ask, ready } =
  require("./window_column_harness.js");

async function main() {
  const out = {};

  // No task and no other wood: a job, what it can do, a tour.
  {
    const p = open({ woods: [], task: false });
    await ready(p);
    out.none = { chips: chips(p), primary: primary(p) };
    await press(p, "What can you do?");
    out.none.canDo = words(p);
    await press(p, "Show me around");
    await until(() => p.asks.length);
    out.none.asked = p.asks;
    await press(p, "Give tovrin code a job");
    const field = p.d.getElementById("start-words");
    out.none.startCard = field ? field.value : null;
    p.close();
  }
  // Other woods, no task here: the three questions about the woods.
  {
    const p = open({ woods: [ELSEWHERE], task: false });
    await ready(p);
    out.otherwise = { chips: chips(p) };
    await press(p, "Who's doing what?");
    await until(() => p.asks.length);
    out.otherwise.asked = p.asks;
    p.close();
  }
  // Working; then the plan waits; then a card waits; then done with a file changed.
  {
    const p = open();
    await ready(p);
    out.working = { chips: chips(p), primary: primary(p) };
    await press(p, "What is it doing?");
    out.working.doing = words(p);
    await press(p, "What needs me?");
    await until(() => p.asks.length);
    out.working.asked = p.asks.slice();
    p.event({ type: "plan", steps: [{ step: "Read the page", state: "next" }, { step: "Add a footer", state: "next" }] });
    await settle();
    out.plan = { chips: chips(p) };
    await press(p, "Make the changes");
    await settle();
    out.plan.acts = p.acts();
    p.close();
  }
  {
    const p = open();
    await ready(p);
    p.event({ type: "tool_call", id: "c1", tool: "run", arguments: { command: "touch ran.txt" } });
    p.event({ type: "question", what: "run touch ran.txt", tool: "run" });
    // The card as the session sends it: its compact answers leave out the
    // answer in words, and take no press in the card's first 400 ms.
    p.feed({ kind: "card", card: 1, what: "run touch ran.txt", question: { kind: "command", command: "touch ran.txt", why: "" },
             answers: [{ answer: "yes", label: "yes" }, { answer: "always", label: "always \u201ctouch \u2026\u201d here" },
                       { answer: "words", label: "send your answer" }, { answer: "no", label: "no, and say why" }] });
    await settle();
    out.card = { early: [...p.d.querySelectorAll("#companion .chips button[data-answer]")].map((b) => b.disabled) };
    await settle(500);
    out.card.chips = chips(p);
    out.card.armed = [...p.d.querySelectorAll("#companion .chips button[data-answer]")].map((b) => b.disabled);
    // No asks why first: the task opens on the "why not" box, and nothing is sent yet.
    await press(p, "No, and say whyn");
    out.card.pressed = p.acts();
    out.card.whyNot = !!p.d.getElementById("card-why");
    await press(p, "Look first");
    out.card.opened = p.d.documentElement.classList.contains("wl-open");
    p.feed({ kind: "card_done", card: 1, answer: "yes" });
    p.event({ type: "tool_result", id: "c1", ok: true, summary: "ran" });
    p.event({ type: "edit", path: "a.txt", added: 2, removed: 0 });
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "done", answer: "Made it." });
    await settle();
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    out.done = { chips: chips(p) };
    await press(p, "Review 1 file");
    out.done.opened = p.d.documentElement.classList.contains("wl-open");
    // Undo from the palette waits as a confirmation, answered in the bubble.
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true }));
    await settle();
    const undo = [...p.d.querySelectorAll("#pal-list *")].filter((x) => x.children.length === 0 && x.textContent === "Undo this turn")[0];
    if (undo) undo.closest("[role=option]") ? undo.closest("[role=option]").click() : undo.click();
    await settle();
    out.undo = { chips: chips(p), bubble: bubble(p), mood: mood(p) };
    const yes = p.d.querySelector("#bubble button.yes");
    if (yes) { yes.click(); yes.click(); }
    await settle();
    out.undo.acts = p.acts();
    out.undo.said = words(p);
    out.undo.toasts = toasts(p);
    out.undo.after = chips(p);
    p.close();
  }
  // Stopped with the turn ended: carry on, what happened, another.
  {
    const p = open();
    await ready(p);
    p.event({ type: "task_done", outcome: "stopped", answer: "" });
    await settle();
    out.stopped = { chips: chips(p) };
    await press(p, "Carry on");
    await settle();
    out.stopped.acts = p.acts();
    p.close();
  }
  // A stop proposed for this window's task: the confirmation as chips (and in
  // the bubble once the task is open); Escape sets it aside, then yes stops it once.
  {
    const p = open({ answer: { text: "It can stop after this step.", text_html: "<p>It can stop after this step.</p>",
                               action: { action: "stop", task: "build it", path: "/w/here", this: true } } });
    await ready(p);
    ask(p, "can it stop?");
    await until(() => chips(p)[0] === "Stop after this step");
    out.confirm = { chips: chips(p), primary: primary(p), mood: mood(p), said: words(p) };
    p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    out.confirm.escaped = { chips: chips(p), acts: p.acts(), said: words(p) };
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    ask(p, "can it stop?");
    await until(() => chips(p)[0] === "Stop after this step");
    out.confirm.bubble = bubble(p);
    await press(p, "Not now");
    out.confirm.notNow = { chips: chips(p), acts: p.acts(), bubble: bubble(p).kind };
    ask(p, "can it stop?");
    await until(() => chips(p)[0] === "Stop after this step");
    await press(p, "Stop after this step");
    await settle();
    out.confirm.yes = { acts: p.acts(), said: words(p), toasts: toasts(p), chips: chips(p) };
    p.close();
  }
  // Another task's stop is its terminal's; a page that can't act says so.
  {
    const p = open({ act: false, answer: { text: "Sure.", text_html: "<p>Sure.</p>", action: { action: "stop", task: "tidy", path: "/w/there" } } });
    await ready(p);
    ask(p, "stop tidy");
    await settle(200);
    out.elsewhere = words(p);
    p.event({ type: "task_done", outcome: "stopped", answer: "" });
    await settle();
    out.watchOnly = { chips: chips(p) };
    p.close();
  }
  {
    const p = open({ act: false, answer: { text: "Sure.", text_html: "<p>Sure.</p>", action: { action: "stop", path: "/w/here", this: true } } });
    await ready(p);
    ask(p, "stop it");
    await until(() => chips(p)[0] === "Stop after this step");
    await press(p, "Stop after this step");
    out.watchOnly.said = words(p);
    p.close();
  }
  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stdout.write(JSON.stringify({ errors: [String(e && e.stack || e)] }) + "\n"); process.exit(0); });
