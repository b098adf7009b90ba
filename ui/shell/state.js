// The page state the modules share. A view keeps what only it reads in its
// own module; what crosses modules lives here.
export const state = {
  view: "overview",
  library: { offset: 0, query: {} },
  selectedLibraryURL: "",
  evidence: { offset: 0 }, // the evidence lines' page of the selected page
  quality: null, // the quality check's page: { offset, gradeTotal }
  watch: null, // which tasks ran at the previous poll (completion watch)
  lastResult: null, // the latest completion result, for the banner button
  lastStats: null, // the latest poll answer, once the collection view painted it
  categories: null, // the collection categories' counts, by kind
  exiting: false,
  pollTimer: 0,
  polling: false,
  reloadedAt: {}, // when each slower reload last ran (ms)
};
