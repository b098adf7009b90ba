// The four command-line flags of the studio.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tov {

struct Flags {
  std::string data;         // -data: the data folder; empty for the default
  int port = 0;             // -port: 0 lets the system choose
  bool noOpen = false;      // -no-open: start no window
  bool browserUI = false;   // -browser-ui: a tab of the default browser instead of the app window
};

// What parsing decided. kRun carries the flags; kHelp and kUsageError carry
// the text for standard error (the usage, preceded by the problem for an error).
struct FlagParse {
  enum Outcome { kRun, kHelp, kUsageError };
  Outcome outcome = kRun;
  Flags flags;
  std::string message;
};

// Parses `args` (without the program name). A flag takes one or two dashes
// and its value after "=" or as the next argument; a switch takes no next
// argument but accepts "=true"/"=false". Parsing stops at the first argument
// that is not a flag and after "--"; the rest is ignored.
FlagParse parseFlags(const std::vector<std::string>& args);

// The usage text: one entry per flag with its help text.
std::string usageText();

}  // namespace tov
