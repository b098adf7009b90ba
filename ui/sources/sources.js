// The sources view: registration, the source page list, scans.
import { saveJSON } from "../shell/api.js";
import { $ } from "../shell/dom.js";
import { load, registerLoader } from "../shell/loaders.js";
import { onStats } from "../status/poll.js";
import { loadSourceList } from "./list.js";
import { registerPerson, registerSource, seedMaterials } from "./registration.js";
import { autoScan, paintSourceRun, recheckMaterials, startScan, stopScan, syncScanInterval } from "./scan.js";

const SOURCE_FILTER_DELAY_MS = 280;

export function initSources() {
  registerLoader("sourceList", loadSourceList, "characters");
  onStats(paintSourceRun);

  $("person-register").addEventListener("click", registerPerson);
  $("source-register").addEventListener("click", registerSource);
  $("seed-materials").addEventListener("click", seedMaterials);
  let filterTimer = 0;
  $("src-filter").addEventListener("input", () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => load("sourceList"), SOURCE_FILTER_DELAY_MS);
  });
  $("src-kind-filter").addEventListener("change", () => load("sourceList"));
  $("scan-kind").addEventListener("change", syncScanInterval);
  $("scan-start").addEventListener("click", startScan);
  $("scan-stop").addEventListener("click", stopScan);
  for (const btn of document.querySelectorAll("[data-auto-scan]")) {
    btn.addEventListener("click", () => autoScan(btn.dataset.autoScan));
  }
  $("recheck-materials").addEventListener("click", recheckMaterials);
  $("source-diagnostics").addEventListener("click", () =>
    saveJSON("/api/diagnostics", "Tolvane_Studio_diagnostic_log.json"));
  $("scan-kind").value = "character";
  $("scan-interval").value = "30";
  syncScanInterval();
}
