// The home's script: the woods listed with their last tasks, the greeting, a
// wood opened in place, and the assistant with its chips, answers and cards.
// Every value reaches the page as text; the assistant's HTML answers pass a
// strict list of tags first. It asks nothing of any address but its own.
#include "cli/tui/watch/watch_home.hpp"

namespace tovrin::tui::watch {

namespace {

constexpr std::string_view kHomeScript = R"JS((function () {
  "use strict";
  function meta(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  }
  var folderName = meta("tovrin-folder");
  var canAct = typeof window.tovrinAct === "function";
  var HOME = null, conn = "connecting", openKey = null;
  var live = { state: null, name: "", doing: "", steps: 0 };

  // ---- words ----
  function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }
  var SMALL = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"];
  function count(n) { return n < 10 ? SMALL[n] : String(n); }
  function cap(t) {
    t = String(t || "");
    if (/^tovrin/.test(t)) return t;
    return t.charAt(0).toUpperCase() + t.slice(1);
  }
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
  var LABELS = { working: "working", needs: "needs you", done: "done", error: "went wrong", stopped: "stopped", "new": "new" };
  function woodState(w) {
    if (!w.last) return "new";
    var s = w.last.state;
    return s === "needs_you" ? "needs" : s === "went_wrong" ? "error" : s === "working" ? "working" : "done";
  }

  // ---- the page's parts, made as nodes with text only ----
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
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
  function safeHtml(html) {
    var box = el("div", "said-html");
    var doc = new DOMParser().parseFromString("<body>" + String(html || "") + "</body>", "text/html");
    cleanInto(doc.body, box);
    return box;
  }

  var style = document.createElement("style");
  style.textContent =
    "#home{display:grid;grid-template-columns:minmax(320px,2fr) minmax(260px,1fr);gap:16px;padding:16px 18px 0}" +
    "#home h2{margin:0;font-size:20px}#hello-line{color:var(--soft);margin:4px 0 12px}" +
    ".wood{display:block;width:100%;text-align:left;background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px;margin:0 0 8px}" +
    ".wood.st-needs{border-left:3px solid #c78b00}.wood.quiet{opacity:.7}.wood .name{font-weight:600}.wood .end{float:right;color:var(--soft)}" +
    ".wood .now{color:var(--soft);font-size:13px}.wood .body{margin-top:8px;font-size:13px}.earlier{color:var(--soft);font-size:12px;margin:10px 0 4px}" +
    "#assistant{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px;align-self:start}" +
    "#assistant .chips button{margin:0 6px 6px 0}#assistant textarea{width:100%;font:inherit}" +
    "#assistant .exchange{margin-top:10px}#assistant .asked{color:var(--soft)}#assistant .answer{margin-top:4px}#assistant .answer.stopped{color:var(--bad)}" +
    ".card{border:1px solid var(--accent);border-radius:8px;padding:8px 12px;margin-top:8px}.card .caution{color:var(--bad)}";
  document.head.appendChild(style);

  var home = el("section");
  home.id = "home";
  var left = el("div");
  var hello = el("h2");
  hello.id = "hello";
  var line = el("p");
  line.id = "hello-line";
  var list = el("div");
  list.id = "woods";
  list.setAttribute("aria-live", "polite");
  left.appendChild(hello);
  left.appendChild(line);
  left.appendChild(list);
  var side = el("aside");
  side.id = "assistant";
  side.appendChild(el("h2", "", "Ask about your woods"));
  var chips = el("div", "chips");
  [["working", "What are we working on?"], ["needs", "What needs me?"], ["today", "What changed today?"],
   ["tour", "Show me around"]].forEach(function (c) {
    var b = el("button", "", c[1]);
    b.type = "button";
    b.setAttribute("data-chip", c[0]);
    b.addEventListener("click", function () { ask({ chip: c[0] }, c[1]); });
    chips.appendChild(b);
  });
  side.appendChild(chips);
  var composer = el("textarea");
  composer.id = "composer";
  composer.rows = 2;
  composer.maxLength = 2000;
  composer.placeholder = "Ask about a project";
  side.appendChild(composer);
  var askButton = el("button", "", "Ask");
  askButton.type = "button";
  side.appendChild(askButton);
  var answers = el("div");
  answers.id = "answers";
  side.appendChild(answers);
  home.appendChild(left);
  home.appendChild(side);
  var mainPart = document.getElementById("main");
  document.body.insertBefore(home, mainPart || null);

  // ---- the assistant ----
  function say(words, cls) {
    var a = el("div", "answer" + (cls ? " " + cls : ""), words);
    answers.insertBefore(a, answers.firstChild);
    return a;
  }
  function cardWords(c) {
    switch (c.action) {
      case "start": return "Start a task in " + c.folder + ": " + c.task_words;
      case "send": return "Send " + c.task + " a message: " + c.text;
      case "stop": return "Stop " + c.task + " after its step";
      default: return "Open " + c.task + (c.what === "task" ? "" : ": its " + c.what);
    }
  }
  function answerCard(c, box, yes) {
    var buttons = box.querySelectorAll("button");
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = true;
    box.setAttribute("data-answered", yes ? "yes" : "no");
    if (!yes) { box.appendChild(el("div", "said", "All right, I set it aside. Nothing ran.")); return; }
    if (c.action === "open") { openThing("w:" + c.path); box.appendChild(el("div", "said", "Opened.")); return; }
    if (!canAct) { box.appendChild(el("div", "said", "This window can watch, but not act.")); return; }
    var act = c.action === "start" ? ["start", { task: c.task_words, folder: c.path }]
            : c.action === "send" ? ["send", { text: c.text }] : ["stop_after_step", {}];
    window.tovrinAct(act[0], act[1]).then(function (a) {
      box.appendChild(el("div", "said", cap(a.ok ? (a.said || "sent") : (a.why || a.said || "that didn't start")) + "."));
    }, function () { box.appendChild(el("div", "said", "That didn't reach tovrin code.")); });
  }
  function showCard(c, into) {
    var box = el("div", "card");
    box.setAttribute("data-waiting", "yes");
    box.appendChild(el("div", "what", cardWords(c)));
    if (c.caution) box.appendChild(el("div", "caution", cap(c.caution) + "."));
    var yes = el("button", "", "Yes"), no = el("button", "", "Not now");
    yes.type = no.type = "button";
    yes.addEventListener("click", function () { box.removeAttribute("data-waiting"); answerCard(c, box, true); });
    no.addEventListener("click", function () { box.removeAttribute("data-waiting"); answerCard(c, box, false); });
    box.appendChild(yes);
    box.appendChild(no);
    into.appendChild(box);
  }
  function ask(body, shown) {
    var exchange = el("div", "exchange");
    exchange.appendChild(el("div", "asked", shown));
    answers.insertBefore(exchange, answers.firstChild);
    var pending = exchange.appendChild(el("div", "answer thinking", "\u2026"));
    function put(words, cls) { exchange.appendChild(el("div", "answer" + (cls ? " " + cls : ""), words)); }
    var headers = { "content-type": "application/json", "x-tovrin-window": "1" };
    var key = meta("tovrin-act");
    if (key) headers["x-tovrin-act"] = key;
    fetch("ask", { method: "POST", headers: headers, body: JSON.stringify(body), credentials: "omit", cache: "no-store" })
      .then(function (r) {
        return r.text().then(function (t) {
          pending.remove();
          if (!r.ok) { put(t || "the assistant didn't answer", "stopped"); return; }
          var a;
          try { a = JSON.parse(t); } catch (e) { put("the assistant's answer couldn't be read", "stopped"); return; }
          var box = el("div", "answer " + (a.state || ""));
          box.appendChild(safeHtml(a.text_html));
          if (a.action) showCard(a.action, box);
          exchange.appendChild(box);
        });
      }, function () { pending.remove(); put("that didn't reach tovrin code", "stopped"); });
  }
  askButton.addEventListener("click", function () {
    var t = composer.value.trim();
    if (!t) return;
    composer.value = "";
    ask({ text: t }, t);
  });
  composer.addEventListener("keydown", function (e) {
    if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); askButton.click(); }
  });

  // ---- the list ----
  function others() {
    if (!HOME || !HOME.woods) return [];
    var needs = {}, running = {};
    (HOME.needs_you || []).forEach(function (n) { needs[n.path] = true; });
    (HOME.running || []).forEach(function (n) { running[n.path] = true; });
    var woods = HOME.woods.filter(function (w) { return !w.this && w.last && !w.missing; }).slice(0, 12);
    function group(w) {
      var s = woodState(w);
      return s === "needs" || needs[w.path] ? 0 : s === "working" || running[w.path] ? 1 : 2;
    }
    woods.sort(function (a, b) { return group(a) - group(b) || (b.last.at || 0) - (a.last.at || 0); });
    return woods;
  }
  function thisWood() {
    if (!HOME || !HOME.woods) return null;
    for (var i = 0; i < HOME.woods.length; i++) if (HOME.woods[i].this) return HOME.woods[i];
    return null;
  }
  function openThing(key) {
    openKey = openKey === key ? null : key;
    draw();
    if (openKey && openKey.indexOf("w:") === 0) {
      var w = others().filter(function (x) { return "w:" + x.path === openKey; })[0];
      if (w) {
        var s = woodState(w), words = w.last.words || w.last.name;
        say(s === "needs" ? w.folder + " is waiting for your answer in its terminal: " + (w.last.question || "a question")
          : s === "working" ? w.folder + " is at work: " + words
          : w.folder + (s === "error" ? " stopped " : " finished ") + ago(w.last.at) + ": " + words);
      }
    }
  }
  function woodBody(w) {
    var body = el("div", "body");
    var s = woodState(w);
    body.appendChild(el("div", "label", LABELS[s] + " \u00b7 " + ago(w.last.at)));
    if (s === "needs") {
      var notice = el("div", "notice");
      notice.appendChild(el("strong", "", w.last.question || "a question"));
      notice.appendChild(el("div", "", "Answer it in its terminal:"));
      notice.appendChild(el("code", "", "tovrin code tasks"));
      body.appendChild(notice);
    }
    if (w.last.words) body.appendChild(el("p", "words", w.last.words));
    var facts = [plural(w.last.steps || 0, "step", "steps"), plural(w.last.files_changed || 0, "file changed", "files changed")];
    if (w.last.model) facts.push(w.last.model);
    if (w.last.spent) facts.push(spentWords(w.last.spent));
    if (w.git && w.git.branch) facts.push("on " + w.git.branch);
    facts.push(w.path);
    body.appendChild(el("div", "facts", facts.join(" \u00b7 ")));
    if (w.last.page) body.appendChild(el("div", "page", "It wrote " + w.last.page + "; this window previews only its own folder."));
    return body;
  }
  function row(key, name, words, now, end, cls) {
    var r = el("div", "wood " + cls);
    r.setAttribute("role", "button");
    r.tabIndex = 0;
    r.setAttribute("data-key", key);
    var e = el("span", "end", end);
    r.appendChild(e);
    r.appendChild(el("div", "name", name));
    r.appendChild(el("div", "task", words));
    r.appendChild(el("div", "now", now));
    r.addEventListener("click", function (ev) { if (!ev.target.closest(".body")) openThing(key); });
    r.addEventListener("keydown", function (ev) { if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); openThing(key); } });
    return r;
  }
  function trail() {
    var T = window.tovrinTask, body = el("div", "body trail");
    if (!T) return body;
    T.turns.forEach(function (t) {
      if (t.text) body.appendChild(el("div", "you", t.text));
      t.steps.forEach(function (n) {
        var s = T.steps[n], box = el("div", "trail-step");
        box.setAttribute("data-step", String(n));
        box.appendChild(el("div", "step-head", "step " + n));
        s.texts.forEach(function (x) { box.appendChild(el("div", "said", x.text)); });
        s.calls.forEach(function (c) {
          var a = c.arguments || {}, what = a.path || a.command || a.pattern || a.url || a.query || "";
          var line = el("div", "call" + (c.ok === false ? " bad" : ""), c.tool + (what ? " " + what : ""));
          line.setAttribute("data-tool", c.tool);
          if (c.summary) line.appendChild(el("span", "summary", " \u00b7 " + c.summary));
          box.appendChild(line);
        });
        s.edits.forEach(function (e) { box.appendChild(el("div", "edit", e.path + " +" + e.added + " \u2212" + e.removed)); });
        body.appendChild(box);
      });
      if (t.answer) body.appendChild(el("div", "answer-text", t.answer));
    });
    return body;
  }
  function liveLine() {
    if (live.state === "working") return cap(live.doing || "working");
    if (live.state === "done") return "It's done.";
    if (live.state === "error" || live.state === "stopped") return "It stopped. Nothing is lost: tovrin code saves after every step.";
    if (live.state === "needs") return "Waiting for your answer.";
    var w = thisWood();
    return w && w.last ? w.last.words : "Nothing runs until you say so.";
  }
  function greeting() {
    var h = new Date().getHours();
    hello.textContent = h < 5 ? "Good evening." : h < 12 ? "Good morning." : h < 17 ? "Good afternoon." : "Good evening.";
    var folder = folderName || "this folder";
    var woods = others();
    var needing = woods.filter(function (w) { return woodState(w) === "needs"; });
    var mine = thisWood();
    var running = (HOME && HOME.running || []).filter(function (r) {
      return r.background && (!mine || r.path !== mine.path);
    }).length;
    var t;
    if (conn === "lost") t = "tovrin code isn't answering. This shows your woods as they were.";
    else if (live.state === "needs") t = "One thing needs you: tovrin code asks you a question in " + folder + ".";
    else if (needing.length) {
      var names = needing.slice(0, 3).map(function (w) { return w.folder; }).join(", ");
      t = cap(count(needing.length)) + (needing.length === 1 ? " thing needs you, in " : " things need you, in ") + names + ".";
    } else if (live.state === "working") {
      t = "tovrin code is at work in " + folder;
      if (running) t += running === 1 ? ", and one more thing elsewhere" : ", and " + count(running) + " more things elsewhere";
      t += ". Nothing needs you.";
    } else if (live.state === "done") {
      t = "It's done in " + folder;
      if (running) t += running === 1 ? "; one more thing is at work" : "; " + count(running) + " more things are at work";
      t += ". Nothing needs you.";
    } else if (live.state === "error" || live.state === "stopped")
      t = "One thing stopped in " + folder + ". Nothing is lost: tovrin code saves after every step.";
    else if (running) t = cap(count(running)) + (running === 1 ? " thing is at work." : " things are at work.") + " Nothing needs you.";
    else if (!woods.length) t = "Your woods are quiet. Nothing is at work, and nothing needs you.";
    else t = "Nothing is at work. Nothing needs you.";
    line.textContent = t;
  }
  function draw() {
    greeting();
    list.textContent = "";
    var mine = thisWood();
    if (live.state || mine) {
      var state = live.state || (mine && mine.last ? woodState(mine) : "new");
      var r = row("live", folderName || "this folder", live.name || (mine && mine.last && mine.last.name) || "a task",
                  liveLine(), LABELS[state], "live st-" + state);
      if (openKey === "live") r.appendChild(trail());
      list.appendChild(r);
    }
    var earlier = false;
    others().forEach(function (w) {
      var s = woodState(w);
      var quiet = (s === "done" || s === "error") && Date.now() - (w.last.at || 0) > 3600000;
      if (quiet && !earlier && !openKey) { list.appendChild(el("div", "earlier", "Earlier")); earlier = true; }
      var key = "w:" + w.path;
      var r = row(key, w.folder, w.last.name || "a task", s === "needs" ? (w.last.question || w.last.words) : w.last.words,
                  quiet ? ago(w.last.at) : LABELS[s], "st-" + s + (quiet ? " quiet" : "") + (openKey === key ? " open" : ""));
      if (openKey === key) r.appendChild(woodBody(w));
      list.appendChild(r);
    });
    var needs = others().filter(function (w) { return woodState(w) === "needs"; }).length + (live.state === "needs" ? 1 : 0);
    document.title = (needs ? "(" + needs + ") " : "") + "tovrin \u00b7 " + (folderName || "Home");
  }

  // ---- what comes in ----
  function fetchHome() {
    fetch("home", { cache: "no-store", credentials: "omit" }).then(function (r) {
      if (!r.ok) return;
      return r.json().then(function (h) { if (h && typeof h === "object") { HOME = h; draw(); } });
    }, function () {});
  }
  function fromTask(T) {
    conn = T.connection === "lost" ? "lost" : conn === "lost" ? "live" : T.connection;
    live.state = T.question ? "needs" : T.busy ? "working" : T.outcome ? (T.outcome === "done" ? "done" :
                 T.outcome === "stopped" ? "stopped" : "error") : T.started ? "working" : null;
    live.name = T.turns.length && T.turns[0].text ? T.turns[0].text : "";
    live.doing = T.doing;
    live.steps = T.order.length;
    draw();
  }
  window.tovrinTaskChanged = fromTask;
  if (window.tovrinTask) fromTask(window.tovrinTask);
  draw();
  fetchHome();
  setInterval(function () { if (!document.hidden && conn !== "lost") fetchHome(); }, 10000);
  document.addEventListener("visibilitychange", function () { if (!document.hidden) fetchHome(); });
})();
)JS";

}  // namespace

std::string_view window_home_script() { return kHomeScript; }

}  // namespace tovrin::tui::watch
