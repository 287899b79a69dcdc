// The window's files. The page draws with its own Figtree and JetBrains Mono,
// served beside it, and falls back on the system's fonts.
#include "cli/tui/watch/watch_assets.hpp"

#include <fmt/format.h>

#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::watch {

namespace {

constexpr std::string_view kWindowTemplate = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<meta name="tovrin-preview" content="{preview}">
<meta name="tovrin-versions" content="{versions}">
<meta name="tovrin-index" content="{index}">
<meta name="tovrin-folder" content="{folder}">
<title>tovrin · {folder}</title>
<style>
@font-face { font-family: "Figtree"; font-style: normal; font-weight: 400 700; font-display: swap; src: url("fonts/figtree-latin.woff2") format("woff2"); unicode-range: U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD; }
@font-face { font-family: "Figtree"; font-style: normal; font-weight: 400 700; font-display: swap; src: url("fonts/figtree-latin-ext.woff2") format("woff2"); unicode-range: U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C4, U+2113, U+2C60-2C7F, U+A720-A7FF; }
@font-face { font-family: "JetBrains Mono"; font-style: normal; font-weight: 400 600; font-display: swap; src: url("fonts/jetbrains-mono-latin.woff2") format("woff2"); unicode-range: U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD; }
@font-face { font-family: "JetBrains Mono"; font-style: normal; font-weight: 400 600; font-display: swap; src: url("fonts/jetbrains-mono-latin-ext.woff2") format("woff2"); unicode-range: U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C4, U+2113, U+2C60-2C7F, U+A720-A7FF; }
:root { color-scheme: light dark; --sans: Figtree, system-ui, -apple-system, "Segoe UI", sans-serif; --mono: "JetBrains Mono", ui-monospace, "SF Mono", Menlo, Consolas, monospace; --ink: #1b1f24; --soft: #5b6470; --line: #d8dde3; --bg: #f7f8fa; --card: #ffffff; --accent: #1F5F99; --bad: #a3332b; }
@media (prefers-color-scheme: dark) { :root { --ink: #e6e9ed; --soft: #9aa4b0; --line: #333a42; --bg: #15181c; --card: #1d2127; --accent: #6aa7e0; --bad: #e0766a; } }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 var(--sans); color: var(--ink); background: var(--bg); }
header { display: flex; align-items: center; gap: 12px; padding: 10px 18px; border-bottom: 1px solid var(--line); background: var(--card); }
header h1 { font-size: 16px; margin: 0; font-weight: 600; }
#doing { color: var(--soft); flex: 1; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
button { font: inherit; border: 1px solid var(--line); background: var(--bg); color: var(--ink); border-radius: 6px; padding: 4px 12px; cursor: pointer; }
button:disabled { opacity: .5; cursor: default; }
main { display: grid; grid-template-columns: minmax(320px, 1fr) minmax(320px, 1fr); gap: 16px; padding: 16px 18px; }
main.no-preview { grid-template-columns: 1fr; }
#steps { display: flex; flex-direction: column; gap: 10px; }
.you, .step, .done { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 10px 14px; }
.you { border-left: 3px solid var(--accent); white-space: pre-wrap; }
.step h2 { font-size: 13px; margin: 0 0 6px; color: var(--soft); font-weight: 600; text-transform: lowercase; }
.line { font-family: var(--mono); font-size: 13px; white-space: pre-wrap; overflow-wrap: anywhere; }
.line.bad { color: var(--bad); }
.said { white-space: pre-wrap; margin-top: 4px; }
.done { font-weight: 600; }
#said { color: var(--soft); font-size: 13px; }
.card { background: var(--card); border: 1px solid var(--accent); border-radius: 8px; padding: 10px 14px; }
.card .answers { display: flex; flex-wrap: wrap; gap: 6px; margin-top: 8px; }
.card.settled { border-color: var(--line); color: var(--soft); }
#send { display: flex; gap: 8px; padding: 0 18px 16px; }
#send input { flex: 1; font: inherit; padding: 4px 8px; border: 1px solid var(--line); border-radius: 6px; background: var(--card); color: var(--ink); }
.edit pre.code { margin: 4px 0 0; font: 13px/1.4 var(--mono); overflow-x: auto; }
.edit .gone { background: rgba(163, 51, 43, .12); }
.edit .added { background: rgba(31, 153, 80, .12); }
.said p { margin: 0 0 6px; }
.hl-keyword, .hl-tag { color: #8a3ab9; } .hl-string { color: #2a7d2e; } .hl-comment { color: var(--soft); font-style: italic; }
.hl-number { color: #b35c00; } .hl-function { color: #1F5F99; } .hl-type { color: #00787a; } .hl-attr { color: #9a5b00; }
#preview { border: 1px solid var(--line); border-radius: 8px; overflow: hidden; background: #fff; min-height: 70vh; }
#preview iframe { border: 0; width: 100%; height: 100%; min-height: 70vh; }
#preview .bar { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; padding: 6px 10px; border-bottom: 1px solid var(--line); background: var(--card); color: var(--ink); font-size: 13px; }
#preview .bar .path { font-family: var(--mono); flex: 1; }
#preview .bar a { color: var(--accent); }
#preview .moved { padding: 6px 10px; font-size: 13px; color: var(--soft); background: var(--card); }
</style>
</head>
<body>
<header><h1>tovrin · {folder}</h1><span id="doing">waiting for the task</span><span id="said"></span><button id="stop" type="button">Stop</button></header>
<main id="main"><section id="steps" aria-live="polite"></section><section id="preview"></section></main>
<form id="send"><input id="words" type="text" autocomplete="off" aria-label="your words for the task" placeholder="words for tovrin code"><button type="submit">Send</button></form>
<script src="page.js"></script>
<script src="task.js"></script>
<script src="home.js"></script>
</body>
</html>
)";

constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  function meta(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  }
  var steps = document.getElementById("steps");
  var doing = document.getElementById("doing");
  var said = document.getElementById("said");
  var stop = document.getElementById("stop");
  var main = document.getElementById("main");
  var preview = document.getElementById("preview");
  var sendForm = document.getElementById("send");
  var words = document.getElementById("words");
  var current = null;
  var calls = {};
  var cards = {};

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function stepBox(n) {
    var box = el("div", "step");
    box.setAttribute("data-step", String(n));
    box.appendChild(el("h2", "", "step " + n));
    steps.appendChild(box);
    current = box;
    return box;
  }
  function inStep() { return current || stepBox(0); }
  function brief(value) {
    var t = typeof value === "string" ? value : JSON.stringify(value);
    return t && t.length > 160 ? t.slice(0, 159) + "\u2026" : (t || "");
  }
  function callWords(e) {
    var a = e.arguments || {};
    var what = a.path || a.command || a.pattern || a.url || a.query || "";
    return e.tool + (what ? " " + brief(what) : "");
  }
  // Ready HTML made by tovrin itself from escaped text: an answer, a text, a change's lines.
  function htmlBox(tag, cls, html, text) {
    var box = el(tag, cls);
    if (typeof html === "string") box.innerHTML = html;
    else box.textContent = text || "";
    return box;
  }
  function onEdit(e, w) {
    var box = inStep().appendChild(el("div", "edit"));
    box.appendChild(el("div", "line", (e.new_file ? "wrote " : "edited ") + e.path));
    var code = box.appendChild(el("pre", "code"));
    var lines = e.lines || [];
    var shown = w.highlighted || [];
    for (var i = 0; i < lines.length; i++) {
      var kind = lines[i].kind === "-" ? "gone" : lines[i].kind === "+" ? "added" : "kept";
      code.appendChild(htmlBox("div", kind, shown[i], lines[i].text));
    }
  }
  // The call the model is writing now, replaced by each preview and gone with
  // the events that end it.
  var live = null;
  function liveGone() { if (live) { live.remove(); live = null; } }
  function onPartial(w) {
    if (w.part !== "call") return;
    if (!live) live = inStep().appendChild(el("div", "edit live"));
    live.textContent = "";
    live.appendChild(el("div", "line", w.doing || w.tool || ""));
    var code = live.appendChild(el("pre", "code"));
    var lines = w.last || [];
    var shown = w.last_html || [];
    for (var i = 0; i < lines.length; i++) code.appendChild(htmlBox("div", "kept", shown[i], lines[i]));
  }
  function onTurn(e, w) {
    if (e.type === "text" || e.type === "tool_call" || e.type === "step_done" || e.type === "task_done" ||
        e.type === "step_started") liveGone();
    switch (e.type) {
      case "task_started": doing.textContent = "working"; break;
      case "step_started": stepBox(e.step); doing.textContent = "thinking"; break;
      case "text": inStep().appendChild(htmlBox("div", "said", w.html, e.text)); break;
      case "edit": onEdit(e, w); break;
      case "tool_call":
        calls[e.id] = inStep().appendChild(el("div", "line", callWords(e)));
        doing.textContent = callWords(e);
        break;
      case "tool_result":
        inStep().appendChild(el("div", e.ok ? "line" : "line bad", (e.ok ? "  " : "! ") + e.summary));
        break;
      case "note": inStep().appendChild(el("div", "line", e.message)); break;
      case "question": inStep().appendChild(el("div", "line", "needs your yes: " + e.what)); break;
      case "task_done":
        var done = el("div", "done", e.outcome + " \u00b7 " + e.steps + (e.steps === 1 ? " step" : " steps"));
        steps.appendChild(done);
        if (e.answer) done.appendChild(htmlBox("div", "said", w.answer_html, e.answer));
        doing.textContent = e.outcome === "done" ? "done" : e.outcome;
        stop.disabled = true;
        current = null;
        break;
    }
  }
  // An act from this page: its answer (or refusal) is shown beside Stop.
  function act(name, body) {
    if (typeof tovrinAct !== "function") return Promise.resolve({ ok: false });
    return tovrinAct(name, body).then(function (a) {
      said.textContent = a.ok ? (a.said || "") : (a.why || "");
      return a;
    });
  }
  function onCard(w) {
    var box = el("div", "card");
    box.setAttribute("data-card", String(w.card));
    box.appendChild(el("div", "", "needs your answer: " + (w.what || "")));
    var row = el("div", "answers");
    (w.answers || []).forEach(function (a) {
      var b = el("button", "", a.label || a.answer);
      b.type = "button";
      b.setAttribute("data-answer", a.answer);
      b.addEventListener("click", function () {
        var body = { card: w.card, answer: a.answer };
        if (a.answer === "no" || a.answer === "words") body.words = words.value;
        act("answer", body).then(function (r) { if (r.ok && body.words !== undefined) words.value = ""; });
      });
      row.appendChild(b);
    });
    box.appendChild(row);
    steps.appendChild(box);
    cards[w.card] = box;
  }
  function onCardDone(w) {
    var box = cards[w.card];
    if (!box) return;
    box.className = "card settled";
    box.querySelectorAll("button").forEach(function (b) { b.disabled = true; });
    box.appendChild(el("div", "line", "answered: " + w.answer));
    delete cards[w.card];
  }
  function onEvent(w) {
    if (w.kind === "event" && w.event) onTurn(w.event, w);
    else if (w.kind === "you") steps.appendChild(el("div", "you", w.text));
    else if (w.kind === "window") said.textContent = w.said || "";
    else if (w.kind === "card") onCard(w);
    else if (w.kind === "partial") onPartial(w);
    else if (w.kind === "idle") liveGone();
    else if (w.kind === "card_done") onCardDone(w);
    else if (w.kind === "pages") onPages(w);
    else if (w.kind === "version") { versions++; drawPreview(); }
    else if (w.kind === "hello") { steps.textContent = ""; current = null; calls = {}; cards = {}; live = null; }
  }
  // The project's pages in a frame from the preview's own address: the page
  // picked, else the newest the task wrote, else the project's index page.
  var previewBase = meta("tovrin-preview");
  var hasIndex = meta("tovrin-index") === "yes";
  var pagesHere = [], pagesMoved = [], pagePicked = null, versions = 0, frame = null, frameAddress = "";
  function pageAddress(path, marked) {
    var a = previewBase + path.split("/").map(encodeURIComponent).join("/");
    return marked && versions ? a + "?v=" + versions : a;
  }
  function drawPreview() {
    var shown = null;
    pagesHere.forEach(function (p) { if (p.path === pagePicked) shown = p.path; });
    if (shown === null && pagesHere.length) shown = pagesHere[0].path;
    if (shown === null && hasIndex) shown = "";
    if (!previewBase || (shown === null && !pagesMoved.length)) {
      main.className = "no-preview";
      preview.hidden = true;
      return;
    }
    main.className = "";
    preview.hidden = false;
    var old = preview.querySelector(".bar");
    if (old) old.remove();
    preview.querySelectorAll(".moved").forEach(function (m) { m.remove(); });
    var bar = el("div", "bar");
    if (shown !== null) {
      bar.appendChild(el("span", "path", shown || "index.html"));
      var others = pagesHere.filter(function (p) { return p.path !== shown; }).slice(0, 5);
      others.forEach(function (p) {
        var b = el("button", "", p.path);
        b.type = "button";
        b.addEventListener("click", function () { pagePicked = p.path; drawPreview(); });
        bar.appendChild(b);
      });
      var own = el("a", "", "open on its own \u2197");
      own.href = pageAddress(shown, false);
      own.target = "_blank";
      own.rel = "noopener";
      bar.appendChild(own);
    }
    preview.insertBefore(bar, preview.firstChild);
    pagesMoved.forEach(function (m) {
      preview.insertBefore(el("div", "moved", m.path + " isn't shown: it lies in " + m.to + ", " + m.why), bar.nextSibling);
    });
    var address = shown === null ? "" : pageAddress(shown, true);
    if (address === frameAddress) return;
    frameAddress = address;
    if (frame) { frame.remove(); frame = null; }
    if (!address) return;
    frame = document.createElement("iframe");
    frame.setAttribute("title", "the project's page");
    frame.setAttribute("sandbox", "allow-scripts allow-forms");
    frame.src = address;
    preview.appendChild(frame);
  }
  function onPages(w) {
    pagesHere = (w.here || []).filter(function (p) { return p && typeof p.path === "string" && p.path; });
    pagesHere.sort(function (a, b) { return (b.at || 0) - (a.at || 0); });
    pagesMoved = (w.moved || []).filter(function (m) { return m && m.path && m.to; });
    drawPreview();
  }
  drawPreview();
  stop.addEventListener("click", function () {
    if (typeof tovrinAct !== "function") return;
    stop.disabled = true;
    tovrinAct("stop", {}).then(function (a) {
      said.textContent = a.ok ? (a.said || "") : (a.why || "");
      if (!a.ok) stop.disabled = false;
    }, function () { stop.disabled = false; });
  });
  sendForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    act("send", { text: words.value }).then(function (a) { if (a.ok) words.value = ""; });
  });
  var source = new EventSource("events");
  source.onmessage = function (m) {
    var w;
    try { w = JSON.parse(m.data); } catch (err) { return; }
    onEvent(w);
  };
})();
)JS";

constexpr std::string_view kActScript = R"JS((function () {
  "use strict";
  var m = document.querySelector('meta[name="tovrin-act"]');
  var key = m ? m.getAttribute("content") || "" : "";
  window.tovrinAct = function (name, body) {
    return fetch("act/" + encodeURIComponent(name), {
      method: "POST",
      headers: { "content-type": "application/json", "x-tovrin-act": key },
      body: JSON.stringify(body || {}),
      credentials: "omit",
      cache: "no-store"
    }).then(function (r) {
      return r.text().then(function (t) {
        var a;
        try { a = JSON.parse(t); } catch (e) { a = {}; }
        if (a === null || typeof a !== "object" || Array.isArray(a)) a = {};
        a.status = r.status;
        return a;
      });
    });
  };
})();
)JS";

constexpr std::string_view kPreviewScriptBody = R"JS((function(){"use strict";
var k=%KEY%,o=%ORIGINS%,t0=Date.now(),picking=false,box=null,last=null;
function send(m){m.key=k;for(var i=0;i<o.length;i++){if(o[i].indexOf("//"+location.hostname+":")<0)continue;try{parent.postMessage(m,o[i]);}catch(e){}}}
function line(kind,text){try{send({tovrin:"console",kind:kind,text:String(text).slice(0,2000),at:Date.now()});}catch(e){}}
function words(a){var p=[];for(var i=0;i<a.length;i++){var x=a[i];if(typeof x==="string"){p.push(x);continue;}try{var j=JSON.stringify(x);p.push(j===undefined?String(x):j);}catch(e){p.push(String(x));}}return p.join(" ");}
[["log","log"],["info","log"],["warn","warn"],["error","error"]].forEach(function(f){var c=window.console;if(!c||typeof c[f[0]]!=="function")return;var own=c[f[0]];c[f[0]]=function(){line(f[1],words(arguments));return own.apply(c,arguments);};});
addEventListener("error",function(e){var t=e.message||"an error";if(e.filename){t+=" ("+e.filename.split("/").pop()+":"+e.lineno+")";}line("error",t);});
addEventListener("unhandledrejection",function(e){var r=e.reason;line("error","a promise failed: "+(r&&r.message?r.message:r));});
addEventListener("load",function(){line("load",String(Math.round(Date.now()-t0)));});
var near=["button","a","label","summary","select","textarea","input"];
function norm(t){if(!t||!t.closest||near.indexOf(t.tagName.toLowerCase())>=0)return t;var n=t.closest(near.join(","));return n||t;}
function attrs(e){var out=[];for(var i=0;i<e.attributes.length&&out.length<24;i++){var a=e.attributes[i];out.push([a.name,String(a.value).slice(0,200)]);}return out;}
function outline(e){if(!box||!box.isConnected){box=document.createElement("div");box.style.cssText="position:fixed;z-index:2147483647;pointer-events:none;box-sizing:border-box;border:2px solid #1F5F99;background:rgba(31,95,153,.14);border-radius:3px;display:none";document.documentElement.appendChild(box);}var r=e.getBoundingClientRect();box.style.left=r.left+"px";box.style.top=r.top+"px";box.style.width=r.width+"px";box.style.height=r.height+"px";box.style.display="block";}
function pick(e){var tag=e.tagName.toLowerCase(),a=JSON.stringify(attrs(e)),all=document.getElementsByTagName(tag),index=0,same=0;for(var i=0;i<all.length&&all[i]!==e;i++){if(all[i]===box)continue;index++;if(JSON.stringify(attrs(all[i]))===a)same++;}
send({tovrin:"pick",tag:tag,id:e.id||"",classes:Array.prototype.slice.call(e.classList,0,12),text:(e.textContent||"").replace(/\s+/g," ").trim().slice(0,160),start:e.outerHTML.slice(0,400),attrs:attrs(e),index:index,same:same,page:location.pathname});}
function stopPicking(){picking=false;if(box)box.style.display="none";}
addEventListener("mouseover",function(e){if(!picking)return;last=norm(e.target);if(last)outline(last);},true);
addEventListener("scroll",function(){if(picking&&last)outline(last);},true);
["pointerdown","pointerup","mousedown","mouseup","click","dblclick","contextmenu","touchstart","touchend"].forEach(function(n){addEventListener(n,function(e){if(!picking)return;e.preventDefault();e.stopImmediatePropagation();if(n==="click"&&e.target!==box){var t=norm(e.target);if(t)pick(t);}},{capture:true,passive:false});});
addEventListener("keydown",function(e){if(picking&&e.key==="Escape"){stopPicking();send({tovrin:"pick",cancel:1});}},true);
addEventListener("message",function(e){if(e.source!==parent||o.indexOf(e.origin)<0)return;var d=e.data;if(!d||d.tovrin!=="pick"||d.key!==k)return;if(d.on){picking=true;}else{stopPicking();}});
)JS";

constexpr std::string_view kNothingPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Nothing to show yet</title>
<style>body{font:15px/1.5 system-ui,sans-serif;color:#5b6470;display:grid;place-items:center;min-height:90vh;margin:0}</style>
</head>
<body><p>Nothing to show yet: once the task writes an index.html, it shows here.</p></body>
</html>
)";

std::string assets_replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A JSON string literal of text made only of hexadecimal digits, digits and address characters.
std::string assets_js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text)
    if (c != '"' && c != '\\' && c != '<' && c != '>' && static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  out += "\"";
  return out;
}

}  // namespace

std::string window_page_text(const WindowPageFill& fill) {
  std::string page(kWindowTemplate);
  page = assets_replace_all(std::move(page), "{preview}", exporting::html_escape(fill.preview_base));
  page = assets_replace_all(std::move(page), "{versions}", exporting::html_escape(fill.versions_base));
  page = assets_replace_all(std::move(page), "{index}", fill.has_index ? "yes" : "no");
  page = assets_replace_all(std::move(page), "{folder}", exporting::html_escape(fill.folder_label));
  return page;
}

std::string act_tag_insert(std::string_view page, std::string_view act_key) {
  const std::string tag = fmt::format("<meta name=\"tovrin-act\" content=\"{}\">\n<script src=\"act.js\"></script>\n",
                                      exporting::html_escape(act_key));
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 7 <= page.size(); ++i) {
    std::string_view seven = page.substr(i, 7);
    bool same = true;
    for (std::size_t j = 0; j < 7 && same; ++j)
      same = std::tolower(static_cast<unsigned char>(seven[j])) == "</head>"[j];
    if (same) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return tag + std::string(page);
  std::string out(page.substr(0, at));
  out += tag;
  out += page.substr(at);
  return out;
}

std::string_view window_page_script() { return kPageScript; }
std::string_view window_act_script() { return kActScript; }
std::string_view preview_nothing_page() { return kNothingPage; }

std::string preview_page_script(std::string_view preview_key, std::uint16_t window_port) {
  std::string body(kPreviewScriptBody);
  body = assets_replace_all(std::move(body), "%KEY%", assets_js_string(preview_key));
  body = assets_replace_all(std::move(body), "%ORIGINS%",
                            fmt::format("[\"http://127.0.0.1:{0}\",\"http://localhost:{0}\"]", window_port));
  return "<script>/* tovrin: what this page says, for the window (ADR 0097) */" + body + "})();</script>";
}

std::string window_page_policy(std::uint16_t preview_port) {
  return fmt::format(
      "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
      "frame-src http://127.0.0.1:{0} http://localhost:{0}; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      preview_port);
}

}  // namespace tovrin::tui::watch
