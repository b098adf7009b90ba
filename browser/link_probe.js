// The link probe: the source-site links a material page shows. Called with the
// source origin ("https://" and the host); returns the observation object.
(function (sourceOrigin) {
  var links = [];
  var seen = new Set();
  var anchors = document.querySelectorAll("a[href]");
  for (var i = 0; i < anchors.length && links.length < 8000; i++) {
    var a = anchors[i];
    if (a.getClientRects().length === 0 || getComputedStyle(a).visibility === "hidden") continue;
    var url;
    try {
      url = new URL(a.getAttribute("href"), document.URL);
    } catch (e) {
      continue;
    }
    if (url.origin !== sourceOrigin || url.pathname.indexOf("/jp/") !== 0) continue;
    url.hash = "";
    url.search = "";
    var address = url.href;
    if (seen.has(address)) continue;
    seen.add(address);
    var title = String(a.innerText || "").trim() || String(a.textContent || "").trim() ||
                String(a.getAttribute("title") || "").trim();
    links.push({url: address, title: title.slice(0, 260)});
  }
  return {
    url: String(document.URL),
    title: document.title || "",
    ready: document.readyState,
    body: document.body ? String(document.body.innerText || "").slice(0, 2400) : "",
    links: links
  };
})
