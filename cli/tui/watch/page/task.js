(function () {
  "use strict";
  function fresh() {
    return { started: false, name: "", folder: "", model: "", place: "", mode: "", budget: 0,
             turns: [], steps: {}, order: [], step: null, doing: "", busy: false, thinking: false,
             output: [], call: null, question: null, lastError: "", trimmed: false, outcome: null,
             helpers: {}, helperOrder: [], plan: null, following: null, ctx: null, pages: [], pagesMoved: [], versions: 0, pageSays: [],
             card: null, msgs: [], retry: null, heardAt: 0, connection: "connecting" };
  }
  var T = fresh();
  window.tovrinTask = T;
  function changed() { if (typeof window.tovrinTaskChanged === "function") window.tovrinTaskChanged(T); }
  function lastPart(p) { p = String(p || "").replace(/\/+$/, ""); var i = p.lastIndexOf("/"); return i >= 0 ? p.slice(i + 1) : p; }
  function turn() {
    if (!T.turns.length) T.turns.push({ text: "", start: 0, end: 0, steps: [], outcome: null, answer: "", answer_html: "", files: {} });
    return T.turns[T.turns.length - 1];
  }
  // A new message of the person: the turn's helpers, the call being written
  // and the output go; a waiting plan is answered by the words, and a
  // followed plan whose steps are all done is put away.
  function newTurn() {
    T.helpers = {}; T.helperOrder = []; T.call = null; T.output = []; T.step = null; T.plan = null; T.msgs = [];
    if (T.following && T.following.steps.every(function (p) { return p.state === "done"; })) T.following = null;
  }
  function args(a) {
    if (typeof a === "string") { try { a = JSON.parse(a); } catch (err) { a = {}; } }
    return a && typeof a === "object" ? a : {};
  }
  // Words that only say the task waits, which the model's thinking replaces.
  function waitingWords(d) {
    d = String(d || "");
    return !d || d.indexOf("waiting for the model") === 0 || d === "sending your message" || d === "thinking" ||
           /: trying again$/.test(d);
  }
  function helperOf(id) { return T.helpers[String(id)] || null; }
  // What a tool does, for the trail's icons and for grouping a step's calls.
  var KINDS = { read: "read", tree: "read", search: "search", edit: "write", write: "write", apply_patch: "write",
                run: "run", mcp: "run", plan: "plan", ask: "ask", fetch: "web", helper: "fork", sprout: "fork" };
  function kindOf(tool) { return Object.prototype.hasOwnProperty.call(KINDS, tool) ? KINDS[tool] : "think"; }
  function nextStep() { return T.order.reduce(function (m, n) { return Math.max(m, Number(n) || 0); }, 0) + 1; }
  // A wait before trying again, from a note's words: why it waits and for how long.
  function retryOf(message) {
    var m = /trying again in ([\d,.]+) ?(ms|s)\b/.exec(message);
    if (!m) return null;
    var wait = Number(m[1].replace(/,/g, "")) * (m[2] === "s" ? 1000 : 1), before = message.slice(0, m.index).toLowerCase();
    if (!isFinite(wait)) return null;
    var words = /429|rate[ _-]limit|too many requests/.test(before) ? "rate-limited"
              : /can't be reached|cannot be reached|isn't answering|connection refused|nothing is listening|timed out/.test(before)
                ? "the model can't be reached" : "the step didn't finish";
    return { wait: wait, words: words };
  }
  function stepOf(n, at) {
    if (!T.steps[n]) {
      T.steps[n] = { n: n, start: at, end: 0, calls: [], edits: [], ran: [], texts: [], cost: null, helpers: [], heard: [] };
      T.order.push(n);
      var t = turn();
      if (t.steps.indexOf(n) < 0) t.steps.push(n);
    }
    return T.steps[n];
  }
  function liveStep(at) { return T.step !== null ? T.steps[T.step] : stepOf(T.order.length ? T.order[T.order.length - 1] : 0, at); }
  // A command's first meaningful part and what a call does (its verb and
  // target, in lower case), in the trail's own words: the home's script, joined
  // after this one in page.js, gives both before any message is read.
  function commandWords(command) { return String(window.tovrinCommandWords(String(command || ""))); }
  function callWords(tool, a) { return String(window.tovrinCallLine(tool, a || {})).toLowerCase(); }
  function record(e, m, at) {
    switch (e.type) {
      case "task_started":
        T.started = true;
        T.name = e.name || e.task || "the task";
        T.folder = lastPart(e.folder);
        T.model = e.model_words || e.model || "";
        T.mode = e.mode || "";
        T.budget = e.budget_micro_credits || e.budget || 0;
        T.busy = true;
        if (!T.turns.length) newTurn();
        turn();
        break;
      case "step_started": {
        var s = stepOf(e.step, at);
        s.start = at;
        T.step = e.step;
        T.call = null;
        T.output = [];
        T.busy = true;
        T.doing = Date.now() - at < 5000 ? "waiting for the model's first word" : "thinking";
        // The messages sent meanwhile are read at this step's start.
        T.msgs.forEach(function (m) { if (!m.read) { m.read = true; m.step = e.step; } });
        s.heard = T.msgs.filter(function (m) { return m.step === e.step; }).map(function (m) { return m.text; });
        break;
      }
      case "text":
        if (String(e.text || "").trim()) liveStep(at).texts.push({ text: e.text, html: m.html || "" });
        break;
      case "tool_call":
        liveStep(at).calls.push({ id: e.id, tool: e.tool, kind: kindOf(e.tool), arguments: args(e.arguments), ok: null, summary: "",
                                  cut: false });
        T.doing = callWords(e.tool, args(e.arguments));
        T.call = null;
        break;
      case "tool_result":
        T.order.forEach(function (n) {
          T.steps[n].calls.forEach(function (c) { if (c.id === e.id) { c.ok = !!e.ok; c.summary = e.summary || ""; } });
        });
        break;
      case "edit": {
        // Past the live step, the edit goes with the turn's last step, else step 1.
        var mine = turn().steps;
        var st = T.step !== null ? T.steps[T.step] : stepOf(mine.length ? mine[mine.length - 1] : 1, at);
        var created = !!(e.created || e.new_file);
        st.edits.push({ path: e.path, created: created, added: e.added || 0, removed: e.removed || 0, html: m.highlighted || "",
                        lines: Array.isArray(e.lines) ? e.lines : [], at: at });
        var f = turn().files[e.path] || (turn().files[e.path] = { added: 0, removed: 0, created: created, edits: 0 });
        f.added += e.added || 0; f.removed += e.removed || 0; f.edits += 1;
        break;
      }
      case "testing": T.doing = "running the tests: " + commandWords(e.command); break;
      case "output":
        T.output.push(e.line || "");
        if (T.output.length > 60) T.output.shift();
        if (T.doing.indexOf("running") !== 0) T.doing = "running " + commandWords(e.command);
        break;
      case "ran":
        liveStep(at).ran.push({ command: String(e.command || ""), tests: !!e.tests, code: typeof e.code === "number" ? e.code : null,
                                seconds: Number(e.seconds) || 0, tail: Array.isArray(e.tail) ? e.tail.map(String) : [],
                                more: Number(e.more) || 0, timed_out: !!e.timed_out, stopped: !!e.stopped, sandboxed: !!e.sandboxed });
        T.output = [];
        break;
      case "question": T.question = e.what || e.tool || "a question"; T.doing = "waiting for your answer: " + T.question; break;
      case "step_done": {
        var d = T.steps[e.step] || liveStep(at);
        d.end = at;
        d.cost = e.cost_micro_usd ? { micro_usd: e.cost_micro_usd } : { micro_credits: e.cost_micro_credits || 0 };
        if (e.place) T.place = e.place;
        break;
      }
      case "note": {
        if (e.level === "error" || e.level === "warn") T.lastError = e.message || "";
        // Only a note heard as it happens starts the wait; one replayed from long ago is over.
        var wait = retryOf(String(e.message || ""));
        if (wait && Date.now() - at < 5000 && !turn().end) {
          T.retry = { until: at + wait.wait, words: wait.words };
          T.doing = wait.words + ": trying again";
        }
        break;
      }
      case "context": {
        T.ctx = T.ctx || { total: 0, window: 0, shares: null, map: null };
        T.ctx.total = e.total || 0;
        // The three totals as the session summed them: what it read, its instructions, the talk.
        if (e.shares && typeof e.shares === "object")
          T.ctx.shares = { read: Number(e.shares.read) || 0, instructions: Number(e.shares.instructions) || 0,
                           talk: Number(e.shares.talk) || 0 };
        if (typeof e.room === "number") T.ctx.room = e.room;
        break;
      }
      case "context_map":
        T.ctx = T.ctx || { total: 0, window: 0, shares: null, map: null };
        if (e.window) T.ctx.window = e.window;
        T.ctx.total = e.total || T.ctx.total;
        if (typeof e.room === "number") T.ctx.room = e.room;
        T.ctx.map = Array.isArray(e.parts) ? e.parts : [];
        break;
      case "helper_started": {
        var id = String(e.helper);
        if (!T.helpers[id]) T.helperOrder.push(id);
        var from = e.step || T.step || (T.order.length ? T.order[T.order.length - 1] : 1);
        // Its number is the task's count of helpers, which goes on across the
        // person's messages; its place in this message's list is only its order.
        var number = Number(e.helper), order = T.helperOrder.indexOf(id) + 1;
        T.helpers[id] = { id: id, order: order, n: number > 0 && Math.floor(number) === number ? number : order, kind: e.kind || "", job: e.job || "", writes: !!e.writes,
                          model: e.model || "", step: from, steps: [], outcome: null, report: "", cost: 0, read: 0,
                          start: at, end: 0 };
        var hs = stepOf(from, at);
        if (hs.helpers.indexOf(id) < 0) hs.helpers.push(id);
        T.doing = (e.kind || "helper " + T.helpers[id].n) + " at work: " + (e.job || "");
        break;
      }
      case "helper_step": {
        var h = helperOf(e.helper);
        if (!h) break;
        h.steps.push({ doing: e.doing || "", at: at });
        var read = e.tokens && Number(e.tokens.read) || 0;
        if (read > h.read) h.read = read;
        h.cost += e.cost_micro_credits || 0;
        break;
      }
      case "helper_done": {
        var hd = helperOf(e.helper);
        if (!hd) break;
        hd.outcome = e.outcome || "done";
        hd.report = e.report || "";
        hd.end = at;
        break;
      }
      case "plan": {
        var steps = (Array.isArray(e.steps) ? e.steps : []).map(function (p) {
          return typeof p === "string" ? { step: p, state: "next" } : { step: String(p.step || ""), state: p.state || "next" };
        }).filter(function (p) { return p.step; });
        if (e.following) { T.following = { steps: steps }; T.plan = null; }
        else if (steps.length) T.plan = { steps: steps, out: {}, at: at, busy: false, why: "" };
        break;
      }
      case "task_done": {
        var t = turn();
        t.end = at;
        t.outcome = e.outcome || "done";
        T.outcome = t.outcome;
        if (String(e.answer || "").trim()) { t.answer = e.answer; t.answer_html = m.answer_html || ""; }
        else {
          for (var i = t.steps.length - 1; i >= 0 && !t.answer; i--) {
            var texts = T.steps[t.steps[i]].texts;
            if (texts.length) { t.answer = texts[texts.length - 1].text; t.answer_html = texts[texts.length - 1].html; }
          }
        }
        T.order.forEach(function (n) { T.steps[n].calls.forEach(function (c) { if (c.ok === null) c.cut = true; }); });
        T.busy = false; T.step = null; T.thinking = false; T.question = null; T.card = null; T.retry = null;
        T.call = null; T.output = []; T.doing = "";
        break;
      }
      default: return false;
    }
    return true;
  }
  function message(m) {
    if (!m || typeof m !== "object") return;
    var at = typeof m.at === "number" ? m.at : Date.now();
    switch (m.kind) {
      case "hello": T = fresh(); T.connection = "live"; window.tovrinTask = T; break;
      // The card the session waits on, until its answer (here or in the
      // terminal) or the turn's end settles it.
      case "card":
        T.card = { n: m.card, what: String(m.what || ""), question: m.question || null,
                   answers: Array.isArray(m.answers) ? m.answers : [], at: at };
        if (!T.question) T.question = T.card.what || "a question";
        break;
      case "card_done":
        if (!T.card || T.card.n !== m.card) break;
        T.card = null;
        T.question = null;
        if (T.doing.indexOf("waiting for your answer") === 0) T.doing = "";
        break;
      case "trimmed": T.trimmed = true; break;
      case "event": if (m.event && typeof m.event === "object") record(m.event, m, at); break;
      case "you":
        if (m.joining) { joined(String(m.text || "")); break; }
        var t = T.turns.length ? T.turns[T.turns.length - 1] : null;
        newTurn();
        if (t && !t.end && !t.steps.length) t.text = m.text || "";
        else T.turns.push({ text: m.text || "", start: at, end: 0, steps: [], outcome: null, answer: "", answer_html: "", files: {} });
        T.busy = true; T.doing = "sending your message";
        break;
      case "partial":
        T.busy = true;
        T.retry = null;
        // A call being written shows once its last lines come as a list.
        // Its words are what it is doing without the line count the lines already show.
        if (m.part === "call" && Array.isArray(m.last)) {
          var words = String(m.doing || "").replace(/ \u00b7 [\d,]+ lines?$/, "");
          T.call = { tool: m.tool, path: m.path, count: m.lines, last: m.last,
                     html: Array.isArray(m.last_html) ? m.last_html : [], words: words };
          T.doing = words || (m.path ? "writing " + m.path : "writing a call to " + (m.tool || "a tool")); }
        else if (m.part === "thinking") { T.thinking = true; if (waitingWords(T.doing)) T.doing = "thinking"; }
        else if (m.part === "text") { T.thinking = false; T.doing = "writing its answer"; }
        break;
      // The question record's words, when it came, say more than the card's few.
      case "question": if (!T.question) T.question = m.what || "a question"; T.doing = "waiting for your answer: " + (m.what || "a question"); break;
      case "idle": T.busy = false; break;
      case "status":
        if (m.mode) T.mode = m.mode;
        if (typeof m.budget_micro_credits === "number") T.budget = m.budget_micro_credits;
        if (m.window) { T.ctx = T.ctx || { total: 0, window: 0, shares: null, map: null }; T.ctx.window = m.window; }
        break;
      case "pages":
        T.pages = (Array.isArray(m.here) ? m.here : []).filter(function (p) { return p && p.path; })
          .map(function (p) { return { path: String(p.path), at: Number(p.at) || 0 }; })
          .sort(function (a, b) { return b.at - a.at; });
        // Pages the preview can't serve, with where they lie and why.
        T.pagesMoved = (Array.isArray(m.moved) ? m.moved : []).filter(function (p) { return p && p.path && p.to; })
          .map(function (p) { return { path: String(p.path), to: String(p.to), why: String(p.why || "") }; });
        break;
      case "version": T.versions += 1; T.pageSays = []; break;
      case "using": T.model = m.model || T.model; T.place = m.place || T.place; break;
      default: return;
    }
    // When the last line was heard: a state change within moments of it is
    // news, one replayed from the stream's start is not.
    T.heardAt = at;
    changed();
  }
  // A message joining the running step: one already listed (sent from here)
  // is read now; another is listed as read at that step.
  function joined(text) {
    var at = T.step !== null ? T.step : nextStep();
    var same = T.msgs.filter(function (x) { return x.text.trim() === text.trim(); });
    var m = same.filter(function (x) { return !x.read; })[0] || same[0];
    if (m) { m.read = true; m.step = at; }
    else T.msgs.push(m = { text: text, read: true, step: at });
    var s = T.steps[at];
    if (s && s.heard.indexOf(m.text) < 0) s.heard.push(m.text);
  }
  window.tovrinTaskRead = message;
  // A message the person sends while the task works is listed at once, unread,
  // for the next step; the function returned takes it back (the send failed).
  window.tovrinTaskSending = function (text) {
    var m = { text: String(text || ""), read: false, step: nextStep() }, listed = T;
    T.msgs.push(m);
    changed();
    return function () {
      var i = listed.msgs.indexOf(m);
      if (i >= 0 && !m.read) { listed.msgs.splice(i, 1); changed(); }
    };
  };
  var errors = 0;
  function connect() {
    if (typeof EventSource !== "function") return;
    var source = new EventSource("events");
    source.onopen = function () {
      errors = 0;
      if (T.connection !== "live") { T.connection = "live"; changed(); }
    };
    source.onmessage = function (m) {
      errors = 0;
      T.connection = "live";
      var w;
      try { w = JSON.parse(m.data); } catch (err) { return; }
      message(w);
    };
    source.onerror = function () {
      if (++errors < 3) return;
      T.connection = "lost";
      source.close();
      changed();
      setTimeout(connect, 15000);
    };
  }
  connect();
})();
