// The source site, as the studio wrote it into the page: only its own
// transcript pages may be sent to tasks that visit it.
const ORIGIN = document.body.dataset.sourceOrigin || "";

function escaped(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}

// Origin, "/jp/transcript/", digits, an optional "/", nothing else.
const TRANSCRIPT_URL = new RegExp("^" + escaped(ORIGIN) + "/jp/transcript/[0-9]+/?$");

export function isSourceTranscriptURL(url) {
  return ORIGIN !== "" && TRANSCRIPT_URL.test(url);
}
