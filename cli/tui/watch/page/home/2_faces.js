  // ---- faces: the assistant's screen, painted flat on small canvases by the
  // figure's painter (figure.js's FACES and facePaint) ----
  var FACE_OF = { working: "idle", needs: "needs", done: "done", error: "error", stopped: "waiting", "new": "asking" };
  // A thing's face by its state; this window's task at work thinks while its model does.
  function thingFace(t) {
    var T = window.tovrinTask;
    return t.key === "live" && t.state === "working" && T && T.thinking ? "thinking" : FACE_OF[t.state] || "idle";
  }
  var MOOD_WORDS = { idle: "(o_o)", thinking: "(o_o)\u2026", talking: "(o_o)", listening: "(o_o)", asking: "(o_o)?",
                     needs: "(o_o)!", done: "(^_^)", error: "(x_x)" };
  var faceState = typeof WeakMap === "function" ? new WeakMap() : null;
  // Paints a canvas with its face, easing toward the face's expression; a
  // canvas whose picture would be the same is left alone.
  var canPaint = true;  // a page without 2D canvases paints no faces
  // A canvas's expression, eased a fifth of the way toward its face's each
  // time it is painted (settled once it is there).
  function faceEased(c, name) {
    var st = faceState && faceState.get(c);
    if (!st) { st = { sig: "", v: FACES[name].slice() }; if (faceState) faceState.set(c, st); }
    var want = FACES[name];
    st.settled = true;
    for (var i = 0; i < want.length; i++) {
      st.v[i] += (want[i] - st.v[i]) * 0.2;
      if (Math.abs(want[i] - st.v[i]) > 0.005) st.settled = false;
    }
    return st;
  }
  function paintFace(c, now) {
    var ctx = canPaint && c.getContext ? c.getContext("2d") : null;
    if (!ctx) { canPaint = false; return; }
    var name = c.getAttribute("data-face") || "idle";
    // The flat figure's own painting moves its eyes; a "live" face shows where they are.
    var own = c === figure || name === "live" ? screenOf(c, c === figure) : null;
    if (name === "live") name = mood;
    if (own && own.listening && name !== "error") name = "listening";
    if (!FACES[name]) name = "idle";
    var st = faceEased(c, name), t = now || Date.now(), settled = st.settled;
    var blink = own ? assistantBlink(name, t) : faceBlink(name, t, c.getAttribute("data-who"));
    // A small face looks where its gx and gy say (a little down by default).
    if (!own) {
      var gx = parseFloat(c.getAttribute("data-gx")), gy = parseFloat(c.getAttribute("data-gy"));
      own = { gaze: { x: isFinite(gx) ? gx : 0, y: isFinite(gy) ? gy : 0.1 } };
    }
    var tick = Math.floor(t / 90);
    var sig = name + "|" + own.gaze.x + "," + own.gaze.y + "|" +
              (MOVING_FACES[name] || blink > 0 || !settled || own.boot ? tick : "still");
    if (sig === st.sig) return;
    st.sig = sig;
    facePaint(ctx, c.width, c.height, name, t, blink, st.v, own);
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
  var kTypingAtMost = 10000;  // how long talking waits for the typing's end to be told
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
  var screen = { show: null, look: null, listening: false, moved: null, blink: null, boot: null, streak: null, talking: false,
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
    if (STILL_FACES[name]) return 0;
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
  // lasts, and the gaze. The figure's own frame (`moves`: the 3D screen, else
  // the flat figure) eases the gaze 0.3 of the way toward what it looks at (up
  // and to the side while thinking), as a share of the screen's reach either
  // way; any other canvas showing the screen takes the gaze as it stands.
  function screenOf(from, moves) {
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
    if (moves) gazeEase(from, now);
    return { show: screen.show, listening: screen.listening, gaze: { x: gazeNow.x, y: gazeNow.y }, boot: screen.boot,
             streak: screen.streak, moved: screen.moved, talking: !!screen.talking };
  }
  function gazeEase(from, now) {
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
    // A glance never takes the eyes past the screen's reach (±20 px and ±15 px at full size).
    if (screen.glance) { tx = Math.max(-1, Math.min(1, tx + screen.glance.x)); ty = Math.max(-1, Math.min(1, ty + screen.glance.y)); }
    gazeNow.x += (tx - gazeNow.x) * 0.3;
    gazeNow.y += (ty - gazeNow.y) * 0.3;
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
            var now = Date.now(), own = screenOf(stage.querySelector(".fig-box") || figure, true);
            var face = own.listening && name !== "error" ? "listening" : FACES[name] ? name : "idle";
            facePaint(ctx, w, h, face, now, assistantBlink(face, now), faceEased(ctx.canvas, face).v, own);
            return own;
          },
          poke: function () { figure.click(); },
          onMode: function (m) { figure.hidden = m === "3d"; stage.setAttribute("data-figure", m); }
        });
        window.tovrinFigure = companion;
        // The chips sit under the words, after the figure's own layers.
        stage.appendChild(chips);
        companion.onFlowEnd = chipsFollow;
        // The words' time ends 1,400 ms after they are typed (talking, or the
        // error of an answer that says it stopped).
        companion.onTyped = function () { if (moodUntil) moodUntil = Date.now() + 1400; };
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
  // words, without a heading's or a list's marks, cut past 160 characters
  // (whole characters: one beyond the first plane is two halves in a string).
  function firstLine(text) {
    // Entities are read in a document of its own, which runs nothing.
    var d = new DOMParser().parseFromString(String(text || "").replace(/<[^>]*>/g, " "), "text/html");
    var lines = String(d.body ? d.body.textContent : "").split(/\r?\n/).map(function (l) { return l.replace(/^[#>*\-\s]+/, "").trim(); });
    var l = lines.filter(Boolean)[0] || "";
    return Array.from(l).length > 160 ? cutChars(l, 159) + "\u2026" : l;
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
    var folder = taskFolder();
    if (key === "needs:plan") {
      var n = T && T.plan ? T.plan.steps.length : 0;
      say("The plan is ready: " + plural(n, "step", "steps") + ". Untick any you don't want, then make the changes.");
      moodSet("needs");
      figureShow("card", 2.2);
    } else if (key === "needs:card") {
      say(cardInWords() + " Answer it here, or in the terminal.");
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
    saidFace.textContent = bubbleFace.textContent = MOOD_WORDS[mood] || "(o_o)";
    figure.setAttribute("data-face", mood);
    side.setAttribute("data-mood", mood);
    if (companion) { companion.mood(mood, true); stanceDraw(); }
  }
  setInterval(function () {
    // A mood's time is over: a talking assistant's words are (any picture
    // goes with them), and it rests; any other mood given a time rests at the
    // next pass.
    if (moodUntil && Date.now() > moodUntil) {
      moodUntil = 0;
      if (mood === "talking" || mood === "thinking") {
        if (mood === "talking") screen.show = null;
        mood = restingMood();
        figureWords();
      }
    }
    else if (!moodUntil && mood !== "thinking" && mood !== "talking" && mood !== restingMood()) { mood = restingMood(); figureWords(); }
    var now = Date.now(), all = document.querySelectorAll("canvas[data-face]");
    for (var i = 0; i < all.length; i++)
      if (all[i] === figure ? !wbOpen && !figure.hidden : all[i].offsetParent !== null) paintFace(all[i], now);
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

