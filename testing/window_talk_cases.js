// Runs the window's page and figure scripts in jsdom and prints, as one JSON
// object, how long the assistant talks and how it stands: an answer or a
// refusal of an ask keeps it talking until its words have been typed out
// (and 1,400 ms after), an answer of a stopped assistant rests again after
// its words, the figure's live region has the whole of long words, and the
// figure leans at once while the composer has the focus, and words beyond the
// first plane type by whole characters.
//
//   node window_talk_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, open, until, mood, ask, ready } = require("./window_column_harness.js");

// The ask answered `status` with `text` (a JSON answer when it is 200).
function answering(p, status, text) {
  const fetched = p.w.fetch;
  p.w.fetch = (url, init) => url === "ask" ? Promise.resolve({ ok: status === 200, status, text: () => Promise.resolve(text) })
                                           : fetched(url, init);
}
// The moods seen until the figure has typed its words out.
async function moodsWhileTyping(p) {
  const seen = new Set();
  await until(() => { seen.add(mood(p)); return !p.w.tovrinFigure.state.typing; }, 20000);
  return [...seen];
}

async function main() {
  const out = {};
  // A refusal of some 120 characters types for more than two seconds; the
  // page's clock moved 3 s on at once doesn't end the talking meanwhile.
  {
    const p = open({ clock: true });
    await ready(p);
    const refusal = "the window's assistant can't take that question just now: the model is busy with another one, so ask again in a bit";
    answering(p, 502, refusal);
    ask(p, "what now?");
    await until(() => p.w.tovrinFigure.state.words === refusal && p.w.tovrinFigure.state.typing);
    p.tick(3000);
    out.refusalTyping = await moodsWhileTyping(p);
    p.tick(1500);
    out.refusalRests = await until(() => ["idle", "thinking"].includes(mood(p)));
    p.close();
  }
  // Without the figure, the words' length at the figure's pace (22 ms a
  // character) stands in for the typing: 60 emoji talk for 1,400 ms and 60
  // characters' time, not for 120 halves'.
  out.flatTalk = {};
  for (const [name, refusal] of [["plain", "x".repeat(60)], ["wide", "\u{1F600}".repeat(60)]]) {
    const p = open({ clock: true, figure: false });
    await until(() => p.d.getElementById("stage").getAttribute("data-figure") === "flat");
    answering(p, 502, refusal);
    ask(p, "what now?");
    const talked = await until(() => mood(p) === "talking");
    p.tick(1400 + 60 * 22 + 200);
    out.flatTalk[name] = { talked, rests: await until(() => ["idle", "thinking"].includes(mood(p))) };
    p.close();
  }
  // An answer with the state "stopped": the error mood while it says it, then the resting one.
  {
    const p = open({ clock: true });
    await ready(p);
    answering(p, 200, JSON.stringify({ text: "I can't answer: the model stopped.", state: "stopped" }));
    ask(p, "and now?");
    await until(() => mood(p) === "error");
    out.stoppedTyping = await moodsWhileTyping(p);
    p.tick(1500);
    out.stoppedRests = await until(() => ["idle", "thinking"].includes(mood(p)));
    p.close();
  }
  // Long words: the live region has all of them.
  {
    const p = open();
    await ready(p);
    const long = "word ".repeat(160).trim();
    p.w.tovrinFigure.say(long, false);
    out.heard = p.d.querySelector("#stage .fig-heard").textContent.length;
    out.long = long.length;
    p.close();
  }
  // Words beyond the first plane type by whole characters: what shows while
  // they type never ends in half of one.
  {
    const p = open();
    await ready(p);
    const f = p.w.tovrinFigure, layer = p.d.querySelector("#stage .fig-words");
    f.say("\u{1F600}".repeat(30), true);
    const shown = new Set();
    out.wideTyped = await until(() => { shown.add(layer.textContent.replace("\u258d", "")); return !f.state.typing; }, 20000);
    out.wideShown = shown.size;
    out.wideCut = [...shown].filter((t) => /[\uD800-\uDBFF]$/.test(t));
    p.close();
  }
  // The composer's focus: leaning at once, standing again when it goes.
  {
    const p = open();
    await ready(p);
    const f = p.w.tovrinFigure, composer = p.d.getElementById("ask-input");
    out.before = f.state.stance;
    composer.focus();
    out.focused = f.state.stance;
    composer.blur();
    out.blurred = f.state.stance;
    p.close();
  }
  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stdout.write(JSON.stringify({ errors: [String(e && e.stack || e)] }) + "\n"); process.exit(0); });
