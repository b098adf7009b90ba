/*
 * Parses the command line against one table, kFlags, from which the usage text is built as well.
 * parseFlags goes through the arguments from left to right, looks each name up with findFlag and
 * converts the value by the flag's kind; a flag given twice keeps its later value. The first
 * problem ends the parsing through usageError, which puts the usage below the message.
 */
#include "app/flags.h"

#include <charconv>
#include <limits>

#include "core/error.h"

namespace tov {
namespace {

enum class Kind { kText, kInt, kSwitch };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In the order the usage lists them.
constexpr FlagDef kFlags[] = {
    {"browser-ui", Kind::kSwitch, "既定のブラウザーで従来のタブ表示を使用"},
    {"data", Kind::kText, "保存先フォルダー（テスト用以外は既定値を推奨）"},
    {"no-open", Kind::kSwitch, "ブラウザーを自動で開かない"},
    {"port", Kind::kInt, "固定ポート（通常は自動）"},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool parseSwitch(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

bool parseInt(std::string_view v, int* out) {
  std::string_view digits = v;
  // from_chars accepts a leading minus but no plus, so one plus is taken off beforehand: "+7"
  // gives 7, while "++7" is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *out = value;
  return true;
}

FlagParse usageError(std::string problem) {
  FlagParse p;
  p.outcome = FlagParse::kUsageError;
  p.message = problem + "\n" + usageText();
  return p;
}

}  // namespace

std::string usageText() {
  std::string out = "使い方: TolvaneArchiveStudio [フラグ]\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kText) out += " 文字列";
    if (f.kind == Kind::kInt) out += " 整数";
    out += "\n    \t";
    out += f.help;
    out += "\n";
  }
  return out;
}

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the flags
    }
    // `body` has lost one or two dashes by now: "---port" arrives as "-port", and "-=1" as "=1".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usageError(format("フラグの書き方が不正です: %s", {arg}));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-data=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = FlagParse::kHelp;
      result.message = usageText();
      return result;
    }
    const FlagDef* def = findFlag(name);
    if (!def) return usageError(format("未定義のフラグです: -%s", {name}));

    if (def->kind == Kind::kSwitch) {
      bool on = true;
      if (hasValue && !parseSwitch(value, &on)) {
        return usageError(format("フラグ -%s の値 %q が不正です", {name, value}));
      }
      (name == "no-open" ? result.flags.noOpen : result.flags.browserUI) = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return usageError(format("フラグ -%s には値が必要です", {name}));
      // The next argument is taken whatever it looks like, even "-no-open", and the extra step of
      // i keeps it from being read as a flag.
      value = args[++i];
    }
    // The kind alone picks the field here, as the table has one text and one number flag; a second
    // of either kind needs a check of the name.
    if (def->kind == Kind::kText) {
      result.flags.data = std::string(value);
    } else if (!parseInt(value, &result.flags.port)) {
      return usageError(format("フラグ -%s の値 %q が不正です", {name, value}));
    }
  }
  return result;
}

}  // namespace tov
