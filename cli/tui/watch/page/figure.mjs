// The assistant's figure: a small 3D scene drawn as text art.
const CELL_W = 0.6, CELL_H = 1.1, GLOW = 0.42, GLOW_LAYER = 1;
const RAMP = " .:-=+*#%@";
const INK = { green: "#7DF5B0", red: "#FF8F82", amber: "#FFCB6B", blue: "#93D5FF", white: "#FFFFFF" };
const STANCES = { stand: [0, 0, 1], lean: [-2.5, -1, 1.04], aside: [7, 15, 0.74], small: [5, 10, 0.7] };

function fontSize(width) { return width < 220 ? 5.5 : width < 330 ? 6.5 : 7.5; }

// The art's grid for a canvas of this size: at least 24 by 24 cells.
export function artGrid(width, height) {
  const f = fontSize(width);
  return { font: f, cols: Math.max(24, Math.floor(width / (f * CELL_W))), rows: Math.max(24, Math.floor(height / (f * CELL_H))) };
}

const SHADE_INK = "rgb(11, 23, 38)";
const HALO_INK = "rgb(147, 213, 255)";
const BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];

// A pixel's luminance: the Rec. 709 weights, then a gamma of 1/2.2.
function luminance(p, i) { return Math.pow((0.2126 * p[i] + 0.7152 * p[i + 1] + 0.0722 * p[i + 2]) / 255, 1 / 2.2); }

// The hue class of a glowing pixel: none for white or grey (its channels
// within 120 of each other), else red, amber, green or blue by its hue.
export function artHue(r, g, b) {
  const top = Math.max(r, g, b), low = Math.min(r, g, b), d = top - low;
  if (d < 120) return null;
  let h = top === r ? ((g - b) / d) % 6 : top === g ? (b - r) / d + 2 : (r - g) / d + 4;
  h *= 60;
  if (h < 0) h += 360;
  return h < 22 || h >= 330 ? "red" : h < 70 ? "amber" : h < 170 ? "green" : h < 260 ? "blue" : "red";
}

// The character of a line running in direction (dx, dy), y downward, in steps
// of 45° from 22.5°.
function lineChar(dx, dy) {
  let a = (Math.atan2(dy, dx) * 180) / Math.PI;
  if (a < 0) a += 180;
  if (a >= 180) a -= 180;
  return a < 22.5 || a >= 157.5 ? "-" : a < 67.5 ? "\\" : a < 112.5 ? "|" : "/";
}

// The exposure a page starts from.
export function artExposure() { return { low: 0.08, high: 0.9 }; }

// One frame of text art from the figure's render and the screen's glow
// render (RGBA bytes, one pixel a cell, rows bottom-up). The exposure eases
// toward what this frame's cells hold; the result has, for each row from the
// top, its cells ({ch, ink, alpha, glow} or null) and its inside columns.
export function artFrame(body, glow, cols, rows, exposure) {
  const n = cols * rows;
  const inside = new Uint8Array(n), lit = new Uint8Array(n), lum = new Float32Array(n), gl = new Float32Array(n);
  for (let r = 0; r < rows; r++)
    for (let c = 0; c < cols; c++) {
      const k = r * cols + c, i = ((rows - 1 - r) * cols + c) * 4;
      inside[k] = body[i + 3] > 40 ? 1 : 0;
      lum[k] = inside[k] ? luminance(body, i) : 0;
      lit[k] = glow[i + 3] > 40 ? 1 : 0;
      gl[k] = lit[k] ? luminance(glow, i) : 0;
    }
  // The exposure: the 4 % and 3 % points of the lit cells that don't glow.
  const bins = new Array(64).fill(0);
  let counted = 0;
  for (let k = 0; k < n; k++)
    if (inside[k] && gl[k] < 0.3) { bins[Math.min(63, Math.floor(lum[k] * 64))]++; counted++; }
  if (counted > 30) {
    let low = 0, high = 1;
    for (let b = 0, sum = 0; b < 64; b++) { sum += bins[b]; if (sum >= counted * 0.04) { low = b / 64; break; } }
    for (let b = 63, sum = 0; b >= 0; b--) { sum += bins[b]; if (sum >= counted * 0.03) { high = (b + 1) / 64; break; } }
    exposure.low += (low - exposure.low) * 0.15;
    exposure.high += (high - exposure.high) * 0.15;
  }
  const span = Math.max(0.02, exposure.high - exposure.low);
  const isIn = (r, c) => r >= 0 && r < rows && c >= 0 && c < cols && inside[r * cols + c] === 1;
  const lumAt = (r, c, k) => (isIn(r, c) ? lum[r * cols + c] : lum[k]);
  const out = [];
  for (let r = 0; r < rows; r++) {
    const cells = new Array(cols).fill(null);
    let first = -1, last = -1;
    for (let c = 0; c < cols; c++) {
      const k = r * cols + c, i = ((rows - 1 - r) * cols + c) * 4;
      if (inside[k]) { if (first < 0) first = c; last = c; }
      if (lit[k]) {
        const hue = artHue(glow[i], glow[i + 1], glow[i + 2]);
        const value = hue ? Math.max(glow[i], glow[i + 1], glow[i + 2]) / 255 : gl[k];
        if (value > GLOW) {
          cells[c] = { ch: value > 0.9 ? "@" : value > 0.75 ? "#" : value > 0.6 ? "*" : "+", ink: INK[hue || "white"], alpha: 1, glow: true };
          continue;
        }
      }
      if (!inside[k]) continue;
      // The figure's edge: along its outline.
      if (!isIn(r, c - 1) || !isIn(r, c + 1) || !isIn(r - 1, c) || !isIn(r + 1, c)) {
        const nx = (isIn(r, c + 1) ? 1 : 0) - (isIn(r, c - 1) ? 1 : 0), ny = (isIn(r + 1, c) ? 1 : 0) - (isIn(r - 1, c) ? 1 : 0);
        cells[c] = { ch: lineChar(-ny, nx), ink: SHADE_INK, alpha: 0.92, glow: false };
        continue;
      }
      // The screen's glass where it doesn't glow: a halo near the glow, else a line every other row.
      if (lit[k]) {
        if (gl[k] > 0.28) cells[c] = { ch: ":", ink: HALO_INK, alpha: 0.8, glow: false };
        else if (gl[k] > 0.14) cells[c] = { ch: ".", ink: HALO_INK, alpha: 0.7, glow: false };
        else if (r % 2 === 0) cells[c] = { ch: "-", ink: HALO_INK, alpha: 0.22, glow: false };
        continue;
      }
      // A strong change of light: an edge across it.
      const gx = (lumAt(r, c + 1, k) - lumAt(r, c - 1, k)) / 2, gy = (lumAt(r + 1, c, k) - lumAt(r - 1, c, k)) / 2;
      const strength = Math.hypot(gx, gy) / span;
      if (strength > 0.42) {
        cells[c] = { ch: lineChar(-gy, gx), ink: SHADE_INK, alpha: 0.62 + Math.min(0.3, strength - 0.42), glow: false };
        continue;
      }
      // A shade: darker where it is dark, with an ordered dither.
      const t = Math.min(1, Math.max(0, (lum[k] - exposure.low) / span));
      const dark = 0.08 + 0.56 * (1 - t) + (BAYER[(r % 4) * 4 + (c % 4)] / 16 - 0.47) * 0.16;
      const index = Math.round(dark * 9);
      if (index <= 0) continue;
      cells[c] = { ch: RAMP[Math.min(RAMP.length - 1, index)], ink: SHADE_INK, alpha: Math.min(1, 0.16 + 0.7 * dark), glow: false };
    }
    out.push({ cells, inside: first < 0 ? null : [first, last] });
  }
  return out;
}

// ---- the faces: the expression table and the screen's painter, which the page
// uses for every small face (rows, rail, peeks, helpers, the logo), the flat
// figure and the 3D figure's screen ----

// Each face's expression: top lid, bottom lid, brow height, brow angle, brow
// strength, eye size, asymmetry and tilt.
export const FACES = {
  idle: [0.05, 0, 0, 0, 0, 1, 0, 0], thinking: [0.42, 0.06, -0.2, 0.5, 0.55, 0.92, 0.14, 0.3],
  talking: [0.06, 0, 0.3, 0, 0.25, 1.02, 0, 0], listening: [0.12, 0.1, 0.5, -0.1, 0.4, 1.06, 0, 0],
  waiting: [0.36, 0.06, 0.1, 0.12, 0.3, 0.96, 0, 0], needs: [0, 0, 1, -0.35, 0.8, 1.14, 0.06, -0.5],
  asking: [0, 0, 0.8, -0.25, 0.7, 1.1, 0, -0.3], done: [0.1, 0.5, 0.4, -0.1, 0.3, 1.08, 0, 0],
  error: [0, 0, 0.2, -0.7, 0.7, 1, 0, 0], off: [1, 0, 0, 0, 0, 1, 0, 0]
};
export const MOVING_FACES = { needs: true, asking: true, thinking: true, listening: true };
export const STILL_FACES = { done: true, error: true, off: true };

function whoHash(t) { var h = 7; t = String(t || ""); for (var i = 0; i < t.length; i++) h = (h * 31 + t.charCodeAt(i)) >>> 0; return h; }
// A small face's blink: once in a 4.6 s cycle, for 0.14 s, its phase by a
// hash of its `data-who`; the still faces never blink.
export function faceBlink(name, now, who) {
  if (STILL_FACES[name]) return 0;
  var phase = ((now + whoHash(who) % 4600) % 4600) / 1000;
  return phase < 0.14 ? 1 - Math.abs(phase - 0.07) / 0.07 : 0;
}
// One picture of the screen: dark glass, scanlines, two glowing eyes under
// their lids and brows (the expression `e`, a row of FACES as far as it has
// eased, closed further by `blink`), crosses for an error, a loading bar while
// thinking; `own` is the assistant's screen for its own canvases (its gaze,
// picture, power-on, streak, listening, mouth and motion), else a small
// face's gaze alone.
export function facePaint(ctx, w, h, name, now, blink, e, own) {
  var s = Math.min(w / 256, h / 200);
  ctx.fillStyle = "#04070B";
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = "rgba(0,0,0,0.2)";
  for (var y = 0; y < h; y += Math.max(2, 3 * s)) ctx.fillRect(0, y, w, Math.max(1, s));
  if (own && own.listening && Math.floor(Date.now() / 530) % 2 === 0) {
    ctx.fillStyle = "#93D5FF";
    ctx.fillRect(w - 22 * s, h - 26 * s, 10 * s, 14 * s);
  }
  // The power-on: a dot, a line, a flash; then the eyes open.
  var boot = own && own.boot ? now - own.boot.at : 1700;
  if (boot < 1000) { paintBoot(ctx, w, h, s, boot); return; }
  if (boot < 1700) blink = Math.max(blink, 1 - (boot - 1000) / 700);
  // A picture in place of the eyes (never over the error's crosses), swept
  // by a streak as it comes; a streak now and then while idle.
  if (own && own.show && name !== "error") {
    paintPicture(ctx, w, h, s, own.show);
    paintStreak(ctx, w, h, s, Date.now() - own.show.at);
    return;
  }
  var gaze = own && own.gaze ? own.gaze : { x: 0, y: 0 };
  var cx = w / 2 + gaze.x * 20 * s, cy = h / 2 + 4 * s + gaze.y * 15 * s, tilt = e[7] * 0.08;
  var pulse = name === "needs" || name === "asking" ? 1 + 0.06 * Math.sin(now / 160) : 1;
  [-1, 1].forEach(function (side) {
    var ex = cx + side * 54 * s, ey = cy + side * tilt * 30 * s, r = 30 * e[5] * s * pulse;
    if (name === "error") {
      ctx.strokeStyle = "#FF8F82";
      ctx.lineWidth = Math.max(2, 7 * s);
      ctx.beginPath();
      ctx.moveTo(ex - r * 0.6, ey - r * 0.6); ctx.lineTo(ex + r * 0.6, ey + r * 0.6);
      ctx.moveTo(ex + r * 0.6, ey - r * 0.6); ctx.lineTo(ex - r * 0.6, ey + r * 0.6);
      ctx.stroke();
    } else {
      var g = ctx.createRadialGradient(ex, ey, 0, ex, ey, r);
      g.addColorStop(0, "rgba(255,255,255,1)");
      g.addColorStop(0.45, "rgba(190,228,255,0.95)");
      g.addColorStop(1, "rgba(147,213,255,0)");
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(ex, ey, r, 0, Math.PI * 2);
      ctx.fill();
      var top = Math.min(1, e[0] + blink + (side > 0 ? e[6] : 0)), bottom = Math.min(1, e[1] + blink * 0.3);
      ctx.fillStyle = "#04070B";
      if (top > 0) ctx.fillRect(ex - r, ey - r, 2 * r, 2 * r * top);
      if (bottom > 0) ctx.fillRect(ex - r, ey + r - 2 * r * bottom, 2 * r, 2 * r * bottom);
    }
    if (e[4] > 0.05) {
      var bh = ey - r - (6 + 10 * e[2]) * s, ba = e[3] * side * 0.5;
      ctx.strokeStyle = "rgba(190,228,255," + Math.min(1, e[4]).toFixed(2) + ")";
      ctx.lineWidth = Math.max(1.5, 5 * s);
      ctx.beginPath();
      ctx.moveTo(ex - r * 0.7, bh + Math.sin(ba) * r * 0.7);
      ctx.lineTo(ex + r * 0.7, bh - Math.sin(ba) * r * 0.7);
      ctx.stroke();
    }
  });
  if (name === "thinking") {
    ctx.fillStyle = "#93D5FF";
    ctx.fillRect(0, 0, w * ((now % 1800) / 1800), Math.max(2, 4 * s));
  }
  // While the words type, a mouth under the eyes talks: it opens and closes.
  if (own && own.talking && name !== "error") {
    var open = (4 + 10 * Math.abs(Math.sin(now / 95))) * s;
    ctx.fillStyle = "rgba(190,228,255,0.95)";
    roundedRect(ctx, cx - 18 * s, cy + 46 * s - open / 2, 36 * s, open, Math.min(open / 2, 6 * s));
    ctx.fill();
  }
  // The error's glitch: red and blue bars for its first 0.7 s.
  if (name === "error" && own && own.moved && own.moved.mood === "error" && now - own.moved.at < 700) {
    for (var i = 0; i < 6; i++) {
      ctx.fillStyle = i % 2 ? "rgba(255,90,79,0.55)" : "rgba(77,163,255,0.55)";
      ctx.fillRect(Math.random() * w * 0.3, Math.random() * h, w * (0.4 + Math.random() * 0.6), Math.max(2, (3 + Math.random() * 9) * s));
    }
  }
  if (own && own.streak && own.streak.at) paintStreak(ctx, w, h, s, now - own.streak.at);
}
// A bright streak down the screen with a dotted red line at its edge,
// over 0.38 s.
function paintStreak(ctx, w, h, s, age) {
  if (age < 0 || age >= 380) return;
  var y = h * age / 380, band = Math.max(6, 22 * s);
  var g = ctx.createLinearGradient(0, y - band, 0, y);
  g.addColorStop(0, "rgba(190,228,255,0)");
  g.addColorStop(1, "rgba(235,246,255,0.85)");
  ctx.fillStyle = g;
  ctx.fillRect(0, y - band, w, band);
  ctx.save();
  ctx.strokeStyle = "#FF5A4F";
  ctx.lineWidth = Math.max(1, 2 * s);
  if (ctx.setLineDash) ctx.setLineDash([Math.max(1, 3 * s), Math.max(2, 5 * s)]);
  ctx.beginPath();
  ctx.moveTo(0, y + ctx.lineWidth);
  ctx.lineTo(w, y + ctx.lineWidth);
  ctx.stroke();
  ctx.restore();
}
// The power-on's first second: a dot grows, stretches into a line, and the
// screen flashes.
function paintBoot(ctx, w, h, s, age) {
  var cx = w / 2, cy = h / 2;
  ctx.fillStyle = "#E6F4FF";
  if (age < 400) {
    var r = Math.max(1, 6 * s * age / 400);
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, Math.PI * 2);
    ctx.fill();
  } else if (age < 800) {
    var half = w / 2 * (age - 400) / 400;
    ctx.fillRect(cx - half, cy - Math.max(1, 2 * s), 2 * half, Math.max(2, 4 * s));
  } else {
    ctx.fillStyle = "rgba(230,244,255," + (1 - (age - 800) / 200).toFixed(2) + ")";
    ctx.fillRect(0, 0, w, h);
  }
}
// The screen's pictures: a card waiting (a dashed frame with a pulsing
// plus), a question, a tick drawn in 0.45 s, and the hands at work (four
// small screens). A new picture resolves from big pixels in its first 0.3 s.
var pictureCanvas = null;
function paintPicture(ctx, w, h, s, show) {
  var t = Date.now(), age = t - show.at, into = ctx;
  if (age < 300) {
    pictureCanvas = pictureCanvas || document.createElement("canvas");
    pictureCanvas.width = w;
    pictureCanvas.height = h;
    into = pictureCanvas.getContext("2d") || ctx;
  }
  var cx = w / 2, cy = h / 2;
  into.save();
  into.lineCap = "round";
  into.lineJoin = "round";
  if (show.kind === "card") {
    into.strokeStyle = "rgba(190,228,255,0.9)";
    into.lineWidth = Math.max(1.5, 4 * s);
    if (into.setLineDash) into.setLineDash([10 * s, 7 * s]);
    roundedRect(into, cx - 70 * s, cy - 52 * s, 140 * s, 104 * s, 14 * s);
    into.stroke();
    if (into.setLineDash) into.setLineDash([]);
    var arm = 24 * s * (1 + 0.12 * Math.sin(t / 180));
    into.strokeStyle = "#4DA3FF";
    into.lineWidth = Math.max(2, 9 * s);
    into.beginPath();
    into.moveTo(cx - arm, cy); into.lineTo(cx + arm, cy);
    into.moveTo(cx, cy - arm); into.lineTo(cx, cy + arm);
    into.stroke();
  } else if (show.kind === "ask") {
    into.fillStyle = "#FFFFFF";
    into.font = "700 " + Math.round(130 * s) + "px Figtree, system-ui, sans-serif";
    into.textAlign = "center";
    into.textBaseline = "middle";
    into.fillText("?", cx, cy + 6 * s);
  } else if (show.kind === "check") {
    var k = Math.min(1, age / 450);
    var pts = [[cx - 48 * s, cy + 2 * s], [cx - 14 * s, cy + 36 * s], [cx + 52 * s, cy - 38 * s]];
    var first = Math.hypot(pts[1][0] - pts[0][0], pts[1][1] - pts[0][1]);
    var second = Math.hypot(pts[2][0] - pts[1][0], pts[2][1] - pts[1][1]);
    var run = k * (first + second);
    into.strokeStyle = "#7DF5B0";
    into.lineWidth = Math.max(3, 14 * s);
    into.beginPath();
    into.moveTo(pts[0][0], pts[0][1]);
    if (run <= first) into.lineTo(pts[0][0] + (pts[1][0] - pts[0][0]) * run / first, pts[0][1] + (pts[1][1] - pts[0][1]) * run / first);
    else {
      var m = (run - first) / second;
      into.lineTo(pts[1][0], pts[1][1]);
      into.lineTo(pts[1][0] + (pts[2][0] - pts[1][0]) * m, pts[1][1] + (pts[2][1] - pts[1][1]) * m);
    }
    into.stroke();
  } else if (show.kind === "hands") {
    var d = show.data || {}, done = d.done || [];
    for (var i = 0; i < 4; i++) {
      var bx = cx + (i % 2 ? 8 : -98) * s, by = cy + (i < 2 ? -78 : 8) * s, needs = d.needs === i, rested = done.indexOf(i) >= 0;
      into.strokeStyle = needs ? "#FFCB6B" : "rgba(190,228,255,0.7)";
      into.lineWidth = Math.max(1, 3 * s);
      roundedRect(into, bx, by, 90 * s, 64 * s, 8 * s);
      into.stroke();
      for (var side = -1; side <= 1; side += 2) {
        var ex = bx + 45 * s + side * 18 * s, ey = by + 36 * s, r = (needs ? 11 : 8) * s;
        into.beginPath();
        if (rested) {
          into.strokeStyle = "#BEE4FF";
          into.lineWidth = Math.max(1.5, 4 * s);
          into.arc(ex, ey - r * 0.3, r, 0.15 * Math.PI, 0.85 * Math.PI);
          into.stroke();
        } else {
          into.fillStyle = "#BEE4FF";
          into.arc(ex, ey, r, 0, Math.PI * 2);
          into.fill();
        }
      }
      if (needs) {
        into.fillStyle = "#FFCB6B";
        into.font = "700 " + Math.round(26 * s) + "px Figtree, system-ui, sans-serif";
        into.textAlign = "center";
        into.textBaseline = "bottom";
        into.fillText("!", bx + 45 * s, by + 20 * s);
      }
    }
  }
  into.restore();
  if (into !== ctx) {
    var cells = age < 100 ? [12, 9] : age < 200 ? [24, 19] : [48, 38];
    var small = document.createElement("canvas");
    small.width = cells[0];
    small.height = cells[1];
    var sc = small.getContext("2d");
    if (!sc) return;
    sc.drawImage(pictureCanvas, 0, 0, cells[0], cells[1]);
    ctx.save();
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(small, 0, 0, w, h);
    ctx.restore();
  }
}
function roundedRect(c, x, y, w, h, r) {
  c.beginPath();
  c.moveTo(x + r, y);
  c.arcTo(x + w, y, x + w, y + h, r);
  c.arcTo(x + w, y + h, x, y + h, r);
  c.arcTo(x, y + h, x, y, r);
  c.arcTo(x, y, x + w, y, r);
  c.closePath();
}

// One companion to a stage: made again on the same stage, it is the one already there.
const COMPANIONS = new WeakMap();

export function createCompanion(stage, options) {
  if (COMPANIONS.has(stage)) return COMPANIONS.get(stage);
  options = options || {};
  const state = { mode: "starting", mood: "idle", words: "", paused: false, frames: 0, stance: "stand", drawn: 0, wordsMode: "block" };
  const box = document.createElement("div");
  box.className = "fig-box";
  box.hidden = true;
  // A soft shadow under the figure, and the canvas of its art over it.
  const shadow = document.createElement("div");
  shadow.className = "fig-shadow";
  shadow.setAttribute("aria-hidden", "true");
  box.appendChild(shadow);
  const art = document.createElement("canvas");
  art.className = "fig-art";
  art.setAttribute("aria-hidden", "true");
  box.appendChild(art);
  const wordsLayer = document.createElement("div");
  wordsLayer.className = "fig-words";
  const heard = document.createElement("div");
  heard.className = "fig-heard";
  heard.setAttribute("aria-live", "polite");
  stage.appendChild(box);
  stage.appendChild(wordsLayer);
  stage.appendChild(heard);
  // What the page hears from the figure: a poke, the end of typing, and the
  // bottom of the words' last line. The page may set these on the companion
  // it gets back; the options give the first ones.
  const api = { onPoke: options.poke || null, onTyped: options.onTyped || null, onFlowEnd: options.onFlowEnd || null };
  box.addEventListener("click", () => { if (api.onPoke) api.onPoke(); });

  let THREE = null, PRETEXT = null, renderer = null, scene = null, camera = null;
  let head = null, screenTexture = null, screenCanvas = null, bodyTarget = null, glowTarget = null;
  let grid = null, outline = [];
  const exposure = artExposure();
  let prepared = null, preparedText = "", preparedFont = "";
  // Typing: the words show about 46 characters a second (at least one a
  // frame) with a blinking caret after the last; with reduced motion, or
  // when asked not to type, they show whole at once.
  // `typed` is where the typed part ends in the words' text; it moves by
  // whole characters (`bounds` holds where each ends), so one beyond the
  // first plane is never shown cut in two, nor typed at half the pace.
  let typed = 0, typedChars = 0, bounds = [0], typeAt = 0, laidAt = 0;
  state.typing = false;
  // Reading back: asynchronous while the browser can, so the page never waits
  // on the GPU, into two pairs of buffers (the figure's and the glow's): a
  // frame renders and is read into the free pair while the other is still on
  // its way, and the art draws from the pair read last. Synchronous from the
  // first failed read of the current size, or when nothing came back within
  // 1,200 ms of the first ask.
  let pairs = [], ready = null, sizeGen = 0, issued = 0, readBack = false, firstAsk = 0, readSync = false, fresh = false;
  // What the screen holds besides the mood (shared with the page when it
  // gives one): a picture in place of the eyes, a point or an element to look
  // at, and whether it listens. The page's painter reads it and gives back
  // the gaze, which the head follows.
  const screen = options.screen || { show: null, look: null, listening: false, moved: null };
  if (screen.reducedMotion === undefined)
    screen.reducedMotion = !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  state.screen = screen;
  let gaze = { x: 0, y: 0 }, headGaze = { x: 0, y: 0 }, tilt = 0;

  function flat(why) {
    state.mode = "flat";
    // The first reason is the one kept.
    if (state.why === undefined) state.why = String(why || "");
    box.hidden = true;
    if (options.onMode) options.onMode("flat");
    layoutWords();
  }
  function paintScreen(now) {
    if (!screenCanvas || !options.paint) return;
    const own = options.paint(screenCanvas.getContext("2d"), screenCanvas.width, screenCanvas.height, state.mood, now);
    if (own && own.gaze) gaze = own.gaze;
    screenTexture.needsUpdate = true;
  }
  // A box whose corners are rounded: its vertices pushed onto spheres of
  // radius r inside each corner.
  function roundedBox(w, h, d, r) {
    const n = 10, g = new THREE.BoxGeometry(w, h, d, n, n, n), p = g.attributes.position;
    const inner = [w / 2 - r, h / 2 - r, d / 2 - r], v = new THREE.Vector3(), c = new THREE.Vector3();
    for (let i = 0; i < p.count; i++) {
      v.fromBufferAttribute(p, i);
      c.set(Math.max(-inner[0], Math.min(inner[0], v.x)), Math.max(-inner[1], Math.min(inner[1], v.y)),
            Math.max(-inner[2], Math.min(inner[2], v.z)));
      v.sub(c);
      if (v.lengthSq() > 0) v.normalize().multiplyScalar(r);
      v.add(c);
      p.setXYZ(i, v.x, v.y, v.z);
    }
    g.computeVertexNormals();
    return g;
  }
  // Six cables from the set's back to the shoulders, through four points,
  // swaying a little with time unless motion is reduced.
  const CABLES = [[[0.88, 0.34, -0.3], [1.25, -2.7, 0.2]], [[0.88, 0.04, -0.58], [0.98, -3.4, 0.4]],
                  [[-0.88, 0.24, -0.4], [-1.2, -2.9, 0.25]], [[-0.88, -0.1, -0.62], [-0.82, -3.4, 0.5]],
                  [[0.52, -0.68, -0.72], [0.38, -1.3, 0.46]], [[-0.42, -0.68, -0.82], [-0.22, -1.24, 0.52]]];
  let cableMaterial = null, cables = [], ticks = 0;
  function buildCables(now) {
    cables.forEach((m) => { scene.remove(m); m.geometry.dispose(); });
    head.updateMatrixWorld(true);
    const sway = screen.reducedMotion ? 0 : Math.sin(now / 1300) * 0.05;
    cables = CABLES.map((c, i) => {
      const from = new THREE.Vector3(c[0][0], c[0][1], c[0][2]).applyMatrix4(head.matrixWorld);
      const to = new THREE.Vector3(c[1][0], c[1][1], c[1][2]);
      const a = from.clone().lerp(to, 0.33).add(new THREE.Vector3(sway * (i % 2 ? 1 : -1), -0.1, -0.45));
      const b = from.clone().lerp(to, 0.7).add(new THREE.Vector3(-sway, 0, -0.25));
      const tube = new THREE.TubeGeometry(new THREE.CatmullRomCurve3([from, a, b, to]), 28, 0.042, 6);
      const mesh = new THREE.Mesh(tube, cableMaterial);
      scene.add(mesh);
      return mesh;
    });
  }
  function build() {
    const probe = document.createElement("canvas");
    renderer = new THREE.WebGLRenderer({ canvas: probe, antialias: false, alpha: true, preserveDrawingBuffer: false });
    probe.addEventListener("webglcontextlost", (e) => { e.preventDefault(); flat("the GPU's context was lost"); });
    renderer.setPixelRatio(1);
    renderer.setClearColor(0x000000, 0);
    scene = new THREE.Scene();
    camera = new THREE.PerspectiveCamera(24, 1, 0.1, 60);
    camera.position.set(-3.3, 1.0, 8.3);
    camera.lookAt(-0.3, -0.62, 0);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x38424f, 1.2));
    [[4.4, -5, 6, 5], [3.4, 6, 3, -5], [0.7, 4, -2, 5]].forEach((l) => {
      const light = new THREE.DirectionalLight(0xffffff, l[0]);
      light.position.set(l[1], l[2], l[3]);
      scene.add(light);
    });
    const plastic = new THREE.MeshStandardMaterial({ color: 0xdadee3, roughness: 0.5 });
    const dark = new THREE.MeshStandardMaterial({ color: 0x23272e, roughness: 0.55 });
    head = new THREE.Group();
    head.position.y = 0.55;
    const part = (geometry, material, x, y, z) => { const m = new THREE.Mesh(geometry, material); m.position.set(x, y, z); head.add(m); return m; };
    part(roundedBox(1.74, 1.4, 1.08, 0.16), plastic, 0, 0, 0);
    part(roundedBox(1.22, 1.02, 0.95, 0.22), plastic, 0, 0.02, -0.78);
    part(roundedBox(1.52, 1.2, 0.07, 0.06), dark, 0, 0.03, 0.54);
    screenCanvas = document.createElement("canvas");
    screenCanvas.width = 256;
    screenCanvas.height = 200;
    screenTexture = new THREE.CanvasTexture(screenCanvas);
    // Each cell reads one pixel of the screen: mipmaps would average the eyes
    // and the pictures away into the dark glass around them.
    screenTexture.generateMipmaps = false;
    screenTexture.minFilter = THREE.LinearFilter;
    screenTexture.colorSpace = THREE.SRGBColorSpace;
    // The screen is also on a render layer of its own: the glow's render is that layer alone.
    part(new THREE.PlaneGeometry(1.34, 1.04), new THREE.MeshBasicMaterial({ map: screenTexture }), 0, 0.03, 0.58).layers.enable(GLOW_LAYER);
    [0.2, -0.12].forEach((y) => {
      const knob = part(new THREE.CylinderGeometry(0.12, 0.12, 0.09, 24), dark, 0.9, y, 0.1);
      knob.rotation.z = Math.PI / 2;
    });
    part(new THREE.BoxGeometry(0.46, 0.035, 0.02), new THREE.MeshBasicMaterial({ color: 0x9fd8ff }), 0.32, -0.59, 0.56);
    scene.add(head);
    const profile = [[0, -3.7], [1.5, -3.7], [1.5, -2.9], [1.44, -2.15], [1.26, -1.7], [0.92, -1.38], [0.52, -1.16],
                     [0.36, -0.98], [0.33, -0.55], [0.32, -0.25], [0, -0.22]].map((p) => new THREE.Vector2(p[0], p[1]));
    const body = new THREE.Mesh(new THREE.LatheGeometry(profile, 96), new THREE.MeshStandardMaterial({ color: 0xcfd4da, roughness: 0.75 }));
    body.scale.z = 0.56;
    scene.add(body);
    cableMaterial = new THREE.MeshStandardMaterial({ color: 0x14171c, roughness: 0.6 });
    buildCables(0);
    state.mode = "3d";
    box.hidden = false;
    if (options.onMode) options.onMode("3d");
    resize();
  }
  function resize() {
    const width = Math.max(120, Math.round(box.clientWidth || stage.clientWidth * 0.8 || 260));
    const height = Math.max(120, Math.round(box.clientHeight || width * 0.9));
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    art.width = Math.round(width * ratio);
    art.height = Math.round(height * ratio);
    art.style.width = width + "px";
    art.style.height = height + "px";
    grid = artGrid(width, height);
    grid.ratio = ratio;
    grid.width = width;
    grid.height = height;
    // One cell 0.6 by 1.1 of the font; the grid sits on the canvas's right and bottom edges.
    grid.cw = grid.font * CELL_W;
    grid.chh = grid.font * CELL_H;
    grid.x0 = width - grid.cols * grid.cw;
    grid.y0 = height - grid.rows * grid.chh;
    if (THREE && renderer) {
      if (bodyTarget) { bodyTarget.dispose(); glowTarget.dispose(); }
      bodyTarget = new THREE.WebGLRenderTarget(grid.cols, grid.rows);
      glowTarget = new THREE.WebGLRenderTarget(grid.cols, grid.rows);
      // Reads of the size left behind still come back into their own buffers; they are not drawn.
      const n = grid.cols * grid.rows * 4;
      pairs = [0, 1].map(() => ({ body: new Uint8Array(n), glow: new Uint8Array(n), busy: false, seq: 0 }));
      ready = null;
      sizeGen++;
      fresh = false;
      camera.aspect = (grid.cols * CELL_W) / (grid.rows * CELL_H);
      camera.updateProjectionMatrix();
    }
    layoutWords();
  }
  // One frame: the scene into the two small targets, read back, one
  // character a cell, and the outline of each row kept for the words.
  function frame(now) {
    if (state.mode !== "3d" || state.paused || !grid) return;
    const still = !!screen.reducedMotion;
    const sway = still ? 0 : Math.sin(now / 1400) * 0.12;
    // Thinking tilts the head a little to the side, eased in and out.
    tilt += ((state.mood === "thinking" ? 0.09 : 0) - tilt) * 0.1;
    // The head follows the eyes at a tenth of their way; listening raises it.
    headGaze.x += (gaze.x - headGaze.x) * 0.1;
    headGaze.y += (gaze.y - headGaze.y) * 0.1;
    const raise = screen.listening ? -0.12 : 0;
    // The mood's own motion from when it began (the page's clock): needing or
    // asking turns the head toward the front, tilts it and bounces it for
    // 1.4 s, done bounces it for 1.2 s, and the error's glitch shakes it.
    const moved = screen.moved, since = moved ? Date.now() - moved.at : Infinity;
    const calling = moved && (moved.mood === "needs" || moved.mood === "asking") && (state.mood === "needs" || state.mood === "asking");
    const bounceFor = calling ? 1400 : moved && moved.mood === "done" && state.mood === "done" ? 1200 : 0;
    const bounce = since < bounceFor ? Math.abs(Math.sin((since / bounceFor) * Math.PI * 3)) * 0.14 * (1 - since / bounceFor) : 0;
    const shake = moved && moved.mood === "error" && state.mood === "error" && since < 700 ? Math.sin(since / 18) * 0.07 : 0;
    const bob = still ? 0 : Math.sin(now / 1900) * 0.025;
    // Talking nods, and turns the head once as it starts.
    const talking = state.mood === "talking";
    const talk = talking ? Math.sin(now / 170) * 0.03 : 0;
    const turn = talking && moved && moved.mood === "talking" && since < 600 ? Math.sin((since / 600) * Math.PI) * 0.14 : 0;
    head.position.y = 0.55 + bob + bounce;
    // Around a base turn toward the page; needing or asking turns it further to the front.
    head.rotation.set(talk + raise + headGaze.y * 0.18, -0.42 + (calling ? 0.12 : 0) + sway * (calling ? 0.4 : 1) +
                      (state.stance === "lean" ? -0.15 : 0) + headGaze.x * 0.35 + shake + turn, (calling ? -0.08 : 0) + tilt);
    if (++ticks % 2 === 0) buildCables(now);
    if (!readSync && firstAsk && !readBack && now - firstAsk > 1200) readSync = true;
    const free = readSync ? pairs[0] : pairs.find((p) => !p.busy);
    if (free) {
      paintScreen(now);
      try {
        const cols = grid.cols, rows = grid.rows;
        renderer.setRenderTarget(bodyTarget);
        renderer.clear();
        renderer.render(scene, camera);
        // The glow's render: the screen's layer alone on a clear ground, so
        // that only the screen's cells count as the screen.
        renderer.setRenderTarget(glowTarget);
        renderer.clear();
        camera.layers.set(GLOW_LAYER);
        renderer.render(scene, camera);
        camera.layers.set(0);
        renderer.setRenderTarget(null);
        if (readSync || typeof renderer.readRenderTargetPixelsAsync !== "function") {
          readSync = true;
          // An asynchronous read that never came back leaves its pixel buffer
          // bound, and a read into the page's memory is refused while it is.
          const gl = renderer.getContext();
          if (gl.PIXEL_PACK_BUFFER !== undefined) gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
          renderer.readRenderTargetPixels(bodyTarget, 0, 0, cols, rows, free.body);
          renderer.readRenderTargetPixels(glowTarget, 0, 0, cols, rows, free.glow);
          ready = free;
          fresh = true;
          state.reads = "sync";
        } else {
          const gen = sizeGen;
          free.busy = true;
          free.seq = ++issued;
          if (!firstAsk) firstAsk = now;
          state.reads = "async";
          Promise.all([renderer.readRenderTargetPixelsAsync(bodyTarget, 0, 0, cols, rows, free.body),
                       renderer.readRenderTargetPixelsAsync(glowTarget, 0, 0, cols, rows, free.glow)]).then(() => {
            free.busy = false;
            readBack = true;
            if (gen !== sizeGen || (ready && ready.seq > free.seq)) return;
            ready = free;
            fresh = true;
          }, () => {
            free.busy = false;
            if (gen === sizeGen) readSync = true;
          });
        }
      } catch (err) {
        camera.layers.set(0);
        flat(err && err.message);
        return;
      }
    }
    if (!fresh || !ready) return;
    fresh = false;
    const ctx = art.getContext("2d");
    ctx.setTransform(grid.ratio, 0, 0, grid.ratio, 0, 0);
    ctx.clearRect(0, 0, grid.width, grid.height);
    const { cw, chh, x0, y0 } = grid;
    const cells = artFrame(ready.body, ready.glow, grid.cols, grid.rows, exposure);
    glassDraw(ctx);
    bloomDraw(ctx, cells);
    ctx.font = "600 " + grid.font + "px \"JetBrains Mono\", ui-monospace, monospace";
    ctx.textBaseline = "top";
    const rows = [];
    let drawn = 0;
    cells.forEach((row, r) => {
      // A row at a time per ink and shade, glowing cells with their glow, a
      // zero-width non-joiner between characters so that the font joins no
      // ligatures.
      const glows = new Map(), shades = new Map();
      row.cells.forEach((cell, c) => {
        if (!cell) return;
        drawn++;
        const into = cell.glow ? glows : shades, key = cell.glow ? cell.ink : cell.ink + "|" + Math.round(cell.alpha * 20) / 20;
        let line = into.get(key);
        if (!line) { line = new Array(grid.cols).fill(" "); into.set(key, line); }
        line[c] = cell.ch;
      });
      ctx.globalAlpha = 1;
      ctx.shadowBlur = 4;
      for (const [ink, line] of glows) {
        ctx.fillStyle = ctx.shadowColor = ink;
        ctx.fillText(line.join("\u200c"), x0, y0 + r * chh);
      }
      ctx.shadowBlur = 0;
      ctx.shadowColor = "transparent";
      for (const [key, line] of shades) {
        const cut = key.lastIndexOf("|");
        ctx.fillStyle = key.slice(0, cut);
        ctx.globalAlpha = Number(key.slice(cut + 1));
        ctx.fillText(line.join("\u200c"), x0, y0 + r * chh);
      }
      ctx.globalAlpha = 1;
      // The row's outline, eased toward its inside columns.
      const want = row.inside ? [x0 + row.inside[0] * cw, x0 + (row.inside[1] + 1) * cw] : null, had = outline[r];
      rows.push(!want ? null : !had ? want : [had[0] + (want[0] - had[0]) * 0.18, had[1] + (want[1] - had[1]) * 0.18]);
    });
    state.frames++;
    state.drawn = drawn;
    outline = rows;
  }
  // The screen's glass, filled dark inside its four corners as the camera
  // sees them, the corners rounded by 9 px.
  function glassDraw(ctx) {
    if (!THREE || !head || !camera) return;
    const { cw, chh, x0, y0 } = grid, w = grid.cols * cw, h = grid.rows * chh;
    const corners = [[-0.67, 0.55], [0.67, 0.55], [0.67, -0.49], [-0.67, -0.49]].map(([x, y]) => {
      const v = head.localToWorld(new THREE.Vector3(x, y, 0.58)).project(camera);
      return [x0 + ((v.x + 1) / 2) * w, y0 + ((1 - v.y) / 2) * h];
    });
    ctx.save();
    ctx.fillStyle = "rgba(9, 16, 27, 0.9)";
    ctx.beginPath();
    for (let i = 0; i < 4; i++) {
      const a = corners[i], b = corners[(i + 1) % 4], m = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
      if (i === 0) ctx.moveTo(m[0], m[1]);
      const c = corners[(i + 2) % 4], n = [(b[0] + c[0]) / 2, (b[1] + c[1]) / 2];
      ctx.arcTo(b[0], b[1], n[0], n[1], 9);
    }
    ctx.closePath();
    ctx.fill();
    ctx.restore();
  }
  // A soft bloom behind each eye: the glowing cells split at their mean
  // column; one bloom for a picture or a split too uneven to be two eyes.
  function bloomDraw(ctx, cells) {
    const { cw, chh, x0, y0 } = grid, lit = [];
    cells.forEach((row, r) => row.cells.forEach((cell, c) => { if (cell && cell.glow) lit.push([c, r]); }));
    if (!lit.length) return;
    const mean = lit.reduce((s, p) => s + p[0], 0) / lit.length;
    const sides = [lit.filter((p) => p[0] < mean), lit.filter((p) => p[0] >= mean)];
    const groups = screen.show || Math.min(sides[0].length, sides[1].length) < Math.max(sides[0].length, sides[1].length) / 4
      ? [lit] : sides;
    ctx.save();
    for (const g of groups) {
      if (!g.length) continue;
      const cx = x0 + (g.reduce((s, p) => s + p[0], 0) / g.length + 0.5) * cw;
      const cy = y0 + (g.reduce((s, p) => s + p[1], 0) / g.length + 0.5) * chh;
      const radius = Math.max(cw * 6, Math.sqrt(g.length) * cw * 1.6);
      const fade = ctx.createRadialGradient(cx, cy, 0, cx, cy, radius);
      fade.addColorStop(0, "rgba(147, 213, 255, 0.35)");
      fade.addColorStop(1, "rgba(147, 213, 255, 0)");
      ctx.fillStyle = fade;
      ctx.fillRect(cx - radius, cy - radius, radius * 2, radius * 2);
    }
    ctx.restore();
  }
  // The words: beside the figure, each line as wide as the room its outline
  // leaves at that height; without the text-layout library, a plain block.
  function caret(into) {
    if (!state.typing) return;
    const c = document.createElement("span");
    c.className = "fig-caret";
    c.textContent = "\u258d";
    c.style.visibility = Math.floor(performance.now() / 530) % 2 ? "hidden" : "visible";
    into.appendChild(c);
  }
  // The page is told the bottom of the words' last line whenever it moves by
  // more than a pixel (the chips under the words follow it).
  let flowEnd = null;
  function flowMoved(y) {
    y = Math.round(Number(y) || 0);
    if (flowEnd !== null && Math.abs(y - flowEnd) <= 1) return;
    flowEnd = y;
    state.flowEnd = y;
    if (api.onFlowEnd) api.onFlowEnd(y);
  }
  // The words as last put on the page, so that a layout that comes out the
  // same touches nothing (the live region isn't told the words again).
  let laidSign = null;
  function layoutWords() {
    laidAt = performance.now();
    if (heard.textContent !== state.words) heard.textContent = state.words;
    if (!state.words || state.paused) { if (laidSign !== "") { wordsLayer.textContent = ""; laidSign = ""; } flowMoved(0); return; }
    const stageWidth = stage.clientWidth || 320;
    const blinkOn = Math.floor(performance.now() / 530) % 2 === 0;
    // Until the figure draws in 3D, and for good when it can't, the flat
    // figure stands in the stage's flow and the words are a block under it
    // (lines laid beside it would lie over its screen).
    if (!PRETEXT || state.mode !== "3d") {
      state.wordsMode = "block";
      const width = PRETEXT ? "" : "56%";
      const sign = "block|" + width + "|" + typed + "|" + blinkOn;
      if (sign !== laidSign || !wordsLayer.firstChild) {
        laidSign = sign;
        wordsLayer.textContent = "";
        const p = document.createElement("p");
        p.className = "fig-block";
        p.style.width = width;
        p.textContent = state.words.slice(0, typed);
        caret(p);
        wordsLayer.appendChild(p);
      }
      const block = wordsLayer.firstChild;
      flowMoved(block.offsetTop + block.offsetHeight);
      return;
    }
    state.wordsMode = "outline";
    // The words' font: the layer's, which is the page's family.
    const family = (window.getComputedStyle && getComputedStyle(wordsLayer).fontFamily) || "Figtree, system-ui, sans-serif";
    const font = "400 18px " + family;
    if (!prepared || preparedText !== state.words || preparedFont !== font) {
      prepared = PRETEXT.prepareWithSegments(state.words, font);
      preparedText = state.words;
      preparedFont = state.wordsFont = font;
    }
    // Lines from 64 px down, 28 px apart, at most 20 and none below the stage's
    // height less 150 px; each from 28 px to the stage's width less 22 px, or to
    // 16 px before the figure's outline where its rows meet the line; a line
    // narrower than 112 px is passed over. The outline is where the figure is
    // seen: its box as its stance moves and scales it, as far as it has eased.
    const stageHeight = stage.clientHeight || 600;
    let seen = null;
    if (!box.hidden && grid && outline.length) {
      const sr = stage.getBoundingClientRect(), br = box.getBoundingClientRect();
      const k = box.offsetWidth && br.width ? br.width / box.offsetWidth : 1;
      seen = { x: br.width ? br.left - sr.left : box.offsetLeft, y: br.height ? br.top - sr.top : box.offsetTop, k };
    }
    let cursor = { segmentIndex: 0, graphemeIndex: 0 }, left = typed, bottom = 0;
    const lines = [];
    for (let y = 64, n = 0; n < 20 && left > 0 && y <= stageHeight - 150; y += 28) {
      let end = stageWidth - 22;
      if (seen) {
        const cellH = grid.chh * seen.k;
        for (let r = 0; r < outline.length; r++) {
          const top = seen.y + (grid.y0 + r * grid.chh) * seen.k;
          if (outline[r] && top < y + 28 && top + cellH > y) end = Math.min(end, seen.x + outline[r][0] * seen.k - 16);
        }
      }
      const width = end - 28;
      if (width < 112) continue;
      // The pinned library takes the width before the cursor.
      const line = PRETEXT.layoutNextLine(prepared, width, cursor);
      if (!line) break;
      n++;
      // The whole words are laid out, so that the lines don't move as they
      // are typed; each line shows what has been typed of it.
      lines.push({ y, text: line.text.length > left ? line.text.slice(0, left) : line.text, caret: left - line.text.length <= 0 });
      left -= line.text.length;
      bottom = y + 28;
      cursor = line.end;
    }
    const sign = "outline|" + blinkOn + "|" + lines.map((l) => l.y + ":" + l.text + (l.caret ? "|" : "")).join("\n");
    if (sign !== laidSign) {
      laidSign = sign;
      wordsLayer.textContent = "";
      for (const l of lines) {
        const d = document.createElement("div");
        d.className = "fig-line";
        d.style.top = l.y + "px";
        d.style.left = "28px";
        d.textContent = l.text;
        if (l.caret) caret(d);
        wordsLayer.appendChild(d);
      }
    }
    flowMoved(bottom);
  }
  // One frame of typing; the words are laid out again at most every 90 ms
  // while it types, and the page is told once it has typed the last.
  function typeOn(now) {
    if (!state.typing) return;
    const chars = bounds.length - 1;
    typedChars = Math.min(chars, Math.max(typedChars + 1, Math.floor((now - typeAt) * 0.046)));
    typed = bounds[typedChars];
    if (typedChars >= chars) {
      state.typing = screen.talking = false;
      layoutWords();
      if (api.onTyped) api.onTyped();
      return;
    }
  }
  // The loop: typing every animation frame, the figure at most 30 frames a
  // second and only while its stage is in the page and the page is shown. An
  // error in a frame is caught: the first is kept, the figure goes flat, and
  // the loop goes on.
  let drawnAt = -Infinity;
  function loop(now) {
    requestAnimationFrame(loop);
    now = now || performance.now();
    try {
      typeOn(now);
      // The words are laid out again every 90 ms, following the outline as it moves.
      if (now - laidAt >= 90) layoutWords();
      // The stage shows when it has a box on the page (the narrow layout hides it).
      if (now - drawnAt < 1000 / 30 - 0.5 || !stage.isConnected || document.visibilityState === "hidden" ||
          (state.mode === "3d" && !stage.getClientRects().length)) return;
      drawnAt = now;
      frame(now);
    } catch (err) {
      if (state.error === undefined) state.error = String((err && err.message) || err);
      if (state.mode !== "flat") flat(state.error);
    }
  }
  import(options.threeUrl).then((m) => {
    THREE = m;
    try { build(); } catch (err) { flat(err && err.message); }
  }, (err) => flat(err && err.message));
  import(options.pretextUrl).then((m) => { PRETEXT = m; layoutWords(); }, () => { PRETEXT = null; layoutWords(); });
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => { prepared = null; resize(); });
  if (typeof ResizeObserver === "function") new ResizeObserver(() => { prepared = null; resize(); }).observe(stage);
  requestAnimationFrame(loop);
  const companion = Object.assign(api, {
    state,
    // A mood; unless set softly, its own motion starts (the page that shares
    // its screen starts that itself and sets its moods softly).
    mood(name, soft) {
      const next = String(name || "idle");
      // A picture stays through talking and done; any other mood takes it away.
      if (next !== state.mood && next !== "talking" && next !== "done") screen.show = null;
      if (!soft) screen.moved = { mood: next, at: Date.now(), entered: next !== state.mood };
      state.mood = next;
    },
    // Words to say, typed out unless `type` is false or motion is reduced.
    say(text, type) {
      state.words = String(text || "");
      prepared = null;
      state.typing = type !== false && !screen.reducedMotion && state.words.length > 0;
      // The mouth on the screen talks while the words type.
      screen.talking = state.typing;
      bounds = [0];
      for (const ch of state.words) bounds.push(bounds[bounds.length - 1] + ch.length);
      typedChars = state.typing ? 0 : bounds.length - 1;
      typed = bounds[typedChars];
      typeAt = performance.now();
      layoutWords();
    },
    // A stance; the words are laid out again at once when it changes.
    stance(name) {
      const was = state.stance;
      state.stance = STANCES[name] ? name : "stand";
      const s = STANCES[state.stance];
      box.style.transform = "translate(" + s[0] + "%," + s[1] + "%) scale(" + s[2] + ")";
      if (state.stance !== was) layoutWords();
    },
    pause(on) { state.paused = !!on; layoutWords(); },
    // The words fade out (0.35 s) while on and come back after; with reduced
    // motion they are hidden and shown at once.
    compact(on) {
      on = !!on;
      if (state.compact === on) return;
      state.compact = on;
      wordsLayer.style.transition = screen.reducedMotion ? "none" : "opacity .35s ease";
      wordsLayer.style.opacity = on ? "0" : "";
      wordsLayer.hidden = on && !!screen.reducedMotion;
      if (on) wordsLayer.setAttribute("aria-hidden", "true"); else wordsLayer.removeAttribute("aria-hidden");
    },
    listen(on) { screen.listening = !!on; },
    // A picture for a while (no kind: back to the eyes).
    show(kind, seconds, data) {
      const now = Date.now();
      screen.show = kind ? { kind: String(kind), at: now, until: now + (Number(seconds) || 2) * 1000, data: data || null } : null;
    },
    look(x, y, ms) { screen.look = { x: Number(x) || 0, y: Number(y) || 0, until: Date.now() + (ms === undefined ? 2400 : Number(ms) || 0) }; },
    lookEl(el, ms) { if (el) screen.look = { el, until: Date.now() + (ms === undefined ? 2400 : Number(ms) || 0) }; },
    // The words laid out again, prepared afresh.
    relayout() { prepared = null; laidSign = null; layoutWords(); },
  });
  COMPANIONS.set(stage, companion);
  return companion;
}
