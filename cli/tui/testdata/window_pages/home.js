(function () {
  "use strict";
  function meta(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  }
  var folderName = meta("tovrin-folder");
  var marks = meta("tovrin-marks").split(/\s+/).filter(Boolean);
  var canAct = typeof window.tovrinAct === "function";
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
    if (/^tovrin/.test(t)) return t;
    return t.charAt(0).toUpperCase() + t.slice(1);
  }
  function sentence(t) { t = cap(t); return /[.!?]$/.test(t) ? t : t + "."; }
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
  function safeHtml(html) {
    var box = el("div", "said-html");
    var doc = new DOMParser().parseFromString("<body>" + String(html || "") + "</body>", "text/html");
    cleanInto(doc.body, box);
    return box;
  }

  var style = document.createElement("style");
  style.textContent =
    "#rail{position:fixed;left:0;top:0;bottom:0;width:52px;display:flex;flex-direction:column;align-items:center;gap:6px;padding:10px 0;background:var(--card);border-right:1px solid var(--line);z-index:5}" +
    "#rail button{width:36px;height:36px;border-radius:10px;border:1px solid var(--line);background:transparent;position:relative;font-weight:600}" +
    "#rail button.marked{border-color:var(--accent)}#rail .dot{position:absolute;right:2px;bottom:2px;width:8px;height:8px;border-radius:50%;background:#8a8a8a}" +
    "#rail .t-needs .dot{background:#c78b00}#rail .t-working .dot{background:#2f7de1}#rail .t-done .dot{background:#2a9d55}#rail .t-error .dot{background:var(--bad)}" +
    "#r-list{display:flex;flex-direction:column;gap:6px}#r-new.pulse{animation:wlpulse 1.6s infinite}@keyframes wlpulse{50%{box-shadow:0 0 0 4px rgba(47,125,225,.25)}}" +
    "body{padding-left:52px}#home{display:grid;grid-template-columns:minmax(320px,2fr) minmax(260px,1fr);gap:16px;padding:16px 18px 0}" +
    "#topline{display:flex;gap:8px;align-items:center;margin-bottom:8px}#pill{border-radius:999px;border:1px solid var(--line);background:var(--card);padding:2px 10px}" +
    "#crumbs .crumb{border:0;background:transparent;color:var(--soft);padding:0 4px}#crumb-more{color:var(--soft)}" +
    "#pill[data-tone=needs]{border-color:#c78b00}#pill[data-tone=error]{border-color:var(--bad)}" +
    "#home h2{margin:0;font-size:20px}#hello-line{color:var(--soft);margin:4px 0 12px}" +
    ".wood{display:block;width:100%;text-align:left;background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px;margin:0 0 8px}" +
    ".wood.st-needs{border-left:3px solid #c78b00}.wood.quiet{opacity:.7}.wood .name{font-weight:600}.wood .end{float:right;color:var(--soft)}" +
    ".wood .end button{margin-left:6px}.wood .now{color:var(--soft);font-size:13px}.wood .body{margin-top:8px;font-size:13px}.earlier{color:var(--soft);font-size:12px;margin:10px 0 4px}" +
    ".wood.arrive{animation:wlin .9s ease-out}@keyframes wlin{from{opacity:0;transform:translateY(6px)}}" +
    "#start-words{width:100%;font:inherit}.start .small{color:var(--soft);font-size:12px;margin-top:6px}.start .why{color:var(--bad)}.badge{border:1px solid #2a9d55;color:#2a9d55;border-radius:4px;padding:0 4px;margin-left:6px;font-size:12px}" +
    "#empty{border:1px dashed var(--line);border-radius:8px;padding:12px 14px;margin-bottom:8px}#empty button{margin:6px 6px 0 0}" +
    "#assistant{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px;align-self:start}" +
    "#assistant .chips button{margin:0 6px 6px 0}#assistant .chips button.primary{font-weight:600}#assistant textarea{width:100%;font:inherit}" +
    "#composer-line{display:flex;gap:6px;align-items:flex-start}#composer-line textarea{flex:1;min-width:0}#composer-to{white-space:nowrap}" +
    "#assistant .exchange{margin-top:10px}#assistant .asked{color:var(--soft)}#assistant .answer{margin-top:4px}#assistant .answer.stopped{color:var(--bad)}" +
    ".card{border:1px solid var(--accent);border-radius:8px;padding:8px 12px;margin-top:8px}.card .caution{color:var(--bad)}" +
    "#peek,#settings{position:fixed;background:var(--card);border:1px solid var(--line);border-radius:10px;padding:10px 14px;box-shadow:0 6px 24px rgba(0,0,0,.15);z-index:8;max-width:320px}" +
    "#peek{left:60px}#settings{left:60px;bottom:12px}#peek .acts button{margin:6px 6px 0 0}" +
    "#pal-scrim{position:fixed;inset:0;background:rgba(0,0,0,.25);z-index:9}#pal{position:fixed;left:50%;top:12%;transform:translateX(-50%);width:min(560px,90vw);background:var(--card);border:1px solid var(--line);border-radius:12px;z-index:10;padding:8px}" +
    "#pal-input{width:100%;font:inherit;padding:6px 8px;box-sizing:border-box}#pal-list{max-height:60vh;overflow:auto;margin-top:6px}" +
    "#pal-list .group{color:var(--soft);font-size:12px;margin:8px 4px 2px}#pal-list .item{padding:5px 8px;border-radius:6px;cursor:pointer}" +
    "#pal-list .item.sel{background:rgba(47,125,225,.12)}#pal-list .sub{color:var(--soft);font-size:12px;margin-left:8px}#pal-list kbd{float:right;color:var(--soft)}" +
    "#toasts{position:fixed;right:14px;bottom:14px;display:flex;flex-direction:column;gap:6px;z-index:11}" +
    ".toast{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:6px 10px;box-shadow:0 4px 14px rgba(0,0,0,.12)}.toast button{margin-left:8px}" +
    "#stage .figure{display:block;width:100%;max-width:260px;box-sizing:border-box;border:14px solid #DADEE3;border-radius:22px;cursor:pointer;margin:6px 0}" +
    "#said-by{color:var(--soft);font-size:13px;margin-bottom:6px}.wood .face{float:left;width:56px;height:42px;margin:2px 12px 0 0;border-radius:6px}" +
    "#peek .face{float:right;width:56px;height:42px;border-radius:6px;margin-left:10px}" +
    "#wb[hidden],#corner[hidden],.fig-box[hidden],#page-frame[hidden],#stage .figure[hidden]{display:none}" +
    "#rail button .face{position:absolute;left:3px;top:3px;width:28px;height:21px;border-radius:4px;opacity:0}#rail button:hover .face{opacity:1}" +
    "#corner{display:flex;align-items:center;gap:4px;border:1px solid var(--line);border-radius:999px;background:var(--card);padding:2px 10px 2px 4px}#corner .face{width:33px;height:25px;border-radius:4px}" +
    "#wb{position:fixed;left:52px;top:0;right:0;bottom:0;background:var(--card);z-index:7;display:grid;grid-template-columns:230px 1fr;overflow:hidden}" +
    "#wb .who{border-right:1px solid var(--line);padding:14px;overflow:auto}#wb .who-entry{display:grid;grid-template-columns:48px 1fr;width:100%;text-align:left;border:1px solid transparent;background:transparent;border-radius:8px;padding:4px;margin:4px 0}" +
    "#wb .who-entry.marked{border-color:var(--accent)}#wb .who-entry .face{grid-row:span 2;width:44px;height:34px;border-radius:4px}#wb .who-entry .now{color:var(--soft);font-size:12px}" +
    "#wb .bench{padding:14px 18px;overflow:auto;display:flex;flex-direction:column;min-height:0}#wb .head{display:flex;gap:10px;align-items:center}#wb .head h2{margin:0;font-size:18px;flex:1}" +
    "#wb .tag{border:1px solid var(--line);border-radius:999px;padding:0 8px;font-size:12px}#wb .waits{border:1px solid #c78b00;border-radius:8px;padding:6px 10px;margin:10px 0}#wb .waits button{margin-left:6px}" +
    "#wb .tabs{display:flex;flex-wrap:wrap;gap:6px;margin:10px 0}#wb .tab.marked{border-color:var(--accent)}#wb .follow{overflow:auto;flex:1;min-height:0}" +
    ".diff{font:12px/1.45 var(--mono);border:1px solid var(--line);border-radius:6px;margin:8px 0;overflow:auto}.diff .diff-head{color:var(--soft);padding:2px 8px}" +
    ".diff .dl{white-space:pre;padding:0 8px}.diff .dl.add{background:rgba(42,157,85,.12)}.diff .dl.del{background:rgba(200,60,40,.12)}.diff .dl.gap,.diff .dl.more{color:var(--soft)}" +
    ".diff .dl .code{display:inline}.caret{display:inline-block;font-size:10px;color:#fff;background:var(--accent);border-radius:3px;padding:0 4px;margin:0 8px}" +
    ".surface .view{border:1px solid var(--line);border-radius:8px;padding:8px 12px;margin:6px 0}.surface .label{color:var(--soft);font-size:12px}" +
    ".view.context .part{display:grid;grid-template-columns:minmax(120px,1fr) 120px 70px auto;gap:8px;align-items:center;font-size:12px}.view.context .bar{height:6px;background:var(--accent);border-radius:3px}" +
    ".view.context .part.out{opacity:.6}.plan-step{display:block;margin:3px 0}.plan-step.done{color:var(--soft);text-decoration:line-through}.plan-step.now{font-weight:600}" +
    ".surface .acts button,.surface .next button{margin:6px 6px 0 0}button kbd{margin-left:6px;color:var(--soft);font-size:11px}.surface .why{color:var(--bad)}" +
    "#page-frame{border:1px solid var(--line);border-radius:8px;margin:0 0 10px;overflow:hidden}#page-frame .bar{display:flex;gap:8px;align-items:center;padding:4px 8px;font-size:12px}" +
    "#page-frame .own{margin-left:auto}#page-frame iframe{width:100%;height:460px;border:0;background:#fff}" +
    "::view-transition-old(root),::view-transition-new(root){animation-duration:.28s}" +
    "#bubble{position:sticky;top:8px;z-index:3;background:var(--card);border:1px solid var(--accent);border-radius:14px;padding:10px 14px;margin:0 0 10px;box-shadow:0 4px 16px rgba(0,0,0,.1)}" +
    "#bubble .by{color:var(--soft);font-size:12px;margin-bottom:4px}#bubble .caution{color:var(--bad)}#bubble button{margin:8px 6px 0 0}" +
    "#stage[data-figure=\"3d\"] .chips{position:absolute;left:0;right:0;z-index:2}" +
    "#stage{position:relative}#stage[data-figure=\"3d\"]{height:360px}.fig-box{position:absolute;right:6px;bottom:72px;width:80%;height:58%;transition:transform .8s ease;cursor:pointer}" +
    ".fig-box canvas{display:block;width:100%;height:100%}.fig-words{position:absolute;left:0;top:0;right:0;font:400 18px Figtree,system-ui,sans-serif;line-height:28px;color:#0B1726;pointer-events:none}" +
    "#stage:not([data-figure=\"3d\"]) .fig-words{position:static}.fig-line{position:absolute;left:0;white-space:nowrap}" +
    "#stage[data-figure=\"3d\"] #said-by{position:absolute;right:6px;bottom:40px}" +
    ".fig-heard{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}" +
    "#tip{position:fixed;background:#222;color:#fff;font-size:12px;padding:3px 7px;border-radius:4px;pointer-events:none;z-index:12;white-space:nowrap}";
  document.head.appendChild(style);

  // The rail: home, the woods, a new job, search, and who sees this window.
  var rail = el("nav");
  rail.id = "rail";
  rail.setAttribute("aria-label", "Your woods");
  var railHome = button("\u2302", "", "Home");
  railHome.id = "r-home";
  var railList = el("div");
  railList.id = "r-list";
  var railNew = button("+", "", "Give tovrin code a job");
  railNew.id = "r-new";
  var searchButton = button("\u2315", "", "Search and commands  \u2318K");
  searchButton.id = "search";
  var railSet = button("\u2699", "", "Who sees this window");
  railSet.id = "r-set";
  railSet.setAttribute("aria-controls", "settings");
  [railHome, railList, railNew, searchButton, railSet].forEach(function (b) {
    if (b.tagName === "BUTTON") b.setAttribute("data-tip-side", "right");
    rail.appendChild(b);
  });
  document.body.insertBefore(rail, document.body.firstChild);

  var home = el("section");
  home.id = "home";
  var left = el("div");
  var topline = el("div");
  topline.id = "topline";
  var pill = el("button");
  pill.type = "button";
  pill.id = "pill";
  pill.setAttribute("aria-label", "What needs you");
  pill.setAttribute("data-tone", "loading");
  var pillWords = el("span", "", "connecting\u2026");
  pillWords.id = "pill-words";
  pill.appendChild(pillWords);
  topline.appendChild(pill);
  // Where you are: Home, then the open thing's name; the crumb goes back home.
  var crumbs = el("nav");
  crumbs.id = "crumbs";
  crumbs.setAttribute("aria-label", "Where you are");
  var crumbHome = button("Home", "crumb");
  crumbHome.addEventListener("click", function () { if (wbOpen) wbToggle(false); else closeThing(); });
  var crumbMore = el("span");
  crumbMore.id = "crumb-more";
  crumbMore.addEventListener("click", function () { if (wbOpen) wbToggle(false); });
  crumbs.appendChild(crumbHome);
  crumbs.appendChild(crumbMore);
  topline.appendChild(crumbs);
  var hello = el("h2");
  hello.id = "hello";
  var line = el("p");
  line.id = "hello-line";
  var empty = el("div");
  empty.id = "empty";
  empty.hidden = true;
  empty.appendChild(el("strong", "", "Nothing at work"));
  empty.appendChild(el("div", "", "Start something, and it shows up here."));
  [["Build something new", "make a small web page that says hello"], ["Change what's there", "fix the failing test"],
   ["Ask about your code", "what does this project do?"]].forEach(function (s) {
    var b = button(s[0]);
    b.setAttribute("data-starter", s[1]);
    b.addEventListener("click", function () { openStart(s[1]); });
    empty.appendChild(b);
  });
  var list = el("div");
  list.id = "woods";
  list.setAttribute("aria-live", "polite");
  // While a thing is open, the assistant's words (or what waits for the
  // person's yes) also show in a bubble over the list.
  var bubble = el("div");
  bubble.id = "bubble";
  bubble.hidden = true;
  bubble.setAttribute("role", "status");
  [topline, hello, line, empty, bubble, list].forEach(function (p) { left.appendChild(p); });
  var side = el("aside");
  side.id = "assistant";
  side.appendChild(el("h2", "", "Ask about your woods"));
  var stage = el("div");
  stage.id = "stage";
  var figure = el("canvas", "figure");
  figure.width = 260;
  figure.height = 208;
  figure.setAttribute("data-face", "idle");
  figure.setAttribute("data-who", "assistant");
  figure.setAttribute("aria-hidden", "true");
  stage.appendChild(figure);
  var saidBy = el("div");
  saidBy.id = "said-by";
  var saidFace = el("span", "", "(o_o)");
  saidFace.id = "said-face";
  saidBy.appendChild(saidFace);
  saidBy.appendChild(el("span", "about", " The assistant"));
  stage.appendChild(saidBy);
  side.appendChild(stage);
  // The chips under the words follow the task's state; they are drawn with each pass.
  var chips = el("div", "chips");
  chips.setAttribute("aria-label", "Suggestions");
  stage.appendChild(chips);
  // Where the composer's words go while this window's task is open: the tag
  // before the field says so, and a click on it switches.
  var composerTag = el("button", "composer-to");
  composerTag.type = "button";
  composerTag.id = "composer-to";
  composerTag.hidden = true;
  var composerLine = el("div");
  composerLine.id = "composer-line";
  composerLine.appendChild(composerTag);
  side.appendChild(composerLine);
  var composer = el("textarea");
  composer.id = "composer";
  composer.rows = 2;
  composer.maxLength = 2000;
  composer.placeholder = "Ask, or tell me what to build\u2026";
  composer.setAttribute("aria-label", "Ask the assistant, or tell it what to build");
  composerLine.appendChild(composer);
  var askButton = button("Ask");
  side.appendChild(askButton);
  var answers = el("div");
  answers.id = "answers";
  side.appendChild(answers);
  home.appendChild(left);
  home.appendChild(side);
  var mainPart = document.getElementById("main");
  document.body.insertBefore(home, mainPart || null);

  // The floating parts: a peek, the settings panel, the palette, toasts, the tip.
  function floating(id, tag, label) {
    var f = el(tag || "div");
    f.id = id;
    f.hidden = true;
    if (label) { f.setAttribute("role", "dialog"); f.setAttribute("aria-label", label); }
    document.body.appendChild(f);
    return f;
  }
  var peek = floating("peek", "div", "A look at one of your woods");
  var settings = floating("settings", "div", "Who sees this window");
  settings.appendChild(el("strong", "", "Who sees this window"));
  settings.appendChild(el("p", "", "On this computer. tovrin code serves this window at its own address on this computer, " +
    "with a key of its own, and it ends when tovrin code does. The window loads nothing from the internet; a page in " +
    "its preview loads what that page asks for."));
  var privacyWhere = el("p", "", "What you write here goes where the task's steps go.");
  privacyWhere.id = "privacy-where";
  settings.appendChild(privacyWhere);
  var connLine = el("p");
  connLine.id = "conn";
  connLine.setAttribute("data-conn", "connecting");
  var connWords = el("span", "", "connecting\u2026");
  connWords.id = "conn-words";
  connLine.appendChild(connWords);
  settings.appendChild(connLine);
  var palScrim = floating("pal-scrim");
  var pal = floating("pal", "div", "Search and commands");
  var palInput = el("input");
  palInput.id = "pal-input";
  palInput.type = "text";
  palInput.maxLength = 300;
  palInput.autocomplete = "off";
  palInput.placeholder = "Jump to a thing, run a command, or ask\u2026";
  palInput.setAttribute("aria-label", "Jump to a thing, run a command, or ask");
  var palList = el("div");
  palList.id = "pal-list";
  palList.setAttribute("role", "listbox");
  palList.setAttribute("aria-label", "Things and commands");
  pal.appendChild(palInput);
  pal.appendChild(palList);
  var toasts = el("div");
  toasts.id = "toasts";
  toasts.setAttribute("aria-live", "polite");
  document.body.appendChild(toasts);
  var tip = floating("tip");

  // ---- faces: the assistant's screen, painted flat on small canvases ----
  var FACES = {
    idle: [0.05, 0, 0, 0, 0, 1, 0, 0], thinking: [0.42, 0.06, -0.2, 0.5, 0.55, 0.92, 0.14, 0.3],
    talking: [0.06, 0, 0.3, 0, 0.25, 1.02, 0, 0], listening: [0.12, 0.1, 0.5, -0.1, 0.4, 1.06, 0, 0],
    waiting: [0.36, 0.06, 0.1, 0.12, 0.3, 0.96, 0, 0], needs: [0, 0, 1, -0.35, 0.8, 1.14, 0.06, -0.5],
    asking: [0, 0, 0.8, -0.25, 0.7, 1.1, 0, -0.3], done: [0.1, 0.5, 0.4, -0.1, 0.3, 1.08, 0, 0],
    error: [0, 0, 0.2, -0.7, 0.7, 1, 0, 0], off: [1, 0, 0, 0, 0, 1, 0, 0]
  };
  var MOVING = { needs: true, asking: true, thinking: true, listening: true };
  var STILL = { done: true, error: true, off: true };
  var FACE_OF = { working: "idle", needs: "needs", done: "done", error: "error", stopped: "waiting", "new": "asking" };
  var MOOD_WORDS = { idle: "(o_o)", thinking: "(o_o)\u2026", talking: "(o_o)", listening: "(o_o)", asking: "(o_o)?",
                     needs: "(o_o)!", done: "(^_^)", error: "(x_x)" };
  var faceState = typeof WeakMap === "function" ? new WeakMap() : null;
  function whoHash(t) { var h = 7; t = String(t || ""); for (var i = 0; i < t.length; i++) h = (h * 31 + t.charCodeAt(i)) >>> 0; return h; }
  // One picture of the screen: dark glass, scanlines, two glowing eyes under
  // their lids and brows, crosses for an error, a loading bar while thinking.
  function blinkOf(name, now, who) {
    if (STILL[name]) return 0;
    var phase = ((now + whoHash(who) % 4600) % 4600) / 1000;
    return phase < 0.14 ? 1 - Math.abs(phase - 0.07) / 0.07 : 0;
  }
  function paintScreen(ctx, w, h, name, now, blink, e, own) {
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
  // Paints a canvas with its face, easing toward the face's expression; a
  // canvas whose picture would be the same is left alone.
  var canPaint = true;  // a page without 2D canvases paints no faces
  function paintFace(c, now) {
    var ctx = canPaint && c.getContext ? c.getContext("2d") : null;
    if (!ctx) { canPaint = false; return; }
    var name = c.getAttribute("data-face") || "idle";
    var own = c === figure || name === "live" ? screenOf(c) : null;
    if (name === "live") name = mood;
    if (own && own.listening && name !== "error") name = "listening";
    if (!FACES[name]) name = "idle";
    var st = faceState && faceState.get(c);
    if (!st) { st = { sig: "", v: FACES[name].slice() }; if (faceState) faceState.set(c, st); }
    var t = now || Date.now(), want = FACES[name], settled = true;
    for (var i = 0; i < want.length; i++) {
      st.v[i] += (want[i] - st.v[i]) * 0.2;
      if (Math.abs(want[i] - st.v[i]) > 0.005) settled = false;
    }
    var blink = own ? assistantBlink(name, t) : blinkOf(name, t, c.getAttribute("data-who"));
    // A small face looks where its gx and gy say (a little down by default).
    if (!own) {
      var gx = parseFloat(c.getAttribute("data-gx")), gy = parseFloat(c.getAttribute("data-gy"));
      own = { gaze: { x: isFinite(gx) ? gx : 0, y: isFinite(gy) ? gy : 0.1 } };
    }
    var tick = Math.floor(t / 90);
    var sig = name + "|" + own.gaze.x + "," + own.gaze.y + "|" +
              (MOVING[name] || blink > 0 || !settled || own.boot ? tick : "still");
    if (sig === st.sig) return;
    st.sig = sig;
    paintScreen(ctx, c.width, c.height, name, t, blink, st.v, own);
  }
  function faceCanvas(face, who, w, h) {
    var c = el("canvas", "face");
    c.width = w;
    c.height = h;
    c.setAttribute("data-face", face);
    c.setAttribute("data-who", who);
    c.setAttribute("aria-hidden", "true");
    paintFace(c);
    return c;
  }
  // The assistant's own screen, drawn flat in its light frame, by its mood.
  var mood = "idle", moodUntil = 0;
  // A mood set softly keeps the motion under way; otherwise the mood's own
  // motion starts (a bounce, a shake, a double blink on needing the person).
  function moodSet(name, forMs, soft) {
    // A picture stays through talking and done; any other mood takes it away.
    if (name !== mood && name !== "talking" && name !== "done") screen.show = null;
    if (!soft) moodMoves(name);
    mood = name;
    moodUntil = forMs ? Date.now() + forMs : 0;
    figureWords();
  }
  function moodMoves(name) { screen.moved = { mood: name, at: Date.now(), entered: name !== mood }; }
  // What the assistant's screen holds besides its mood, shared with the 3D
  // figure: a picture in place of the eyes, what it looks at, and whether it
  // listens.
  var screen = { show: null, look: null, listening: false, moved: null, blink: null, boot: null, streak: null,
                 pointer: null, glance: null, reducedMotion: reducedMotion };
  window.tovrinScreen = screen;
  var gazeNow = { x: 0, y: 0 };
  // The assistant's blinks: every 2.4 to 6 s, some of them double; a blink
  // closes in a fourteenth of a second and opens in a seventh.
  var BLINK_CLOSE = 1000 / 14, BLINK_OPEN = 1000 / 7, BLINK_GAP = 70;
  function blinkState(now) {
    if (!screen.blink) screen.blink = { next: now + 2400 + Math.random() * 3600, double: false, at: 0, twice: false };
    return screen.blink;
  }
  function assistantBlink(name, now) {
    var b = blinkState(now), m = screen.moved;
    // Entering needs or asking makes the next blink, 1.6 s away at least, a double one.
    if (m && m.entered && (m.mood === "needs" || m.mood === "asking") && b.movedAt !== m.at) {
      b.movedAt = m.at;
      b.next = Math.max(b.next, m.at + 1600);
      b.double = true;
    }
    if (!b.at && now >= b.next) { b.at = now; b.twice = b.double; b.double = Math.random() < 0.15; }
    if (!b.at) return 0;
    var one = BLINK_CLOSE + BLINK_OPEN, t = now - b.at;
    if (b.twice && t > one + BLINK_GAP) t -= one + BLINK_GAP;
    else if (b.twice && t > one) return 0;
    if (now - b.at > (b.twice ? 2 * one + BLINK_GAP : one)) { b.at = 0; b.next = now + 2400 + Math.random() * 3600; return 0; }
    if (STILL[name]) return 0;
    return t < BLINK_CLOSE ? t / BLINK_CLOSE : Math.max(0, 1 - (t - BLINK_CLOSE) / BLINK_OPEN);
  }
  // Where the pointer last moved: the eyes follow it for 4.5 s.
  document.addEventListener("pointermove", function (e) { screen.pointer = { x: e.clientX, y: e.clientY, at: Date.now() }; }, { passive: true });
  function figureShow(kind, seconds, data) {
    var now = Date.now();  // one reading: the picture lasts just its seconds
    screen.show = kind ? { kind: String(kind), at: now, until: now + (seconds || 2) * 1000, data: data || null } : null;
  }
  // A row is looked at by its key, as the list may be drawn again meanwhile.
  function figureLookAt(node, ms, key) {
    if (node) screen.look = { el: node, key: key || null, until: Date.now() + (ms || 2400) };
  }
  function rowOf(key) { return list.querySelector('[data-key="' + (window.CSS && CSS.escape ? CSS.escape(key) : key) + '"]'); }
  function figureListen(on) { screen.listening = !!on; }
  // The screen for one of the assistant's canvases: the picture while it
  // lasts, and the gaze eased toward what it looks at (up and to the side
  // while thinking), as a share of the screen's reach either way.
  function screenOf(from) {
    var now = Date.now();
    // The power-on runs once, at the screen's first picture.
    if (!screen.boot) screen.boot = { at: reducedMotion ? now - 1700 : now };
    if (screen.show && now > screen.show.until) screen.show = null;
    // Now and then, while idle with nothing shown, a streak passes.
    if (!screen.streak) screen.streak = { at: 0, next: now + 16000 + Math.random() * 10000 };
    if (now >= screen.streak.next) {
      if (mood === "idle" && !screen.show) screen.streak.at = now;
      screen.streak.next = now + 16000 + Math.random() * 10000;
    }
    // Small glances aside, every 0.6 to 2.8 s.
    if (!reducedMotion && (!screen.glance || now >= screen.glance.next))
      screen.glance = { x: (Math.random() - 0.5) * 0.3, y: (Math.random() - 0.5) * 0.2, next: now + 600 + Math.random() * 2200 };
    if (screen.look && screen.look.key && screen.look.el && !screen.look.el.isConnected) screen.look.el = rowOf(screen.look.key);
    if (screen.look && (now > screen.look.until || (screen.look.el !== undefined && !(screen.look.el && screen.look.el.isConnected)))) screen.look = null;
    var tx = 0, ty = 0, pointing = screen.pointer && now - screen.pointer.at < 4500;
    function toward(px, py) {
      var r = from.getBoundingClientRect(), reach = Math.max(200, (window.innerWidth || 800) / 2);
      tx = Math.max(-1, Math.min(1, (px - (r.left + r.width / 2)) / reach));
      ty = Math.max(-1, Math.min(1, (py - (r.top + r.height / 2)) / reach));
    }
    var placed = from && from.getBoundingClientRect;
    if (screen.look && placed) {
      var px = screen.look.x, py = screen.look.y;
      if (screen.look.el) {
        var e = screen.look.el.getBoundingClientRect();
        px = e.left + e.width / 2;
        py = e.top + e.height / 2;
      }
      toward(px, py);
    } else if (mood === "thinking") { tx = 0.6; ty = -0.7; }
    else if (pointing && placed) toward(screen.pointer.x, screen.pointer.y);
    else { tx = Math.sin(now / 3700) * 0.35; ty = Math.sin(now / 5300) * 0.2; }
    if (screen.glance) { tx += screen.glance.x; ty += screen.glance.y; }
    gazeNow.x += (tx - gazeNow.x) * 0.3;
    gazeNow.y += (ty - gazeNow.y) * 0.3;
    return { show: screen.show, listening: screen.listening, gaze: { x: gazeNow.x, y: gazeNow.y }, boot: screen.boot,
             streak: screen.streak, moved: screen.moved };
  }
  // The figure in 3D, drawn as text art, where the browser can (figure.js);
  // until then, and wherever it can't, the flat face stays.
  var companion = null;
  function companionStart() {
    var base = location.href.replace(/[?#].*$/, "").replace(/[^/]*$/, "");
    function flatFigure() { stage.setAttribute("data-figure", "flat"); }
    try {
      import(base + "figure.js").then(function (m) {
        companion = m.createCompanion(stage, {
          threeUrl: base + "three/three.module.min.js", pretextUrl: base + "pretext/layout.js", screen: screen,
          // The screen's times are the page's clock (Date.now), as its
          // pictures', blinks' and power-on's are, whatever clock the figure's
          // frames run on.
          paint: function (ctx, w, h, name) {
            var now = Date.now(), own = screenOf(stage.querySelector(".fig-box") || figure);
            var face = own.listening && name !== "error" ? "listening" : FACES[name] ? name : "idle";
            paintScreen(ctx, w, h, face, now, assistantBlink(face, now), FACES[face], own);
            return own;
          },
          poke: function () { figure.click(); },
          onMode: function (m) { figure.hidden = m === "3d"; stage.setAttribute("data-figure", m); }
        });
        window.tovrinFigure = companion;
        // The chips sit under the words, after the figure's own layers.
        stage.appendChild(chips);
        companion.onFlowEnd = chipsFollow;
        companion.mood(mood, true);
        if (lastWords) companion.say(lastWords, false);
        schedule();
      }, flatFigure);
    } catch (x) { flatFigure(); }
  }
  // The chips' top follows the bottom of the words' last line: 16 px below it,
  // at least 80 px down, and no lower than leaves room for three rows of chips
  // (42 px each) and 96 px under them in the stage.
  function chipsTop(y, height) { return Math.max(80, Math.min(Math.round(Number(y) || 0) + 16, height - 96 - 3 * 42)); }
  function chipsFollow(y) {
    chips.style.top = chipsTop(y, stage.clientHeight) + "px";
    chips.setAttribute("data-flow-end", String(Math.round(Number(y) || 0)));
  }
  // The first line of a text: tags and entities gone, the first line with
  // words, without a heading's or a list's marks, cut past 160 characters.
  function firstLine(text) {
    // Entities are read in a document of its own, which runs nothing.
    var d = new DOMParser().parseFromString(String(text || "").replace(/<[^>]*>/g, " "), "text/html");
    var lines = String(d.body ? d.body.textContent : "").split(/\r?\n/).map(function (l) { return l.replace(/^[#>*\-\s]+/, "").trim(); });
    var l = lines.filter(Boolean)[0] || "";
    return l.length > 160 ? l.slice(0, 159) + "\u2026" : l;
  }
  // Following the task: when its state changes while the page hears it (the
  // last line came within 5 s, or the connection is lost), the assistant says
  // so and shows it; a change replayed from the stream's start only sets the
  // resting mood. While it stays at work the mood follows the model's thinking.
  // Done is news after work (or a card answered as the turn ended), never
  // straight after a plan: answering a plan whose turn has ended clears it
  // before the next turn starts, and the task reads as done for a moment.
  var followed, asking = 0;
  function followTask() {
    var T = window.tovrinTask, now = Date.now();
    var key = live.state === "needs" ? "needs:" + live.waits : String(live.state || "");
    if (followed === undefined) followed = key;
    var before = followed;
    followed = key;
    var quiet = asking || moodUntil;
    if (key === before) {
      if (live.state === "working" && !quiet && (mood === "idle" || mood === "thinking"))
        moodSoft(T && T.thinking ? "thinking" : "idle");
      return;
    }
    var heard = conn === "lost" || !!(T && T.heardAt && now - T.heardAt < 5000);
    if (!heard) { if (!quiet) moodSoft(restingMood()); return; }
    var folder = (T && T.folder) || folderName || "this folder";
    if (key === "needs:plan") {
      var n = T && T.plan ? T.plan.steps.length : 0;
      say("The plan is ready: " + plural(n, "step", "steps") + ". Untick any you don't want, then make the changes.");
      moodSet("needs");
      figureShow("card", 2.2);
    } else if (key === "needs:card") {
      say(sentence(live.question || "tovrin code asks you") + " Answer it here, or in the terminal.");
      moodSet("needs");
      figureShow("ask", 2.2);
    } else if (key === "done" && (before === "working" || before === "needs:card")) {
      var t = currentTurn(T), pages = pagesOf(T).length;
      say(firstLine(t && t.answer) || "Done.");
      moodSet("done");
      figureShow("check", 1.7);
      var action = pages ? { label: "See the page", run: function () { openThing("live", true, function () { view = "preview"; draw(); }); } }
                   : openKey !== "live" ? { label: "Open", run: function () { openThing("live", true); } } : null;
      toast(folder + " is done", action);
    } else if (key === "error") {
      say(conn === "lost" ? "tovrin code isn't answering. This shows the task as it was; I'll keep trying."
                          : "It stopped. Nothing is lost: it saves after every step.");
      moodSet("error");
    } else if (key === "stopped") {
      var o = currentTurn(T) ? currentTurn(T).outcome : "stopped";
      say(cap(outcomeWords(o)) + ". Nothing is lost: it saves after every step.");
      moodSet("idle");
    } else if (key === "working" && before.indexOf("needs") === 0) {
      say("Thank you. It carries on.");
    } else if (!quiet) moodSoft(restingMood());
  }
  // A mood set softly: the motion under way goes on.
  function moodSoft(name) { if (name !== mood) moodSet(name, 0, true); }
  function restingMood() {
    if (confirming) return "asking";
    return live.state === "needs" ? "needs" : live.state === "error" ? "error" : live.state === "done" ? "done" : "idle";
  }
  function figureWords() {
    var words = document.getElementById("said-face");
    if (words) words.textContent = MOOD_WORDS[mood] || "(o_o)";
    figure.setAttribute("data-face", mood);
    side.setAttribute("data-mood", mood);
    if (companion) companion.mood(mood, true);
  }
  setInterval(function () {
    if (moodUntil && Date.now() > moodUntil && (mood === "talking" || mood === "thinking")) { moodUntil = 0; mood = restingMood(); figureWords(); }
    else if (!moodUntil && mood !== "thinking" && mood !== "talking" && mood !== restingMood()) { mood = restingMood(); figureWords(); }
    var now = Date.now(), all = document.querySelectorAll("canvas[data-face]");
    for (var i = 0; i < all.length; i++)
      if (all[i] === figure ? !wbOpen : all[i].offsetParent !== null) paintFace(all[i], now);
  }, 90);

  // ---- toasts and tips ----
  function toast(words, action) {
    var t = el("div", "toast");
    t.setAttribute("role", "status");
    t.appendChild(el("span", "icon", "\u2022 "));
    t.appendChild(el("span", "words", words));
    if (action) {
      var a = button(action.label, "act");
      a.addEventListener("click", function () { t.remove(); action.run(); });
      t.appendChild(a);
    }
    var x = button("\u00d7", "close", "Close");
    x.addEventListener("click", function () { t.remove(); });
    t.appendChild(x);
    toasts.appendChild(t);
    while (toasts.children.length > 3) toasts.removeChild(toasts.firstChild);
    setTimeout(function () { t.remove(); }, 5200);
    return t;
  }
  function tipFor(target) {
    var holder = target && target.closest ? target.closest("[data-tip]") : null;
    if (!holder) { tip.hidden = true; return; }
    tip.textContent = holder.getAttribute("data-tip");
    tip.hidden = false;
    var r = holder.getBoundingClientRect(), w = tip.offsetWidth, h = tip.offsetHeight;
    if (holder.getAttribute("data-tip-side") === "right") {
      tip.style.left = Math.round(r.right + 8) + "px";
      tip.style.top = Math.round(r.top + (r.height - h) / 2) + "px";
    } else {
      tip.style.left = Math.round(Math.max(4, r.left + (r.width - w) / 2)) + "px";
      tip.style.top = Math.round(Math.max(4, r.top - h - 6)) + "px";
    }
  }
  document.addEventListener("mouseover", function (e) { tipFor(e.target); });
  document.addEventListener("focusin", function (e) { tipFor(e.target); });
  document.addEventListener("mouseout", function (e) { if (!e.relatedTarget || !e.relatedTarget.closest || !e.relatedTarget.closest("[data-tip]")) tip.hidden = true; });

  // ---- the assistant ----
  // The assistant's last words: the figure's, and the bubble's copy of them.
  var lastWords = "";
  function spoken(words, type) {
    lastWords = String(words || "");
    if (companion) companion.say(lastWords, type);
    bubbleDraw();
  }
  function say(words, cls, type) {
    moodSet("talking", 1400 + String(words || "").length * 22);
    var a = el("div", "answer" + (cls ? " " + cls : ""), words);
    answers.insertBefore(a, answers.firstChild);
    spoken(words, type);
    return a;
  }
  // The bubble over the list while a thing is open (not in the workbench):
  // the newest card waiting for the person's yes, with its own two answers
  // (either copy answers the one card), else the assistant's last words.
  // It is rebuilt only when what it holds changes (it is a live region).
  var bubbleHolds = { card: null, words: null, on: false, confirm: null };
  function bubbleDraw() {
    var card = answers.querySelector(".card[data-waiting]");
    var on = !!openKey && !wbOpen && !!(confirming || card || lastWords);
    if (on === bubbleHolds.on && confirming === bubbleHolds.confirm && card === bubbleHolds.card &&
        (confirming || card || lastWords === bubbleHolds.words)) return;
    bubbleHolds = { card: card, words: lastWords, on: on, confirm: confirming };
    bubble.textContent = "";
    if (!on) { bubble.hidden = true; bubble.removeAttribute("data-kind"); return; }
    bubble.hidden = false;
    bubble.appendChild(el("div", "by", "The assistant"));
    // A confirmation first: its question, what more it means, and its two answers.
    if (confirming) {
      bubble.setAttribute("data-kind", "confirm");
      bubble.appendChild(el("div", "what", confirming.c.question));
      bubble.appendChild(el("div", "caution", confirming.c.more));
      [[confirming.c.yes, "yes", confirmYes], ["Not now", "no", confirmDismiss]].forEach(function (a) {
        var b = button(a[0], a[1]);
        b.addEventListener("click", function (e) { e.stopPropagation(); a[2](); });
        bubble.appendChild(b);
      });
      return;
    }
    if (!card) {
      bubble.setAttribute("data-kind", "words");
      bubble.appendChild(el("div", "words", lastWords));
      return;
    }
    bubble.setAttribute("data-kind", "confirm");
    var what = card.querySelector(".what"), caution = card.querySelector(".caution");
    bubble.appendChild(el("div", "what", what ? what.textContent : ""));
    if (caution) bubble.appendChild(el("div", "caution", caution.textContent));
    [[".yes", true], [".no", false]].forEach(function (a) {
      var original = card.querySelector("button" + a[0]);
      var b = button(original ? original.textContent : a[1] ? "Yes" : "Not now", a[1] ? "yes" : "no");
      b.addEventListener("click", function (e) { e.stopPropagation(); if (card.answer) card.answer(a[1]); });
      bubble.appendChild(b);
    });
  }
  function cardWords(c) {
    switch (c.action) {
      case "start": return "Start a task in " + c.folder + ": " + c.task_words;
      case "send": return "Send " + c.task + " a message: " + c.text;
      case "stop": return "Stop " + c.task + " after its step";
      case "undo": return "Undo this turn: its changes to your files go back";
      default: return "Open " + c.task + (c.what === "task" ? "" : ": its " + c.what);
    }
  }
  function answerCard(c, box, yes) {
    var buttons = box.querySelectorAll("button");
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = true;
    box.setAttribute("data-answered", yes ? "yes" : "no");
    if (!yes) { box.appendChild(el("div", "said", "All right, I set it aside. Nothing ran.")); return; }
    if (c.action === "open") { openThing("w:" + c.path, true); box.appendChild(el("div", "said", "Opened.")); return; }
    if (c.action === "start") { openStart(c.task_words, c.path); box.appendChild(el("div", "said", "It's a card now: say when.")); return; }
    if (!canAct) { box.appendChild(el("div", "said", WATCH_ONLY)); say(WATCH_ONLY); return; }
    var act = c.action === "send" ? ["send", { text: c.text }] : c.action === "undo" ? ["undo", {}] : ["stop_after_step", {}];
    window.tovrinAct(act[0], act[1]).then(function (a) {
      box.appendChild(el("div", "said", sentence(a.ok ? (a.said || "sent") : (a.why || a.said || "that didn't start"))));
    }, function () { box.appendChild(el("div", "said", "That didn't reach tovrin code.")); });
  }
  // A proposal: a stop of this window's task waits as the confirmation to stop
  // after this step; another task's is its terminal's to stop; the rest are cards.
  // A start opens the start card, which is its own yes; a send for this
  // window's task waits in the composer until the person sends it; an open
  // opens. Each runs after the answer's words are said.
  function propose(c, into) {
    var mine = thisWood(), here = c["this"] === true || !!(mine && c.path && c.path === mine.path);
    var later = function (f) { setTimeout(f, 0); };
    if (c.action === "stop") {
      if (here) { later(function () { confirmAct("stop_after_step"); }); return; }
      later(function () { say("Stopping " + (c.task || "that task") + " is its terminal's to do for now."); });
      return;
    }
    if (c.action === "start") {
      later(function () {
        openStart(String(c.task_words || ""), c.path || null);
        if (c.caution) say(sentence(String(c.caution)));
      });
      return;
    }
    if (c.action === "send") {
      if (here && hasTask()) {
        later(function () {
          openThing("live", true, function () {
            composerTo = "task";
            composer.value = String(c.text || "").slice(0, 2000);
            composerDraw();
            composer.focus();
          });
          // After the opening's own words, so these are the ones left showing.
          say("It's in the line below, for the task. Send it when it reads right.");
        });
        return;
      }
      later(function () { say("Sending to " + (c.task || "that task") + " is its terminal's to do for now: tovrin code tasks."); });
      return;
    }
    if (c.action === "open") {
      if (here && hasTask()) { later(function () { openLive(c.what === "preview" ? "preview" : c.what === "change" ? "changes" : null); }); return; }
      var w = woodNamed(c.path);
      if (w) later(function () { openThing("w:" + w.path, true); });
      return;
    }
    if (c.action === "undo") showCard(c, into);
  }
  function showCard(c, into) {
    var box = el("div", "card");
    box.setAttribute("data-waiting", "yes");
    box.appendChild(el("div", "what", cardWords(c)));
    if (c.caution) box.appendChild(el("div", "caution", sentence(c.caution)));
    var yes = button("Yes", "yes"), no = button("Not now", "no");
    // Answered once, whichever copy (here or the bubble's) is clicked.
    box.answer = function (y) {
      if (!box.hasAttribute("data-waiting")) return;
      box.removeAttribute("data-waiting");
      answerCard(c, box, y);
      bubbleDraw();
    };
    yes.addEventListener("click", function () { box.answer(true); });
    no.addEventListener("click", function () { box.answer(false); });
    box.appendChild(yes);
    box.appendChild(no);
    into.appendChild(box);
    setTimeout(bubbleDraw, 0);
    return box;
  }
  function ask(body, shown) {
    var exchange = el("div", "exchange");
    exchange.appendChild(el("div", "asked", shown));
    answers.insertBefore(exchange, answers.firstChild);
    var pending = exchange.appendChild(el("div", "answer thinking", "\u2026"));
    moodSet("thinking");
    asking++;
    function answered() { asking = Math.max(0, asking - 1); }
    function put(words, cls) { exchange.appendChild(el("div", "answer" + (cls ? " " + cls : ""), words)); }
    var headers = { "content-type": "application/json", "x-tovrin-window": "1" };
    var key = meta("tovrin-act");
    if (key) headers["x-tovrin-act"] = key;
    fetch("ask", { method: "POST", headers: headers, body: JSON.stringify(body), credentials: "omit", cache: "no-store" })
      .then(function (r) {
        return r.text().then(function (t) {
          answered();
          pending.remove();
          if (!r.ok) { moodSet("talking", 1400); put(t || "the assistant didn't answer", "stopped"); spoken(t || "the assistant didn't answer"); return; }
          var a;
          try { a = JSON.parse(t); } catch (e) { put("the assistant's answer couldn't be read", "stopped"); return; }
          moodSet(a.state === "stopped" ? "error" : "talking", 1400 + String(a.text || "").length * 22);
          if (body.chip === "needs") figureShow(live.state === "needs" ? "ask" : "check", 2);
          else if (body.chip === "working") figureShow("hands", 2.4, { needs: live.state === "needs" ? 0 : -1 });
          var box = el("div", "answer " + (a.state || ""));
          box.appendChild(safeHtml(a.text_html));
          var words = String(box.textContent || a.text || "");
          if (a.action) propose(a.action, box);
          exchange.appendChild(box);
          spoken(words);
        });
      }, function () { answered(); pending.remove(); moodSet("talking", 1400); put("that didn't reach tovrin code", "stopped"); });
  }
  // A poke at the figure: what waits, else what the task is doing.
  figure.addEventListener("click", function () {
    if (live.waits === "card") { say(sentence(live.question || "tovrin code asks you") + " Answer it here, or in the terminal."); moodSet("needs"); return; }
    if (hasTask()) say(live.doing ? cap(live.doing) : liveLine());
    else say("Tell me what to build, or open one of your woods. \u2318K finds anything.");
  });
  // The acts that wait for the person's yes: the question, what more it
  // means, the yes words, and the toast once it is done.
  var CONFIRM = {
    stop: { question: "Stop now?", more: "It stops mid-step, and what it was writing isn't kept. Stop after this step keeps it whole.",
            yes: "Stop now", act: "stop", toast: function (f) { return f + " stopped"; } },
    stop_after_step: { question: "Stop after this step?", more: "It finishes this step and stops there, nothing half-written.",
                       yes: "Stop after this step", act: "stop_after_step", toast: function (f) { return f + " stops after this step"; } },
    undo: { question: "Undo this turn?", more: "Its changes to your files go back to how they were before your last message.",
            yes: "Undo it", act: "undo", toast: function (f) { return "Undone \u00b7 " + f; } }
  };
  // The confirmation waiting, if any: shown as the chips and in the bubble.
  var confirming = null;
  function confirmAct(kind) {
    var c = CONFIRM[kind];
    if (!c) return;
    confirming = { kind: kind, c: c, before: lastWords };
    spoken(c.question + " " + c.more);
    moodSet("asking");
    schedule();
  }
  // "Not now" or Escape: nothing is sent, and the words from before come back.
  function confirmDismiss() {
    if (!confirming) return;
    var before = confirming.before;
    confirming = null;
    moodSet(restingMood(), 0, true);
    spoken(before, false);
    schedule();
  }
  function confirmYes() {
    if (!confirming) return;
    var c = confirming.c, T = window.tovrinTask, folder = (T && T.folder) || folderName || "this folder";
    confirming = null;
    schedule();
    if (!canAct) { say(WATCH_ONLY); return; }
    window.tovrinAct(c.act, {}).then(function (a) {
      if (!a || !a.ok) { say(sentence((a && (a.why || a.said)) || "that didn't go through")); return; }
      say(sentence(a.said || "done"));
      toast(c.toast(folder));
    }, function () { say("That didn't reach tovrin code."); });
  }
  var WATCH_ONLY = "This window can watch, but not act. Open it from tovrin code to act here.";
  // The direct button: it stops after this step without asking first; a
  // refusal is a toast, as the other acts' are.
  function stopAfterStep() {
    if (!canAct) { say(WATCH_ONLY); return; }
    window.tovrinAct("stop_after_step", {}).then(function (a) {
      if (a && a.ok) say("All right. It finishes this step and stops there, nothing half-written.");
      else toast(sentence((a && (a.why || a.said)) || "that didn't go through"));
    }, function () { toast("That didn't reach tovrin code."); });
  }

  // ---- the chips: what the task's state suggests, the first rule that holds ----
  var WHAT_I_DO = "I keep an eye on your woods. I can start a task as a card for your yes, watch it with you step by step, " +
                  "bring you anything that needs your answer, and say what changed. Try: make a small web page that says hello.";
  function chipAsk(chip, label) { return [label, function () { ask({ chip: chip }, label); }]; }
  function doingWords() { say(live.doing ? cap(live.doing) : liveLine()); }
  function openLive(v) { openThing("live", true, v ? function () { view = v; draw(); } : null); }
  function chipsFor() {
    var T = window.tovrinTask, t = currentTurn(T);
    if (confirming) return [[confirming.c.yes, confirmYes], ["Not now", confirmDismiss]];
    if (live.waits === "plan")
      return [["Make the changes", function () { followPlan("ask"); }], ["Keep planning", function () { followPlan("keep"); }],
              ["Look first", function () { openLive(); }]];
    if (live.waits === "card") return [["card"], ["Look first", function () { openLive(); }]];
    if (!hasTask() && !others().length)
      return [["Give tovrin code a job", function () { openStart(""); }],
              ["What can you do?", function () { say(WHAT_I_DO); }], chipAsk("tour", "Show me around")];
    if (live.state === "working")
      return [["What is it doing?", doingWords], chipAsk("needs", "What needs me?"), chipAsk("today", "What changed today?")];
    if (live.state === "done") {
      var out = [], pages = pagesOf(T).length, files = filesCount(T);
      if (pages) out.push(["See the page", function () { openLive("preview"); }]);
      else if (files) out.push(["Review " + plural(files, "file", "files"), function () { openLive("changes"); }]);
      out.push(chipAsk("today", "What changed today?"));
      if (canAct) out.push(["Start another", function () { openStart("", (thisWood() || {}).path); }]);
      return out;
    }
    if ((live.state === "stopped" || live.state === "error") && t && t.end && canAct)
      return [["Carry on", function () { actSay("send", { text: "Carry on from where you stopped." }); }],
              ["What happened?", doingWords], ["Start another", function () { openStart("", (thisWood() || {}).path); }]];
    return [chipAsk("needs", "What needs me?"), chipAsk("working", "Who's doing what?"), chipAsk("today", "What changed today?")];
  }
  // Drawn again only when what they offer changes, so a press isn't lost to a redraw.
  var chipsShown = null;
  function chipsDraw() {
    var want = chipsFor(), holder = el("div");
    want.forEach(function (c) {
      if (c[0] === "card") { cardButtons(holder); return; }
      var b = button(c[0]);
      b.setAttribute("data-chip", c[0]);
      b.addEventListener("click", function () { c[1](); schedule(); });
      holder.appendChild(b);
    });
    var sign = Array.prototype.map.call(holder.children, function (b) { return b.textContent + "|" + (b.getAttribute("data-answer") || "") + (b.disabled ? "|off" : ""); }).join("\n");
    if (sign === chipsShown) return;
    chipsShown = sign;
    chips.textContent = "";
    while (holder.firstChild) chips.appendChild(holder.firstChild);
    if (chips.firstChild) chips.firstChild.classList.add("primary");
  }
  // An act whose outcome the assistant says.
  function actSay(name, body) {
    if (!canAct) { say(WATCH_ONLY); return; }
    window.tovrinAct(name, body || {}).then(function (a) {
      say(sentence(a && a.ok ? (a.said || "sent") : ((a && (a.why || a.said)) || "that didn't go through")));
    }, function () { say("That didn't reach tovrin code."); });
  }
  // The composer's words go to the task only while the tag shows and says so.
  var composerTo = "assistant";
  function canTell() {
    var T = window.tovrinTask, t = currentTurn(T);
    return !!(canAct && T && T.connection === "live" && (T.started || T.busy || (t && (t.steps.length || t.text))));
  }
  function tagShown() { return openKey === "live" && !wbOpen && canTell(); }
  function toTask() { return tagShown() && composerTo === "task"; }
  function composerDraw() {
    var T = window.tovrinTask, shown = tagShown();
    composerTag.hidden = !shown;
    composerTag.textContent = !shown ? "" : composerTo === "task" ? "to " + ((T && T.folder) || folderName || "this folder") : "to the assistant";
    var want;
    if (shown && composerTo === "task")
      want = live.waits === "plan" ? "Change the plan\u2026" : live.state === "done" ? "Ask for a follow-up\u2026"
           : live.state === "stopped" || live.state === "error" ? "Tell it what to do next\u2026" : "Tell it something\u2026";
    else {
      var open = openKey ? thingOf(openKey) : null;
      want = open ? "Ask about " + open.name + "\u2026" : !hasTask() && !others().length ? "Tell me what to build, and where\u2026"
           : "Ask, or tell me what to build\u2026";
    }
    if (composer.placeholder !== want) composer.placeholder = want;
  }
  composerTag.addEventListener("click", function () {
    composerTo = composerTo === "task" ? "assistant" : "task";
    composerDraw();
    composer.focus();
  });
  // Telling the task something: a slash command is the terminal's; the rest
  // goes as the act, and the assistant says how it went.
  function tellTask(words) {
    var command = /^\/[A-Za-z][A-Za-z0-9_-]*/.exec(words);
    if (command) { say(command[0] + " runs in the terminal: type it there."); return; }
    var T = window.tovrinTask, working = live.state === "working", step = (T && T.order && T.order.length) || 0;
    var folder = (T && T.folder) || folderName || "this folder";
    composer.value = "";
    // While it works the message is listed at once, for the next step; a send that fails takes it back.
    var listed = working && typeof window.tovrinTaskSending === "function" ? window.tovrinTaskSending(words) : null;
    function unlist() { if (listed) listed(); }
    window.tovrinAct("send", { text: words }).then(function (a) {
      if (!a || !a.ok) { unlist(); composer.value = composer.value || words; say(sentence((a && (a.why || a.said)) || "that didn't go through")); return; }
      say(working || /queued/.test(String(a.said || "")) ? "Passed on. It reads it before its next step." : "Sent.");
      toast("Sent to " + folder + (working ? " \u00b7 it reads it before step " + (step + 1) : ""));
    }, function () { unlist(); composer.value = composer.value || words; say("That didn't reach tovrin code."); });
  }
  askButton.addEventListener("click", function () {
    var t = composer.value.trim();
    if (!t) return;
    if (toTask()) { tellTask(t); return; }
    composer.value = "";
    if (readsAsJob(t)) { openStart(t, openKey && openKey.indexOf("w:") === 0 ? openKey.slice(2) : null, true); return; }
    ask({ text: t }, t);
  });
  composer.addEventListener("keydown", function (e) {
    if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); askButton.click(); }
  });
  // While the person writes to it, the assistant listens and looks at what they write.
  composer.addEventListener("focus", function () { figureListen(true); figureLookAt(composer, 60000); });
  composer.addEventListener("blur", function () {
    figureListen(false);
    if (screen.look && screen.look.el === composer) screen.look = null;
  });

  // ---- the things: the start card, this window's task, the other woods ----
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
  function woodNamed(pathOrName) {
    if (!HOME || !HOME.woods || !pathOrName) return null;
    var ws = HOME.woods.filter(function (w) { return !w.missing; });
    return ws.filter(function (w) { return w.path === pathOrName; })[0] ||
           ws.filter(function (w) { return w.folder === pathOrName; })[0] || null;
  }
  function liveLine() {
    if (live.state === "working") return cap(live.doing || "working");
    if (live.state === "done") return "It's done.";
    if (live.state === "error" || live.state === "stopped") return "It stopped. Nothing is lost: tovrin code saves after every step.";
    if (live.state === "needs" && window.tovrinTask && window.tovrinTask.card) return cardLine(window.tovrinTask.card);
    if (live.state === "needs") return (live.question ? sentence(live.question) + " " : "") + "Waiting for your answer.";
    var w = thisWood();
    return w && w.last ? w.last.words : "Nothing runs until you say so.";
  }
  function hasTask() { return !!(live.state || thisWood()); }
  function things() {
    var out = [];
    if (startCard) {
      var chosen = woodNamed(startCard.path);
      out.push({ key: "new", name: chosen ? chosen.folder : folderName || "this folder", words: startCard.words || "a new task",
                 state: "new", now: "New. Nothing runs until you say so.", when: "not started" });
    }
    var mine = thisWood();
    if (hasTask()) {
      var state = live.state || (mine && mine.last ? woodState(mine) : "new");
      out.push({ key: "live", name: folderName || "this folder",
                 words: live.name || (mine && mine.last && mine.last.name) || "a task", state: state, now: liveLine(),
                 when: state === "working" ? (live.steps ? "step " + live.steps : "working") : ago(mine && mine.last && mine.last.at) });
    }
    others().forEach(function (w) {
      var s = woodState(w);
      out.push({ key: "w:" + w.path, name: w.folder, words: w.last.name || "a task", state: s, wood: w,
                 now: s === "needs" ? (w.last.question || w.last.words) : w.last.words, when: ago(w.last.at),
                 quiet: (s === "done" || s === "error") && Date.now() - (w.last.at || 0) > 3600000 });
    });
    return out;
  }
  // The waiting card's answers in their compact form: without the answer in
  // words, and on a row only the first answer and its "no".
  function cardButtons(into, onRow) {
    var T = window.tovrinTask, c = T && T.card;
    if (!c || !canAct) return;
    var offers = cardOffers(c, true);
    if (onRow) offers = offers.slice(0, 1).concat(offers.filter(function (a, i) { return i > 0 && a.answer === "no"; }));
    offers.forEach(function (a) { var b = answerButton(c, a, false); b.classList.add("card-answer"); into.appendChild(b); });
  }
  function thingOf(key) { return things().filter(function (t) { return t.key === key; })[0] || null; }
  // Initials on the rail: one letter, two where two names share the first.
  function initials(list) {
    function first(name) { var m = String(name || "").match(/[\p{L}\p{N}](.*)$/u); return m ? m[0] : ""; }
    var byLetter = {};
    list.forEach(function (t) {
      var f = first(t.name), c = f.charAt(0).toUpperCase();
      (byLetter[c] = byLetter[c] || {})[t.name] = true;
    });
    return list.map(function (t) {
      var f = first(t.name), c = f.charAt(0).toUpperCase();
      return Object.keys(byLetter[c] || {}).length > 1 ? c + f.charAt(1).toLowerCase() : c;
    });
  }

  // ---- opening and closing ----
  function openThing(key, forced, after) {
    peekHide(true);
    paletteClose();
    if (openKey === key && !forced) return closeThing();
    if (openKey === "new" && key !== "new") startCard = null;
    view = null;
    taskOpened();
    pickedPage = null;
    transition(function () {
      if (key !== "live" && wbOpen) { wbOpen = false; store("wb", false); }
      openKey = key;
      draw();
      if (openKey && window.scrollTo) window.scrollTo(0, 0);
      if (openKey) figureLookAt(rowOf(openKey), 1800, openKey);
      if (after) after();
    });
    if (key === "live" && live.state === "working" && live.doing) say(cap(live.doing), "", false);
    if (key && key.indexOf("w:") === 0) {
      var w = others().filter(function (x) { return "w:" + x.path === key; })[0];
      if (w) {
        var s = woodState(w), words = w.last.words || w.last.name;
        say(s === "needs" ? w.folder + " is waiting for your answer in its terminal: " + (w.last.question || "a question")
          : s === "working" ? w.folder + " is at work: " + words
          : w.folder + (s === "error" ? " stopped " : " finished ") + ago(w.last.at) + ": " + words);
      }
    }
  }
  function closeThing() {
    if (openKey === "new") startCard = null;
    view = null;
    transition(function () { openKey = null; draw(); });
  }
  // The start card: words, a folder among the woods, and how to start.
  function openStart(words, path, fromComposer) {
    var mine = thisWood();
    var wanted = woodNamed(path);
    startCard = { words: String(words || "").slice(0, 2000), path: wanted ? wanted.path : mine ? mine.path : "", busy: false, why: "" };
    openThing("new", true, function () {
      var field = document.getElementById("start-words");
      if (field) { field.focus(); field.setSelectionRange(field.value.length, field.value.length); }
      if (fromComposer && !reducedMotion) {
        var row = list.querySelector('[data-key="new"]');
        if (row && row.animate) row.animate([{ opacity: 0, transform: "translateX(40px)" }, { opacity: 1, transform: "none" }], 780);
      }
    });
  }
  function startsHere() {
    var mine = thisWood();
    var T = window.tovrinTask;
    return !!(startCard && mine && startCard.path === mine.path && canAct && !(T && (T.question || T.busy)));
  }
  function startGo(how) {
    if (!startCard || startCard.busy) return;
    var field = document.getElementById("start-words");
    if (field) startCard.words = field.value;
    var picked = document.getElementById("start-in");
    if (picked) startCard.path = picked.value;
    var words = String(startCard.words || "").trim();
    if (!words) { startCard.why = "Say what it should do first."; draw(); return; }
    if (!canAct) return;
    var chosen = woodNamed(startCard.path), where = chosen ? chosen.folder : folderName || "this folder";
    var act = how === "here" ? ["send", { text: words }] : how === "plan" ? ["plan_first", { text: words }]
            : ["start", { task: words, folder: startCard.path }];
    startCard.busy = true;
    startCard.why = "";
    draw();
    window.tovrinAct(act[0], act[1]).then(function (a) {
      if (!startCard) return;
      startCard.busy = false;
      if (!a || !a.ok) { startCard.why = sentence((a && (a.why || a.said)) || "that didn't start"); draw(); return; }
      startCard = null;
      if (how === "background") {
        openKey = null;
        say(cap(a.said || "started in the background") + ". It shows in your woods in a moment.");
        toast(cap(a.said || "Started in " + where));
      } else {
        openKey = null;
        wantLive = Date.now();
        say(how === "plan" ? "Planning first: tovrin code looks around and proposes a plan. Nothing changes until you say yes."
                           : "Sent. It starts here, and you can watch it in this window.");
        toast(how === "plan" ? "Planning first in " + where : "Started in " + where);
      }
      draw();
      setTimeout(fetchHome, 1200);
      setTimeout(fetchHome, 5000);
    }, function () {
      if (!startCard) return;
      startCard.busy = false;
      startCard.why = "That didn't reach tovrin code.";
      draw();
    });
  }
  function startBody() {
    var body = el("div", "body start");
    var field = el("textarea");
    field.id = "start-words";
    field.maxLength = 2000;
    field.rows = 3;
    field.placeholder = "What should it do?";
    field.value = startCard.words;
    field.addEventListener("input", function () { startCard.words = field.value; });
    field.addEventListener("keydown", function (e) {
      if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) { e.preventDefault(); startGo(startsHere() ? "here" : "background"); }
    });
    body.appendChild(field);
    var where = el("div", "where");
    var woods = HOME && HOME.woods ? HOME.woods.filter(function (w) { return !w.missing; }).slice(0, 24) : [];
    if (woods.length) {
      var pick = el("select");
      pick.id = "start-in";
      pick.setAttribute("aria-label", "The folder it starts in");
      woods.forEach(function (w) {
        var o = el("option", "", w.this ? w.folder + " (this folder)" : w.folder);
        o.value = w.path;
        if (w.path === startCard.path) o.selected = true;
        pick.appendChild(o);
      });
      pick.addEventListener("change", function () { startCard.path = pick.value; draw(); });
      where.appendChild(el("span", "", "in "));
      where.appendChild(pick);
    } else {
      where.appendChild(el("span", "", "in " + (folderName || "this folder")));
    }
    where.appendChild(el("span", "", " with " + (live.model ? live.model + (live.place ? " " + goesTo(live.place) : "") : "the model this window's task uses")));
    if (live.place && freePlace(live.place)) where.appendChild(el("span", "badge", "free"));
    body.appendChild(where);
    var acts = el("div", "acts");
    var here = startsHere();
    function act(label, how, tipText) {
      var b = button(label, "", tipText);
      b.textContent = label;
      b.setAttribute("data-start", how);
      b.disabled = startCard.busy || (!canAct && how !== "not-now");
      b.addEventListener("click", function (e) {
        e.stopPropagation();
        if (how === "not-now") { startCard = null; openKey = null; draw(); say("All right, I set it aside. Nothing ran."); return; }
        startGo(how);
      });
      acts.appendChild(b);
    }
    if (here) {
      act("Start here", "here", "Start here  \u2318\u21b5");
      act("Plan first", "plan");
      act("In the background", "background");
    } else {
      act("Start", "background", "Start  \u2318\u21b5");
    }
    act("Not now", "not-now");
    body.appendChild(acts);
    var small = el("div", "small" + (startCard.why ? " why" : ""));
    small.id = "no-why";
    small.textContent = startCard.busy ? "Starting\u2026" : startCard.why ? startCard.why
      : here ? "Here, you watch it in this window. Plan first: it looks around and proposes steps, and nothing changes until you say yes."
      : "It runs in the background. Nothing runs until you say so.";
    body.appendChild(small);
    return body;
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
    if (canAct) {
      var here = button("Start a task here");
      here.addEventListener("click", function (e) { e.stopPropagation(); openStart("", w.path); });
      body.appendChild(here);
    }
    return body;
  }
  // ---- the open task: a trail of its steps over one surface ----
  // What the person picked in the trail: null (follow the live step), a step
  // number, "t:{turn}" (an earlier message), "h:{helper id}", "plan", "card"
  // or "done".
  var picked = null;
  var KIND_ICON = { read: "\u25a4", search: "\u2315", write: "\u270e", run: "\u25b6", plan: "\u2630", ask: "?", web: "\u25ce",
                    fork: "\u2442", think: "\u2026" };
  var trailStyle = document.createElement("style");
  trailStyle.textContent =
    ".trail-row{display:flex;align-items:center;overflow-x:auto;padding:8px 2px;margin:2px 0 6px}" +
    ".trail-row .tnode{flex:none;min-width:30px;height:30px;border-radius:15px;border:1px solid var(--line);background:var(--card);padding:0 9px;display:inline-flex;align-items:center;gap:5px;font-size:13px;cursor:pointer}" +
    ".trail-row .tnode .add{color:#2a9d55}.trail-row .tnode .del{color:var(--bad)}.trail-row .tnode.ghost{border-style:dashed;color:var(--soft)}" +
    ".trail-row .tnode.live{border-color:var(--accent);box-shadow:0 0 0 3px rgba(47,125,225,.22)}.trail-row .tnode.bad{border-color:var(--bad);color:var(--bad)}" +
    ".trail-row .tnode.picked{background:var(--accent);border-color:var(--accent);color:#fff}.trail-row .tnode.picked .add,.trail-row .tnode.picked .del{color:#fff}" +
    ".trail-row .tnode.done{border-color:#2a9d55;color:#2a9d55}.trail-row .link{flex:none;width:14px;height:1px;background:var(--line)}" +
    ".trail-row .kept-note{flex:none;color:var(--soft);font-size:12px;margin-right:10px;border-bottom:1px dotted var(--soft)}.trail-row .none{color:var(--soft)}" +
    ".trail-row .tnode.arrive{animation:wltn .45s ease-out}@keyframes wltn{from{opacity:0;transform:scale(.6)}}" +
    ".step-surface{border:1px solid var(--line);border-radius:8px;padding:8px 12px;margin:6px 0}.step-surface .head{display:flex;gap:10px;color:var(--soft);font-size:12px}" +
    ".step-surface .head .live{color:var(--accent)}.step-surface .head .bad{color:var(--bad)}.step-surface h3{margin:4px 0 6px;font-size:15px}" +
    ".step-surface .notice{border-left:3px solid #c78b00;padding:2px 8px}.step-surface .notice.bad{border-color:var(--bad)}.step-surface blockquote{margin:4px 0;padding-left:10px;border-left:3px solid var(--line)}" +
    ".step-surface .small{color:var(--soft);font-size:12px}.step-surface .edits,.step-surface .writing-call,.step-surface .term.running{max-height:320px;overflow:auto}" +
    ".dots span{animation:wldot 1.2s infinite}.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}@keyframes wldot{50%{opacity:.15}}" +
    ".term{font:12px/1.45 var(--mono);border:1px solid var(--line);border-radius:6px;margin:8px 0;padding:4px 8px;background:#14181d;color:#e8e8e8}" +
    ".term .cmd{color:#9cc4ff}.term .before,.term .foot{color:#9a9a9a}.term pre{margin:2px 0;white-space:pre-wrap}.term.ok .foot{color:#5fcf8a}.term.fail .foot{color:#ff8f80}" +
    ".step-surface .call .how{color:var(--soft)}.step-surface .call.bad .how,.step-surface .call.cut .how{color:var(--bad)}" +
    ".helper-entry{display:grid;grid-template-columns:70px 1fr auto;gap:2px 8px;width:100%;text-align:left;border:1px solid var(--line);background:transparent;border-radius:8px;padding:4px;margin:4px 0}" +
    ".helper-entry.picked{border-color:var(--accent)}.helper-entry .face{grid-row:span 2;width:64px;height:48px;border-radius:5px}.helper-entry .now,.helper-entry .end{color:var(--soft);font-size:12px}" +
    "@media (prefers-reduced-motion:reduce){.trail-row .tnode.arrive,.dots span{animation:none}}";
  document.head.appendChild(trailStyle);

  // Work that needs the drawn page (scrolling), run once the pass has put it in place.
  var afterDrawn = [];
  function afterDraw(f) {
    if (!afterDrawn.length) Promise.resolve().then(function () {
      var run = afterDrawn;
      afterDrawn = [];
      run.forEach(function (g) { g(); });
    });
    afterDrawn.push(f);
  }
  function keepAtEnd(box) { afterDraw(function () { box.scrollTop = box.scrollHeight; }); }
  // At most n characters, the last of them "…" when cut; a character outside the BMP is never split.
  function cutTo(t, n) {
    t = String(t || "");
    if (t.length <= n) return t;
    var chars = Array.from(t);
    return chars.length > n ? chars.slice(0, n - 1).join("") + "\u2026" : t;
  }
  function entities(t) {
    var named = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'", nbsp: "\u00a0" };
    return String(t).replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, function (all, code) {
      if (code.charAt(0) === "#") {
        var n = /^#x/i.test(code) ? parseInt(code.slice(2), 16) : parseInt(code.slice(1), 10);
        return n > 0 && n <= 0x10ffff ? String.fromCodePoint(n) : all;
      }
      return Object.prototype.hasOwnProperty.call(named, code.toLowerCase()) ? named[code.toLowerCase()] : all;
    });
  }
  // A command's first meaningful part: past the cds, the variables set for it
  // and its redirections, its program without quotes or folders.
  function commandWords(command) {
    var parts = String(command || "").replace(/\s+/g, " ").split(/&&|\|\||;|\|/)
      .map(function (p) { return p.trim(); }).filter(Boolean);
    var part = parts.filter(function (p) { return !/^cd( |$)/.test(p); })[0] || parts[0] || "";
    var words = part.split(" ").filter(Boolean);
    while (words.length > 1 && /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[0])) words.shift();
    var kept = [];
    for (var i = 0; i < words.length; i++) {
      if (/^\d*(<<?|>>?)&?$/.test(words[i])) { i++; continue; }  // its target is the next word
      if (/^\d*[<>]/.test(words[i])) continue;
      kept.push(words[i]);
    }
    if (kept.length) kept[0] = lastPath(kept[0].replace(/["']/g, ""));
    return cutTo(kept.join(" "), 48);
  }
  function jobText(j) { return typeof j === "string" ? j : j && typeof j === "object" ? String(j.job || j.task || "") : ""; }
  function callVerb(tool, a) {
    switch (tool) {
      case "read": return "Read";
      case "search": return "Searched for";
      case "tree": return "Looked at the files in";
      case "edit": case "apply_patch": return "Changed";
      case "write": return a.append ? "Added to" : "Wrote";
      case "run": return a.background ? "Started" : "Ran";
      case "plan": return "Planned";
      case "ask": return "Asked you";
      case "fetch": return "Read the page";
      case "mcp": return "Used";
      case "helper": case "sprout": return Array.isArray(a.jobs) && a.jobs.length > 1 ? "Started " + a.jobs.length + " helpers" : "Started a helper";
      default: return "Used " + tool;
    }
  }
  function callTarget(tool, a) {
    var path = a.path || a.file, t;
    switch (tool) {
      case "read": t = path || a.target; break;
      case "search": t = a.text || a.pattern || a.query; break;
      case "tree": t = path || "the project"; break;
      case "edit": case "write": t = path; break;
      case "apply_patch": t = "files by a patch"; break;
      case "run": t = a.command; break;
      case "ask": t = a.question; break;
      case "fetch": t = a.url; break;
      case "helper": case "sprout":
        t = a.job || (Array.isArray(a.jobs) ? a.jobs.map(jobText).filter(Boolean).join("; ") : "") || a.task; break;
      case "mcp": t = (a.server || "a server") + "'s " + (a.tool || "tool"); break;
      default: t = "";
    }
    if (t === undefined || t === null || typeof t === "object") return "";
    t = entities(String(t));
    if (tool === "run") return commandWords(t);
    if (tool === "read" || tool === "write" || tool === "edit" || tool === "tree") return lastPath(t);
    if (tool === "fetch") {
      try { var u = new URL(t); if (u.hostname) return u.hostname; } catch (x) { void x; }
      return t.slice(0, 48);
    }
    return cutTo(t, 60);
  }
  function callLine(c) {
    var a = c.arguments || {}, verb = callVerb(c.tool, a), target = callTarget(c.tool, a);
    return target ? verb + " " + target : verb;
  }
  // A step's title: the first of its helpers, edits, commands, calls and texts.
  function stepTitle(T, s) {
    if (s.helpers.length) return "Started " + plural(s.helpers.length, "helper", "helpers");
    if (s.edits.length) {
      var files = [], added = 0, removed = 0;
      s.edits.forEach(function (e) { if (files.indexOf(e.path) < 0) files.push(e.path); added += e.added || 0; removed += e.removed || 0; });
      var wrote = s.edits.every(function (e) { return e.created; });
      return (files.length === 1 ? (wrote ? "Wrote " : "Changed ") + lastPath(files[0]) : "Changed " + files.length + " files") +
             " +" + added + (removed ? " \u2212" + removed : "");
    }
    if (s.ran.length) {
      var tests = s.ran.filter(function (r) { return r.tests; }), r = tests[tests.length - 1];
      if (r) return r.code === 0 && !r.timed_out && !r.stopped ? "Ran the tests: they pass" : "Ran the tests: some fail";
      return "Ran " + commandWords(s.ran[0].command);
    }
    if (s.calls.length) {
      var first = s.calls.filter(function (c) { return (c.kind || "think") !== "think"; })[0] || s.calls[0];
      return callLine(first) + (s.calls.length > 1 ? " and " + (s.calls.length - 1) + " more" : "");
    }
    if (s.texts.length) return "Answered";
    return s.end || T.step !== s.n ? "Thought" : "Thinking";
  }
  function stepKind(s) {
    var first = s.calls.filter(function (c) { return (c.kind || "think") !== "think"; })[0];
    return first ? first.kind : "think";
  }
  // The step the task went wrong on: the live one, else the turn's last.
  function stepNow(T) {
    if (T.step !== null && T.steps[T.step]) return T.step;
    var t = currentTurn(T);
    return t && t.steps.length ? t.steps[t.steps.length - 1] : null;
  }
  function pickedNow(T) {
    var p = picked;
    if (p === null) return null;
    if (typeof p === "number") return T.steps[p] ? p : null;
    if (p === "plan") return T.plan ? p : null;
    if (p === "card") return T.card ? p : null;
    if (p === "done") return live.state === "done" ? p : null;
    if (p.indexOf("h:") === 0) return T.helpers[p.slice(2)] ? p : null;
    if (p.indexOf("t:") === 0) { var i = Number(p.slice(2)); return i >= 0 && i < T.turns.length - 1 ? p : null; }
    return null;
  }
  // The trail's scrolling and the nodes already shown: a new one arriving
  // after the page settled moves in.
  var trailAt = { left: 0, end: true, drawn: false, auto: 0, seen: {} };
  function taskOpened() { picked = null; trailAt.drawn = false; trailAt.left = 0; trailAt.end = true; }
  function trailNodes(T) {
    var nodes = [], t = currentTurn(T), wrong = live.state === "error" ? stepNow(T) : null;
    T.turns.slice(0, -1).forEach(function (u, i) {
      nodes.push({ key: "t:" + i, icon: "\u2709", title: "Your message: " + Array.from(String(u.text || "")).slice(0, 80).join(""), pick: "t:" + i,
                   steps: [] });
    });
    var steps = t ? t.steps.filter(function (n) { return T.steps[n]; }) : [];
    for (var i = 0; i < steps.length; i++) {
      var s = T.steps[steps[i]];
      if (!s.edits.length) {
        nodes.push({ key: "s:" + s.n, kind: stepKind(s), icon: KIND_ICON[stepKind(s)] || KIND_ICON.think,
                     title: "step " + s.n + ": " + stepTitle(T, s), pick: s.n, steps: [s.n] });
        continue;
      }
      // Consecutive steps that change files are one pill.
      var run = [s];
      while (i + 1 < steps.length && T.steps[steps[i + 1]].edits.length) run.push(T.steps[steps[++i]]);
      var files = [], added = 0, removed = 0;
      run.forEach(function (r) {
        r.edits.forEach(function (e) { if (files.indexOf(e.path) < 0) files.push(e.path); added += e.added || 0; removed += e.removed || 0; });
      });
      var a = run[0].n, b = run[run.length - 1].n;
      nodes.push({ key: "s:" + a, pill: true, name: files.length === 1 ? lastPath(files[0]) : files.length + " files", added: added,
                   removed: removed, pick: b, steps: run.map(function (r) { return r.n; }),
                   title: (a === b ? "step " + a : "steps " + a + " to " + b) + ": changed " + (files.length === 1 ? files[0] : files.length + " files") });
    }
    nodes.forEach(function (n) {
      n.live = T.step !== null && n.steps.indexOf(T.step) >= 0;
      n.bad = wrong !== null && n.steps.indexOf(wrong) >= 0;
    });
    if (T.plan) nodes.push({ key: "g:plan", ghost: true, icon: KIND_ICON.plan, title: "The plan, waiting for your yes", pick: "plan", steps: [] });
    if (T.card) nodes.push({ key: "g:card", ghost: true, icon: KIND_ICON.ask, title: "It asks you", pick: "card", steps: [] });
    if (live.state === "working" && (T.msgs || []).some(function (m) { return !m.read; }))
      nodes.push({ key: "g:msg", ghost: true, icon: "\u2709", title: "Your message: it reads it before its next step", steps: [] });
    if (live.state === "done") nodes.push({ key: "done", done: true, text: "Done", title: "Done", pick: "done", steps: [] });
    return nodes;
  }
  function trailRow(T) {
    var row = el("div", "trail-row"), p = pickedNow(T);
    row.setAttribute("aria-label", "Its steps");
    if (T.trimmed) {
      var note = el("span", "kept-note", "earlier steps aren't kept here");
      note.setAttribute("data-tip", "The terminal's tree (Ctrl+T) has them");
      row.appendChild(note);
    }
    var nodes = trailNodes(T);
    if (!nodes.length) row.appendChild(el("span", "none", "Its steps appear here as they happen."));
    var settled = trailAt.drawn && Date.now() - startedAt > 1500;
    nodes.forEach(function (n, i) {
      if (i) row.appendChild(el("span", "link"));
      var b = button(n.text || "", "tnode" + (n.pill ? " pill" : "") + (n.ghost ? " ghost" : "") + (n.done ? " done" : "") +
                     (n.live && live.state === "working" ? " live" : "") + (n.bad ? " bad" : ""));
      b.setAttribute("title", n.title);
      b.setAttribute("aria-label", n.title);
      b.setAttribute("data-key", "trail:" + n.key);
      if (n.kind) b.setAttribute("data-kind", n.kind);
      if (n.pill) {
        b.appendChild(el("span", "file", n.name));
        b.appendChild(el("span", "add", "+" + n.added));
        if (n.removed) b.appendChild(el("span", "del", "\u2212" + n.removed));
      } else if (!n.text) b.appendChild(el("span", "icon", n.icon)).setAttribute("aria-hidden", "true");
      var isPicked = p !== null && (n.pick === p || n.steps.indexOf(p) >= 0);
      if (n.pick !== undefined) b.setAttribute("aria-pressed", isPicked ? "true" : "false");
      if (isPicked) b.className += " picked";
      if (!trailAt.seen[n.key]) {
        trailAt.seen[n.key] = true;
        if (settled && !reducedMotion) b.className += " arrive";
      }
      b.addEventListener("click", function (ev) {
        ev.stopPropagation();
        if (n.pick !== undefined) picked = n.live ? null : n.pick;
        figureLookAt(b, 1200, "trail:" + n.key);
        draw();
      });
      row.appendChild(b);
    });
    // Scrolled to its end when it was there or is drawn the first time; else where the person left it.
    row.addEventListener("scroll", function () {
      var end = row.scrollLeft + row.clientWidth >= row.scrollWidth - 4;
      trailAt.left = row.scrollLeft;
      if (end) { trailAt.end = true; trailAt.auto = 0; }
      else if (Date.now() > trailAt.auto) trailAt.end = false;
    }, { passive: true });
    var first = !trailAt.drawn;
    trailAt.drawn = true;
    afterDraw(function () {
      if (!row.isConnected) return;
      row.scrollLeft = trailAt.left;
      if (!first && !trailAt.end) return;
      var to = Math.max(0, row.scrollWidth - row.clientWidth);
      trailAt.end = true;
      if (row.scrollLeft >= to - 1) return;
      // The scrolling it does itself doesn't count as the person leaving the end.
      if (row.scrollTo && !reducedMotion) { trailAt.auto = Date.now() + 900; row.scrollTo({ left: to, behavior: "smooth" }); }
      else row.scrollLeft = to;
    });
    return row;
  }
  function trail() {
    var T = window.tovrinTask, body = el("div", "body trail");
    if (!T) return body;
    body.appendChild(trailRow(T));
    body.appendChild(surface(T));
    return body;
  }

  // ---- the step's surface ----
  function durationWords(ms) {
    var s = Math.max(0, (Number(ms) || 0) / 1000);
    if (s < 1) return (Math.round(s * 10) / 10) + " s";
    if (s < 60) return Math.floor(s) + " s";
    var m = Math.floor(s / 60);
    if (m < 60) return m + " min" + (Math.floor(s % 60) ? " " + Math.floor(s % 60) + " s" : "");
    return Math.floor(m / 60) + " h" + (m % 60 ? " " + (m % 60) + " min" : "");
  }
  function dots() {
    var d = el("span", "dots");
    d.setAttribute("aria-hidden", "true");
    for (var i = 0; i < 3; i++) d.appendChild(el("span", "", "."));
    return d;
  }
  // Markdown as a model or a helper writes it, built as nodes: fenced code,
  // headings, lists, paragraphs, inline code and bold; every value stays text.
  function markdownInline(into, text) {
    String(text).split(/(`[^`]+`|\*\*[^*]+\*\*)/).forEach(function (piece) {
      if (!piece) return;
      if (/^`[^`]+`$/.test(piece)) into.appendChild(el("code", "", piece.slice(1, -1)));
      else if (/^\*\*[^*]+\*\*$/.test(piece)) into.appendChild(el("strong", "", piece.slice(2, -2)));
      else into.appendChild(document.createTextNode(piece));
    });
    return into;
  }
  function markdownBox(text) {
    var box = el("div", "md"), lines = String(text || "").replace(/\r\n?/g, "\n").split("\n"), para = [], list = null;
    function paragraph() { if (para.length) box.appendChild(markdownInline(el("p"), para.join(" "))); para = []; }
    for (var i = 0; i < lines.length; i++) {
      var l = lines[i], fence = /^\s*(```+|~~~+)/.exec(l), m;
      if (fence) {
        paragraph();
        list = null;
        var code = [];
        while (++i < lines.length && lines[i].trim().indexOf(fence[1]) !== 0) code.push(lines[i]);
        box.appendChild(el("pre")).appendChild(el("code", "", code.join("\n")));
      } else if ((m = /^\s{0,3}#{1,6}\s+(.*?)(\s+#+)?\s*$/.exec(l))) {
        paragraph();
        list = null;
        box.appendChild(markdownInline(el("h3"), m[1]));
      } else if ((m = /^\s*(?:([-*])|(\d+)[.)])\s+(.*)$/.exec(l))) {
        paragraph();
        var tag = m[1] ? "ul" : "ol";
        if (!list || list.tagName.toLowerCase() !== tag) list = box.appendChild(el(tag));
        list.appendChild(markdownInline(el("li"), m[3]));
      } else if (!l.trim()) { paragraph(); list = null; }
      else { list = null; para.push(l.trim()); }
    }
    paragraph();
    return box;
  }
  function textBlock(x) {
    var b = x.html ? safeHtml(x.html) : markdownBox(x.text);
    b.className += " block said";
    return b;
  }
  // The call being written: its last lines, a caret on the last one.
  function writingBlock(c) {
    var box = el("div", "diff live writing-call block"), n = Number(String(c.count === undefined || c.count === null ? "" : c.count).replace(/,/g, ""));
    var known = c.count !== undefined && c.count !== null && c.count !== "" && isFinite(n);
    box.appendChild(el("div", "diff-head", "@@ writing " + (c.path || "a file") + (known ? " \u00b7 " + plural(n, "line", "lines") : "") + " @@"));
    var rows = c.last || [], html = c.html || [];
    rows.forEach(function (l, i) {
      var r = el("div", "dl add");
      if (html[i] !== undefined && html[i] !== null) { var h = safeHtml(html[i]); h.className = "code"; r.appendChild(h); }
      else r.textContent = String(l);
      if (i === rows.length - 1) r.appendChild(el("span", "caret", "\u258f")).setAttribute("aria-hidden", "true");
      box.appendChild(r);
    });
    keepAtEnd(box);
    return box;
  }
  // A command it ran, as its terminal showed it.
  function terminalBlock(r) {
    var ok = r.code === 0 && !r.timed_out && !r.stopped, box = el("div", "term block " + (ok ? "ok" : "fail"));
    box.appendChild(el("div", "cmd", r.command));
    if (r.more) box.appendChild(el("div", "before", "\u2026 " + plural(r.more, "line", "lines") + " before"));
    if (r.tail && r.tail.length) box.appendChild(el("pre", "tail", r.tail.join("\n")));
    box.appendChild(el("div", "foot", (r.timed_out ? "ran past its time" : r.stopped ? "stopped" : "exit " + (r.code === null || r.code === undefined ? "?" : r.code)) +
                                      " \u00b7 " + durationWords((r.seconds || 0) * 1000) + (r.sandboxed ? " \u00b7 in the sandbox" : "")));
    return box;
  }
  function callsBlock(calls) {
    var box = el("div", "block calls");
    calls.forEach(function (c) {
      var how = c.cut ? "not run: you stopped it"
              : c.ok === false ? (c.tool === "fetch" ? "not read" : "didn't work" + (c.summary ? ": " + cutTo(c.summary, 80) : ""))
              : c.ok ? cutTo(c.summary, 60) : "";
      var r = el("div", "call " + (c.cut ? "cut" : c.ok === false ? "bad" : c.ok ? "ok" : "running"));
      r.setAttribute("data-kind", c.kind || "think");
      r.appendChild(el("span", "icon", KIND_ICON[c.kind] || KIND_ICON.think)).setAttribute("aria-hidden", "true");
      r.appendChild(el("span", "what", callLine(c)));
      if (how) { r.appendChild(document.createTextNode(" \u00b7 ")); r.appendChild(el("span", "how", how)); }
      box.appendChild(r);
    });
    return box;
  }
  // The helpers' list: a face, a name, what each does now, and how it ended.
  function helpersList(hs) {
    var box = el("div", "block helpers");
    hs.forEach(function (h) {
      var key = "h:" + h.id, b = button("", "helper-entry" + (picked === key ? " picked" : ""));
      b.setAttribute("data-helper", h.id);
      b.setAttribute("aria-pressed", picked === key ? "true" : "false");
      b.appendChild(faceCanvas(h.end ? FACE_OF[helperEnd(h)[0]] : "thinking", key, 64, 48));
      b.appendChild(el("span", "who", helperName(h)));
      var last = h.steps.length ? h.steps[h.steps.length - 1].doing : "";
      b.appendChild(el("span", "end", h.end ? helperEnd(h)[1] : plural(h.steps.length, "step", "steps")));
      b.appendChild(el("span", "now", h.end ? firstLine(h.report) || helperEnd(h)[1]
                                            : last || (h.steps.length ? h.job : "starting")));
      b.addEventListener("click", function (ev) { ev.stopPropagation(); picked = picked === key ? null : key; draw(); });
      box.appendChild(b);
    });
    return box;
  }
  // While the helpers of the latest helper step work and tovrin code waits for them.
  function helpersAtWork(T) {
    var hs = helpersOf(T);
    if (live.state !== "working" || !hs.length) return null;
    var latest = Math.max.apply(null, hs.map(function (h) { return Number(h.step) || 0; }));
    var group = hs.filter(function (h) { return (Number(h.step) || 0) === latest; });
    var busy = group.filter(function (h) { return !h.end; }).length;
    if (!busy || !(T.step === null || Number(T.step) === latest)) return null;
    var box = el("div", "step-surface helpers-at-work"), head = el("div", "head");
    head.appendChild(el("span", "label live", "now \u00b7 helpers at work"));
    head.appendChild(el("span", "back", (group.length - busy) + " of " + group.length + " back"));
    box.appendChild(head);
    box.appendChild(el("h3", "", busy === 1 ? "1 helper is at work" : busy + " helpers are at work"));
    box.appendChild(el("p", "small", "Each reads in its own context; only short reports come back to tovrin code. Pick one to see what it's doing."));
    box.appendChild(helpersList(group));
    return box;
  }
  // An earlier message: its words, its answer, and what its turn did.
  function messageSurface(T, i) {
    var u = T.turns[i], box = el("div", "step-surface message");
    box.appendChild(el("blockquote", "", u.text));
    if (u.answer) box.appendChild(textBlock({ text: u.answer, html: u.answer_html }));
    var files = Object.keys(u.files || {}), added = 0, removed = 0;
    files.forEach(function (p) { added += u.files[p].added || 0; removed += u.files[p].removed || 0; });
    var facts = [plural(u.steps.length, "step", "steps"), "+" + added];
    if (removed) facts.push("\u2212" + removed);
    facts.push(plural(files.length, "file", "files"));
    box.appendChild(el("div", "facts", facts.join(" \u00b7 ")));
    return box;
  }
  function stepSurface(T, n) {
    var s = T.steps[n], box = el("div", "step-surface"), now = stepNow(T) === n;
    var wrong = live.state === "error" && now, isLive = T.step === n && !wrong;
    var thinking = T.thinking || T.doing === "thinking" || T.doing === "waiting for the model's first word";
    box.setAttribute("data-step", String(n));
    var head = el("div", "head");
    head.appendChild(el("span", "label" + (isLive ? " live" : wrong ? " bad" : ""), (isLive ? "now \u00b7 step " : wrong ? "stopped \u00b7 step " : "step ") + n));
    if (s.start && (isLive || s.end)) head.appendChild(el("span", "time", durationWords(isLive ? Date.now() - s.start : s.end - s.start)));
    box.appendChild(head);
    var title = el("h3", "title");
    if (isLive && !s.calls.length && !s.texts.length && !s.edits.length) {
      title.textContent = cap(T.doing || "working");
      if (thinking) title.appendChild(dots());
    } else title.textContent = stepTitle(T, s);
    box.appendChild(title);
    if (T.retry && now) {
      var left = Math.max(0, Math.ceil((T.retry.until - Date.now()) / 1000));
      box.appendChild(el("p", "notice retry", cap(T.retry.words) + ". It tries again " + (left ? "in " + left + " s" : "now") +
                                              ". Nothing is lost: it saves after every step."));
    }
    if (wrong && T.connection === "lost") {
      var notice = el("p", "notice bad");
      notice.appendChild(el("strong", "", "tovrin code isn't answering."));
      notice.appendChild(document.createTextNode(" This shows the task as it was. The window tries again on its own; what was done is saved after every step."));
      box.appendChild(notice);
    }
    if (isLive && T.following) box.appendChild(followedView(T.following));
    var blocks = el("div", "blocks");
    if (s.heard && s.heard.length) {
      var heard = el("div", "block heard");
      heard.appendChild(el("strong", "", "Read your message."));
      heard.appendChild(el("blockquote", "", s.heard[s.heard.length - 1]));
      blocks.appendChild(heard);
    }
    if (isLive && T.call) blocks.appendChild(writingBlock(T.call));
    if (isLive && T.output && T.output.length) {
      var out = el("div", "term running block");
      out.appendChild(el("pre", "tail", T.output.slice(-16).join("\n")));
      keepAtEnd(out);
      blocks.appendChild(out);
    }
    s.texts.forEach(function (x) { blocks.appendChild(textBlock(x)); });
    if (s.edits.length) {
      var edits = el("div", "block edits");
      s.edits.forEach(function (e) { edits.appendChild(diffBox(e)); });
      if (isLive) keepAtEnd(edits);
      blocks.appendChild(edits);
    }
    s.ran.forEach(function (r) { blocks.appendChild(terminalBlock(r)); });
    var calls = s.calls.filter(function (c) { return ["write", "run", "fork"].indexOf(c.kind) < 0 || c.ok === false || c.cut; });
    if (calls.length) blocks.appendChild(callsBlock(calls.slice(0, 14)));
    var hs = s.helpers.map(function (id) { return T.helpers[id]; }).filter(Boolean);
    if (hs.length) blocks.appendChild(helpersList(hs));
    if (!blocks.children.length)
      blocks.appendChild(el("p", "small", isLive ? (T.thinking || T.doing === "thinking" ? "Thinking before it acts." : "Waiting for the model's first word.")
                                                 : "This step left nothing to show."));
    box.appendChild(blocks);
    return box;
  }
  var seen = {};
  function row(t) {
    var r = el("div", "wood st-" + t.state + (t.key === "live" ? " live" : "") + (t.quiet ? " quiet" : "") +
                      (openKey === t.key ? " open" : ""));
    r.setAttribute("role", "button");
    r.tabIndex = 0;
    r.setAttribute("data-key", t.key);
    if (!seen[t.key]) {
      seen[t.key] = true;
      if (Date.now() - startedAt > 1500 && !reducedMotion) r.className += " arrive";
    }
    var face = t.key === "live" && t.state === "working" && live.doing === "thinking" ? "thinking" : FACE_OF[t.state] || "idle";
    r.appendChild(faceCanvas(face, t.key, 112, 84));
    var end = el("span", "end", t.quiet ? t.when : LABELS[t.state]);
    if (t.key === "live" && live.state === "needs") cardButtons(end, true);
    r.appendChild(end);
    r.appendChild(el("div", "name", t.name));
    r.appendChild(el("div", "task", t.words));
    r.appendChild(el("div", "now", t.now));
    r.addEventListener("click", function (ev) { if (!ev.target.closest(".body")) openThing(t.key); });
    r.addEventListener("keydown", function (ev) {
      if (ev.target !== r) return;
      if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); openThing(t.key); }
    });
    if (openKey === t.key)
      r.appendChild(t.key === "new" ? startBody() : t.key === "live" ? trail() : woodBody(t.wood));
    return r;
  }

  // ---- the workbench, the task's views, the plan and the helpers ----
  function stored(name, fallback) {
    try { var v = window.localStorage.getItem("tovrin.vesk." + name); return v === null ? fallback : JSON.parse(v); }
    catch (x) { return fallback; }
  }
  function store(name, value) { try { window.localStorage.setItem("tovrin.vesk." + name, JSON.stringify(value)); } catch (x) { void x; } }
  var wbOpen = false, wbWho = "lead", wbFile = null, view = null, pickedPage = null;
  var previewBase = meta("tovrin-preview");
  var HELPER_END = { done: ["done", "reported back"], steps: ["stopped", "reported at a limit"],
                     budget: ["stopped", "its share ran out"], stopped: ["stopped", "stopped by you"] };
  var OUTCOME_WORDS = { done: "done", stopped: "stopped, as you asked", needs_yes: "stopped: it needed your yes",
                        budget: "stopped: the budget is reached", limit: "stopped at a limit", refused: "refused",
                        blocked: "blocked: the goal's command keeps failing the same way" };
  // The outcomes that stopped the task rather than went wrong.
  var STOPPED_OUTCOME = { stopped: true, needs_yes: true, budget: true, limit: true };
  function outcomeWords(o) { return OUTCOME_WORDS[o] || "stopped by an error"; }
  function helperEnd(h) { return HELPER_END[h.outcome] || ["error", "failed"]; }
  function helperName(h) { return h.kind || "helper " + h.n; }
  function helpersOf(T) { return T ? T.helperOrder.map(function (id) { return T.helpers[id]; }).filter(Boolean) : []; }
  function helperNow(h) {
    if (h.end) return String(h.report || "").split("\n")[0].trim() || helperEnd(h)[1];
    return h.steps.length ? h.steps[h.steps.length - 1].doing || "working" : "starting";
  }
  function currentTurn(T) { return T && T.turns.length ? T.turns[T.turns.length - 1] : null; }
  function turnEdits(T) {
    var t = currentTurn(T), out = [];
    if (t) t.steps.forEach(function (n) { (T.steps[n].edits || []).forEach(function (e) { out.push(e); }); });
    return out;
  }
  function filesCount(T) { var t = currentTurn(T); return t ? Object.keys(t.files || {}).length : 0; }
  function pagesOf(T) { return T && T.pages ? T.pages : []; }
  function kilo(n) { n = Number(n) || 0; return n >= 1000 ? (n / 1000).toFixed(n >= 100000 ? 0 : 1).replace(/\.0$/, "") + "k" : String(n); }
  // One edit as a diff: a header, then its lines (the highlighted ones cleaned).
  function diffBox(e) {
    var box = el("div", "diff");
    var head = "@@ " + e.path + (e.created ? ", new file" : "") + " \u00b7 +" + (e.added || 0) + (e.removed ? " \u2212" + e.removed : "") + " @@";
    box.appendChild(el("div", "diff-head", head));
    var lines = e.lines || [], html = Array.isArray(e.html) ? e.html : [];
    lines.slice(0, 400).forEach(function (l, i) {
      var kind = l.kind === "+" ? "add" : l.kind === "-" ? "del" : l.kind === "gap" ? "gap" : "same";
      var row = el("div", "dl " + kind);
      if (kind === "gap") row.textContent = "\u2026";
      else if (html[i] !== undefined && html[i] !== null) { var h = safeHtml(html[i]); h.className = "code"; row.appendChild(h); }
      else row.textContent = String(l.text || "");
      box.appendChild(row);
    });
    if (lines.length > 400) box.appendChild(el("div", "dl more", "\u2026 and " + (lines.length - 400) + " more lines"));
    return box;
  }
  // What the next step sends: its biggest parts, the ones left out, and what each can do.
  function contextView(T) {
    var box = el("div", "view context");
    box.appendChild(el("div", "label", "what the next step sends"));
    var c = T && T.ctx;
    if (c && c.window) box.appendChild(el("div", "measure", kilo(c.total) + " of " + kilo(c.window) + " \u00b7 " +
                                          Math.round(100 * (c.total || 0) / c.window) + "%"));
    if (c && c.map && c.map.length) {
      var kept = c.map.filter(function (p) { return !p.dropped; }).sort(function (a, b) { return (b.tokens || 0) - (a.tokens || 0); }).slice(0, 10);
      var out = c.map.filter(function (p) { return p.dropped; }).slice(0, 4);
      var most = kept.length ? kept[0].tokens || 1 : 1;
      kept.concat(out).forEach(function (p) {
        var name = String(p.label || p.path || p.kind || "part");
        if (name.length > 41) name = name.slice(0, 41) + "\u2026";
        var r = el("div", "part" + (p.dropped ? " out" : ""));
        r.setAttribute("data-part", String(p.key || ""));
        r.appendChild(el("span", "name", name));
        var bar = el("span", "bar");
        bar.style.width = (p.dropped ? 0 : Math.max(2, Math.round(100 * (p.tokens || 0) / most))) + "%";
        r.appendChild(bar);
        r.appendChild(el("span", "tokens", p.dropped ? "left out" : kilo(p.tokens)));
        var action = p.pinned ? ["let go", "unpin"] : p.call || p.kind === "result" ? [p.dropped ? "put back" : "leave out", "drop"]
                   : p.path ? ["keep in", "pin"] : null;
        if (action && canAct && p.key) {
          var b = button(action[0], "part-act");
          b.setAttribute("data-action", action[1]);
          b.addEventListener("click", function (ev) {
            ev.stopPropagation();
            window.tovrinAct("context", { key: String(p.key), action: action[1] }).then(function (a) {
              if (a.ok) say(sentence(a.said || action[0]).replace(/\.$/, "") + ". It takes effect from the next step.");
              else say(sentence(a.why || a.said || "that didn't go through"));
            }, function () { say("That didn't reach tovrin code."); });
          });
          r.appendChild(b);
        }
        box.appendChild(r);
      });
    } else if (c && c.shares && (c.shares.read + c.shares.instructions + c.shares.talk) > 0) {
      var all = c.shares.read + c.shares.instructions + c.shares.talk;
      [["What it read", "read"], ["Its instructions", "instructions"], ["The talk", "talk"]].forEach(function (s) {
        box.appendChild(el("div", "share", s[0] + " " + Math.round(100 * c.shares[s[1]] / all) + "%"));
      });
    } else box.appendChild(el("p", "", "Nothing measured yet: it measures before each step."));
    box.appendChild(el("p", "small", "Near the edge it folds older results into a summary, so it keeps its place. Its instructions " +
                                     "and tools always go; a result can be left out and a file kept in, between steps."));
    return box;
  }
  // The written page, in a frame kept outside the list so a redraw doesn't reload it.
  var frameBox = el("div");
  frameBox.id = "page-frame";
  frameBox.hidden = true;
  var frameBar = el("div", "bar"), frame = null, frameAt = "";
  var frameSays = el("div", "says");
  frameBox.appendChild(frameBar);
  frameBox.appendChild(frameSays);
  // The written page's console errors: only from the preview's origin, with its
  // key, from this window's own frame; "?v=N" before a line number is dropped.
  var previewOrigin = "", previewKey = "";
  (function () {
    var m = /^(https?:\/\/[^/]+)\/p\/([^/]+)\//.exec(previewBase || "");
    if (m) { previewOrigin = m[1]; previewKey = m[2]; }
  })();
  window.addEventListener("message", function (e) {
    var T = window.tovrinTask, d = e.data;
    if (!T || !previewOrigin || e.origin !== previewOrigin || !frame || e.source !== frame.contentWindow) return;
    if (!d || typeof d !== "object" || d.tovrin !== "console" || d.key !== previewKey || d.kind !== "error") return;
    var text = String(d.text || "").replace(/\?v=\d+(?=:\d)/g, "").slice(0, 300);
    T.pageSays = (T.pageSays || []).concat([text]).slice(-20);
    schedule();
  });
  function pageAddress(path, versions) {
    var base = previewBase.replace(/\/?$/, "/");
    return base + String(path).split("/").map(encodeURIComponent).join("/") + (versions ? "?v=" + versions : "");
  }
  function frameDraw(T) {
    var pages = pagesOf(T), show = openKey === "live" && (view === "preview" || (!view && endingPage)) && !wbOpen && previewBase && pages.length;
    frameBox.hidden = !show;
    if (!show) return;
    var path = pickedPage && pages.some(function (p) { return p.path === pickedPage; }) ? pickedPage : pages[0].path;
    var address = pageAddress(path, T.versions);
    frameBar.textContent = "";
    frameBar.appendChild(el("code", "", path));
    if (pages.length > 1) pages.filter(function (p) { return p.path !== path; }).slice(0, 5).forEach(function (p) {
      var b = button(p.path, "page-pick");
      b.addEventListener("click", function () { pickedPage = p.path; draw(); });
      frameBar.appendChild(b);
    });
    var own = el("a", "own", "open on its own \u2197");
    own.href = pageAddress(path, 0);
    own.target = "_blank";
    own.rel = "noopener";
    frameBar.appendChild(own);
    var says = T.pageSays || [];
    frameSays.textContent = "";
    if (says.length) {
      frameSays.appendChild(el("strong", "", "The page says:"));
      frameSays.appendChild(document.createTextNode(" "));
      frameSays.appendChild(el("code", "", says[says.length - 1]));
      if (says.length > 1) frameSays.appendChild(document.createTextNode(" and " + (says.length - 1) + " more"));
    }
    if (address === frameAt && frame) return;
    frameAt = address;
    if (frame) frame.remove();
    frame = el("iframe");
    frameBox.insertBefore(frame, frameSays);
    frame.title = "The page it wrote";
    frame.src = address;
  }
  function previewView(T) {
    var box = el("div", "view preview");
    if (!previewBase || !pagesOf(T).length) { box.appendChild(el("p", "", "When tovrin code writes a web page in this folder, it shows here, live.")); return box; }
    box.appendChild(el("div", "label", "the page \u00b7 " + (T.busy ? "live" : "as it is now")));
    return box;
  }
  function changesView(T) {
    var box = el("div", "view changes"), t = currentTurn(T), files = t ? Object.keys(t.files || {}) : [];
    if (!files.length) { box.appendChild(el("p", "", "No file has changed in this task yet.")); return box; }
    files.forEach(function (p) {
      var f = t.files[p];
      box.appendChild(el("div", "file", p + " +" + f.added + (f.removed ? " \u2212" + f.removed : "") + (f.created ? " \u00b7 new" : "")));
    });
    var edits = turnEdits(T);
    edits.slice(-8).forEach(function (e) { box.appendChild(diffBox(e)); });
    if (edits.length > 8) box.appendChild(el("p", "small", "The newest 8 of " + edits.length + " changes. The terminal's /diff has them all."));
    return box;
  }
  // The plan waiting for the person's yes, its steps as toggles.
  var PLAN_HOW = [["ask", "Make the changes", "Y"], ["go", "Go ahead", "G"], ["fresh", "Start fresh", "F"], ["keep", "Keep planning", "N"]];
  function planKept(p) { return p.steps.map(function (s) { return s.step; }).filter(function (s, i) { return !p.out[i]; }); }
  function planView(T) {
    var p = T.plan, box = el("div", "view plan"), kept = planKept(p);
    box.appendChild(el("div", "label", "the plan \u00b7 " + kept.length + " of " + plural(p.steps.length, "step", "steps")));
    box.appendChild(el("span", "when", "planned " + ago(p.at)));
    box.appendChild(el("h3", "", "Here's the plan. Untick a step to leave it out."));
    p.steps.forEach(function (s, i) {
      var r = el("label", "plan-step"), c = el("input");
      c.type = "checkbox";
      c.checked = !p.out[i];
      c.setAttribute("data-plan-step", String(i));
      c.addEventListener("change", function () { p.out[i] = !c.checked; draw(); });
      r.appendChild(c);
      r.appendChild(el("span", "", s.step));
      box.appendChild(r);
    });
    var row = el("div", "acts");
    PLAN_HOW.forEach(function (h, i) {
      var b = button(h[1], i ? "" : "primary");
      b.setAttribute("data-plan", h[0]);
      b.appendChild(el("kbd", "", h[2]));
      b.disabled = !canAct || (h[0] !== "keep" && (p.busy || !kept.length));
      b.addEventListener("click", function (ev) { ev.stopPropagation(); followPlan(h[0]); });
      row.appendChild(b);
    });
    box.appendChild(row);
    box.appendChild(el("p", "small", "Nothing has changed yet: in plan mode tovrin code only looks around. Make the changes asks before " +
                                     "each change; go ahead doesn't, where a sandbox lets it; start fresh takes only the plan into a new task."));
    if (p.why) box.appendChild(el("p", "why", p.why));
    // The turn's words that came with the plan, folded until asked for.
    var t = currentTurn(T);
    if (t && String(t.answer || "").trim()) {
      var full = button(p.full ? "Hide its words" : "Its words in full", "plan-words");
      full.setAttribute("aria-expanded", p.full ? "true" : "false");
      full.addEventListener("click", function (ev) { ev.stopPropagation(); p.full = !p.full; draw(); });
      box.appendChild(full);
      if (p.full) box.appendChild(answerBox(t));
    }
    return box;
  }
  function followedView(f) {
    var box = el("div", "view followed"), done = f.steps.filter(function (s) { return s.state === "done"; }).length;
    box.appendChild(el("div", "label", "The plan \u00b7 " + done + " of " + plural(f.steps.length, "step", "steps") + " done"));
    f.steps.forEach(function (s) { box.appendChild(el("div", "plan-step " + s.state, s.step)); });
    return box;
  }
  function followPlan(how) {
    var T = window.tovrinTask, p = T && T.plan;
    if (!p || p.busy) return;
    var kept = planKept(p);
    if (how !== "keep" && !kept.length) { p.why = "Keep at least one step, or keep planning."; draw(); return; }
    if (!canAct) { say("This window can watch, but not act. Open it from tovrin code to act here."); return; }
    p.busy = true;
    p.why = "";
    draw();
    function failed(a) {
      p.busy = false;
      p.why = sentence(a.why || a.said || "the answer didn't reach tovrin code");
      draw();
    }
    window.tovrinAct("follow_plan", { seen: p.steps.map(function (s) { return s.step; }), kept: kept, how: how }).then(function (a) {
      if (!a.ok) return failed(a);
      if (T.plan === p) T.plan = null;
      fromTask(T);
      if (how === "keep") {
        openThing("live", true);
        composerTo = "task";
        composerDraw();
        composer.focus();
        say("Say what to change in the plan. It's still plan mode, so nothing changes yet.");
      } else {
        var said = sentence(a.said || "making the changes");
        say(said);
        toast(said + " \u00b7 " + (folderName || "this folder"));
      }
    }, function () { failed({ why: "that didn't reach tovrin code" }); });
  }
  // ---- the card waiting, the ending, and the ending that went wrong ----
  var cardStyle = document.createElement("style");
  cardStyle.textContent =
    ".view.ask{border-color:#c78b00}.view.ask h3 code,.view.ask .details code{font-family:var(--mono);font-size:.92em}" +
    ".view.ask .notice{margin:6px 0 0}.view.ask .details p{margin:6px 0}.view.ask pre{font:12px/1.45 var(--mono);white-space:pre-wrap;margin:6px 0}" +
    ".view.ask .choices button{margin:6px 6px 0 0}.view.ask .words{width:100%;font:inherit;margin-top:8px}" +
    ".view.ask .why-not{border:1px dashed var(--line);border-radius:8px;padding:6px 10px;margin-top:8px}.view.ask .why-not textarea{width:100%;font:inherit}" +
    ".view.ask .done{color:var(--soft)}.surface .when{color:var(--soft);font-size:12px;margin-left:8px}" +
    ".view.ask>.label,.view.ending>.label,.view.plan>.label{display:inline-block}.view.ask .answers button.primary,.view.ask .why-not button.primary{font-weight:600;border-color:var(--accent)}" +
    ".view.ask .why-not button{margin:6px 6px 0 0}" +
    ".surface .label.ok{color:#2a9d55}.surface .label.bad{color:var(--bad)}.view.ending .facts span+span:before{content:\" \u00b7 \"}" +
    ".view.ending .facts .free{color:#2a9d55;font-weight:600}.view .md pre{font:12px/1.45 var(--mono);white-space:pre-wrap}";
  document.head.appendChild(cardStyle);
  // A card's answers in the order they are offered, and the keys that give them.
  var CARD_ORDER = ["yes", "every_edit", "always", "outside", "words", "no", "stop"];
  var CARD_KEYS = { yes: "y", every_edit: "e", always: "a", outside: "o", no: "n", stop: "s" };
  // Whether the written page's frame shows under the ending (set as the ending is drawn).
  var endingPage = false;
  function cardOffers(c, compact) {
    var given = {};
    (Array.isArray(c.answers) ? c.answers : []).forEach(function (a) {
      if (a && CARD_ORDER.indexOf(a.answer) >= 0 && !given[a.answer]) given[a.answer] = a;
    });
    return CARD_ORDER.filter(function (w) { return given[w] && !(compact && w === "words"); }).map(function (w) { return given[w]; });
  }
  function answerLabel(a) { return a.answer === "words" ? "Send your answer" : cap(a.label || a.answer.replace(/_/g, " ")); }
  // A card takes no answer in its first 400 ms; the page draws again once it can.
  function cardArmed(c) {
    if (!c.came) { c.came = Date.now(); setTimeout(schedule, 450); }
    return Date.now() - c.came >= 400;
  }
  function cardReady(c) { return canAct && !c.busy && !c.done && cardArmed(c); }
  function stepNow(T) {
    if (T.step !== null && T.step !== undefined) return T.step;
    return Math.max(1, Math.max.apply(null, [0].concat(T.order)));
  }
  function answerButton(c, a, primary) {
    var b = button(answerLabel(a), primary ? "primary" : "");
    b.setAttribute("data-answer", a.answer);
    if (CARD_KEYS[a.answer]) b.appendChild(el("kbd", "", CARD_KEYS[a.answer]));
    b.disabled = !cardReady(c);
    b.addEventListener("click", function (e) { e.stopPropagation(); cardPress(c, a.answer); });
    return b;
  }
  // No opens the "why not" box on the open task; the rest answer at once.
  function cardPress(c, answer) {
    if (!cardReady(c)) return;
    if (answer === "no") {
      c.whyOpen = true;
      var focusWhy = function () { var f = document.getElementById("card-why"); if (f) f.focus(); };
      if (wbOpen) { wbOpen = false; store("wb", false); }
      if (openKey !== "live") openThing("live", true, focusWhy);
      else { draw(); focusWhy(); }
      return;
    }
    cardAnswer(c, answer, answer === "words" ? c.words : "");
  }
  function cardAnswer(c, answer, words) {
    if (!c || !cardReady(c)) return;
    if (answer === "words" && !String(words || "").trim()) { c.why = "An answer in words needs its words."; draw(); return; }
    var offered = cardOffers(c, false).filter(function (a) { return a.answer === answer; })[0];
    var label = answer === "words" ? "Answer sent" : offered ? answerLabel(offered) : cap(answer);
    c.busy = true;
    c.why = "";
    draw();
    function failed(why) { c.busy = false; c.why = sentence(why); draw(); }
    window.tovrinAct("answer", { card: c.n, answer: answer, words: answer === "words" || answer === "no" ? String(words || "") : "" })
      .then(function (a) {
        if (a.status !== 200 && a.status !== 202) return failed(a.why || a.said || "the answer didn't reach tovrin code");
        c.busy = false;
        c.whyOpen = false;
        c.done = a.status === 200 ? "Answered from the window." : "Sent; the terminal hasn't said yet.";
        var t = toast(label + " \u00b7 " + (folderName || "this folder") + (a.status === 202 ? " \u00b7 the terminal hasn't said yet" : ""));
        t.querySelector(".icon").textContent = answer === "no" || answer === "stop" ? "\u2715 " : "\u2713 ";
        draw();
      }, function () { failed("the answer didn't reach tovrin code"); });
  }
  // The waiting card's answer by its key, when it offers that answer and can take it.
  function cardKey(answer) {
    var T = window.tovrinTask, c = T && T.card;
    if (!c || !cardOffers(c, true).some(function (a) { return a.answer === answer; })) return false;
    if (!canAct) { say(WATCH_ONLY); return true; }
    if (!cardReady(c)) return false;
    cardPress(c, answer);
    return true;
  }
  // What a card asks, by its question's kind: its short ask, its title and its
  // details. Words are spans: text, or {code} for commands, paths, servers and
  // addresses.
  function cardQuestion(c) { return c.question && typeof c.question === "object" ? c.question : {}; }
  function code(t) { return { code: String(t || "") }; }
  function spansText(parts) { return parts.map(function (p) { return typeof p === "string" ? p : p.code; }).join(""); }
  function spansInto(into, parts) {
    parts.forEach(function (p) { into.appendChild(typeof p === "string" ? document.createTextNode(p) : el("code", "", p.code)); });
    return into;
  }
  function picturesWords(n) { n = Number(n) || 0; return plural(n, "picture", "pictures"); }
  function secretRead(s) { return String(s || "").replace(/^this task has read /i, ""); }
  function modelAsk(x) { return x.question ? [String(x.question)] : ["tovrin code asks you"]; }
  function otherAsk(c) {
    var w = String(c.what || "").trim();
    return w ? [cap(w) + (/\?$/.test(w) ? "" : "?")] : ["tovrin code asks you"];
  }
  var CARD_KINDS = {
    change: {
      ask: function (x) {
        var p = code(x.path);
        if (x.new_file) return ["Create ", p, "?"];
        if (x.tool === "write") return ["Write over ", p, "?"];
        if (x.tool === "append") return ["Add to the end of ", p, "?"];
        if (x.tool === "apply_patch") return ["Make this change to ", p, "?"];
        return ["Make this edit to ", p, "?"];
      },
      title: function (x) {
        var p = code(x.path);
        if (x.new_file) return ["It wants to create ", p];
        if (x.tool === "write") return ["It wants to write over ", p];
        if (x.tool === "append") return ["It wants to add to ", p];
        return ["It wants to edit ", p];
      },
      details: function (x, box) {
        var lines = (Array.isArray(x.lines) ? x.lines : []).map(function (l) {
          var k = l && (l.kind || l.marker);
          return { kind: k === "+" || k === "-" || k === "gap" ? k : " ", text: l ? String(l.text || "") : "" };
        });
        if (lines.length) {
          box.appendChild(diffBox({ path: String(x.path || ""), created: !!x.new_file, lines: lines,
                                    added: lines.filter(function (l) { return l.kind === "+"; }).length,
                                    removed: lines.filter(function (l) { return l.kind === "-"; }).length }));
        }
        if (Array.isArray(x.lost) && x.lost.length) box.appendChild(el("p", "", "It writes over what undo can't bring back: " + x.lost.join("; ")));
        everyTime(x, box);
        reason(x, box);
      }
    },
    command: {
      ask: function (x) { return ["Run ", code(x.command), "?"]; },
      title: function (x) { return ["It wants to run ", code(x.command)]; },
      details: function (x, box) { box.appendChild(el("pre", "command", String(x.command || ""))); everyTime(x, box); reason(x, box); }
    },
    model: { ask: modelAsk, title: modelAsk, details: function () {} },
    budget: {
      ask: function () { return ["The budget is reached: the next step may cost more than is left."]; },
      title: function () { return ["The budget is reached"]; },
      details: function (x, box) { box.appendChild(el("p", "", "Raising the budget is the terminal's to do: r there raises it. From here you can stop.")); }
    },
    reach: {
      ask: function (x) { return x.command ? ["Run ", code(x.command), "?"] : ["Let tovrin code read ", code(x.what), "?"]; },
      title: function (x) { return x.command ? ["It wants to run ", code(x.command)] : ["It wants to read ", code(x.what)]; },
      details: function (x, box) {
        var risk = cap(String(x.risk || "").replace(/[.\s]+$/, ""));
        box.appendChild(el("p", "", x.command ? risk + ": it reaches " + String(x.what || "") + ", and the computer answering would read what it prints."
                                              : risk + ", and the computer answering this task would read it."));
        reason(x, box);
      }
    },
    mcp: {
      ask: function (x) { return ["Use ", code(x.server), "'s " + String(x.tool || "tool") + "?"]; },
      title: function (x) { return ["It wants to use ", code(x.server), "'s " + String(x.tool || "tool")]; },
      details: function (x, box) {
        if (x.arguments !== undefined && x.arguments !== null && x.arguments !== "")
          box.appendChild(el("pre", "arguments", typeof x.arguments === "string" ? x.arguments : JSON.stringify(x.arguments, null, 2)));
        if (x.risk) box.appendChild(el("p", "", sentence(x.risk)));
        if (x.secret) box.appendChild(el("p", "", "This task has read " + secretRead(x.secret) + "."));
        reason(x, box);
      }
    },
    outside: {
      ask: function (x) { return ["Run ", code(x.command), " once outside the sandbox?"]; },
      title: function (x) { return ["It wants to run ", code(x.command), " outside the sandbox"]; },
      details: function (x, box) {
        (Array.isArray(x.steps) ? x.steps : []).forEach(function (s) {
          var outside = typeof s === "string" || !!(s && s.outside), command = typeof s === "string" ? s : s && s.command;
          var p = el("p", "step");
          p.appendChild(document.createTextNode((outside ? "outside, as you" : "in the sandbox") + ": "));
          p.appendChild(el("code", "", String(command || "")));
          box.appendChild(p);
        });
        if (x.reaches) box.appendChild(el("p", "", sentence(x.reaches)));
        if (x.never) box.appendChild(el("p", "", sentence(x.never)));
        if (x.secret) box.appendChild(el("p", "", "This task has read " + secretRead(x.secret) + ": what runs outside could send it anywhere."));
        reason(x, box);
      }
    },
    commit: {
      ask: function (x) { return ["Commit \u201c" + String(x.subject || "") + "\u201d with git's hooks?"]; },
      title: function (x) { return ["It wants to commit \u201c" + String(x.subject || "") + "\u201d"]; },
      details: function (x, box) {
        if (Array.isArray(x.files) && x.files.length) box.appendChild(el("p", "", "Files: " + x.files.join(", ")));
        (Array.isArray(x.hooks) ? x.hooks : []).forEach(function (h) {
          box.appendChild(el("p", "hook", typeof h === "string" ? h : String(h && h.path || "") + ": " + String(h && h.runs || "")));
        });
        if (x.never) box.appendChild(el("p", "", sentence(x.never)));
      }
    },
    cant_undo: {
      ask: function (x) { return ["Run ", code(x.command), "? Undo can't take it back."]; },
      title: function (x) { return ["It wants to run ", code(x.command), ", which undo can't take back"]; },
      details: function (x, box) {
        box.appendChild(el("pre", "command", String(x.command || "")));
        if (Array.isArray(x.lost) && x.lost.length) box.appendChild(el("p", "", "Undo can't bring back: " + x.lost.join("; ")));
        reason(x, box);
      }
    },
    fetch: {
      ask: function (x) { return ["Read ", code(x.url), "?"]; },
      title: function (x) { return ["It wants to read ", code(x.url)]; },
      details: function (x, box) {
        box.appendChild(el("pre", "address", String(x.url || "")));
        if (x.secret) box.appendChild(el("p", "", "This task has read " + secretRead(x.secret) + "."));
        reason(x, box);
      }
    },
    pictures: {
      ask: function (x) { return ["Send " + picturesWords(x.pictures) + " to " + String(x.place || "") + "?"]; },
      title: function (x) { return ["It wants to send " + picturesWords(x.pictures) + " to " + String(x.place || "")]; },
      details: function () {}
    },
    verify: {
      ask: function (x) { return ["Commit, though the check " + String(x.how || "didn't pass") + "?"]; },
      title: function (x) { return ["It wants to commit, though the check " + String(x.how || "didn't pass")]; },
      details: function (x, box) { if (x.result) box.appendChild(el("pre", "result", String(x.result))); }
    }
  };
  function everyTime(x, box) { if (x.every_time) box.appendChild(el("p", "", sentence(x.every_time))); }
  function reason(x, box) {
    if (!String(x.why || "").trim()) return;
    var p = el("p", "reason");
    p.appendChild(el("strong", "", "Its reason."));
    p.appendChild(document.createTextNode(" " + String(x.why)));
    box.appendChild(p);
  }
  function cardKind(c) { var x = cardQuestion(c); return CARD_KINDS.hasOwnProperty(x.kind) ? x.kind : "other"; }
  function cardAsk(c) { var k = cardKind(c); return k === "other" ? otherAsk(c) : CARD_KINDS[k].ask(cardQuestion(c)); }
  function cardTitle(c) { var k = cardKind(c); return k === "other" ? otherAsk(c) : CARD_KINDS[k].title(cardQuestion(c)); }
  // The card's line in the list: its title, then that it waits.
  function cardLine(c) {
    var t = spansText(cardTitle(c));
    return t + (/\?$/.test(t) ? " " : ". ") + "Waiting for your answer.";
  }
  function cardSurface(T) {
    var c = T.card, x = cardQuestion(c), kind = cardKind(c), offers = cardOffers(c, false);
    var box = el("div", "view ask");
    box.setAttribute("data-card-kind", kind);
    box.appendChild(el("div", "label", "waiting for you \u00b7 step " + stepNow(T)));
    box.appendChild(el("span", "when", "asked " + ago(c.at)));
    box.appendChild(spansInto(el("h3", "title"), cardTitle(c)));
    box.appendChild(el("p", "notice", "Nothing changes until you answer, here or in the terminal."));
    var row = el("div", "acts answers");
    row.setAttribute("role", "group");
    row.setAttribute("aria-label", spansText(cardAsk(c)));
    offers.forEach(function (a, i) { row.appendChild(answerButton(c, a, i === 0)); });
    box.appendChild(row);
    var details = el("div", "details");
    if (kind !== "other") CARD_KINDS[kind].details(x, details);
    var words = offers.some(function (a) { return a.answer === "words"; });
    if (kind === "model" && Array.isArray(x.choices) && x.choices.length) {
      var choices = el("div", "choices");
      x.choices.forEach(function (choice, i) {
        var b = button((i + 1) + " " + String(choice), "choice");
        b.setAttribute("data-choice", String(i + 1));
        b.disabled = !words || !cardReady(c);
        b.addEventListener("click", function (e) { e.stopPropagation(); cardAnswer(c, "words", String(choice)); });
        choices.appendChild(b);
      });
      details.appendChild(choices);
    }
    if (details.firstChild) box.appendChild(details);
    if (words) {
      var field = el("input", "words");
      field.type = "text";
      field.id = "card-words";
      field.placeholder = "Your answer";
      field.setAttribute("aria-label", "Your answer");
      field.value = c.words || "";
      field.disabled = !!c.busy || !!c.done;
      field.addEventListener("input", function () { c.words = field.value; });
      field.addEventListener("keydown", function (e) {
        if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); cardAnswer(c, "words", field.value); }
      });
      field.addEventListener("click", function (e) { e.stopPropagation(); });
      box.appendChild(field);
    }
    if (c.whyOpen) {
      var why = el("div", "why-not");
      why.appendChild(el("label", "", "Why not? tovrin code reads it (you can leave it empty)"));
      var reasonField = el("textarea");
      reasonField.id = "card-why";
      reasonField.rows = 2;
      reasonField.setAttribute("aria-label", "Why not?");
      reasonField.value = c.reason || "";
      reasonField.addEventListener("input", function () { c.reason = reasonField.value; });
      reasonField.addEventListener("click", function (e) { e.stopPropagation(); });
      why.appendChild(reasonField);
      var send = button("Send no", "primary");
      send.disabled = !cardReady(c);
      send.addEventListener("click", function (e) { e.stopPropagation(); cardAnswer(c, "no", c.reason || ""); });
      var cancel = button("Cancel");
      cancel.addEventListener("click", function (e) { e.stopPropagation(); c.whyOpen = false; draw(); });
      why.appendChild(send);
      why.appendChild(cancel);
      box.appendChild(why);
    }
    if (c.done) box.appendChild(el("p", "done", c.done));
    if (c.why) box.appendChild(el("p", "why", c.why));
    return box;
  }
  function answerBox(t) {
    if (t.answer_html) { var h = safeHtml(t.answer_html); h.className = "answer-text said-html"; return h; }
    var m = markdownBox(t.answer);
    m.className = "answer-text md";
    return m;
  }
  // What a turn spent: its steps' dollars, else their credits and its
  // helpers', else "free" on a place that costs nothing.
  function turnSpent(T, t) {
    var usd = 0, micro = 0;
    t.steps.forEach(function (n) {
      var c = T.steps[n] && T.steps[n].cost;
      if (c) { usd += Number(c.micro_usd) || 0; micro += Number(c.micro_credits) || 0; }
    });
    helpersOf(T).forEach(function (h) { micro += Number(h.cost) || 0; });
    if (usd) return dollars(usd);
    if (micro) return credits(micro);
    return freePlace(T.place || live.place) ? "free" : "";
  }
  function turnFacts(T, t) {
    var facts = el("div", "facts"), added = 0, removed = 0;
    Object.keys(t.files || {}).forEach(function (p) { added += t.files[p].added || 0; removed += t.files[p].removed || 0; });
    var first = t.steps.length && T.steps[t.steps[0]] ? T.steps[t.steps[0]].start : 0, start = t.start || first;
    var items = [plural(t.steps.length, "step", "steps")];
    if (start && t.end >= start) items.push(t.end - start < 60000 ? "under a minute" : Math.round((t.end - start) / 60000) + " min");
    items.push("+" + added);
    if (removed) items.push("\u2212" + removed);
    var helpers = helpersOf(T).length;
    if (helpers) items.push(plural(helpers, "helper", "helpers"));
    items.forEach(function (f) { facts.appendChild(el("span", "", f)); });
    var spent = turnSpent(T, t);
    if (spent) facts.appendChild(el("span", spent === "free" ? "free" : "spent", spent));
    return facts;
  }
  // The ending, done or stopped: what it answered, the plan it followed, and its facts.
  function endingSurface(T) {
    var t = currentTurn(T), box = el("div", "view ending");
    if (!t) return box;
    var done = t.outcome === "done";
    box.appendChild(el("div", "label " + (done ? "ok" : "stopped"), done ? "done" : outcomeWords(t.outcome)));
    if (t.end) box.appendChild(el("span", "when", ago(t.end)));
    if (!done) {
      var notice = el("p", "notice");
      notice.appendChild(el("strong", "", "Nothing is lost."));
      notice.appendChild(document.createTextNode(" It saves after every step: tell it to carry on."));
      box.appendChild(notice);
    }
    if (String(t.answer || "").trim()) box.appendChild(answerBox(t));
    else box.appendChild(el("h3", "title", done ? "Done." : sentence(outcomeWords(t.outcome))));
    if (T.following) box.appendChild(followedView(T.following));
    box.appendChild(turnFacts(T, t));
    endingPage = done && pagesOf(T).length > 0;
    return box;
  }
  // The ending that went wrong: what it was, what it said last, and that nothing is lost.
  function errorSurface(T) {
    var t = currentTurn(T), box = el("div", "view ending wrong"), words = outcomeWords(t && t.outcome);
    box.appendChild(el("div", "label bad", words));
    box.appendChild(el("h3", "title", sentence(words)));
    if (String(T.lastError || "").trim()) {
      var said = el("div", "said-last");
      said.appendChild(el("strong", "", "What it said."));
      said.appendChild(el("pre", "error", String(T.lastError).slice(0, 400)));
      box.appendChild(said);
    }
    box.appendChild(el("p", "small", "Nothing is lost: it saves after every step. Carry on tells it to pick up from there."));
    return box;
  }
  // The next actions under the open task: at most two.
  function nextActions(T) {
    var row = el("div", "next"), acts = [];
    if (view || pickedNow(T) !== null)
      acts.push([live.state === "done" ? "Back to the answer" : "Back to the work", function () { view = null; picked = null; }]);
    var pages = pagesOf(T).length, files = filesCount(T);
    var more = [];
    if (live.state === "working") {
      if (pages) more.push(["See the page", function () { view = "preview"; }]);
      else if (files) more.push(["Review " + plural(files, "file", "files"), function () { view = "changes"; }]);
      if (canAct) more.push(["Stop after this step", stopAfterStep]);
    } else if (live.state === "done") {
      if (pages) more.push(["See the page", function () { view = "preview"; }]);
      if (files) more.push(["Review " + plural(files, "file", "files"), function () { view = "changes"; }]);
      if (canAct) more.push(["Start another", function () { openStart("", (thisWood() || {}).path); }]);
    } else if ((live.state === "stopped" || live.state === "error") && canAct) {
      more.push(["Carry on", function () { actToast("send", { text: "Carry on from where you stopped." }); }]);
      more.push(["Start another", function () { openStart("", (thisWood() || {}).path); }]);
    }
    // The view already open is not offered again.
    acts = acts.concat(more.filter(function (m) {
      return !(view === "preview" && m[0] === "See the page") && !(view === "changes" && /^Review /.test(m[0]));
    }).slice(0, 2));
    acts.forEach(function (a) {
      var b = button(a[0], "next-act");
      b.addEventListener("click", function (ev) { ev.stopPropagation(); a[1](); draw(); });
      row.appendChild(b);
    });
    return row;
  }
  // What the open task shows under its trail, the first that holds: a view,
  // a picked helper or earlier message, the plan, the card, the ending, the
  // helpers at work, else a step; then the next actions.
  function surface(T) {
    var box = el("div", "surface"), p = pickedNow(T), t = currentTurn(T), shown = null;
    if (view === "preview") shown = previewView(T);
    else if (view === "changes") shown = changesView(T);
    else if (view === "context") shown = contextView(T);
    else if (typeof p === "string" && p.indexOf("h:") === 0) shown = helperBody(T.helpers[p.slice(2)]);
    else if (typeof p === "string" && p.indexOf("t:") === 0) shown = messageSurface(T, Number(p.slice(2)));
    else if (T.plan && (p === null || p === "plan")) shown = planView(T);
    else if (T.card && (p === null || p === "card")) shown = cardSurface(T);
    else if (p === "done" || (p === null && (live.state === "done" || live.state === "stopped")))
      shown = endingSurface(T);
    else if (p === null && live.state === "error" && t && t.end)
      shown = errorSurface(T);
    if (!shown && p === null) shown = helpersAtWork(T);
    if (!shown) {
      var n = typeof p === "number" ? p : stepNow(T);
      if (n !== null && T.steps[n]) shown = stepSurface(T, n);
      else {
        shown = el("div", "step-surface starting");
        shown.appendChild(el("div", "head")).appendChild(el("span", "label", "starting"));
        shown.appendChild(el("p", "small", "Its steps appear here as they happen."));
      }
    }
    if (shown && shown.nodeType === 1) box.appendChild(shown);
    box.appendChild(nextActions(T));
    return box;
  }

  // The helpers' corner in the header, and the workbench that expands the task.
  var corner = button("", "", "The helpers: open the workbench");
  corner.id = "corner";
  corner.hidden = true;
  corner.addEventListener("click", function () { wbToggle(true); });
  topline.insertBefore(corner, pill.nextSibling);
  function cornerDraw(T) {
    var hs = helpersOf(T), show = openKey === "live" && !wbOpen && hs.length > 0;
    corner.hidden = !show;
    pill.hidden = show;
    if (!show) return;
    corner.textContent = "";
    hs.slice(-4).forEach(function (h) { corner.appendChild(faceCanvas(h.end ? FACE_OF[helperEnd(h)[0]] : "thinking", "h:" + h.id, 44, 34)); });
    var busy = hs.filter(function (h) { return !h.end; }).length;
    corner.appendChild(el("span", "words", busy ? plural(busy, "helper", "helpers") + " at work" : plural(hs.length, "helper", "helpers") + ", done"));
  }
  var wb = floating("wb", "section", "The workbench");
  function leadNow(T) {
    if (live.state === "needs") return T.question ? sentence(T.question) : "The plan is ready.";
    if (live.state === "working") return cap(T.doing || "working");
    if (live.state === "done") return "Done";
    return T.outcome ? cap(outcomeWords(T.outcome)) : "Nothing yet";
  }
  function wbToggle(open) {
    open = open === undefined ? !wbOpen : open;
    if (open && !hasTask()) return;
    transition(function () {
      if (open) {
        if (openKey === "new") startCard = null;
        peekHide(true);
        paletteClose();
        openKey = "live";
        wbWho = "lead";
      }
      wbOpen = open;
      store("wb", open);
      draw();
    });
  }
  function wbDraw(T) {
    wb.hidden = !wbOpen;
    document.documentElement.classList.toggle("wl-wb", wbOpen);
    if (!wbOpen) return;
    wb.textContent = "";
    var hs = helpersOf(T), busy = hs.filter(function (h) { return !h.end; }).length + (live.state === "working" ? 1 : 0);
    if (wbWho !== "lead" && !T.helpers[wbWho.slice(2)]) wbWho = "lead";
    var who = el("nav", "who");
    who.appendChild(el("h3", "", "Who's on it"));
    who.appendChild(el("div", "small", busy ? busy + " at work" : "nothing at work"));
    function entry(key, face, name, now) {
      var b = button("", "who-entry" + (wbWho === key ? " marked" : ""));
      b.setAttribute("data-who", key);
      b.appendChild(faceCanvas(face, key, 44, 34));
      b.appendChild(el("span", "name", name));
      b.appendChild(el("span", "now", now));
      b.addEventListener("click", function () { wbWho = key; wbFile = null; draw(); });
      who.appendChild(b);
    }
    entry("lead", live.state === "working" && T.thinking ? "thinking" : FACE_OF[live.state] || "idle", "tovrin code", leadNow(T));
    hs.forEach(function (h) { entry("h:" + h.id, h.end ? FACE_OF[helperEnd(h)[0]] : "thinking", helperName(h), helperNow(h)); });
    var back = button("Back to " + (folderName || "this folder"), "back");
    back.addEventListener("click", function () { wbToggle(false); });
    who.appendChild(back);
    wb.appendChild(who);
    var main = el("div", "bench");
    var head = el("div", "head");
    head.appendChild(el("h2", "", live.name || T.name || "the task"));
    var tag = live.state === "working" ? "live" : live.state === "needs" ? "waiting for you" : live.state === "done" ? "done" : LABELS[live.state] || "new";
    head.appendChild(el("span", "tag", tag));
    var close = button("Close", "close");
    close.appendChild(el("kbd", "", "esc"));
    close.addEventListener("click", function () { wbToggle(false); });
    head.appendChild(close);
    main.appendChild(head);
    if (T.question) {
      var bar = el("div", "waits");
      bar.appendChild(T.card ? spansInto(el("strong"), cardTitle(T.card)) : el("strong", "", sentence(T.question)));
      bar.appendChild(el("span", "", " Nothing changes until you answer."));
      cardButtons(bar);
      main.appendChild(bar);
    } else if (T.plan) {
      var pbar = el("div", "waits");
      pbar.appendChild(el("strong", "", "The plan: " + plural(T.plan.steps.length, "step", "steps") + "."));
      pbar.appendChild(el("span", "", " Nothing has changed yet."));
      var make = button("Make the changes", "primary");
      make.appendChild(el("kbd", "", "Y"));
      make.disabled = !canAct || T.plan.busy;
      make.addEventListener("click", function () { followPlan("ask"); });
      var look = button("Look first");
      look.addEventListener("click", function () { wbToggle(false); });
      pbar.appendChild(make);
      pbar.appendChild(look);
      main.appendChild(pbar);
    }
    if (wbWho !== "lead") main.appendChild(helperBody(T.helpers[wbWho.slice(2)]));
    else main.appendChild(leadBody(T));
    wb.appendChild(main);
    var follow = main.querySelector(".follow");
    if (follow && !wbFile) follow.scrollTop = follow.scrollHeight;
  }
  function helperBody(h) {
    var box = el("div", "helper");
    var end = h.end ? helperEnd(h) : null;
    box.appendChild(el("div", "label " + (end ? end[0] : "live"), helperName(h) + " \u00b7 " + (end ? end[1] : "step " + (h.steps.length + 1))));
    box.appendChild(el("h3", "", h.job));
    var facts = [];
    if (h.model) facts.push("on " + h.model);
    facts.push(h.writes ? "may change files" : "looks only");
    if (h.read) facts.push(kilo(h.read) + " read in its own context");
    if (h.cost) facts.push(credits(h.cost));
    box.appendChild(el("div", "facts", facts.join(" \u00b7 ")));
    h.steps.forEach(function (s, i) { box.appendChild(el("div", "hstep" + (!h.end && i === h.steps.length - 1 ? " now" : " done"), s.doing)); });
    if (h.report) {
      var report = markdownBox(h.report);
      report.className += " report";
      box.appendChild(report);
    }
    box.appendChild(el("p", "small", h.end ? "Its report went back to tovrin code." : "Only its report goes back to tovrin code."));
    return box;
  }
  function leadBody(T) {
    var box = el("div", "lead"), t = currentTurn(T), files = t ? Object.keys(t.files || {}) : [];
    var writing = T.call && T.call.path ? T.call.path : null;
    var tabs = el("div", "tabs");
    var names = files.slice();
    if (writing && names.indexOf(writing) < 0) names.push(writing);
    names.forEach(function (p) {
      var f = t && t.files[p];
      var b = button(lastPath(p) + " " + (p === writing ? "writing" : "+" + f.added + " \u2212" + f.removed), "tab");
      b.setAttribute("data-file", p);
      b.addEventListener("click", function () { wbFile = wbFile === p ? null : p; draw(); });
      tabs.appendChild(b);
    });
    if (names.length) box.appendChild(tabs);
    var edits = turnEdits(T);
    var shown = wbFile && names.indexOf(wbFile) >= 0 ? wbFile : writing || (edits.length ? edits[edits.length - 1].path : null);
    Array.prototype.forEach.call(tabs.children, function (b) { if (b.getAttribute("data-file") === shown) b.className += " marked"; });
    if (!shown) {
      box.appendChild(el("p", "", "No file has changed yet. tovrin code is " + (T.busy ? T.doing || "working" : "resting") + "."));
      return box;
    }
    var follow = el("div", "follow");
    edits.filter(function (e) { return e.path === shown; }).slice(-6).forEach(function (e) { follow.appendChild(diffBox(e)); });
    if (shown === writing) {
      var n = Number(T.call.count) || 0;
      follow.appendChild(el("div", "writing", "writing now" + (n ? " \u00b7 " + plural(n, "line", "lines") : "")));
      var lines = el("div", "diff live");
      (T.call.last || []).forEach(function (l, i) {
        var r = el("div", "dl add");
        if (T.call.html[i] !== undefined) r.appendChild(safeHtml(T.call.html[i])); else r.textContent = String(l);
        lines.appendChild(r);
      });
      var caret = el("span", "caret", "tovrin code");
      caret.setAttribute("aria-label", "tovrin code");
      lines.appendChild(caret);
      follow.appendChild(lines);
    }
    box.appendChild(follow);
    return box;
  }
  function lastPath(p) { p = String(p || ""); var i = p.lastIndexOf("/"); return i >= 0 ? p.slice(i + 1) : p; }
  // Opening and closing redraw inside a view transition where the browser has them.
  function transition(change) {
    if (!reducedMotion && typeof document.startViewTransition === "function") {
      // A transition cut short by the next one still makes its change; only its
      // animation is skipped, and its "ready" says so by failing, which is no error.
      try {
        var t = document.startViewTransition(change);
        if (t && t.ready && typeof t.ready.catch === "function") t.ready.catch(function () {});
        return;
      } catch (x) { void x; }
    }
    change();
  }
  window.tovrinWorkbench = function (open) { wbToggle(open); };

  left.appendChild(frameBox);

  // ---- the greeting, the pill and the title ----
  function needing() { return others().filter(function (w) { return woodState(w) === "needs"; }); }
  function runningElsewhere() {
    var mine = thisWood();
    return (HOME && HOME.running || []).filter(function (r) { return r.background && (!mine || r.path !== mine.path); }).length;
  }
  function greeting() {
    var h = new Date().getHours();
    hello.textContent = h < 5 ? "Good evening." : h < 12 ? "Good morning." : h < 17 ? "Good afternoon." : "Good evening.";
    var folder = folderName || "this folder";
    var woods = others(), needs = needing(), running = runningElsewhere();
    var t;
    if (conn === "lost") t = "tovrin code isn't answering. This shows your woods as they were.";
    else if (live.state === "needs") t = "One thing needs you: tovrin code asks you a question in " + folder + ".";
    else if (needs.length) {
      var names = needs.slice(0, 3).map(function (w) { return w.folder; }).join(", ");
      t = cap(count(needs.length)) + (needs.length === 1 ? " thing needs you, in " : " things need you, in ") + names + ".";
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
  function pillDraw() {
    var needs = needing(), running = (HOME && HOME.running || []).length, tone, words;
    var working = live.state === "working";
    var busy = (working ? 1 : 0) + runningElsewhere();
    if (conn === "connecting" && !HOME && !live.state) { tone = "loading"; words = "connecting\u2026"; }
    else if (conn === "lost") { tone = "error"; words = "not answering"; }
    else if (live.state === "needs") { tone = "needs"; words = "needs you \u00b7 " + (folderName || "this folder"); }
    else if (needs.length) { tone = "needs"; words = needs.length === 1 ? "needs you \u00b7 " + needs[0].folder : needs.length + " need you"; }
    else if (busy) { tone = "working"; words = (busy === 1 ? "working" : busy + " at work") + (working && live.steps ? " \u00b7 step " + live.steps : ""); }
    else if (live.state === "done") { tone = "done"; words = "done" + (freePlace(live.place) ? " \u00b7 free" : ""); }
    else if (live.state === "error") { tone = "error"; words = "went wrong"; }
    else if (live.state === "stopped") { tone = "quiet"; words = "stopped"; }
    else { tone = "quiet"; words = "all quiet"; }
    pill.setAttribute("data-tone", tone);
    pillWords.textContent = words;
    void running;
  }
  pill.addEventListener("click", function () {
    if (live.state === "needs") return openThing("live", true);
    var needs = needing();
    if (needs.length) return openThing("w:" + needs[0].path, true);
    ask({ chip: "needs" }, "What needs me?");
  });

  // ---- the rail and its peeks ----
  function railDraw(list9) {
    railList.textContent = "";
    var letters = initials(list9);
    list9.forEach(function (t, i) {
      var b = button(letters[i], "t-" + t.state + (openKey === t.key ? " marked" : ""));
      var label = t.name + ", " + LABELS[t.state];
      b.setAttribute("aria-label", label);
      b.setAttribute("data-tip", label);
      b.setAttribute("data-tip-side", "right");
      b.setAttribute("data-key", t.key);
      b.appendChild(el("span", "dot"));
      b.appendChild(faceCanvas(t.key === "live" && t.state === "working" && live.doing === "thinking" ? "thinking" : FACE_OF[t.state] || "idle",
                               "r:" + t.key, 28, 21));
      b.addEventListener("click", function () { openThing(t.key, true); });
      b.addEventListener("mouseenter", function () { peekShow(t.key, b); });
      b.addEventListener("mouseleave", function () { peekHide(); });
      railList.appendChild(b);
    });
    railHome.className = !openKey && !wbOpen ? "marked" : "";
    var pulse = !hasTask() && !others().length && !startCard && conn === "live";
    railNew.className = pulse ? "pulse" : "";
  }
  railHome.addEventListener("click", function () { closeThing(); });
  railNew.addEventListener("click", function () { openStart(""); });
  railSet.addEventListener("click", function (e) { e.stopPropagation(); panelToggle(); });
  searchButton.addEventListener("click", function () { paletteOpen(); });
  function peekShow(key, by) {
    clearTimeout(peekTimer);
    var t = thingOf(key);
    if (!t) return;
    peekKey = key;
    peek.textContent = "";
    peek.setAttribute("data-key", key);
    peek.appendChild(faceCanvas(FACE_OF[t.state] || "idle", key, 112, 84));
    peek.appendChild(el("div", "name", t.name));
    peek.appendChild(el("div", "task", t.words));
    peek.appendChild(el("div", "now", t.now));
    peek.appendChild(el("div", "when", LABELS[t.state] + (t.when ? " \u00b7 " + t.when : "")));
    var acts = el("div", "acts");
    var open = button("Open");
    open.addEventListener("click", function () { openThing(key, true); });
    acts.appendChild(open);
    if (key === "live" && t.state === "needs") cardButtons(acts);
    if (key === "live" && t.state === "working" && canAct) {
      var stop = button("Stop after this step");
      stop.addEventListener("click", function () { stopAfterStep(); peekHide(true); });
      acts.appendChild(stop);
    }
    peek.appendChild(acts);
    peek.hidden = false;
    var r = by.getBoundingClientRect();
    var top = Math.max(68, Math.min(r.top, window.innerHeight - 12 - peek.offsetHeight));
    peek.style.top = Math.round(top) + "px";
  }
  function peekHide(now) {
    clearTimeout(peekTimer);
    if (now) { peek.hidden = true; peekKey = null; return; }
    peekTimer = setTimeout(function () { peek.hidden = true; peekKey = null; }, 200);
  }
  peek.addEventListener("mouseenter", function () { clearTimeout(peekTimer); });
  peek.addEventListener("mouseleave", function () { peekHide(); });
  function actToast(name, body) {
    if (!canAct) { say(WATCH_ONLY); return; }
    window.tovrinAct(name, body || {}).then(function (a) {
      toast(sentence(a.ok ? (a.said || "sent") : (a.why || a.said || "that didn't go through")));
    }, function () { toast("That didn't reach tovrin code."); });
  }

  // ---- who sees this window ----
  function panelDraw() {
    privacyWhere.textContent = "What you write here goes " + sentTo() + ": a message to the task like any it reads, and " +
      "what you type to me with your woods' records. The chips answer from the records alone, on this computer.";
    connLine.setAttribute("data-conn", conn);
    connWords.textContent = conn === "live" ? "connected to tovrin code" : conn === "lost" ? "tovrin code isn't answering" : "connecting\u2026";
  }
  function panelToggle(open) {
    panelOpen = open === undefined ? !panelOpen : open;
    settings.hidden = !panelOpen;
    if (panelOpen) panelDraw();
  }
  document.addEventListener("click", function (e) {
    if (panelOpen && !settings.contains(e.target) && e.target !== railSet) panelToggle(false);
  });

  // ---- the palette ----
  var palItems = [], palAt = 0;
  function paletteItems(text) {
    var T = window.tovrinTask, groups = [];
    var jump = things().map(function (t) {
      return { label: t.name, sub: t.words, run: function () { openThing(t.key, true); } };
    });
    groups.push(["Jump to", jump]);
    var does = [{ label: "Give tovrin code a job", sub: "it becomes a card first", key: "/", run: function () { openStart(""); } }];
    var files = 0;
    if (T) T.turns.forEach(function (t) { files += Object.keys(t.files || {}).length; });
    if (hasTask()) does.push({ label: wbOpen ? "Close the workbench" : "Open the workbench", key: "W",
                               sub: (folderName || "this folder") + ": who, what, and with what", run: function () { wbToggle(); } });
    if (pagesOf(T).length) does.push({ label: "See the page", sub: pagesOf(T)[0].path, run: function () { showView("preview"); } });
    if (files) does.push({ label: "Review the changes", sub: plural(files, "file", "files") + " in this task", run: function () { showView("changes"); } });
    if (hasTask()) does.push({ label: "What the next step sends", sub: "leave a result out, or keep a file in", run: function () { showView("context"); } });
    if (live.state === "working" && canAct)
      does.push({ label: "Stop after this step", sub: "it finishes this step whole", run: stopAfterStep });
    if (live.state === "done" && canAct)
      does.push({ label: "Undo this turn", sub: "its changes to your files go back", run: function () { confirmAct("undo"); } });
    does.push({ label: "Who sees this window", sub: "where your words go", run: function () { panelToggle(true); } });
    groups.push(["Do", does]);
    groups.push(["Ask", [
      { label: "What needs me?", sub: "from your woods' records", run: function () { ask({ chip: "needs" }, "What needs me?"); } },
      { label: "What changed today?", sub: "from your woods' records", run: function () { ask({ chip: "today" }, "What changed today?"); } },
      { label: "Show me around", sub: "a short tour", run: function () { ask({ chip: "tour" }, "Show me around"); } }]]);
    var wanted = String(text || "").toLowerCase();
    groups = groups.map(function (g) {
      return [g[0], g[1].filter(function (i) {
        return !wanted || (i.label + "\n" + (i.sub || "")).toLowerCase().indexOf(wanted) >= 0;
      })];
    }).filter(function (g) { return g[1].length; });
    var typed = String(text || "").trim();
    if (typed) {
      var quoted = "\u201c" + typed + "\u201d";
      groups.push(["", [readsAsJob(typed)
        ? { label: "Give this job", sub: quoted, run: function () { openStart(typed); } }
        : { label: "Ask the assistant", sub: quoted, run: function () { ask({ text: typed }, typed); } }]]);
    }
    return groups;
  }
  // Opens the live task on one of its views (the workbench gives way to it).
  function showView(name) {
    openThing("live", true, function () {
      if (wbOpen) { wbOpen = false; store("wb", false); }
      view = name;
      draw();
    });
  }
  function paletteDraw() {
    palList.textContent = "";
    palItems = [];
    paletteItems(palette.text).forEach(function (g) {
      if (g[0]) palList.appendChild(el("div", "group", g[0]));
      g[1].forEach(function (i) {
        var n = palItems.length;
        var r = el("div", "item" + (n === palAt ? " sel" : ""));
        r.setAttribute("role", "option");
        r.appendChild(el("span", "label", i.label));
        if (i.sub) r.appendChild(el("span", "sub", i.sub));
        if (i.key) r.appendChild(el("kbd", "", i.key));
        r.addEventListener("mousemove", function () { if (palAt !== n) { palAt = n; paletteDraw(); } });
        r.addEventListener("click", function () { paletteRun(n); });
        palList.appendChild(r);
        palItems.push(i);
      });
    });
    if (!palItems.length) palList.appendChild(el("div", "none", "Nothing matches."));
  }
  function paletteOpen() {
    peekHide(true);
    palette = { text: "" };
    palAt = 0;
    palInput.value = "";
    pal.hidden = palScrim.hidden = false;
    paletteDraw();
    palInput.focus();
  }
  function paletteClose() {
    if (!palette) return;
    palette = null;
    pal.hidden = palScrim.hidden = true;
  }
  function paletteRun(n) {
    var i = palItems[n];
    paletteClose();
    if (i) i.run();
  }
  palInput.addEventListener("input", function () { palette.text = palInput.value; palAt = 0; paletteDraw(); });
  palScrim.addEventListener("click", paletteClose);

  // ---- the keyboard ----
  function inField(t) { return t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable); }
  document.addEventListener("keydown", function (e) {
    var k = e.key;
    if ((e.metaKey || e.ctrlKey) && (k === "k" || k === "K")) { e.preventDefault(); return palette ? paletteClose() : paletteOpen(); }
    if (palette) {
      if (k === "Escape") { e.preventDefault(); paletteClose(); }
      else if (k === "ArrowDown") { e.preventDefault(); palAt = Math.min(palItems.length - 1, palAt + 1); paletteDraw(); }
      else if (k === "ArrowUp") { e.preventDefault(); palAt = Math.max(0, palAt - 1); paletteDraw(); }
      else if (k === "Enter") { e.preventDefault(); paletteRun(palAt); }
      return;
    }
    if (k === "Escape" && confirming) { e.preventDefault(); confirmDismiss(); return; }
    if (k === "Escape") {
      if (inField(e.target)) { e.target.blur(); return; }
      if (panelOpen) return panelToggle(false);
      if (!peek.hidden) return peekHide(true);
      if (view) { view = null; return draw(); }
      if (wbOpen) return wbToggle(false);
      if (openKey) return closeThing();
      return;
    }
    if (inField(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
    if (k === "/") { e.preventDefault(); composer.focus(); return; }
    // The waiting card's answers, by their first letters, as its buttons give them.
    var ANSWER = { y: "yes", e: "every_edit", a: "always", o: "outside", n: "no", s: "stop" };
    if (ANSWER[k] && cardKey(ANSWER[k])) { e.preventDefault(); return; }
    // The waiting plan's answers: make the changes, go ahead, start fresh, keep planning.
    var PLAN_KEY = { y: "ask", g: "go", f: "fresh", n: "keep" }, Tk = window.tovrinTask;
    if (PLAN_KEY[k] && Tk && Tk.plan && !Tk.question) { e.preventDefault(); followPlan(PLAN_KEY[k]); return; }
    if (k === "w" || k === "W") { if (hasTask()) { e.preventDefault(); wbToggle(); } return; }
    if (k === "[" || k === "]") {
      var all = things();
      if (!all.length) return;
      var at = -1;
      all.forEach(function (t, i) { if (t.key === openKey) at = i; });
      var next = k === "]" ? (at + 1) % all.length : at <= 0 ? all.length - 1 : at - 1;
      return openThing(all[next].key, true);
    }
    if (!openKey && (k === "ArrowDown" || k === "ArrowUp" || k === "j" || k === "k")) {
      var rows = Array.prototype.slice.call(list.querySelectorAll(".wood"));
      if (!rows.length) return;
      e.preventDefault();
      var now = rows.indexOf(document.activeElement);
      var down = k === "ArrowDown" || k === "j";
      var to = now < 0 ? (down ? 0 : rows.length - 1) : Math.max(0, Math.min(rows.length - 1, now + (down ? 1 : -1)));
      rows[to].focus();
    }
  });

  // ---- drawing ----
  var drawAsked = false, pressed = 0;
  document.addEventListener("pointerdown", function () { pressed = Date.now(); });
  document.addEventListener("pointerup", function () { pressed = 0; });
  function schedule() {
    if (drawAsked) return;
    drawAsked = true;
    (window.requestAnimationFrame || function (f) { return setTimeout(f, 16); })(function () {
      drawAsked = false;
      if (pressed && Date.now() - pressed < 1500) { setTimeout(schedule, 250); return; }
      draw();
    });
  }
  function draw() {
    if (wantLive && hasTask() && Date.now() - wantLive < 10000) { openKey = "live"; wantLive = 0; }
    var all = things();
    if (openKey && !all.some(function (t) { return t.key === openKey; })) openKey = null;
    if (wbOpen && (!hasTask() || !window.tovrinTask)) wbOpen = false;
    document.documentElement.classList.toggle("wl-open", !!openKey);
    followTask();
    greeting();
    pillDraw();
    railDraw(all.filter(function (t) { return t.key !== "new"; }).slice(0, 9));
    // What the person is typing and where survives the redraw.
    var focused = document.activeElement, focusId = focused && focused.id && list.contains(focused) ? focused.id : null;
    var caret = focusId && focused.selectionStart !== undefined ? [focused.selectionStart, focused.selectionEnd] : null;
    var focusKey = focused && list.contains(focused) && focused.getAttribute ? focused.getAttribute("data-key") : null;
    list.textContent = "";
    endingPage = false;
    var earlier = false;
    all.forEach(function (t) {
      if (t.quiet && !earlier && !openKey) { list.appendChild(el("div", "earlier", "Earlier")); earlier = true; }
      list.appendChild(row(t));
    });
    if (focusId) {
      var back = document.getElementById(focusId);
      if (back) { back.focus(); if (caret && back.setSelectionRange) try { back.setSelectionRange(caret[0], caret[1]); } catch (x) { void x; } }
    } else if (focusKey) {
      var again = list.querySelector('[data-key="' + focusKey.replace(/["\\]/g, "") + '"]');
      if (again) again.focus();
    }
    empty.hidden = !(HOME || conn !== "connecting") || hasTask() || !!startCard || !!openKey ||
                   others().some(function (w) { var s = woodState(w); return s === "working" || s === "needs"; });
    if (panelOpen) panelDraw();
    if (peekKey && !peek.hidden) { var by = railList.querySelector('[data-key="' + peekKey.replace(/["\\]/g, "") + '"]'); if (by) peekShow(peekKey, by); }
    var open = openKey ? thingOf(openKey) : null;
    crumbMore.textContent = open ? " \u203a " + open.name + (wbOpen ? " \u203a workbench" : "") : "";
    var Tn = window.tovrinTask;
    if (companion) {
      companion.pause(wbOpen);
      var listening = document.activeElement === composer;
      companion.stance(openKey && !wbOpen ? (view === "preview" || view === "changes" ? "aside" : "small")
                       : listening || mood === "needs" || mood === "asking" ? "lean" : "stand");
      // While a thing is open the words fade from the column: the bubble has them.
      companion.compact(!!openKey && !wbOpen);
    }
    chipsDraw();
    composerDraw();
    bubbleDraw();
    if (Tn) { cornerDraw(Tn); frameDraw(Tn); wbDraw(Tn); }
    else { corner.hidden = true; pill.hidden = false; frameBox.hidden = true; wb.hidden = true; }
    var needs = needing().length + (live.state === "needs" ? 1 : 0);
    document.title = (needs ? "(" + needs + ") " : "") + "tovrin \u00b7 " + (open ? open.name : folderName || "Home");
  }

  // ---- what comes in ----
  function fetchHome() {
    fetch("home", { cache: "no-store", credentials: "omit" }).then(function (r) {
      if (!r.ok) return;
      return r.json().then(function (h) { if (h && typeof h === "object") { HOME = h; schedule(); } });
    }, function () {});
  }
  function fromTask(T) {
    conn = T.connection === "lost" ? "lost" : conn === "lost" ? "live" : T.connection || conn;
    // The task's state: what waits for the person first, then a turn not yet
    // under way, then how the turn ended, then a lost connection.
    var t = currentTurn(T);
    if (T.question || T.plan) live.state = "needs";
    else if (!T.started && !(t && t.steps.length)) live.state = T.busy ? "working" : null;
    else if (t && t.end) live.state = t.outcome === "done" ? "done" : STOPPED_OUTCOME[t.outcome] ? "stopped" : "error";
    else live.state = conn === "lost" ? "error" : "working";
    live.name = T.turns.length && T.turns[0].text ? T.turns[0].text : "";
    live.doing = T.doing;
    live.question = T.question || "";
    live.steps = T.order.length;
    live.model = T.model || "";
    live.place = T.place || "";
    live.waits = live.state !== "needs" ? "" : T.question ? "card" : "plan";
    schedule();
  }
  // The first words: the long hello once, then what the task is doing.
  function greet() {
    if (marks.indexOf("greeted") < 0) {
      say("Hello. I keep an eye on your woods, the folders tovrin code works in. Open one to watch it work, step by step; " +
          "W expands it to the whole window. Ask me anything, or tell me what to build.");
      if (canAct) window.tovrinAct("mark", { mark: "greeted" }).then(function () {}, function () {});
      marks.push("greeted");
    } else if (hasTask() && live.doing) say(cap(live.doing));
    else say("Hello. Tell me what to build, or open one of your woods.");
  }
  window.tovrinTaskChanged = fromTask;
  if (window.tovrinTask) fromTask(window.tovrinTask);
  draw();
  fetchHome();
  companionStart();
  setTimeout(function () { greet(); if (stored("wb", false) && hasTask()) wbToggle(true); }, 700);
  setInterval(function () { if (!document.hidden && conn !== "lost") fetchHome(); }, 10000);
  setInterval(function () { if (live.state === "working") schedule(); }, 1000);
  document.addEventListener("visibilitychange", function () { if (!document.hidden) fetchHome(); });
  window.addEventListener("resize", schedule);
})();
