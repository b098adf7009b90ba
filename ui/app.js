// Tolvane Archive Studio: the operator UI. One page, six views, no framework
// and no build step: plain modules the browser loads from the studio.
//   shell/      the API client, page state, loaders, navigation, preferences, exit
//   status/     the status poll: live figures, enabling rules, completion notices
//   dashboard/, library/, sources/, collection/, backup/, updates/: one folder per view
// A view registers its loaders (shell/loaders.js) and what it paints from
// each poll (status/poll.js onStats) in its init function, once.
import { initBackup } from "./backup/backup.js";
import { initCollection } from "./collection/collection.js";
import { initDashboard } from "./dashboard/dashboard.js";
import { initLibrary } from "./library/library.js";
import { initExit } from "./shell/exit.js";
import { initNavigation, showView } from "./shell/navigation.js";
import { initPrefs } from "./shell/prefs.js";
import { initSources } from "./sources/sources.js";
import { initCompletionDialog } from "./status/completion-dialog.js";
import { startPolling } from "./status/poll.js";
import { initUpdates } from "./updates/updates.js";

initPrefs();
initNavigation();
initExit();
initCompletionDialog();
initDashboard();
initLibrary();
initSources();
initCollection();
initBackup();
initUpdates();
showView("overview");
startPolling();
