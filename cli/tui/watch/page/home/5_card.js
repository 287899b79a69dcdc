  // ---- the card waiting, the ending, and the ending that went wrong ----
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
  function cardArming(c) { return !!c && !c.done && (!c.came || Date.now() - c.came < 400); }
  function cardReady(c) { return canAct && !c.busy && !c.done && cardArmed(c); }
  // The step now: the live one, else the highest seen (at least 1); the next
  // is the highest seen plus one.
  function stepNow(T) {
    if (T.step !== null && T.step !== undefined) return T.step;
    return Math.max(1, stepHighest(T));
  }
  function stepNext(T) { return stepHighest(T) + 1; }
  function stepHighest(T) { return T.order.reduce(function (m, n) { return Math.max(m, Number(n) || 0); }, 0); }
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
        var t = toast(label + " \u00b7 " + taskFolder() + (a.status === 202 ? " \u00b7 the terminal hasn't said yet" : ""));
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
  // The card lists its pictures, one name each (a count is read too).
  function picturesOf(x) { return Array.isArray(x.pictures) ? x.pictures : []; }
  function picturesWords(p) { var n = Array.isArray(p) ? p.length : Number(p) || 0; return plural(n, "picture", "pictures"); }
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
      details: function (x, box) { picturesOf(x).forEach(function (name) { box.appendChild(el("p", "picture", String(name))); }); }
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
    box.appendChild(ticking("span", "when", "ago", c.at, "asked "));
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
      field.addEventListener("input", function (e) { c.words = e.currentTarget.value; });
      field.addEventListener("keydown", function (e) {
        if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); cardAnswer(c, "words", e.currentTarget.value); }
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
      reasonField.addEventListener("input", function (e) { c.reason = e.currentTarget.value; });
      reasonField.addEventListener("keydown", function (e) {
        if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); cardAnswer(c, "no", e.currentTarget.value); }
      });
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
    if (t.answer_html) { var h = safeHtml(t.answer_html, t); h.className = "answer-text said-html"; return h; }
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
    if (t.end) box.appendChild(ticking("span", "when", "ago", t.end));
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
      said.appendChild(el("pre", "error", Array.from(String(T.lastError)).slice(0, 400).join("")));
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
      if (ableToAct()) more.push(["Stop after this step", stopAfterStep]);
    } else if (live.state === "done") {
      if (pages) more.push(["See the page", function () { view = "preview"; }]);
      if (files) more.push(["Review " + plural(files, "file", "files"), function () { view = "changes"; }]);
      if (ableToAct()) more.push(["Start another", function () { openStart("", (thisWood() || {}).path); }]);
    } else if ((live.state === "stopped" || (live.state === "error" && currentTurn(T) && currentTurn(T).end)) && ableToAct()) {
      // A task that isn't answering (its turn not ended) is offered nothing to send it.
      more.push(["Carry on", function () { tellTask(CARRY_ON); }]);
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
      var n = typeof p === "number" ? p : stepShown(T);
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
  corner.addEventListener("click", function () { wbToggle(true); });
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
  function leadNow(T) {
    if (live.state === "needs") return T.card ? cardInWords() : "The plan is ready.";
    if (live.state === "working") return cap(T.doing || "working");
    if (live.state === "done") return "Done";
    return T.outcome ? cap(outcomeWords(T.outcome)) : "Nothing yet";
  }
  function wbToggle(open) {
    open = open === undefined ? !wbOpen : open;
    if (open && !hasTask()) return;
    // Marked now, not in the transition's change, which runs a frame later.
    wbChosen = true;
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
    var back = button("Back to " + taskFolder(), "back");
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
    if (T.card) {
      var bar = el("div", "waits");
      bar.appendChild(spansInto(el("strong"), cardTitle(T.card)));
      bar.appendChild(el("span", "", " Nothing changes until you answer."));
      cardButtons(bar);
      main.appendChild(bar);
    } else if (T.plan) {
      var pbar = el("div", "waits");
      pbar.appendChild(el("strong", "", planLine(T.plan)));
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
    // Its label by the end's mood: ok when it reported back, bad when it failed, plain when stopped.
    var mood = end ? ({ done: "ok", error: "bad" })[end[0]] || "plain" : "live";
    box.appendChild(el("div", "label " + mood, helperName(h) + " \u00b7 " + (end ? end[1] : "step " + (h.steps.length + 1))));
    // While it works, the time since it started; once it ended, its steps.
    box.appendChild(end ? el("span", "time", plural(h.steps.length, "step", "steps")) : ticking("span", "time", "since", h.start || Date.now()));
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
        if (T.call.html[i] !== undefined) r.appendChild(safeHtml(T.call.html[i], T.call)); else r.textContent = String(l);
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

  scroll.appendChild(frameBox);

