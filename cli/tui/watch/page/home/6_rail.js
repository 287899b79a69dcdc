  // ---- the greeting, the pill and the title ----
  function needing() { return others().filter(function (w) { return woodState(w) === "needs"; }); }
  // The other woods at work: the overview's `running` lists each task at work,
  // this window's own first (not "background"); a wood counts once however
  // many of its tasks run, and this window's wood is not elsewhere.
  function runningElsewhere() {
    var mine = thisWood(), woods = {};
    (HOME && HOME.running || []).forEach(function (r) {
      if (r && r.background && r.path && (!mine || r.path !== mine.path)) woods[r.path] = true;
    });
    return Object.keys(woods).length;
  }
  function greeting() {
    var loading = conn === "connecting" && !HOME && !live.state;
    skeleton.hidden = !loading;
    hello.hidden = loading;
    line.hidden = loading;
    if (loading) return;
    var h = new Date().getHours();
    hello.textContent = h < 5 ? "Good evening." : h < 12 ? "Good morning." : h < 17 ? "Good afternoon." : "Good evening.";
    var folder = taskFolder();
    var woods = others(), needs = needing(), running = runningElsewhere();
    var t;
    if (conn === "lost") t = "tovrin code isn't answering. This shows your woods as they were.";
    else if (live.state === "needs" && window.tovrinTask && window.tovrinTask.plan)
      t = "One thing needs you: tovrin code's plan in " + folder + " is ready, " +
          plural(window.tovrinTask.plan.steps.length, "step", "steps") + ".";
    else if (live.state === "needs") t = "One thing needs you: " + waitingInWords() + " in " + folder + ".";
    else if (needs.length) {
      var names = needs.slice(0, 3).map(function (w) { return w.folder; }).join(", ");
      t = cap(count(needs.length)) + (needs.length === 1 ? " thing needs you, in " : " things need you, in ") + names + ".";
    } else if (live.state === "working") {
      var helping = helpersOf(window.tovrinTask).filter(function (h) { return !h.end; }).length;
      t = (helping ? "tovrin code and " + count(helping) + (helping === 1 ? " helper are" : " helpers are") : "tovrin code is") +
          " at work in " + folder;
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
  // The card that waits, for the greeting: the model's question, or the
  // card's title with tovrin code in the place of "It".
  function waitingInWords() {
    var T = window.tovrinTask;
    if (!T || !T.card || cardKind(T.card) === "model") return "tovrin code asks you a question";
    return spansText(cardTitle(T.card)).replace(/^It /, "tovrin code ");
  }
  function pillDraw() {
    var needs = needing(), tone, words;
    var working = live.state === "working";
    // This task with its busy helpers, and what runs elsewhere.
    var helping = working ? helpersOf(window.tovrinTask).filter(function (h) { return !h.end; }).length : 0;
    var busy = (working ? 1 + helping : 0) + runningElsewhere();
    if (conn === "connecting" && !HOME && !live.state) { tone = "loading"; words = "connecting\u2026"; }
    else if (conn === "lost") { tone = "error"; words = "not answering"; }
    else if (live.state === "needs") { tone = "needs"; words = "needs you \u00b7 " + taskFolder(); }
    else if (needs.length) { tone = "needs"; words = needs.length === 1 ? "needs you \u00b7 " + needs[0].folder : needs.length + " need you"; }
    else if (busy) { tone = "working"; words = (busy === 1 ? "working" : busy + " at work") + (working && live.steps ? " \u00b7 step " + live.steps : ""); }
    else if (live.state === "done") { tone = "done"; words = "done" + (freePlace(live.place) ? " \u00b7 free" : ""); }
    else if (live.state === "error") { tone = "error"; words = "went wrong"; }
    else if (live.state === "stopped") { tone = "quiet"; words = "stopped"; }
    else { tone = "quiet"; words = "all quiet"; }
    pill.setAttribute("data-tone", tone);
    pillWords.textContent = words;
  }
  pill.addEventListener("click", function () {
    if (live.state === "needs") return openThing("live", true);
    var needs = needing();
    if (needs.length) return openThing("w:" + needs[0].path, true);
    askConcierge({ chip: "needs" }, "What needs me?");
  });

  // ---- the rail and its peeks ----
  function railDraw(list9) {
    var letters = initials(list9), buttons = [];
    list9.forEach(function (t, i) {
      var b = button(letters[i], "t-" + t.state + (openKey === t.key ? " marked" : ""));
      var label = t.name + ", " + LABELS[t.state];
      b.setAttribute("aria-label", label);
      b.setAttribute("data-tip", label);
      b.setAttribute("data-tip-side", "right");
      b.setAttribute("data-key", t.key);
      b.appendChild(el("span", "dot"));
      b.appendChild(faceCanvas(thingFace(t), "r:" + t.key, 28, 21));
      b.addEventListener("click", function () { openThing(t.key, true); });
      b.addEventListener("mouseenter", function (ev) { peekShow(t.key, ev.currentTarget); });
      b.addEventListener("mouseleave", function (ev) { if (!onRail(ev.relatedTarget)) peekHide(); });
      buttons.push(b);
    });
    put(railList, buttons);
    railHome.className = !openKey && !wbOpen ? "marked" : "";
    var pulse = !hasTask() && !others().length && !startCard && conn === "live";
    railNew.className = pulse ? "pulse" : "";
  }
  // Home, from the rail or the brand: nothing open, the workbench closed.
  function goHome() {
    peekHide(true);
    paletteClose();
    if (openKey === "new") startCard = null;
    view = null;
    transition(function () {
      if (wbOpen) { wbOpen = false; store("wb", false); }
      openKey = null;
      draw();
    });
  }
  railHome.addEventListener("click", goHome);
  brand.addEventListener("click", goHome);
  // The rest of the trail: clicking it leaves the workbench.
  crumbMore.addEventListener("click", function () { if (wbOpen) wbToggle(false); });
  railNew.addEventListener("click", function () { openStart(""); });
  railSet.addEventListener("click", function (e) { e.stopPropagation(); panelToggle(); });
  searchButton.addEventListener("click", function () { paletteOpen(); });
  // Shown again by a drawing pass (`again`), a peek on its way out still goes.
  function peekShow(key, by, again) {
    if (!again) clearTimeout(peekTimer);
    var t = thingOf(key);
    if (!t) return;
    peekKey = key;
    peek.textContent = "";
    peek.setAttribute("data-key", key);
    peek.appendChild(faceCanvas(thingFace(t), key, 112, 84));
    peek.appendChild(el("div", "name", t.name));
    peek.appendChild(el("div", "task", t.words));
    peek.appendChild(el("div", "now", t.now));
    peek.appendChild(t.at && t.when && t.state !== "working" ? ticking("div", "when", "ago", t.at, LABELS[t.state] + " \u00b7 ")
                     : el("div", "when", LABELS[t.state] + (t.when ? " \u00b7 " + t.when : "")));
    var acts = el("div", "acts");
    if (key === "live" && t.state === "needs") {
      // What waits, answered from here, and a look first.
      waitingButtons(acts, false);
      var look = button("Look first");
      look.addEventListener("click", function () { openThing(key, true); peekHide(true); });
      acts.appendChild(look);
    } else {
      var open = button("Open");
      open.addEventListener("click", function () { openThing(key, true); });
      acts.appendChild(open);
    }
    if (key === "live" && t.state === "working" && ableToAct()) {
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
  // The peek goes 200 ms after the pointer has left both the rail and the peek.
  function onRail(n) { return !!n && (rail.contains(n) || peek.contains(n)); }
  rail.addEventListener("mouseleave", function (ev) { if (!onRail(ev.relatedTarget)) peekHide(); });
  peek.addEventListener("mouseenter", function () { clearTimeout(peekTimer); });
  peek.addEventListener("mouseleave", function (ev) { if (!onRail(ev.relatedTarget)) peekHide(); });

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
      return { label: t.name, sub: t.words, face: thingFace(t), who: "p:" + t.key,
               run: function () { openThing(t.key, true); } };
    });
    groups.push(["Jump to", jump]);
    var does = [{ label: "Give tovrin code a job", sub: "it becomes a card first", key: "/", run: function () { openStart(""); } }];
    var files = filesCount(T);
    if (hasTask()) does.push({ label: wbOpen ? "Close the workbench" : "Open the workbench", key: "W",
                               sub: taskFolder() + ": who, what, and with what", run: function () { wbToggle(); } });
    if (pagesOf(T).length) does.push({ label: "See the page", sub: pagesOf(T)[0].path, run: function () { showView("preview"); } });
    if (files) does.push({ label: "Review the changes", sub: plural(files, "file", "files") + " in this task", run: function () { showView("changes"); } });
    if (hasTask()) does.push({ label: "What the next step sends", sub: "leave a result out, or keep a file in", run: function () { showView("context"); } });
    if (live.state === "working" && ableToAct())
      does.push({ label: "Stop after this step", sub: "it finishes this step whole", run: stopAfterStep });
    if (live.state === "done" && ableToAct())
      does.push({ label: "Undo this turn", sub: "its changes to your files go back", run: function () { confirmAct("undo"); } });
    does.push({ label: "Who sees this window", sub: "where your words go", run: function () { panelToggle(true); } });
    groups.push(["Do", does]);
    groups.push(["Ask", [
      { label: "What needs me?", sub: "from your woods' records", run: function () { askConcierge({ chip: "needs" }, "What needs me?"); } },
      { label: "What changed today?", sub: "from your woods' records", run: function () { askConcierge({ chip: "today" }, "What changed today?"); } },
      { label: "Show me around", sub: "a short tour", run: function () { askConcierge({ chip: "tour" }, "Show me around"); } }]]);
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
        : { label: "Ask the assistant", sub: quoted, run: function () { askConcierge({ text: typed }, typed); } }]]);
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
        if (i.face) r.appendChild(faceCanvas(i.face, i.who, 28, 21));
        r.appendChild(el("span", "label", i.label));
        if (i.sub) r.appendChild(el("span", "sub", i.sub));
        if (i.key) r.appendChild(el("kbd", "", i.key));
        r.addEventListener("mousemove", function () { if (palAt !== n) { palAt = n; paletteDraw(); } });
        // The click is the palette's: it does not go on to close what the
        // item opens (the "Who sees this window" panel closes on a click elsewhere).
        r.addEventListener("click", function (e) { e.stopPropagation(); paletteRun(n); });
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
  // The palette's input holds 300 whole characters (a field's own `maxlength`
  // counts UTF-16 halves, so 150 emoji would fill it).
  var kPaletteMost = 300;
  palInput.addEventListener("input", function () {
    var v = palInput.value;
    if (v.length > kPaletteMost && Array.from(v).length > kPaletteMost) palInput.value = cutChars(v, kPaletteMost);
    palette.text = palInput.value; palAt = 0; paletteDraw();
  });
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
    if (k === "Escape") {
      // A text field first; then the panel, the peek, a confirmation, the card's
      // "why not" box, a picked step or view, and the open thing or the workbench.
      if (inField(e.target)) { e.target.blur(); return; }
      var Te = window.tovrinTask;
      if (panelOpen) return panelToggle(false);
      if (!peek.hidden) return peekHide(true);
      if (confirming) { e.preventDefault(); confirmDismiss(); return; }
      if (Te && Te.card && Te.card.whyOpen) { Te.card.whyOpen = false; return draw(); }
      if (view || (openKey === "live" && picked !== null)) { view = null; picked = null; return draw(); }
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
    if (PLAN_KEY[k] && Tk && Tk.plan && !Tk.card) { e.preventDefault(); followPlan(PLAN_KEY[k]); return; }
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
  // The figure's stance: aside (a view of the page or the changes) or small
  // while a thing is open and the workbench closed; else lean while the
  // composer has the focus or the assistant needs or asks the person, else
  // stand. Set at each pass, and at once when the focus or the mood changes.
  function stanceDraw() {
    if (!companion) return;
    var listening = document.activeElement === composer;
    companion.stance(openKey && !wbOpen ? (view === "preview" || view === "changes" ? "aside" : "small")
                     : listening || mood === "needs" || mood === "asking" ? "lean" : "stand");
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
    // The rows are kept and patched, so what the person types, the focus,
    // hover and a frame's page survive the pass.
    endingPage = false;
    rowsClosing();
    var earlier = false, rows = [];
    all.forEach(function (t) {
      if (t.quiet && !earlier && !openKey) { rows.push(el("div", "earlier", "Earlier")); earlier = true; }
      rows.push(row(t));
    });
    put(list, rows);
    empty.hidden = !(HOME || conn !== "connecting") || hasTask() || !!startCard || !!openKey ||
                   others().some(function (w) { var s = woodState(w); return s === "working" || s === "needs"; });
    if (panelOpen) panelDraw();
    if (peekKey && !peek.hidden) { var by = railList.querySelector('[data-key="' + peekKey.replace(/["\\]/g, "") + '"]'); if (by) peekShow(peekKey, by, true); }
    var open = openKey ? thingOf(openKey) : null;
    crumbMore.textContent = open ? " \u203a " + open.name + (wbOpen ? " \u203a workbench" : "") : "";
    var Tn = window.tovrinTask;
    if (companion) {
      companion.pause(wbOpen);
      stanceDraw();
      // While a thing is open the words fade from the column: the bubble has them.
      companion.compact(!!openKey && !wbOpen);
    }
    chipsDraw();
    composerDraw();
    bubbleDraw();
    if (Tn) { cornerDraw(Tn); frameDraw(Tn); wbDraw(Tn); }
    else { corner.hidden = true; pill.hidden = false; frameBox.hidden = true; wb.hidden = true; }
    var needs = needing().length + (live.state === "needs" ? 1 : 0);
    // Without a task yet the window is the home of the woods, not a folder's.
    document.title = (needs ? "(" + needs + ") " : "") + "tovrin \u00b7 " +
                     (open ? open.name : hasTask() && taskFolderNamed() ? taskFolderNamed() : "Home");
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
    if (T.card || T.plan) live.state = "needs";
    else if (!T.started && !(t && t.steps.length)) live.state = T.busy ? "working" : null;
    else if (t && t.end) live.state = t.outcome === "done" ? "done" : STOPPED_OUTCOME[t.outcome] ? "stopped" : "error";
    else live.state = conn === "lost" ? "error" : "working";
    live.name = T.turns.length && T.turns[0].text ? T.turns[0].text : "";
    live.doing = T.doing;
    live.question = T.question || "";
    live.steps = T.order.length ? stepNow(T) : 0;
    live.model = T.model || "";
    live.place = T.place || "";
    live.waits = live.state !== "needs" ? "" : T.card ? "card" : "plan";
    schedule();
  }
  // The first words: the long hello once, then what the task is doing.
  function greet() {
    if (marks.indexOf("greeted") < 0) {
      say("Hello. I keep an eye on your woods, the folders tovrin code works in. Open one to watch it work, step by step; " +
          "W expands it to the whole window. Ask me anything, or tell me what to build.");
      if (canAct) window.tovrinAct("mark", { mark: "greeted" }).then(function () {}, function () {});
      marks.push("greeted");
    } else if (hasTask()) say(doingWords());
    else say("Hello. Tell me what to build, or open one of your woods.");
  }
  window.tovrinTaskChanged = fromTask;
  if (window.tovrinTask) fromTask(window.tovrinTask);
  draw();
  fetchHome();
  companionStart();
  setTimeout(function () { greet(); if (!wbChosen && stored("wb", false) && hasTask()) wbToggle(true); }, 700);
  setInterval(function () { if (!document.hidden && conn !== "lost") fetchHome(); }, 10000);
  // Every second the ticking times move on in place; the page draws again while
  // the task works or a new card is arming.
  setInterval(function () {
    ticksRefresh();
    if (live.state === "working" || (window.tovrinTask && cardArming(window.tovrinTask.card))) schedule();
  }, 1000);
  document.addEventListener("visibilitychange", function () { if (!document.hidden) fetchHome(); });
  // A resize draws again, and the assistant's words are laid out again for the new size.
  window.addEventListener("resize", function () { schedule(); if (companion) companion.relayout(); });
})();
