// The six views and the navigation between them.
import { $, setText } from "./dom.js";
import { loadView } from "./loaders.js";
import { state } from "./state.js";

// Breadcrumb (English) and navigation label of each view.
const VIEWS = {
  overview: { crumb: "DASHBOARD", label: "ダッシュボード" },
  library: { crumb: "ARCHIVE LIBRARY", label: "原典ライブラリ" },
  characters: { crumb: "URL DISCOVERY & SOURCES", label: "URL登録・自動走査" },
  collection: { crumb: "COLLECTION ENGINE", label: "原典収集" },
  backups: { crumb: "BACKUP & RESTORE", label: "バックアップ" },
  updates: { crumb: "SOFTWARE UPDATES", label: "アップデート" },
};

export function showView(name, scrollTo) {
  if (!VIEWS[name]) return;
  state.view = name;
  for (const key of Object.keys(VIEWS)) {
    const section = $("view-" + key);
    if (section) section.hidden = key !== name;
  }
  for (const btn of document.querySelectorAll(".nav-item")) {
    if (btn.dataset.target === name) {
      btn.setAttribute("aria-current", "page");
    } else {
      btn.removeAttribute("aria-current");
    }
  }
  setText("breadcrumb", VIEWS[name].crumb);
  const target = scrollTo ? $(scrollTo) : null;
  if (target) {
    target.scrollIntoView({ block: "start" });
  } else {
    document.querySelector(".views").scrollTop = 0;
  }
  loadView(name);
}

// Any element with data-target opens that view.
export function initNavigation() {
  document.addEventListener("click", (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest("[data-target]") : null;
    if (target) showView(target.dataset.target);
  });
}
