// Runs the window's page and figure scripts in jsdom over a made-up
// stream and prints, as one JSON object, what the assistant's bubble over the
// list shows as a thing opens and closes (its words, a card waiting for the
// person's yes, answered from the bubble once), whether the figure's words
// fade while a thing is open (and, with reduced motion, are hidden at once),
// and where the chips sit for given bottoms of the words' last line.
//
//   node window_bubble_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, open, settle, until, ask } = require("./window_column_harness.js");

const ANSWER = { text: "It can stop after this step.", text_html: "<p>It can stop after this step.</p>",
                 action: { action: "undo", task: "build it", path: "/w/here", this: true } };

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

async function main() {
  const out = {};

  // Words, then a card waiting for a yes, with the task open and closed.
  {
    const p = open({ answer: ANSWER });
    out.figure = await until(() => p.w.tovrinFigure);
    await settle();
    ask(p, "can it stop?");
    await until(() => p.d.querySelector("#answers .card[data-waiting]"));
    await settle();
    out.closed = { bubble: bubble(p), words: words(p) };
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.openWithCard = { bubble: bubble(p), words: words(p) };
    // Answered in the bubble: one act, and neither copy waits any more.
    const yes = p.d.querySelector("#bubble button.yes");
    yes.click();
    yes.click();
    await settle();
    const card = p.d.querySelector("#answers .card");
    out.answered = { acts: p.acts(), bubble: bubble(p), cardWaits: card.hasAttribute("data-waiting"),
                     cardButtons: [...card.querySelectorAll("button")].map((b) => b.disabled) };
    card.querySelector("button.yes").click();
    await settle();
    out.answeredAgain = p.acts().length;
    // Words said while it is open show in the bubble too.
    p.d.getElementById("stage").querySelector("canvas.figure").click();
    await settle();
    out.poked = bubble(p);
    out.figureWords = p.w.tovrinFigure.state.words;
    // Closed again: no bubble, the words back.
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.closedAgain = { bubble: bubble(p), words: words(p) };
    // The workbench: no bubble, and the words aren't faded there (the figure pauses).
    p.d.querySelector('#things .wood[data-key="live"]').click();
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
    out.notNow = { acts: p.acts(), bubble: bubble(p) };
    // The chips follow the words' last line, clamped both ways.
    const stage = p.d.getElementById("stage"), chips = p.d.querySelector("#companion .chips");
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
    const p = open({ answer: ANSWER, reducedMotion: true });
    await until(() => p.w.tovrinFigure);
    await settle();
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.reducedOpen = words(p);
    p.d.querySelector('#things .wood[data-key="live"]').click();
    await settle();
    out.reducedClosed = words(p);
    p.close();
  }
  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stdout.write(JSON.stringify({ errors: [String(e && e.stack || e)] }) + "\n"); process.exit(0); });
