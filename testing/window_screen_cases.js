// Runs the window's page script in jsdom with a recording 2D
// canvas and the page's clock in the test's hands, and prints, as one JSON
// object, what the assistant's screen and the small faces draw: the power-on
// (a dot, a line, a flash, then the eyes), the streak with its dotted red line
// over a new picture and now and then while idle, a double blink on needing
// the person, the eyes following the pointer and going back to their drift,
// random glances (none with reduced motion, which also skips the power-on),
// a small face's gaze from its data attributes, and, under a stand-in of the
// 3D figure's module, its screen's expression eased toward the mood's and its
// eyes moved by its own frames alone (not by a "live" face showing them).
//
//   node window_screen_cases.js JSDOM_DIR PAGE.html PAGE.js FIGURE.js
"use strict";
require("./stand_in_life.cjs"); // first: the script ends with the process that started it
const fs = require("fs");
const path = require("path");

const [jsdomDir, pageFile, scriptFile, figureFile] = process.argv.slice(2);
const { JSDOM } = require(path.join(jsdomDir, "node_modules", "jsdom"));
const page = fs.readFileSync(pageFile, "utf8").replace(/<script[^>]*><\/script>/g, "");
const scripts = require("./window_scripts.js");
const figureScript = scripts.figureScript(figureFile), pageScript = scripts.pageScript(scriptFile);
const errors = [];
const START = 1767000000000;

// A 2D context that records each picture of its canvas: a picture begins
// with the screen's dark glass over the whole canvas.
function recordingCanvas(w) {
  w.HTMLCanvasElement.prototype.getContext = function () {
    const c = this;
    if (c.__ctx) return c.__ctx;
    c.__frames = [];
    let frame = null;
    const st = { fillStyle: "", strokeStyle: "", lineWidth: 1, font: "", textAlign: "", textBaseline: "", lineCap: "",
                 lineJoin: "", shadowBlur: 0, shadowColor: "", imageSmoothingEnabled: true, globalAlpha: 1, dash: [] };
    c.__ctx = new Proxy(st, {
      get(t, k) {
        if (k in t) return t[k];
        if (k === "canvas") return c;
        return (...a) => {
          if (k === "fillRect" && a[0] === 0 && a[1] === 0 && a[2] === c.width && a[3] === c.height && t.fillStyle === "#04070B")
            c.__frames.push(frame = []);
          if (k === "setLineDash") t.dash = a[0];
          if (frame) frame.push({ op: k, fill: String(t.fillStyle), stroke: String(t.strokeStyle), dashed: t.dash.length > 0, a: a });
          if (k === "createRadialGradient" || k === "createLinearGradient") return { addColorStop() {} };
          return undefined;
        };
      },
      set(t, k, v) { t[k] = v; return true; },
    });
    return c.__ctx;
  };
}

function open(options) {
  options = options || {};
  const dom = new JSDOM(page, { runScripts: "outside-only", url: "http://127.0.0.1:1/t/k/", pretendToBeVisual: true });
  const w = dom.window;
  w.addEventListener("error", (e) => errors.push(String(e.message)));
  w.fetch = () => new Promise(() => {});
  recordingCanvas(w);
  // Laid out: every canvas in the page counts as shown.
  Object.defineProperty(w.HTMLElement.prototype, "offsetParent", { get() { return this.isConnected ? this.parentNode : null; } });
  w.__now = START;
  w.eval("Date.now = function () { return window.__now; };");
  if (options.reduced) w.matchMedia = (q) => ({ matches: /prefers-reduced-motion: reduce/.test(q), addEventListener() {} });
  // A stand-in of the figure's module that draws in 3D: the page's options kept.
  // The figure's script first: the page takes the faces' painter from it.
  w.eval(figureScript);
  let figureOptions = null;
  if (options.fake3d)
    w.__figureModule.createCompanion = (stage, o) => {
      figureOptions = o;
      o.onMode("3d");
      return { state: {}, mood() {}, say() {}, stance() {}, pause() {}, compact() {}, relayout() {} };
    };
  w.eval(options.fake3d ? pageScript.replace('import(base + "figure.js")', "Promise.resolve(window.__figureModule)") : pageScript);
  const figure = w.document.querySelector("#stage canvas.figure");
  // The next picture of `c` at the page's time `at`.
  async function pictureAt(at, c) {
    c = c || figure;
    w.__now = at;
    const had = c.__frames ? c.__frames.length : 0;
    for (let i = 0; i < 300; i++) {
      await new Promise((r) => setTimeout(r, 10));
      if (c.__frames && c.__frames.length > had) return c.__frames[c.__frames.length - 1];
    }
    throw new Error("no picture at +" + (at - START) + " ms");
  }
  const feed = (m) => w.tovrinTaskRead(Object.assign({ at: w.__now }, m));
  return { w, d: w.document, figure, pictureAt, feed, figureOptions: () => figureOptions, close: () => w.close() };
}
const eyes = (f) => f.filter((o) => o.op === "createRadialGradient").map((o) => Math.round(o.a[0] * 10) / 10);
const redDots = (f) => f.some((o) => o.op === "stroke" && o.stroke === "#FF5A4F" && o.dashed);
// The left eye's top lid as a share of the eye (the first dark box after its glow).
function lid(f) {
  const i = f.findIndex((o) => o.op === "createRadialGradient");
  if (i < 0) return null;
  const r = f[i].a[5], box = f.slice(i).find((o) => o.op === "fillRect" && o.fill === "#04070B");
  return box ? Math.round((box.a[3] / (2 * r)) * 100) / 100 : 0;
}

async function main() {
  const out = {};

  // The power-on, then a streak over a new picture, then the eyes following the pointer.
  {
    const p = open();
    const f = async (ms) => p.pictureAt(START + ms);
    const boot = [];
    await f(0);  // the screen's first picture: the power-on begins
    for (const ms of [200, 600, 900, 1800]) {
      const pic = await f(ms);
      boot.push({ eyes: eyes(pic).length, dot: pic.some((o) => o.op === "arc" && o.fill === "#E6F4FF"),
                  line: pic.some((o) => o.op === "fillRect" && o.fill === "#E6F4FF"),
                  flash: pic.some((o) => o.op === "fillRect" && /^rgba\(230,244,255/.test(o.fill) && o.a[2] === p.figure.width) });
    }
    out.boot = boot;
    out.glance = !!p.w.tovrinScreen.glance;
    // A plan heard as it comes: the card picture, swept by the streak for 0.38 s.
    p.w.__now = START + 5000;
    p.feed({ kind: "hello" });
    p.feed({ kind: "event", event: { type: "task_started", name: "t", folder: "/w/here" } });
    p.feed({ kind: "event", event: { type: "step_started", step: 1 } });
    p.feed({ kind: "event", event: { type: "plan", steps: [{ step: "one" }] } });
    await new Promise((r) => setTimeout(r, 60));
    out.shown = p.w.tovrinScreen.show && p.w.tovrinScreen.show.kind;
    out.streak = [redDots(await f(5150)), redDots(await f(5500))];
    // Needing the person: the next blink, at least 1.6 s away, is a double one.
    // (The picture ends, as the figure's show() with no kind ends it.)
    p.w.tovrinScreen.show = null;
    const b = p.w.tovrinScreen.blink;
    out.blinkWait = b.next - (START + 5000) >= 1600;
    out.blinkDouble = b.double;
    const lids = [];
    for (let t = 0; t <= 546; t += 91) lids.push(lid(await f(b.next - START + t)));
    out.lids = lids;
    p.close();
  }
  // With nothing to look at, the eyes drift; the pointer draws them for 4.5 s.
  {
    const p = open({ reduced: true });
    out.reducedFirst = eyes(await p.pictureAt(START + 10)).length;
    let at = START + 10;
    const settle = async () => { let pic; for (let i = 0; i < 14; i++) pic = await p.pictureAt(at += 91); return eyes(pic)[0]; };
    const rest = p.figure.width / 2 - 54 * Math.min(p.figure.width / 256, p.figure.height / 200);
    p.d.dispatchEvent(new p.w.MouseEvent("pointermove", { clientX: 900, clientY: 10, bubbles: true }));
    p.w.tovrinScreen.pointer.at = at;
    const toPointer = await settle();
    at += 4600;
    const after = await settle();
    out.pointer = { right: toPointer - rest > 15, back: Math.abs(after - rest) < 8 };
    out.reducedGlance = p.w.tovrinScreen.glance;
    out.reducedBoot = p.w.tovrinScreen.boot.at <= START + 10 - 1700;
    p.close();
  }
  // Now and then, while idle with nothing shown, a streak passes.
  {
    const p = open({ reduced: true });
    await p.pictureAt(START + 10);
    const next = p.w.tovrinScreen.streak.next;
    out.idleGap = [next - (START + 10) >= 16000, next - (START + 10) <= 26000];
    await p.pictureAt(next);
    out.idleStreak = [redDots(await p.pictureAt(next + 150)), redDots(await p.pictureAt(next + 450))];
    p.close();
  }
  // A small face's gaze: by its gx and gy, a little down when it has none.
  {
    const p = open({ reduced: true });
    const face = (gx, gy) => {
      const c = p.d.createElement("canvas");
      c.width = 112; c.height = 84;
      c.setAttribute("data-face", "done");
      c.setAttribute("data-who", "f" + gx + gy);
      if (gx !== null) c.setAttribute("data-gx", gx);
      if (gy !== null) c.setAttribute("data-gy", gy);
      p.d.body.appendChild(c);
      return c;
    };
    const plain = face(null, null), aside = face("1", "-1");
    // Still faces are painted once, each in the same pass.
    const pp = await p.pictureAt(START + 100, plain), pa = aside.__frames[aside.__frames.length - 1];
    const centre = (pic) => pic.filter((o) => o.op === "createRadialGradient").map((o) => [Math.round(o.a[0] * 100) / 100, Math.round(o.a[1] * 100) / 100]);
    out.faces = { plain: centre(pp), aside: centre(pa) };
    p.close();
  }
  // The 3D figure's screen: its expression eases a fifth of the way a frame
  // toward the mood's (an eye 30 px idle, 30 × 1.08 done: 30.48 px at the
  // first frame), and its eyes move 0.3 of the way a frame of its own, however
  // often a "live" small face shows them meanwhile.
  {
    const p = open({ reduced: true, fake3d: true });
    // The figure module loads in its own time: wait for it, however loaded the machine.
    for (let i = 0; i < 3000 && !p.figureOptions(); i++) await new Promise((r) => setTimeout(r, 10));
    const o = p.figureOptions(), scr = p.d.createElement("canvas");
    scr.width = 256; scr.height = 200;
    const ctx = scr.getContext("2d");
    const radii = (f) => f.filter((x) => x.op === "createRadialGradient").map((x) => Math.round(x.a[5] * 100) / 100);
    const paint = (mood) => { p.w.__now += 33; const own = o.paint(ctx, 256, 200, mood); return { eyes: radii(scr.__frames[scr.__frames.length - 1]), gaze: own.gaze.x }; };
    out.flatHidden = p.figure.hidden;
    const idle = paint("idle"), done = paint("done");
    out.eased = [idle.eyes[0], done.eyes[0]];
    // A point 256 px right of the screen: half the reach (half the page's 1,024 px width).
    p.w.tovrinScreen.look = { x: 256, y: 0, until: Infinity };
    const live = p.d.createElement("canvas");
    live.width = 112; live.height = 84;
    live.setAttribute("data-face", "live");
    live.setAttribute("data-who", "live");
    p.d.body.appendChild(live);
    for (let i = 1; i <= 4; i++) await p.pictureAt(p.w.__now + 91, live);
    out.liveFrames = live.__frames.length;
    out.gaze = [done.gaze, paint("idle").gaze, paint("idle").gaze];
    p.close();
  }
  // A glance aside at the edge of the reach: the eyes go no further than it
  // (a gaze of 1, 20 px at full size), whichever way the glance falls.
  {
    const p = open({ fake3d: true });
    for (let i = 0; i < 3000 && !p.figureOptions(); i++) await new Promise((r) => setTimeout(r, 10));
    const o = p.figureOptions(), scr = p.d.createElement("canvas");
    scr.width = 256; scr.height = 200;
    const ctx = scr.getContext("2d");
    p.w.tovrinScreen.look = { x: 1e6, y: 1e6, until: Infinity };
    let most = [0, 0];
    for (let i = 0; i < 40; i++) {
      p.w.__now += 700;
      p.w.tovrinScreen.glance = { x: 0.15, y: 0.1, next: Infinity };
      const g = o.paint(ctx, 256, 200, "idle").gaze;
      most = [Math.max(most[0], g.x), Math.max(most[1], g.y)];
    }
    out.reach = most.map((v) => Math.round(v * 1000) / 1000);
    p.close();
  }
  out.errors = errors;
  return out;
}

main().then(
  (out) => process.stdout.write(JSON.stringify(out) + "\n", () => process.exit(0)),
  (e) => process.stdout.write(JSON.stringify({ errors: errors.concat([String(e && e.stack || e)]) }) + "\n",
                              () => process.exit(0)));
