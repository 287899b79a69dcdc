  // ---- the open task: a trail of its steps over one surface ----
  // What the person picked in the trail: null (follow the live step), a step
  // number, "t:{turn}" (an earlier message), "h:{helper id}", "plan", "card"
  // or "done".
  var picked = null;
  var KIND_ICON = { read: "\u25a4", search: "\u2315", write: "\u270e", run: "\u25b6", plan: "\u2630", ask: "?", web: "\u25ce",
                    fork: "\u2442", think: "\u2026" };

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
  function keepAtEnd(box) { afterDraw(function () { var on = placed(box); on.scrollTop = on.scrollHeight; }); }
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
  // A command's first meaningful part: its escapes read back, past the cds,
  // the variables set for it and its redirections, its program without quotes
  // or folders.
  function commandWords(command) {
    var parts = entities(String(command || "")).replace(/\s+/g, " ").split(/&&|\|\||;|\|/)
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
      case "run": t = a.command || "a command"; break;
      case "ask": t = a.question; break;
      case "fetch": t = a.url; break;
      case "helper": case "sprout":
        t = a.job || (Array.isArray(a.jobs) ? a.jobs.map(jobText).filter(Boolean).join("; ") : "") || a.task; break;
      case "mcp": t = (a.server || "a server") + "'s " + (a.tool || "tool"); break;
      default: t = "";
    }
    if (t === undefined || t === null || typeof t === "object") return "";
    if (tool === "run") return commandWords(String(t));
    t = entities(String(t));
    if (tool === "read" || tool === "write" || tool === "edit" || tool === "tree") return lastPath(t);
    if (tool === "fetch") {
      try { var u = new URL(t); if (u.hostname) return u.hostname; } catch (x) { void x; }
      return Array.from(t).slice(0, 48).join("");
    }
    return cutTo(t, 60);
  }
  function callLine(c) {
    var a = c.arguments || {}, verb = callVerb(c.tool, a), target = callTarget(c.tool, a);
    return target ? verb + " " + target : verb;
  }
  // The task's model says what a call or a command does in these same words.
  window.tovrinCallLine = function (tool, a) { return callLine({ tool: tool, arguments: a || {} }); };
  window.tovrinCommandWords = commandWords;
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
      // The step's last command says what it did: the tests' outcome when it ran them.
      var r = s.ran[s.ran.length - 1];
      if (r.tests) return r.code === 0 && !r.timed_out && !r.stopped ? "Ran the tests: they pass" : "Ran the tests: some fail";
      return "Ran " + commandWords(r.command);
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
  // The step the surface shows, and the one the task went wrong on: the live
  // one, else the turn's last (none in a turn that has no step yet).
  function stepShown(T) {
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
    var nodes = [], t = currentTurn(T), wrong = live.state === "error" ? stepShown(T) : null;
    T.turns.slice(0, -1).forEach(function (u, i) {
      nodes.push({ key: "t:" + i, icon: "\u2709", title: "Your message: " + Array.from(String(u.text || "")).slice(0, 80).join(""), pick: "t:" + i,
                   steps: [] });
    });
    var steps = t ? t.steps.filter(function (n) { return T.steps[n]; }) : [];
    // A step's main act is changing files when it changed some and started no helper.
    function changesFiles(st) { return st.edits.length > 0 && !st.helpers.length; }
    for (var i = 0; i < steps.length; i++) {
      var s = T.steps[steps[i]];
      if (!changesFiles(s)) {
        nodes.push({ key: "s:" + s.n, kind: stepKind(s), icon: KIND_ICON[stepKind(s)] || KIND_ICON.think,
                     title: "step " + s.n + ": " + stepTitle(T, s), pick: s.n, steps: [s.n] });
        continue;
      }
      // Consecutive steps that change files are one pill.
      var run = [s];
      while (i + 1 < steps.length && changesFiles(T.steps[steps[i + 1]])) run.push(T.steps[steps[++i]]);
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
      // A node that arrives after the page settled moves in. The row is made
      // again on every pass, so until its motion (450 ms) is over a node keeps
      // it, carried on from where it was.
      if (trailAt.seen[n.key] === undefined) trailAt.seen[n.key] = settled && !reducedMotion ? Date.now() : 0;
      var movedFor = Date.now() - trailAt.seen[n.key];
      if (trailAt.seen[n.key] && movedFor < 450) {
        b.className += " arrive";
        b.style.animationDelay = -movedFor + "ms";
      }
      b.addEventListener("click", function (ev) {
        ev.stopPropagation();
        if (n.pick !== undefined) picked = n.live ? null : n.pick;
        figureLookAt(ev.currentTarget, 1200, "trail:" + n.key);
        draw();
      });
      row.appendChild(b);
    });
    // Scrolled to its end when it was there or is drawn the first time; else where the person left it.
    row.addEventListener("scroll", function (ev) {
      var on = ev.currentTarget, end = on.scrollLeft + on.clientWidth >= on.scrollWidth - 4;
      trailAt.left = on.scrollLeft;
      if (end) { trailAt.end = true; trailAt.auto = 0; }
      else if (Date.now() > trailAt.auto) trailAt.end = false;
    }, { passive: true });
    var first = !trailAt.drawn;
    trailAt.drawn = true;
    afterDraw(function () {
      var on = placed(row);
      if (!on.isConnected) return;
      on.scrollLeft = trailAt.left;
      if (!first && !trailAt.end) return;
      var to = Math.max(0, on.scrollWidth - on.clientWidth);
      trailAt.end = true;
      if (on.scrollLeft >= to - 1) return;
      // The scrolling it does itself doesn't count as the person leaving the end.
      if (on.scrollTo && !reducedMotion) { trailAt.auto = Date.now() + 900; on.scrollTo({ left: to, behavior: "smooth" }); }
      else on.scrollLeft = to;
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
    return m + " min" + (Math.floor(s % 60) ? " " + Math.floor(s % 60) + " s" : "");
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
    var b = x.html ? safeHtml(x.html, x) : markdownBox(x.text);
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
      if (html[i] !== undefined && html[i] !== null) { var h = safeHtml(html[i], c); h.className = "code"; r.appendChild(h); }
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
              : c.ok === false ? (c.tool === "fetch" ? "not read" : "didn't work") + (c.summary ? ": " + cutTo(c.summary, 80) : "")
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
    var s = T.steps[n], box = el("div", "step-surface"), now = stepShown(T) === n;
    var wrong = live.state === "error" && now, isLive = T.step === n && !wrong;
    var thinking = T.thinking || T.doing === "thinking" || T.doing === "waiting for the model's first word";
    box.setAttribute("data-step", String(n));
    var head = el("div", "head");
    head.appendChild(el("span", "label" + (isLive ? " live" : wrong ? " bad" : ""), (isLive ? "now \u00b7 step " : wrong ? "stopped \u00b7 step " : "step ") + n));
    if (s.start && isLive) head.appendChild(ticking("span", "time", "since", s.start));
    else if (s.start && s.end) head.appendChild(el("span", "time", durationWords(s.end - s.start)));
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
    // Writes show as diffs, runs as terminal blocks and helpers as the helpers'
    // list; every other call (an MCP tool's too) is listed, and any that failed.
    var calls = s.calls.filter(function (c) {
      return !(c.kind === "write" || c.kind === "fork" || c.tool === "run") || c.ok === false || c.cut;
    });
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
    // A row that arrives after the page settled comes in; made again on every
    // pass, it keeps its motion (900 ms) until that is over, from where it was.
    if (seen[t.key] === undefined) seen[t.key] = Date.now() - startedAt > 1500 && !reducedMotion ? Date.now() : 0;
    var cameFor = Date.now() - seen[t.key];
    if (seen[t.key] && cameFor < 900) {
      r.className += " arrive";
      r.style.animationDelay = -cameFor + "ms";
    }
    r.appendChild(faceCanvas(thingFace(t), t.key, 112, 84));
    // Its end part: what waits answered in place, else its state (or, quiet, when).
    var end = el("span", "end");
    if (t.key === "live" && live.state === "needs") waitingButtons(end, true);
    if (!end.children.length) {
      if (t.quiet && t.at) end.appendChild(ticking("span", "", "ago", t.at));
      else end.textContent = t.quiet ? t.when : LABELS[t.state];
    }
    r.appendChild(end);
    r.appendChild(el("div", "name", t.name));
    r.appendChild(el("div", "task", t.words));
    r.appendChild(el("div", "now", t.now));
    r.addEventListener("click", function (ev) { if (!ev.target.closest(".body")) openThing(t.key); });
    r.addEventListener("keydown", function (ev) {
      if (ev.target !== ev.currentTarget) return;
      if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); openThing(t.key); }
    });
    if (openKey === t.key)
      r.appendChild(t.key === "new" ? startBody() : t.key === "live" ? trail() : woodBody(t.wood));
    else if (closedAt[t.key] && Date.now() - closedAt[t.key] < 700) {
      // A row just closed keeps what its body showed for a moment, inert, as it folds away.
      var was = null;
      Array.prototype.forEach.call(list.children, function (n) {
        if (n.getAttribute("data-key") === t.key) was = n.querySelector(":scope > .body");
      });
      if (was) {
        var kept = was.cloneNode(true);
        kept.classList.add("closing");
        kept.setAttribute("aria-hidden", "true");
        kept.setAttribute("inert", "");
        r.appendChild(kept);
      }
    }
    return r;
  }
  // When each row last closed: its body goes 700 ms after.
  var closedAt = {}, lastOpen = null;
  function rowsClosing() {
    if (lastOpen && lastOpen !== openKey) {
      closedAt[lastOpen] = Date.now();
      setTimeout(schedule, 720);
    }
    if (openKey) delete closedAt[openKey];
    lastOpen = openKey;
  }

  // ---- the workbench, the task's views, the plan and the helpers ----
  function stored(name, fallback) {
    try { var v = window.localStorage.getItem("tovrin.vesk." + name); return v === null ? fallback : JSON.parse(v); }
    catch (x) { return fallback; }
  }
  function store(name, value) { try { window.localStorage.setItem("tovrin.vesk." + name, JSON.stringify(value)); } catch (x) { void x; } }
  var wbOpen = false, wbWho = "lead", wbFile = null, view = null, pickedPage = null;
  // Set once the workbench is opened or closed in this load: the choice kept
  // from the last load is then no longer what the person wants.
  var wbChosen = false;
  var previewBase = meta("tovrin-preview"), versionsBase = meta("tovrin-versions");
  // The page's own frame shows only the preview or a kept version.
  function frameAllowed(address) {
    return [previewBase, versionsBase].some(function (base) {
      return base && String(address).indexOf(base.replace(/\/?$/, "/")) === 0;
    });
  }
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
  // From 1,000 thousands with one decimal and "k", without the decimal from 10,000; below, the nearest whole number.
  function kilo(n) { n = Number(n) || 0; return n >= 1000 ? (n / 1000).toFixed(n >= 10000 ? 0 : 1) + "k" : String(Math.round(n)); }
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
      else if (html[i] !== undefined && html[i] !== null) { var h = safeHtml(html[i], e); h.className = "code"; row.appendChild(h); }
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
        // Cut by characters, so one outside the BMP is never split.
        var name = Array.from(String(p.label || p.path || p.kind || "part"));
        name = name.length > 41 ? name.slice(0, 41).join("") + "\u2026" : name.join("");
        var r = el("div", "part" + (p.dropped ? " out" : ""));
        r.setAttribute("data-part", String(p.key || ""));
        r.appendChild(el("span", "name", name));
        var bar = el("span", "bar");
        bar.style.width = (p.dropped ? 0 : Math.max(2, Math.round(100 * (p.tokens || 0) / most))) + "%";
        r.appendChild(bar);
        r.appendChild(el("span", "tokens", p.dropped ? "left out" : kilo(p.tokens)));
        // A file read at a step (kind "file", carrying its call) is kept in
        // by its path; a result left out is put back by the drop it took.
        var file = p.kind === "file" && p.path && !p.dropped;
        var action = p.pinned ? ["let go", "unpin"] : file ? ["keep in", "pin"]
                   : p.call || p.kind === "result" ? [p.dropped ? "put back" : "leave out", "drop"]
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
    var text = Array.from(String(d.text || "").replace(/\?v=\d+(?=:\d)/g, "")).slice(0, 300).join("");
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
    // The preview shows the page picked in its bar, else the newest; the ending always the newest.
    var path = view === "preview" && pickedPage && pages.some(function (p) { return p.path === pickedPage; }) ? pickedPage : pages[0].path;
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
    own.rel = "noopener noreferrer";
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
    if (!frameAllowed(address)) { frameBox.hidden = true; return; }
    frameAt = address;
    if (frame) frame.remove();
    frame = el("iframe");
    frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-forms allow-modals allow-pointer-lock");
    frame.setAttribute("referrerpolicy", "no-referrer");
    frameBox.insertBefore(frame, frameSays);
    frame.title = "The page it wrote";
    frame.src = address;
  }
  function previewView(T) {
    var box = el("div", "view preview");
    if (!previewBase || !pagesOf(T).length) box.appendChild(el("p", "", "When tovrin code writes a web page in this folder, it shows here, live."));
    else box.appendChild(el("div", "label", "the page \u00b7 " + (live.state === "working" ? "live" : "as it is now")));
    (T.pagesMoved || []).forEach(function (m) {
      box.appendChild(el("p", "moved", m.path + " isn't shown: it lies in " + m.to + (m.why ? ", " + m.why : "")));
    });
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
    box.appendChild(ticking("span", "when", "ago", p.at, "planned "));
    box.appendChild(el("h3", "", "Here's the plan. Untick a step to leave it out."));
    p.steps.forEach(function (s, i) {
      var r = el("label", "plan-step"), c = el("input");
      c.type = "checkbox";
      c.checked = !p.out[i];
      c.setAttribute("data-plan-step", String(i));
      c.addEventListener("change", function (ev) { p.out[i] = !ev.currentTarget.checked; draw(); });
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
    if (!canAct) { say(WATCH_ONLY); return; }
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
        toast(said + " \u00b7 " + taskFolder());
      }
    }, function () { failed({ why: "that didn't reach tovrin code" }); });
  }
