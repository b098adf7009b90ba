// The outcome probe. Called with 0, it returns the outcome numbers that exactly
// one visible control carries, ascending. Called with n (1-12), it clicks the
// one visible, enabled control labelled exactly "Outcome n" and returns true,
// or returns false without clicking.
(function (n) {
  function visible(el) {
    if (!el || !el.isConnected || el.getClientRects().length === 0) return false;
    var style = getComputedStyle(el);
    return style.display !== "none" && style.visibility !== "hidden" && style.opacity !== "0" &&
           style.pointerEvents !== "none";
  }
  function label(el) {
    var text = String(el.innerText || "");
    if (text.trim() === "") text = String(el.getAttribute("aria-label") || "");
    return text.trim();
  }
  var controls = Array.prototype.filter.call(
      document.querySelectorAll('button,[role="tab"],[role="button"]'), visible);

  if (n === 0) {
    var counts = new Map();
    controls.forEach(function (el) {
      var m = /^Outcome\s+([1-9][0-9]?)$/i.exec(label(el));
      if (m) counts.set(Number(m[1]), (counts.get(Number(m[1])) || 0) + 1);
    });
    var numbers = [];
    counts.forEach(function (count, number) {
      if (count === 1) numbers.push(number);
    });
    return numbers.sort(function (a, b) { return a - b; });
  }

  var matches = controls.filter(function (el) { return label(el) === "Outcome " + n; });
  if (matches.length !== 1) return false;
  var control = matches[0];
  if (control.hasAttribute("disabled") || control.getAttribute("aria-disabled") === "true") return false;
  control.click();
  return true;
})
