// The archive's own entry of one page: its title and the names of the
// character pages that list it. The reader asks for it whichever way the page
// was opened, so what it shows never depends on the result page loaded.
import { api } from "../shell/api.js";
import { query } from "../shell/dom.js";

// Rows asked for: sorted by URL, the page itself comes first among the pages
// whose URL starts with its own; only a title that quotes its URL sorts apart.
const ROWS = 20;

export async function pageEntry(url) {
  const data = await api(query("/api/library/index", { event: url, sort: "url", offset: 0, limit: ROWS }));
  const items = Array.isArray(data && data.items) ? data.items : [];
  return items.find((i) => i && i.url === url) || null;
}
