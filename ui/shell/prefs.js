// Display preferences: theme and zoom, kept in this browser only.
import { $ } from "./dom.js";

const PREFS_KEY = "tov-studio-ui-v2";
const THEMES = ["night", "light", "warm", "contrast"];
const ZOOMS = [100, 110, 120, 130];
const DEFAULT_PREFS = { theme: "night", zoom: 100 };

function readPrefs() {
  let stored = null;
  try {
    stored = JSON.parse(localStorage.getItem(PREFS_KEY) || "null");
  } catch (_) {
    stored = null;
  }
  const prefs = { ...DEFAULT_PREFS };
  if (stored && typeof stored === "object") {
    if (THEMES.includes(stored.theme)) prefs.theme = stored.theme;
    if (ZOOMS.includes(stored.zoom)) prefs.zoom = stored.zoom;
  }
  return prefs;
}

function applyPrefs(prefs) {
  document.documentElement.dataset.theme = prefs.theme;
  document.documentElement.style.setProperty("--ui-zoom", String(prefs.zoom / 100));
  $("theme-select").value = prefs.theme;
  $("zoom-select").value = String(prefs.zoom);
}

function savePrefs() {
  const prefs = {
    theme: THEMES.includes($("theme-select").value) ? $("theme-select").value : DEFAULT_PREFS.theme,
    zoom: ZOOMS.includes(Number($("zoom-select").value)) ? Number($("zoom-select").value) : DEFAULT_PREFS.zoom,
  };
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch (_) {
    // Storage may be unavailable; the choice still applies to this page.
  }
  applyPrefs(prefs);
}

function setDisplayPanel(open) {
  $("display-panel").hidden = !open;
  $("display-toggle").setAttribute("aria-expanded", open ? "true" : "false");
}

// Applies the stored preferences and wires the display panel.
export function initPrefs() {
  applyPrefs(readPrefs());
  $("theme-select").addEventListener("change", savePrefs);
  $("zoom-select").addEventListener("change", savePrefs);
  $("display-toggle").addEventListener("click", () => setDisplayPanel($("display-panel").hidden));
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !$("display-panel").hidden && $("completion-backdrop").hidden) {
      setDisplayPanel(false);
      $("display-toggle").focus();
    }
  });
}
