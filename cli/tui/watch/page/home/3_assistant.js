  // ---- the assistant ----
  // The assistant's last words: the figure's, and the bubble's copy of them.
  // Unless the person's question is kept (the words answer it), it goes.
  var lastWords = "";
  function spoken(words, type, keepAsked) {
    lastWords = String(words || "");
    if (!keepAsked) youShow(null);
    if (companion) companion.say(lastWords, type);
    bubbleDraw();
  }
  // The person's question, shown above the assistant's words.
  function youShow(words) {
    you.textContent = "";
    you.hidden = words === null;
    if (words === null) return;
    you.appendChild(el("span", "who", "You"));
    you.appendChild(el("span", "words", words));
  }
  // Talking ends 1,400 ms after the typing does: the figure says when it has
  // typed the last letter; words it doesn't type end at once, and without the
  // figure the words' length at its pace stands in for the typing (in whole
  // characters, as the figure types them: one beyond the first plane is one).
  function talkFor(words, type) {
    var length = Array.from(String(words || "")).length, typed = type !== false && !reducedMotion && length > 0;
    return !typed ? 1400 : companion ? kTypingAtMost + length * 44 : 1400 + length * 22;
  }
  function say(words, cls, type) {
    moodSet("talking", talkFor(words, type));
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
    bubbleWords.textContent = "";
    bubbleActs.textContent = "";
    if (!on) { bubble.hidden = true; bubble.removeAttribute("data-kind"); return; }
    bubble.hidden = false;
    // A confirmation first: its question, what more it means, and its two answers.
    if (confirming) {
      bubble.setAttribute("data-kind", "confirm");
      bubbleWords.appendChild(el("div", "what", confirming.c.question));
      bubbleWords.appendChild(el("div", "caution", confirming.c.more));
      [[confirming.c.yes, "yes", confirmYes], ["Not now", "no", confirmDismiss]].forEach(function (a) {
        var b = button(a[0], a[1]);
        b.addEventListener("click", function (e) { e.stopPropagation(); a[2](); });
        bubbleActs.appendChild(b);
      });
      return;
    }
    if (!card) {
      bubble.setAttribute("data-kind", "words");
      bubbleWords.appendChild(el("div", "words", lastWords));
      return;
    }
    bubble.setAttribute("data-kind", "confirm");
    var what = card.querySelector(".what"), caution = card.querySelector(".caution");
    bubbleWords.appendChild(el("div", "what", what ? what.textContent : ""));
    if (caution) bubbleWords.appendChild(el("div", "caution", caution.textContent));
    [[".yes", true], [".no", false]].forEach(function (a) {
      var original = card.querySelector("button" + a[0]);
      var b = button(original ? original.textContent : a[1] ? "Yes" : "Not now", a[1] ? "yes" : "no");
      b.addEventListener("click", function (e) { e.stopPropagation(); if (card.answer) card.answer(a[1]); });
      bubbleActs.appendChild(b);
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
            composer.value = cutChars(c.text, kComposerMost);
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
  function askConcierge(body, shown) {
    var exchange = el("div", "exchange");
    exchange.appendChild(el("div", "asked", shown));
    answers.insertBefore(exchange, answers.firstChild);
    var pending = exchange.appendChild(el("div", "answer thinking", "\u2026"));
    youShow(String(shown || ""));
    moodSet("thinking");
    asking++;
    function answered() { asking = Math.max(0, asking - 1); }
    function answerAdd(words, cls) { exchange.appendChild(el("div", "answer" + (cls ? " " + cls : ""), words)); }
    var headers = { "content-type": "application/json", "x-tovrin-window": "1" };
    var key = meta("tovrin-act");
    if (key) headers["x-tovrin-act"] = key;
    fetch("ask", { method: "POST", headers: headers, body: JSON.stringify(body), credentials: "omit", cache: "no-store" })
      .then(function (r) {
        return r.text().then(function (t) {
          answered();
          pending.remove();
          // A refusal says its own words when they are short (under 300
          // whole characters, not halves of some); a long one (a page of HTML
          // from something in between) is not read out.
          var said = t && Array.from(t).length < 300 ? t : "I couldn't answer that just now.";
          var a = null;
          if (r.ok) { try { a = JSON.parse(t); } catch (e) { a = null; } }
          if (!a || typeof a !== "object") { moodSet("talking", talkFor(said)); answerAdd(said, "stopped"); spoken(said, undefined, true); return; }
          var box = el("div", "answer " + (a.state || ""));
          box.appendChild(safeHtml(a.text_html));
          var words = String(box.textContent || a.text || "");
          moodSet(a.state === "stopped" ? "error" : "talking", talkFor(words));
          if (body.chip === "needs") figureShow(live.state === "needs" ? "ask" : "check", 2);
          else if (body.chip === "working") figureShow("hands", 2.4, { needs: live.state === "needs" ? 0 : -1 });
          if (a.action) propose(a.action, box);
          exchange.appendChild(box);
          spoken(words, undefined, true);
        });
      }, function () {
        answered();
        pending.remove();
        moodSet("talking", talkFor("I couldn't reach tovrin code just now."));
        answerAdd("I couldn't reach tovrin code just now.", "stopped");
        spoken("I couldn't reach tovrin code just now.", undefined, true);
      });
  }
  // A poke at the figure: what waits, else what the task is doing.
  figure.addEventListener("click", function () {
    if (live.waits === "card") { say(cardInWords() + " Answer it here, or in the terminal."); moodSet("needs"); return; }
    moodSet("talking", 1400);
    if (hasTask()) say(doingWords());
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
    var c = confirming.c, folder = taskFolder();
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
  var CARRY_ON = "Carry on from where you stopped.";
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
  function chipAsk(chip, label) { return [label, function () { askConcierge({ chip: chip }, label); }]; }
  function sayDoingWords() { say(doingWords()); }
  // What the task is doing, as the assistant says it.
  function doingWords() {
    var T = window.tovrinTask, t = currentTurn(T), state = live.state;
    if (!state) return "Nothing yet: give it a task in the terminal, or tell me and I'll make it a card.";
    if (state === "needs" && T && T.card) return "It's waiting for you: " + cardInWords();
    if (state === "needs" && T && T.plan)
      return "The plan is ready: " + plural(T.plan.steps.length, "step", "steps") + ". Untick any you don't want, then make the changes.";
    if (state === "done") return firstLine(t && t.answer) || "It's done.";
    if (state === "stopped" || state === "error")
      return cap(outcomeWords(t && t.outcome)) + ". Nothing is lost: it saves after every step.";
    var words = "It's " + (live.doing || "working") + ", at step " + (T ? stepNow(T) : 1) + ".";
    var busy = helpersOf(T).filter(function (h) { return !h.end; });
    if (busy.length)
      words += " " + busy.length + (busy.length === 1 ? " helper is" : " helpers are") + " at work: " +
               busy.map(function (h) { return h.kind || h.job; }).join(", ") + ".";
    return words;
  }
  // The waiting card as it is said and listed: its short ask.
  function cardInWords() {
    var T = window.tovrinTask;
    if (T && T.card) return spansText(cardAsk(T.card));
    return sentence(live.question || "tovrin code asks you");
  }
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
      return [["What is it doing?", sayDoingWords], chipAsk("needs", "What needs me?"), chipAsk("today", "What changed today?")];
    if (live.state === "done") {
      var out = [], pages = pagesOf(T).length, files = filesCount(T);
      if (pages) out.push(["See the page", function () { openLive("preview"); }]);
      else if (files) out.push(["Review " + plural(files, "file", "files"), function () { openLive("changes"); }]);
      out.push(chipAsk("today", "What changed today?"));
      if (ableToAct()) out.push(["Start another", function () { openStart("", (thisWood() || {}).path); }]);
      return out;
    }
    if ((live.state === "stopped" || live.state === "error") && t && t.end && ableToAct())
      return [["Carry on", function () { tellTask(CARRY_ON); }],
              ["What happened?", sayDoingWords], ["Start another", function () { openStart("", (thisWood() || {}).path); }]];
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
  // The composer's words go to the task only while the tag shows and says so.
  var composerTo = "assistant";
  function canTell() {
    var T = window.tovrinTask, t = currentTurn(T);
    return !!(ableToAct() && T && (T.started || T.busy || (t && (t.steps.length || t.text))));
  }
  function tagShown() { return openKey === "live" && !wbOpen && canTell(); }
  function toTask() { return tagShown() && composerTo === "task"; }
  function composerDraw() {
    var T = window.tovrinTask, shown = tagShown();
    composerTag.hidden = !shown;
    composerTag.textContent = !shown ? "" : composerTo === "task" ? "to " + taskFolder() : "to the assistant";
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
  // Telling the task something (the composer's words, or "Carry on"): a slash
  // command is the terminal's; the rest goes as the act, and the assistant
  // says how it went. Words from the composer go back into it when they fail.
  function tellTask(words, fromComposer) {
    if (!String(words || "").trim()) return;
    var command = /^\/[A-Za-z][A-Za-z0-9_-]*/.exec(words);
    if (command) { say(command[0] + " runs in the terminal: type it there."); return; }
    if (!canAct) { say(WATCH_ONLY); return; }
    var T = window.tovrinTask, working = live.state === "working", next = T ? stepNext(T) : 1;
    var folder = taskFolder();
    if (fromComposer) composer.value = "";
    function giveBack() { if (fromComposer) composer.value = composer.value || words; }
    // While it works the message is listed at once, for the next step; a send that fails takes it back.
    var listed = working && typeof window.tovrinTaskSending === "function" ? window.tovrinTaskSending(words) : null;
    function unlist() { if (listed) listed(); }
    window.tovrinAct("send", { text: words }).then(function (a) {
      if (!a || !a.ok) { unlist(); giveBack(); say(sentence((a && (a.why || a.said)) || "that didn't go through")); return; }
      say(working || /queued/.test(String(a.said || "")) ? "Passed on. It reads it before its next step." : "Sent.");
      toast("Sent to " + folder + (working ? " \u00b7 it reads it before step " + next : ""));
    }, function () { unlist(); giveBack(); say("That didn't reach tovrin code."); });
  }
  function composerSend() {
    var t = composer.value.trim();
    if (!t) return;
    if (toTask()) { tellTask(t, true); return; }
    composer.value = "";
    if (readsAsJob(t)) { openStart(t, openKey && openKey.indexOf("w:") === 0 ? openKey.slice(2) : null, true); return; }
    askConcierge({ text: t }, t);
  }
  composerForm.addEventListener("submit", function (e) { e.preventDefault(); composerSend(); });
  // The composer holds 2,000 characters at most (a field's own limit counts halves of some).
  var kComposerMost = 2000;
  composer.addEventListener("input", function () {
    var v = composer.value;
    if (v.length > kComposerMost && Array.from(v).length > kComposerMost) composer.value = cutChars(v, kComposerMost);
  });
  composer.addEventListener("keydown", function (e) {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); composerSend(); }
  });
  // While the person writes to it, the assistant listens and looks at what they write.
  // It leans toward the person meanwhile.
  composer.addEventListener("focus", function () { figureListen(true); figureLookAt(composer, 60000); stanceDraw(); });
  composer.addEventListener("blur", function () {
    figureListen(false);
    if (screen.look && screen.look.el === composer) screen.look = null;
    stanceDraw();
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
  // The live row's line: what waits or what it does, else the state's line.
  function liveLine() {
    var T = window.tovrinTask, t = currentTurn(T);
    if (live.state === "working") {
      var parts = [cap(live.doing || "working")], added = 0;
      if (t) Object.keys(t.files || {}).forEach(function (p) { added += t.files[p].added || 0; });
      if (added) parts.push("+" + added);
      var busy = helpersOf(T).filter(function (h) { return !h.end; }).length;
      if (busy) parts.push(plural(busy, "helper", "helpers") + " at work");
      return parts.join(" \u00b7 ");
    }
    if (live.state === "needs" && T && T.card) return cardLine(T.card);
    if (live.state === "needs" && T && T.plan)
      return planLine(T.plan);
    if (live.state === "done") return firstLine(t && t.answer) || "Done.";
    if (live.state === "error" && conn === "lost" && !(t && t.end))
      return "tovrin code isn't answering. This shows the task as it was.";
    if (live.state === "error" || live.state === "stopped")
      return cap(outcomeWords(t && t.outcome)) + ". Nothing is lost: it saves after every step.";
    if (live.state === "new") return "No task yet. Give it one in the terminal, or tell me below.";
    var w = thisWood();
    return w && w.last ? w.last.words : "No task yet. Give it one in the terminal, or tell me below.";
  }
  // The waiting plan's line, in the list and on the workbench's bar.
  function planLine(p) { return "The plan is ready: " + plural(p.steps.length, "step", "steps") + ". Waiting for your yes."; }
  function hasTask() { return !!(live.state || thisWood()); }
  function things() {
    var out = [];
    if (startCard) {
      var chosen = woodNamed(startCard.path);
      out.push({ key: "new", name: chosen ? chosen.folder : taskFolder(), words: startCard.words || "a new task",
                 state: "new", now: "New. Nothing runs until you say so.", when: "not started" });
    }
    var mine = thisWood();
    if (hasTask()) {
      var state = live.state || (mine && mine.last ? woodState(mine) : "new");
      out.push({ key: "live", name: taskFolder(),
                 words: live.name || (mine && mine.last && mine.last.name) || "a task", state: state, now: liveLine(),
                 when: state === "working" ? (live.steps ? "step " + live.steps : "working") : ago(mine && mine.last && mine.last.at),
                 at: state === "working" ? 0 : (mine && mine.last && mine.last.at) || 0 });
    }
    others().forEach(function (w) {
      var s = woodState(w);
      out.push({ key: "w:" + w.path, name: w.folder, words: w.last.name || "a task", state: s, wood: w,
                 now: s === "needs" ? (w.last.question || w.last.words) : w.last.words, when: ago(w.last.at), at: w.last.at || 0,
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
  // What waits on this window's task, answered in its compact form: the card's
  // first answer and its "no", else the plan's "Make the changes", with the
  // plan's "Look first" beside it when asked for.
  function waitingButtons(into, planLook) {
    var T = window.tovrinTask;
    if (T && T.card) return cardButtons(into, true);
    if (!T || !T.plan || !canAct) return;
    var make = button("Make the changes", "plan-make");
    make.appendChild(el("kbd", "", "Y"));
    make.disabled = !!T.plan.busy;
    make.addEventListener("click", function (e) { e.stopPropagation(); followPlan("ask"); });
    into.appendChild(make);
    if (!planLook) return;
    var look = button("Look first", "plan-look");
    look.addEventListener("click", function (e) { e.stopPropagation(); openThing("live", true); });
    into.appendChild(look);
  }
  function thingOf(key) { return things().filter(function (t) { return t.key === key; })[0] || null; }
  // Initials on the rail: one letter, two where two names share the first.
  function initials(list) {
    // The name from its first letter or digit on, as whole characters (a
    // letter beyond the first plane is two halves in a string).
    function first(name) { var m = String(name || "").match(/[\p{L}\p{N}](.*)$/u); return m ? Array.from(m[0]) : []; }
    var byLetter = {};
    list.forEach(function (t) {
      var c = (first(t.name)[0] || "").toUpperCase();
      (byLetter[c] = byLetter[c] || {})[t.name] = true;
    });
    return list.map(function (t) {
      var f = first(t.name), c = (f[0] || "").toUpperCase();
      return Object.keys(byLetter[c] || {}).length > 1 ? c + (f[1] || "").toLowerCase() : c;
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
      if (openKey) { scroll.scrollTop = 0; if (window.scrollTo) window.scrollTo(0, 0); }
      if (openKey) figureLookAt(rowOf(openKey), 1800, openKey);
      if (after) after();
    });
    if (key === "live" && live.state === "working") say(doingWords(), "", false);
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
    startCard = { words: cutChars(words, kStartMost), path: wanted ? wanted.path : mine ? mine.path : "", busy: false, why: "" };
    openThing("new", true, function () {
      var field = document.getElementById("start-words");
      if (field) { field.focus(); field.setSelectionRange(field.value.length, field.value.length); }
      if (fromComposer && !reducedMotion) flyWords(startCard ? startCard.words : String(words || ""));
    });
  }
  // A copy of the words flies from the composer into the start card's row (780 ms).
  function flyWords(text) {
    var row = list.querySelector('[data-key="new"]');
    if (!row || !text) return;
    var from = composer.getBoundingClientRect(), to = row.getBoundingClientRect();
    var fly = el("div", "fly", text);
    fly.setAttribute("aria-hidden", "true");
    fly.style.left = Math.round(from.left) + "px";
    fly.style.top = Math.round(from.top) + "px";
    fly.style.width = Math.round(Math.max(120, from.width)) + "px";
    document.body.appendChild(fly);
    (window.requestAnimationFrame || function (f) { return setTimeout(f, 16); })(function () {
      fly.style.transform = "translate(" + Math.round(to.left - from.left) + "px, " + Math.round(to.top - from.top) + "px)";
      fly.style.opacity = "0.35";
    });
    setTimeout(function () { fly.remove(); }, 800);
  }
  function startsHere() {
    var mine = thisWood();
    var T = window.tovrinTask;
    // Not while a card or a plan waits or a step runs here.
    return !!(startCard && mine && startCard.path === mine.path && ableToAct() && !(T && (T.question || T.card || T.plan || T.busy)));
  }
  function startGo(how) {
    if (!startCard || startCard.busy) return;
    var field = document.getElementById("start-words");
    if (field) startCard.words = field.value;
    var picked = document.getElementById("start-in");
    if (picked) startCard.path = picked.value;
    var words = String(startCard.words || "").trim();
    if (!words) { startCard.why = "Say what it should do first."; draw(); return; }
    if (!ableToAct()) return;
    var chosen = woodNamed(startCard.path), where = chosen ? chosen.folder : taskFolder();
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
  // The card's words hold 2,000 characters at most (whole characters: a
  // field's own limit counts halves of some).
  var kStartMost = 2000;
  function startBody() {
    var body = el("div", "body start");
    // ⌘↵ or Ctrl+↵ anywhere in the card starts it.
    body.addEventListener("keydown", function (e) {
      if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) { e.preventDefault(); startGo(startsHere() ? "here" : "background"); }
    });
    var field = el("textarea");
    field.id = "start-words";
    field.rows = 3;
    field.placeholder = "What should it do?";
    field.value = startCard.words;
    field.addEventListener("input", function (e) {
      var f = e.currentTarget, v = f.value;
      if (v.length > kStartMost && Array.from(v).length > kStartMost) f.value = cutChars(v, kStartMost);
      startCard.words = f.value;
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
      pick.addEventListener("change", function (e) { startCard.path = e.currentTarget.value; draw(); });
      where.appendChild(el("span", "", "in "));
      where.appendChild(pick);
    } else {
      where.appendChild(el("span", "", "in " + taskFolder()));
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
      b.disabled = startCard.busy || (!ableToAct() && how !== "not-now");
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
    // Its label in the state's tone: needs, live at work, bad when it went wrong, else ok.
    var tone = s === "needs" ? "needs" : s === "working" ? "live" : s === "error" ? "bad" : "ok";
    body.appendChild(ticking("div", "label " + tone, "ago", w.last.at, LABELS[s] + " \u00b7 "));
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
    if (ableToAct()) {
      var here = button("Start a task here");
      here.addEventListener("click", function (e) { e.stopPropagation(); openStart("", w.path); });
      body.appendChild(here);
    }
    return body;
  }
