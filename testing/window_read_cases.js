// Runs the window's home, task and figure scripts in jsdom over made-up
// streams and prints, as one JSON object, what the page shows where one of its
// parts would say it another way than the rest: the faces of this window's
// task while its model thinks, the files the palette offers to review, the
// capitals of a refusal, "Carry on" as a message to the task, the surface of a
// new message's turn, the step numbers of a stream whose earlier steps aren't
// kept, an MCP call on its step, the workbench's plan line, the peek over the
// rail, and the figure made twice, relaid, and carrying on after an error.
//
//   node window_read_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
const { errors, open, settle, until, press, toasts, words, ready, chips, HERE, ELSEWHERE } = require("./window_column_harness.js");

const $ = (p, q) => p.d.querySelector(q);
const key = (p, k, o) => p.d.dispatchEvent(new p.w.KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true }, o || {})));
const paletteItems = (p) => [...p.d.querySelectorAll("#pal-list .item")].map((r) => ({
  label: r.querySelector(".label").textContent, sub: r.querySelector(".sub") ? r.querySelector(".sub").textContent : "",
  face: r.querySelector("canvas.face") ? r.querySelector("canvas.face").getAttribute("data-face") : null }));
const liveRow = (p) => $(p, '#things .wood[data-key="live"]');

async function main() {
  const out = {};
  // Each case on its own: one that throws is set down as such, and the rest still run.
  let n = 0;
  async function each(f) { n++; try { await f(); } catch (e) { out["case" + n] = String(e && e.stack || e); } }

  // This window's task at work while its model thinks: every face of it
  // thinks (the row, the rail, the peek, the palette), whatever its doing
  // words say; once it writes its answer, they rest.
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "tool_call", id: "c1", tool: "read", arguments: { path: "src/app.js" } });
    p.feed({ kind: "partial", part: "thinking" });
    await settle();
    const faces = () => {
      const rail = $(p, '#r-list button[data-key="live"]');
      rail.dispatchEvent(new p.w.MouseEvent("mouseenter"));
      const seen = { doing: p.w.tovrinTask.doing, row: liveRow(p).querySelector("canvas.face").getAttribute("data-face"),
                     rail: rail.querySelector("canvas").getAttribute("data-face"),
                     peek: $(p, "#peek canvas").getAttribute("data-face") };
      key(p, "k", { ctrlKey: true });
      const jump = p.d.querySelector('#pal-list .item canvas.face[data-who="p:live"]');
      seen.palette = jump ? jump.getAttribute("data-face") : null;
      key(p, "Escape");
      return seen;
    };
    out.thinkingFaces = faces();
    p.feed({ kind: "partial", part: "text" });
    await settle();
    out.answeringFaces = faces();
    p.close();
  });

  // The palette offers to review the files of the turn under way, as its view
  // shows them: none after a message whose turn changed nothing yet.
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "edit", path: "a.txt", added: 2, removed: 0 });
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "done", answer: "Changed a." });
    p.feed({ kind: "you", text: "and then b" });
    p.event({ type: "step_started", step: 2 });
    await settle();
    const review = () => { key(p, "k", { ctrlKey: true }); const r = paletteItems(p).filter((i) => i.label === "Review the changes"); key(p, "Escape"); return r; };
    out.reviewAfterNothing = review();
    p.event({ type: "edit", path: "b.txt", added: 1, removed: 0 });
    p.event({ type: "edit", path: "b.txt", added: 1, removed: 0 });
    await settle();
    out.reviewAfterB = review().map((i) => i.sub);
    p.close();
  });

  // A new message's turn with no step yet shows "starting" on its surface.
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "text", text: "Looked around." });
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "done", answer: "Looked around." });
    p.feed({ kind: "you", text: "now add a footer" });
    await settle();
    liveRow(p).click();
    await settle();
    const surface = $(p, "#things .wood.open .surface");
    out.newTurn = { label: surface.querySelector(".label") ? surface.querySelector(".label").textContent : null,
                    small: surface.querySelector(".small") ? surface.querySelector(".small").textContent : null,
                    step: surface.querySelector("[data-step]") ? surface.querySelector("[data-step]").getAttribute("data-step") : null };
    p.close();
  });

  // A refusal's words are capitalised unless they begin with the word tovrin.
  await each(async () => {
    const refusals = ["tovrin's folder is gone", "tovrinish words went wrong", "tovrin code isn't answering"];
    out.capitals = [];
    for (const why of refusals) {
      const p = open({ actAnswer: (name) => Promise.resolve(name === "start" ? { ok: false, status: 409, why } : { ok: true, status: 200 }) });
      await ready(p);
      $(p, "#r-new").click();
      await settle();
      const field = $(p, "#start-words");
      field.value = "add a footer";
      field.dispatchEvent(new p.w.Event("input", { bubbles: true }));
      $(p, '#things [data-key="new"] [data-start="background"]').click();
      await until(() => /\S/.test($(p, "#no-why").textContent) && !/Starting/.test($(p, "#no-why").textContent) &&
                         !/runs in the background/.test($(p, "#no-why").textContent));
      out.capitals.push($(p, "#no-why").textContent);
      p.close();
    }
  });

  // "Carry on", from the chip and from the next action, is a message to the
  // task: it says "Sent." and toasts where it went.
  await each(async () => {
    const p = open({ actAnswer: () => Promise.resolve({ ok: true, status: 200, said: "sent" }) });
    await ready(p);
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "stopped" });
    await settle();
    await press(p, "Carry on");
    await until(() => toasts(p).length > 0);
    out.carryOnChip = { acts: p.acts(), said: words(p), toasts: toasts(p) };
    liveRow(p).click();
    await settle();
    const next = [...p.d.querySelectorAll("#things .wood.open .next-act")].filter((b) => b.textContent === "Carry on")[0];
    next.click();
    await until(() => toasts(p).length > 1);
    out.carryOnNext = { acts: p.acts().length, toasts: toasts(p) };
    p.close();
  });

  // A stream whose earlier steps aren't kept: the step now is the live one's
  // number and the next is one more, not the count of the steps seen.
  await each(async () => {
    const p = open({ task: false, actAnswer: () => Promise.resolve({ ok: true, status: 200, said: "sent" }) });
    p.feed({ kind: "hello" });
    p.feed({ kind: "trimmed" });
    p.feed({ kind: "you", text: "keep going" });
    p.event({ type: "task_started", name: "keep going", folder: "/w/here" });
    p.event({ type: "step_started", step: 40 });
    p.event({ type: "step_done", step: 40 });
    p.event({ type: "step_started", step: 41 });
    await ready(p);
    out.trimmed = { pill: $(p, "#pill-words").textContent };
    $(p, '#r-list button[data-key="live"]').dispatchEvent(new p.w.MouseEvent("mouseenter"));
    out.trimmed.peek = $(p, "#peek .when").textContent;
    liveRow(p).click();
    await settle();
    $(p, "#c-to").click();
    $(p, "#ask-input").value = "and a header";
    $(p, "#composer button[type=submit]").click();
    await until(() => toasts(p).length > 0);
    out.trimmed.toast = toasts(p)[0];
    p.close();
  });

  // An MCP tool's call shows on its step, as every call without a block of its own does.
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "tool_call", id: "m1", tool: "mcp", arguments: { server: "github", tool: "create_issue" } });
    p.event({ type: "tool_result", id: "m1", ok: true, summary: "issue 12 made" });
    p.event({ type: "tool_call", id: "r1", tool: "run", arguments: { command: "make" } });
    p.event({ type: "ran", command: "make", code: 0, seconds: 1 });
    p.event({ type: "tool_result", id: "r1", ok: true, summary: "exit 0" });
    await settle();
    liveRow(p).click();
    await settle();
    out.calls = [...p.d.querySelectorAll("#things .wood.open .block.calls .call")].map((c) => c.textContent);
    p.close();
  });

  // The workbench's bar says the waiting plan's line, as the list does.
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "plan", steps: [{ step: "Read the page", state: "next" }, { step: "Add a footer", state: "next" }] });
    await settle();
    key(p, "w");
    await settle();
    out.benchPlan = { bar: $(p, "#wb .waits strong").textContent, row: liveRow(p).querySelector(".now").textContent };
    p.close();
  });

  // The peek stays while the pointer moves on over the rail, and goes once it
  // has left both the rail and the peek.
  await each(async () => {
    const p = open();
    await ready(p);
    const button = $(p, '#r-list button[data-key="live"]');
    button.dispatchEvent(new p.w.MouseEvent("mouseenter"));
    button.dispatchEvent(new p.w.MouseEvent("mouseleave", { relatedTarget: $(p, "#r-new") }));
    await settle(400);
    out.peekOnRail = !$(p, "#peek").hidden;
    $(p, "#rail").dispatchEvent(new p.w.MouseEvent("mouseleave", { relatedTarget: $(p, "#things") }));
    // A drawing pass meanwhile shows it again, but doesn't keep it.
    p.event({ type: "text", text: "More words." });
    out.peekGone = await until(() => $(p, "#peek").hidden);
    p.close();
  });

  // The window acts only while it can: the act function, a live connection
  // and a run with a screen. Once the run says it has no screen, or while the
  // connection is lost, what would act on it is not offered.
  await each(async () => {
    const p = open({ woods: [HERE, ELSEWHERE], actAnswer: (name) => Promise.resolve(name === "send"
      ? { ok: false, status: 409, why: "this run has no screen: from the window, it takes only stop" } : { ok: true, status: 200, said: "done" }) });
    await ready(p);
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "done", answer: "Done it." });
    await settle();
    const offered = async () => {
      key(p, "k", { ctrlKey: true });
      const palette = paletteItems(p).map((i) => i.label).filter((l) => l === "Undo this turn");
      key(p, "Escape");
      $(p, '#things .wood[data-key="w:/w/there"]').click();
      await settle();
      const wood = [...p.d.querySelectorAll("#things .wood.open .body button")].map((b) => b.textContent);
      $(p, '#things .wood[data-key="w:/w/there"]').click();
      await settle();
      return { chips: chips(p).filter((c) => c === "Start another"), palette, wood };
    };
    out.ableBefore = await offered();
    await p.w.tovrinAct("send", { text: "x" });
    await settle();
    out.ableNoScreen = await offered();
    p.close();
  });
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "step_done", step: 1 });
    p.event({ type: "task_done", outcome: "stopped" });
    await settle();
    out.lostBefore = chips(p).filter((c) => c === "Carry on");
    p.w.tovrinTask.connection = "lost";
    p.w.tovrinTaskChanged(p.w.tovrinTask);
    await settle();
    liveRow(p).click();
    await settle();
    out.lostAfter = { chips: chips(p).filter((c) => c === "Carry on"),
                      next: [...p.d.querySelectorAll("#things .wood.open .next-act")].map((b) => b.textContent) };
    p.close();
  });

  // A call being written is shown only once its last lines come as a list.
  await each(async () => {
    const p = open();
    await ready(p);
    p.event({ type: "tool_call", id: "c1", tool: "read", arguments: { path: "src/app.js" } });
    p.feed({ kind: "partial", part: "call", tool: "write", path: "index.html" });
    out.callWithoutLines = { call: p.w.tovrinTask.call, doing: p.w.tovrinTask.doing, busy: p.w.tovrinTask.busy };
    p.feed({ kind: "partial", part: "call", tool: "write", path: "index.html", last: ["<p>hi</p>"], lines: 1,
             doing: "writing index.html \u00b7 1 line" });
    out.callWithLines = { path: p.w.tovrinTask.call && p.w.tovrinTask.call.path, doing: p.w.tovrinTask.doing,
                          words: p.w.tovrinTask.call && p.w.tovrinTask.call.words };
    p.close();
  });

  // Session HTML (a diff's highlighted lines) is parsed once per text, however often the step is drawn.
  await each(async () => {
    const p = open();
    await ready(p);
    const parse = p.w.DOMParser.prototype.parseFromString;
    let parsed = 0;
    p.w.DOMParser.prototype.parseFromString = function (text, type) {
      if (/hl-once/.test(text)) parsed++;
      return parse.call(this, text, type);
    };
    const html = ["one", "two", "three"].map((w) => '<span class="hl-once">' + w + "</span>");
    p.event({ type: "edit", path: "a.txt", added: 3, removed: 0,
              lines: html.map((h, i) => ({ kind: "+", text: "line " + i })) }, { highlighted: html });
    await settle();
    liveRow(p).click();
    await settle();
    for (let i = 0; i < 3; i++) { p.feed({ kind: "partial", part: "thinking" }); await settle(); }
    out.parsedOnce = { parsed, shown: [...p.d.querySelectorAll("#things .wood.open .diff .hl-once")].map((e) => e.textContent) };
    p.close();
  });

  // The figure: made again on its stage, it is the one already there; its
  // words laid out again on asking; an error in a frame is kept, the first
  // only, and the loop goes on (the words still finish typing).
  await each(async () => {
    const p = open();
    await ready(p);
    const f = p.w.tovrinFigure, stage = $(p, "#stage");
    const layers = stage.children.length;
    const again = p.w.__figureModule.createCompanion(stage, {});
    out.again = { same: again === f, layers: stage.children.length === layers };
    // The figure's box: a soft shadow under the art, 6 px past the stage's right edge, 72 px above its bottom.
    const box = stage.querySelector(".fig-box"), css = p.w.getComputedStyle(box);
    out.box = { layers: [...box.children].map((c) => c.className), right: css.right, bottom: css.bottom };
    f.say("Some words to lay out again.", false);
    const line = stage.querySelector(".fig-words").firstChild;
    f.relayout();
    out.relaid = { words: stage.querySelector(".fig-words").textContent, fresh: stage.querySelector(".fig-words").firstChild !== line };
    let typed = 0;
    f.onTyped = () => { typed++; };
    // The words' layer goes wrong twice, but only inside the figure's own frames.
    const frames = p.w.requestAnimationFrame;
    let inFrame = false;
    p.w.requestAnimationFrame = (cb) => frames.call(p.w, (t) => {
      inFrame = cb.name === "loop";
      try { cb(t); } finally { inFrame = false; }
    });
    const layer = stage.querySelector(".fig-words"), append = layer.appendChild;
    let thrown = 0;
    f.say("These words type out slowly, letter by letter, while a frame goes wrong twice.");
    layer.appendChild = function (n) {
      if (inFrame && thrown < 2) { thrown++; throw new Error("a frame went wrong " + thrown); }
      return append.call(this, n);
    };
    out.afterError = { typed: await until(() => typed > 0, 10000), error: f.state.error, thrown };
    p.close();
  });

  out.errors = errors;
  process.stdout.write(JSON.stringify(out) + "\n");
}
main().then(() => process.exit(0), (e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
