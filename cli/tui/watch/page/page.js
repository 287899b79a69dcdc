(function () {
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
    frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-forms allow-modals allow-pointer-lock");
    frame.setAttribute("referrerpolicy", "no-referrer");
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
