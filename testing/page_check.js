// Opens one page in headless Chromium over the DevTools protocol on a pipe,
// waits until an expression holds in the page, takes a screenshot, and prints
// one JSON report: what the expression gave, the console's errors and warnings,
// the page's exceptions and every address the browser asked for.
//
//   node page_check.js CHROMIUM PROFILE URL EXPRESSION SCREENSHOT [SECONDS]
//
// EXPRESSION is evaluated in the page until it gives a true value (or the time
// runs out); the report's "value" is its last result. With the environment's
// TOVRIN_PAGE_READY_EXPRESSION and TOVRIN_PAGE_READY_FILE, the first is
// evaluated before it until it holds, and the file is made then. With
// TOVRIN_PAGE_BEFORE_FILE, that file's script runs in the page before its own.
"use strict";
require("./stand_in_life.cjs"); // first: the script ends with the process that started it
const { spawn } = require("child_process");
const fs = require("fs");

const [chromium, profile, url, expression, screenshot, seconds] = process.argv.slice(2);
const limitMs = (Number(seconds) || 60) * 1000;
const args = [
  "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-default-apps", "--no-default-browser-check",
  "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,800", "about:blank",
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
// WebGL on the CPU (headless has no GPU), asked for rather than fallen back
// to, which the browser warns of; TOVRIN_PAGE_WEBGL=0 turns it off.
if (process.env.TOVRIN_PAGE_WEBGL !== "0") args.push("--enable-unsafe-swiftshader", "--use-angle=swiftshader");
else args.push("--disable-webgl", "--disable-3d-apis");
const browser = spawn(chromium, args, { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 1;
const waiting = new Map();
const report = { value: null, progress: null, console: [], exceptions: [], requests: [], screenshot: false, error: null };
let pending = Buffer.alloc(0);

function send(method, params, sessionId) {
  const id = nextId++;
  const message = { id, method, params: params || {} };
  if (sessionId) message.sessionId = sessionId;
  toBrowser.write(JSON.stringify(message) + "\0");
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

function onMessage(m) {
  if (m.id && waiting.has(m.id)) {
    const w = waiting.get(m.id);
    waiting.delete(m.id);
    if (m.error) w.reject(new Error(m.error.message));
    else w.resolve(m.result);
    return;
  }
  const p = m.params || {};
  if (m.method === "Runtime.consoleAPICalled" && (p.type === "error" || p.type === "warning" || p.type === "assert"))
    report.console.push(p.type + ": " + (p.args || []).map((a) => a.value !== undefined ? String(a.value) : a.description || "").join(" "));
  // Chromium's own performance notes on its GPU ("GPU stall due to ReadPixels"
  // while a figure reads its pixels back) come of a loaded machine, not of the
  // page: they are left out.
  const gpu_note = (t) => t.startsWith("[.WebGL-") && t.includes("GL Driver Message (OpenGL, Performance");
  if (m.method === "Log.entryAdded" && (p.entry.level === "error" || p.entry.level === "warning") && !gpu_note(p.entry.text))
    report.console.push(p.entry.level + ": " + p.entry.text + (p.entry.url ? " " + p.entry.url : ""));
  if (m.method === "Runtime.exceptionThrown")
    report.exceptions.push((p.exceptionDetails.exception && p.exceptionDetails.exception.description) || p.exceptionDetails.text);
  if (m.method === "Network.requestWillBeSent") report.requests.push(p.request.url);
}

fromBrowser.on("data", (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
    const text = pending.subarray(0, end).toString("utf8");
    pending = pending.subarray(end + 1);
    try { onMessage(JSON.parse(text)); } catch (e) { /* a message we can't read is passed over */ }
  }
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  for (const domain of ["Runtime", "Log", "Network", "Page"]) await send(domain + ".enable", {}, sessionId);
  await send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false }, sessionId);
  if (process.env.TOVRIN_PAGE_BEFORE_FILE)
    await send("Page.addScriptToEvaluateOnNewDocument", { source: fs.readFileSync(process.env.TOVRIN_PAGE_BEFORE_FILE, "utf8") }, sessionId);
  await send("Page.navigate", { url }, sessionId);
  // Waits are measured on the monotonic clock: the wall clock of a loaded
  // machine may be stepped forward and would end the wait at once.
  const until = performance.now() + limitMs;
  // TOVRIN_PAGE_READY_EXPRESSION, once it holds in the page, makes the file
  // TOVRIN_PAGE_READY_FILE: the page is ready for what the test does next.
  const ready = process.env.TOVRIN_PAGE_READY_EXPRESSION, readyFile = process.env.TOVRIN_PAGE_READY_FILE;
  while (ready && readyFile && performance.now() <= until) {
    const r = await send("Runtime.evaluate", { expression: ready, returnByValue: true }, sessionId);
    if (r.result && r.result.value) { fs.writeFileSync(readyFile, ""); break; }
    await sleep(50);
  }
  for (;;) {
    const r = await send("Runtime.evaluate", { expression, returnByValue: true }, sessionId);
    report.value = r.result ? r.result.value : null;
    if (report.value || performance.now() > until) break;
    await sleep(200);
  }
  // A stepped check keeps its progress in window.__s: where one never ends, the
  // report says how far it got.
  if (!report.value) {
    const r = await send("Runtime.evaluate", { expression: "JSON.stringify(window.__s || null)", returnByValue: true }, sessionId);
    report.progress = r.result ? r.result.value : null;
  }
  await sleep(300);  // the last paint
  const shot = await send("Page.captureScreenshot", { format: "png" }, sessionId);
  fs.writeFileSync(screenshot, Buffer.from(shot.data, "base64"));
  report.screenshot = true;
}

const killer = setTimeout(() => { report.error = "the browser took too long"; finish(); }, limitMs + 30000);
function finish() {
  clearTimeout(killer);
  process.stdout.write(JSON.stringify(report) + "\n");
  try { browser.kill("SIGKILL"); } catch (e) { /* gone already */ }
  process.exit(0);
}
main().then(finish, (e) => { report.error = String(e && e.message || e); finish(); });
