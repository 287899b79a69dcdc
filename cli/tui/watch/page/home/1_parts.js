(function () {
  "use strict";
  function meta(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  }
  var folderName = meta("tovrin-folder");
  var marks = meta("tovrin-marks").split(/\s+/).filter(Boolean);
  var canAct = typeof window.tovrinAct === "function";
  // Every act answers {ok, status, why, said}: one that doesn't reach tovrin
  // code is a refusal in those words, and a run without a screen says what it
  // takes from here.
  var noScreen = false;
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
    "#skeleton .sk-card{border:1px solid var(--line);border-radius:12px;padding:12px 14px;margin:0 0 10px;background:var(--card)}" +
    "#skeleton .sk-line{height:10px;border-radius:5px;margin:8px 0;background:linear-gradient(90deg,var(--line),transparent,var(--line));background-size:200% 100%;animation:sk-shimmer 1.4s linear infinite}" +
    "#skeleton .sk-line:last-child{width:60%}@keyframes sk-shimmer{from{background-position:200% 0}to{background-position:-200% 0}}" +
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
  var hello = el("h2", "", "Hello.");
  hello.id = "hello";
  var line = el("p", "", "Connecting to tovrin code.");
  line.id = "hello-line";
  // While nothing has come yet: three cards of shimmering lines in the greeting's place.
  var skeleton = el("div");
  skeleton.id = "skeleton";
  skeleton.setAttribute("role", "status");
  skeleton.setAttribute("aria-label", "Loading your woods");
  for (var sk = 0; sk < 3; sk++) {
    var skCard = el("div", "sk-card");
    skCard.setAttribute("aria-hidden", "true");
    for (var skl = 0; skl < 3; skl++) skCard.appendChild(el("div", "sk-line"));
    skeleton.appendChild(skCard);
  }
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
  [topline, skeleton, hello, line, empty, bubble, list].forEach(function (p) { left.appendChild(p); });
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

