// The rendered-page probe: what a transcript page shows right now. Evaluated
// in the page; returns the state object read by the studio.
(function () {
  var body = document.body;
  var text = body ? String(body.innerText || "").replace(/\r/g, "") : "";

  var textJPMarkers = 0;
  text.split("\n").forEach(function (raw) {
    var line = raw.trim();
    if (line !== "" && (line === "JP" || /^JP\s*[:：]/.test(line))) textJPMarkers++;
  });

  var japanese = /[\u3041-\u309F\u30A0-\u30FF\u4E00-\u9FA0]/;
  var notTranscript = [/^Event\b/, /^Your current preferences/, /^Outcome\b/, /^結果\s*\d+/];

  function visible(el) {
    if (el.getClientRects().length === 0) return false;
    var style = getComputedStyle(el);
    return style.visibility !== "hidden" && style.display !== "none" && style.opacity !== "0";
  }

  // A badge drawn by the style sheet: content "JP" before or after the element.
  function styleLabel(el) {
    var pseudos = ["::before", "::after"];
    for (var i = 0; i < pseudos.length; i++) {
      var content = String(getComputedStyle(el, pseudos[i]).content || "").trim();
      if (content === '"JP"' || content === "'JP'") return true;
    }
    return false;
  }

  // The one transcript line of a candidate text, or null when it has none or several.
  function singleLine(candidate) {
    var found = [];
    candidate.replace(/\r/g, "").split("\n").forEach(function (raw) {
      var line = raw.trim();
      if (line === "" || line === "JP" || line === "MTL") return;
      if (line.length < 6 || line.length > 450 || !japanese.test(line)) return;
      for (var i = 0; i < notTranscript.length; i++) {
        if (notTranscript[i].test(line)) return;
      }
      found.push(line);
    });
    return found.length === 1 ? found[0] : null;
  }

  var domJPMarkers = 0;
  var domJPLines = [];
  var taken = new Set();
  if (body) {
    var all = body.getElementsByTagName("*");
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (domJPMarkers >= 3000 || !visible(el)) continue;
      var own = String(el.innerText || "").trim();
      var ownLabel = el.children.length === 0 && own === "JP";
      var drawnLabel = styleLabel(el);
      if (!ownLabel && !drawnLabel) continue;
      domJPMarkers++;

      var candidates = [];
      if (drawnLabel) candidates.push(own);
      var up = el.parentElement;
      for (var level = 0; level < 3 && up; level++, up = up.parentElement) {
        var around = String(up.innerText || "").trim();
        if (around.length > 8 && around.length < 600) candidates.push(around);
      }
      for (var c = 0; c < candidates.length; c++) {
        var line = singleLine(candidates[c]);
        if (line === null) continue;
        if (!taken.has(line) && text.indexOf(line) >= 0) {
          taken.add(line);
          domJPLines.push(line);
        }
        break;
      }
    }
  }

  return {
    text: text,
    title: document.title || "",
    location: String(location.href),
    ready: document.readyState,
    textJPMarkers: textJPMarkers,
    domJPMarkers: domJPMarkers,
    domJPLines: domJPLines
  };
})()
