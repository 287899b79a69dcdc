// The faces' expressions and their painter are the figure's (figure.js).
import { FACES, MOVING_FACES, STILL_FACES, faceBlink, facePaint } from "./figure.js";
(function () {
  "use strict";
  function meta(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  }
  var folderName = meta("tovrin-folder");
  // The task's folder: the one it names, else the watched folder's name, else "this folder".
  function taskFolderNamed() { var T = window.tovrinTask; return (T && T.folder) || folderName; }
  function taskFolder() { return taskFolderNamed() || "this folder"; }
  var marks = meta("tovrin-marks").split(/\s+/).filter(Boolean);
  var canAct = typeof window.tovrinAct === "function";
  // Every act answers {ok, status, why, said}: one that doesn't reach tovrin
  // code is a refusal in those words, and a run without a screen says what it
  // takes from here.
  var noScreen = false;
  // The window can act while the act function is there, the connection is
  // live and the run has a screen (one without takes only a stop).
  function ableToAct() { return canAct && !noScreen && conn === "live"; }
  if (canAct) {
    var actSend = window.tovrinAct;
    window.tovrinAct = function (name, body) {
      return Promise.resolve().then(function () { return actSend(name, body); }).then(function (a) {
        a = a && typeof a === "object" ? a : { ok: false, status: 0 };
        if (!a.ok && a.status === 409 && /has no screen/.test(String(a.why || ""))) {
          noScreen = true;
          a.why = "This run takes only stop from the window: type in its terminal.";
        }
        return a;
      }, function () { return { ok: false, status: 0, why: "that didn't reach tovrin code" }; });
    };
  }
  var HOME = null, conn = "connecting", openKey = null, startedAt = Date.now();
  var live = { state: null, name: "", doing: "", steps: 0, model: "", place: "", files: 0 };
  var startCard = null;           // {words, path, busy, why}
  var palette = null;             // null (closed) or {text, at}
  var peekKey = null, peekTimer = 0, panelOpen = false, wantLive = 0;
  var reducedMotion = !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);

  // ---- words ----
  function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }
  var SMALL = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"];
  function count(n) { return n < 10 ? SMALL[n] : String(n); }
  function cap(t) {
    t = String(t || "");
    // The name stays lower case, as a word ("tovrin code", "tovrin's"), not as a word's start.
    if (/^tovrin(?![\p{L}\p{N}_])/u.test(t)) return t;
    return t.charAt(0).toUpperCase() + t.slice(1);
  }
  function sentence(t) { t = cap(t); return /[.!?]$/.test(t) ? t : t + "."; }
  // The first `n` characters of a text (whole characters, not halves of one).
  function cutChars(t, n) { t = String(t || ""); return t.length <= n ? t : Array.from(t).slice(0, n).join(""); }
  var MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  function ago(ms) {
    if (!ms) return "";
    var s = (Date.now() - ms) / 1000;
    if (s < 50) return "just now";
    if (s < 3600) return Math.max(1, Math.floor(s / 60)) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    var d = new Date(ms);
    return d.getDate() + " " + MONTHS[d.getMonth()];
  }
  // A time that ticks: "ago" of a moment, or "since" (how long from a start),
  // after its words; every second its text is brought up to date in place.
  function ticking(tag, cls, kind, at, before) {
    var e = el(tag, cls);
    e.setAttribute("data-tick", kind);
    e.setAttribute("data-at", String(Number(at) || 0));
    if (before) e.setAttribute("data-before", before);
    e.textContent = tickText(e);
    return e;
  }
  function tickText(e) {
    var at = Number(e.getAttribute("data-at")) || 0, before = e.getAttribute("data-before") || "";
    return before + (e.getAttribute("data-tick") === "since" ? durationWords(Date.now() - (at || Date.now())) : ago(at));
  }
  function ticksRefresh() {
    var all = document.querySelectorAll("[data-tick]");
    for (var i = 0; i < all.length; i++) { var t = tickText(all[i]); if (all[i].textContent !== t) all[i].textContent = t; }
  }
  function credits(micro) {
    if (!micro) return "0 credits";
    var c = micro / 1e6;
    if (c < 0.001) return "under 0.001 credits";
    var t = c < 10 ? c.toFixed(3) : c.toFixed(1);
    if (t.indexOf(".") >= 0) t = t.replace(/0+$/, "").replace(/\.$/, "");
    return t + (t === "1" ? " credit" : " credits");
  }
  function dollars(micro) {
    var d = micro / 1e6;
    return "$" + (d < 0.01 ? d.toFixed(4) : d.toFixed(2)) + " \u00b7 estimate";
  }
  function spentWords(spent) {
    if (!spent) return "";
    if (spent.free) return "free";
    if (spent.micro_usd) return dollars(spent.micro_usd);
    return credits(spent.micro_credits || 0);
  }
  var PROVIDERS = { anthropic: "Anthropic", openai: "OpenAI", google: "Google", openrouter: "OpenRouter",
                    deepseek: "DeepSeek", groq: "Groq", mistral: "Mistral", xai: "xAI" };
  function freePlace(p) {
    p = String(p || "");
    return p.indexOf("group ") === 0 || p.indexOf("grove ") === 0 || p === "this computer" || p.indexOf("your server") === 0;
  }
  function goesTo(p) {
    p = String(p || "");
    if (p === "this computer") return "on this computer";
    if (p.indexOf("your server") === 0) return "on your server";
    if (p.indexOf("group ") === 0) return "in your private group " + p.slice(6);
    if (p.indexOf("grove ") === 0) return "in your private group " + p.slice(6);
    if (p.indexOf("provider ") === 0) { var id = p.slice(9); return "to " + (PROVIDERS[id] || id) + ", under your key"; }
    if (p === "public network" || p === "Dozovo") return "on the public network, where a stranger's computer answers each step";
    return "to " + p;
  }
  function sentTo() {
    if (!live.place) return live.model ? "where " + live.model + "'s steps go" : "where the task's steps go";
    return (live.model || "the task's model") + " " + goesTo(live.place);
  }
  var LABELS = { working: "working", needs: "needs you", done: "done", error: "went wrong", stopped: "stopped", "new": "new" };
  function woodState(w) {
    if (!w.last) return "new";
    var s = w.last.state;
    return s === "needs_you" ? "needs" : s === "went_wrong" ? "error" : s === "working" ? "working" : "done";
  }
  var JOB = /^(make|build|write|create|add|fix|start|refactor|implement|update|change|rename|remove|test)\b/i;
  function readsAsJob(t) { return JOB.test(String(t || "").trim()); }

  // ---- the page's parts, made as nodes with text only ----
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function button(text, cls, tip) {
    var b = el("button", cls, text);
    b.type = "button";
    if (tip) { b.setAttribute("data-tip", tip); b.setAttribute("aria-label", tip); }
    return b;
  }
  var KEEP = ["p", "br", "strong", "b", "em", "i", "code", "pre", "ul", "ol", "li", "blockquote", "h1", "h2", "h3",
              "h4", "h5", "h6", "hr", "table", "thead", "tbody", "tr", "th", "td", "a", "span", "del", "s", "sup", "sub"];
  var DROP = ["script", "style", "iframe", "object", "embed", "svg", "math", "form", "input", "button", "textarea",
              "select", "link", "meta", "template", "img", "video", "audio", "base", "frame", "frameset", "noscript"];
  function cleanInto(from, into) {
    for (var n = from.firstChild; n; n = n.nextSibling) {
      if (n.nodeType === 3) { into.appendChild(document.createTextNode(n.nodeValue)); continue; }
      if (n.nodeType !== 1) continue;
      var tag = n.tagName.toLowerCase();
      if (DROP.indexOf(tag) >= 0) continue;
      if (KEEP.indexOf(tag) < 0) { cleanInto(n, into); continue; }
      var e = document.createElement(tag);
      if (tag === "a") {
        var href = n.getAttribute("href") || "";
        if (/^https?:\/\//.test(href)) { e.setAttribute("href", href); e.setAttribute("target", "_blank"); e.setAttribute("rel", "noopener noreferrer"); }
      }
      if (tag === "ol" && /^[0-9]{1,6}$/.test(n.getAttribute("start") || "")) e.setAttribute("start", n.getAttribute("start"));
      if (["span", "code", "td", "th"].indexOf(tag) >= 0 && n.getAttribute("class")) {
        var kept = n.getAttribute("class").split(/\s+/).filter(function (c) {
          return /^(hl-|lang-|language-)/.test(c) || c === "right" || c === "centre";
        });
        if (kept.length) e.className = kept.join(" ");
      }
      cleanInto(n, e);
      into.appendChild(e);
    }
  }
  // Session HTML is parsed and cleaned once per text and remembered (the
  // newest few thousand); each use gets its own copy to put on the page.
  // Given what it belongs to (an edit, a call being written, a text, an
  // answer), it is kept with that too, so redrawing a step never parses its
  // lines again, however many lines the page has parsed since.
  var CLEANED = new Map(), OWNED = new WeakMap();
  function cleanedBox(key) {
    var box = el("div", "said-html");
    var doc = new DOMParser().parseFromString("<body>" + key + "</body>", "text/html");
    cleanInto(doc.body, box);
    return box;
  }
  function safeHtml(html, owner) {
    var key = String(html || ""), mine = null, box;
    if (owner && typeof owner === "object") {
      mine = OWNED.get(owner);
      if (!mine) OWNED.set(owner, (mine = new Map()));
      box = mine.get(key);
      if (box) return box.cloneNode(true);
    }
    box = CLEANED.get(key);
    if (!box) {
      box = cleanedBox(key);
      CLEANED.set(key, box);
      if (CLEANED.size > 4000) CLEANED.delete(CLEANED.keys().next().value);
    }
    if (mine) mine.set(key, box);
    return box.cloneNode(true);
  }

  // ---- bringing what a pass made onto the page ----
  // The listeners the page gives its nodes are remembered per node: a node
  // kept by a patch takes the listeners of the node made in its place, so it
  // answers for what that one stands for. A listener reads its own node as
  // the event's currentTarget, and code that runs after a pass finds the node
  // on the page for one it made with `placed`.
  var LISTENERS = new WeakMap(), PLACED = new WeakMap();
  var addListener = Element.prototype.addEventListener;
  Element.prototype.addEventListener = function (type, fn, options) {
    var all = LISTENERS.get(this);
    if (!all) LISTENERS.set(this, (all = []));
    all.push([type, fn, options]);
    return addListener.call(this, type, fn, options);
  };
  function takeListeners(into, from) {
    var had = LISTENERS.get(into), given = LISTENERS.get(from);
    if (!had && !given) return;
    if (had) had.forEach(function (l) { into.removeEventListener(l[0], l[1], l[2]); });
    LISTENERS.delete(into);
    if (given) given.forEach(function (l) { into.addEventListener(l[0], l[1], l[2]); });
  }
  function placed(node) { return PLACED.get(node) || node; }
  // Nodes of the same type, tag and id (and a frame of the same address) are
  // patched; any other is replaced.
  function sameKind(a, b) {
    if (a.nodeType !== b.nodeType) return false;
    if (a.nodeType !== 1) return true;
    if (a.tagName !== b.tagName || a.id !== b.id) return false;
    return a.tagName !== "IFRAME" || a.getAttribute("src") === b.getAttribute("src");
  }
  // Text changes in place; a field is left as it is, so what the person types
  // survives; otherwise the attributes are brought in line one by one and the
  // children patched by position. Nothing that is the same is touched, so it
  // keeps its hover, focus, scroll position and a frame's page.
  function patchNode(old, made) {
    PLACED.set(made, old);
    if (old.nodeType !== 1) {
      if (old.nodeValue !== made.nodeValue) old.nodeValue = made.nodeValue;
      return;
    }
    takeListeners(old, made);
    if (old.tagName === "INPUT" || old.tagName === "TEXTAREA" || old.tagName === "SELECT") return;
    for (var i = old.attributes.length - 1; i >= 0; i--)
      if (!made.hasAttribute(old.attributes[i].name)) old.removeAttribute(old.attributes[i].name);
    for (var j = 0; j < made.attributes.length; j++) {
      var a = made.attributes[j];
      if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
    }
    patchChildren(old, made);
  }
  function patchChildren(into, from) {
    var made = Array.prototype.slice.call(from.childNodes);
    for (var i = 0; i < made.length; i++) {
      var old = into.childNodes[i];
      if (!old) into.appendChild(made[i]);
      else if (!sameKind(old, made[i])) into.replaceChild(made[i], old);
      else patchNode(old, made[i]);
    }
    while (into.childNodes.length > made.length) into.removeChild(into.lastChild);
  }
  // What a pass made, put into a part of the page: each made node kept as the
  // part's node of the same key ("data-key", else its class), moved into place
  // and patched; a node that left is removed.
  function put(into, rows) {
    function keyOf(n) { return n.nodeType === 1 ? n.getAttribute("data-key") || "." + n.className : null; }
    var had = {};
    Array.prototype.forEach.call(into.childNodes, function (n) { var k = keyOf(n); if (k !== null) had[k] = n; });
    rows.forEach(function (made, i) {
      var k = keyOf(made), old = had[k], here = into.childNodes[i] || null;
      delete had[k];
      if (!old || !sameKind(old, made)) { into.insertBefore(made, here); return; }
      if (old !== here) into.insertBefore(old, here);
      patchNode(old, made);
    });
    while (into.childNodes.length > rows.length) into.removeChild(into.lastChild);
  }

  // ---- the page's parts: written in the page itself, found by their ids ----
  function part(id) { return document.getElementById(id); }
  // The rail: home, the woods, a new job, and who sees this window.
  var rail = part("rail"), railHome = part("r-home"), railList = part("r-list"), railNew = part("r-new"), railSet = part("r-set");
  // The header: the brand (home), the trail, the helpers' corner, search, and the pill.
  var brand = part("brand"), crumbMore = part("crumb-more"), corner = part("corner"), searchButton = part("search");
  var pill = part("pill"), pillWords = part("pill-words");
  // The work: the loading skeleton, the greeting, the starters, the bubble and the list.
  var scroll = part("scroll"), skeleton = part("skeleton"), hello = part("hello"), line = part("sub"), empty = part("empty");
  var bubble = part("bubble"), bubbleFace = part("bubble-face"), bubbleWords = part("bubble-words"), bubbleActs = part("bubble-acts");
  var list = part("things");
  Array.prototype.forEach.call(empty.querySelectorAll("[data-starter]"), function (b) {
    b.addEventListener("click", function () { openStart(b.getAttribute("data-starter")); });
  });
  // The assistant's column: who speaks, the person's last words, the figure's
  // stage with its chips, and the composer. The exchanges with the assistant
  // follow under the composer, newest first.
  var side = part("companion"), saidFace = part("said-face"), you = part("you"), stage = part("stage");
  var figure = stage.querySelector("canvas.figure"), chips = part("chips");
  var composerForm = part("composer"), composerTag = part("c-to"), composer = part("ask-input");
  var answers = el("div");
  answers.id = "answers";
  side.appendChild(answers);
  // What floats: a peek, the settings panel, the palette, toasts, the tip, the workbench.
  var peek = part("peek"), settings = part("settings"), privacyWhere = part("privacy-where");
  var connLine = part("conn"), connWords = part("conn-words");
  var palScrim = part("pal-scrim"), pal = part("pal"), palInput = part("pal-input"), palList = part("pal-list");
  var toasts = part("toasts"), tip = part("tip"), wb = part("wb");
