(function () {
  "use strict";
  var m = document.querySelector('meta[name="tovrin-act"]');
  var key = m ? m.getAttribute("content") || "" : "";
  window.tovrinAct = function (name, body) {
    return fetch("act/" + encodeURIComponent(name), {
      method: "POST",
      headers: { "content-type": "application/json", "x-tovrin-act": key },
      body: JSON.stringify(body || {}),
      credentials: "omit",
      cache: "no-store"
    }).then(function (r) {
      return r.text().then(function (t) {
        var a;
        try { a = JSON.parse(t); } catch (e) { a = {}; }
        if (a === null || typeof a !== "object" || Array.isArray(a)) a = {};
        a.status = r.status;
        return a;
      });
    });
  };
})();
