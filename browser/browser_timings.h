// The time limits and polling intervals of the browser module, in one place
// so the DevTools socket and the browser read the same values.
#pragma once

#include <chrono>

namespace tov {

// The time limits and polling intervals of this module. Tests shorten them
// with setBrowserTimingsForTest so no test sleeps through a real limit.
struct browserTimings {
  using ms = std::chrono::milliseconds;
  ms launchLimit{23000};     // start-up until a working page connection
  ms launchTick{150};        // DevToolsActivePort polling
  ms listTimeout{1100};      // one /json/list request, in total
  ms dialConnect{2000};      // TCP connect of the DevTools socket
  ms handshake{3000};        // WebSocket opening handshake
  ms callLimit{20000};       // one DevTools command and its answer
  ms captureLimit{32000};    // capture: until stable JP lines
  ms captureTick{1200};      // capture: between reads
  ms elsewhereAfter{4000};   // capture: a finished page elsewhere fails after this
  ms sourceTick{1300};       // captureSource: between reads
  ms outcomeLimit{11000};    // selectVisibleOutcome: until the switched text settles
  ms outcomeTick{700};       // selectVisibleOutcome: between reads
  ms exitWait{5000};         // Close: longest wait for the killed browser to exit
  ms leftoverTick{500};      // Close: a profile still there after exitWait is removed again this often
  ms leftoverLimit{120000};  //   for this long (what remains then goes at the next start)
};
// The timings in force (the defaults above unless replaced).
browserTimings currentBrowserTimings();
// Replaces the timings (nullptr restores the defaults). Set before the code
// under test runs; a browser keeps the timings it was launched with.
void setBrowserTimingsForTest(const browserTimings* t);

}  // namespace tov
