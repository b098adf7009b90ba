// The library view: search, the reader, evidence lines.
import { $, onEnter } from "../shell/dom.js";
import { load, registerLoader } from "../shell/loaders.js";
import { state } from "../shell/state.js";
import { searchEvidence } from "./evidence.js";
import { clearLibrary, LIBRARY_PAGE, loadCharacterNames, searchLibrary } from "./search.js";

export function initLibrary() {
  registerLoader("characterNames", loadCharacterNames, "library");
  registerLoader("librarySearch", (offset) => searchLibrary(offset === undefined ? 0 : offset), "library");
  registerLoader("evidence", searchEvidence);

  const fresh = () => load("librarySearch", 0);
  for (const id of ["lib-event", "lib-character", "lib-text", "lib-speaker"]) onEnter(id, fresh);
  for (const id of ["lib-kind", "lib-audit", "lib-sort", "lib-pending"]) $(id).addEventListener("change", fresh);
  $("lib-search").addEventListener("click", fresh);
  $("lib-clear").addEventListener("click", clearLibrary);
  $("lib-prev").addEventListener("click", () => load("librarySearch", Math.max(0, state.library.offset - LIBRARY_PAGE)));
  $("lib-next").addEventListener("click", () => load("librarySearch", state.library.offset + LIBRARY_PAGE));

  const evidence = () => load("evidence", false);
  onEnter("ev-speaker", evidence);
  onEnter("ev-text", evidence);
  $("ev-branch").addEventListener("change", evidence);
  $("ev-search").addEventListener("click", evidence);
  $("ev-more").addEventListener("click", () => load("evidence", true));
  // Opening the workbench lists the lines of the page in the reader.
  $("evidence").addEventListener("toggle", () => {
    if ($("evidence").open && state.selectedLibraryURL) evidence();
  });
}
