// tov-release: makes the publisher's key pair and signs releases.
//
//   tov-release keygen --out <private key file>
//   tov-release sign --key <private key file> --program <TolvaneArchiveStudio>
//       --updater <TolvaneUpdater> --version <x.y.z> --notes-file <text file>
//       --base-url https://<host>/<folder>/ [--valid-days <1..30>] --out <folder>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "release_tool/release_tool.h"

namespace {

int usage() {
  std::fputs(
      "使い方:\n"
      "  tov-release keygen --out <秘密鍵ファイル>\n"
      "  tov-release sign --key <秘密鍵ファイル> --program <TolvaneArchiveStudio> --updater <TolvaneUpdater>\n"
      "      --version <x.y.z> --notes-file <更新内容のテキスト> --base-url https://<host>/<folder>/\n"
      "      [--valid-days <1..30>] --out <出力フォルダー>\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tov-release: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  // Options come in pairs, so the index moves two at a time: "--out dir" fills one entry. A last
  // option with no value, or a name without the leading dashes, goes to the usage text, and a
  // repeated option keeps its last value.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc || std::string(argv[i]).rfind("--", 0) != 0) return usage();
    // Skipping two characters drops the dashes, so "--base-url" is looked up later as "base-url".
    // Names that neither command asks for are stored and ignored.
    opts[argv[i] + 2] = argv[i + 1];
  }
  // An absent option and one given as empty text both read as empty, so the checks below need only
  // one test. Counting first keeps the lookup from adding entries to the map.
  auto need = [&](const char* name) { return opts.count(name) ? opts[name] : std::string(); };

  if (command == "keygen") {
    if (need("out").empty()) return usage();
    auto key = tov::release::makeKeyPair(need("out"), TOV_SOURCE_DIR);
    if (!key.ok()) return fail(key.error().message());
    std::printf("秘密鍵: %s（mode 0600、ソースツリーの外で保管してください）\n", need("out").c_str());
    std::printf("TOLVANE_RELEASE_KEY=%s\n", key->c_str());
    return 0;
  }
  if (command == "sign") {
    tov::release::ReleaseInput in;
    in.privateKey = need("key");
    in.program = need("program");
    in.updater = need("updater");
    in.version = need("version");
    in.baseURL = need("base-url");
    in.outFolder = need("out");
    in.builtInKey = TOLVANE_RELEASE_KEY;
    // Text that is not a number becomes 0 here, which writeRelease then refuses as outside 1 to
    // 30. Without the option the default of ReleaseInput stands.
    if (!need("valid-days").empty()) in.validDays = std::atoi(need("valid-days").c_str());
    if (in.privateKey.empty() || in.program.empty() || in.updater.empty() || in.version.empty() ||
        in.baseURL.empty() || in.outFolder.empty() || need("notes-file").empty()) {
      return usage();
    }
    auto notes = tov::readFile(need("notes-file"));
    if (!notes.ok()) return fail(notes.error().message());
    // Only line ends at the very end are dropped. "a\nb\n" is signed as "a\nb", so the editor's
    // final newline does not become part of the notes.
    in.notes = *notes;
    while (!in.notes.empty() && (in.notes.back() == '\n' || in.notes.back() == '\r')) in.notes.pop_back();
    // An empty built-in key is a warning and not a failure, because writeRelease then skips the
    // comparison with it and checks the release against the public half of the given key.
    if (in.builtInKey.empty()) {
      std::fputs("tov-release: 注意: このビルドには公開鍵が組み込まれていません（照合は鍵ペア内だけで行います）\n", stderr);
    }
    auto out = tov::release::writeRelease(in, tov::currentTime());
    if (!out.ok()) return fail(out.error().message());
    std::printf("更新ZIP: %s\n更新情報: %s\n配布URL（更新画面に登録）: %s\n", out->zipPath.c_str(),
                out->feedPath.c_str(), out->feedURL.c_str());
    return 0;
  }
  return usage();
}
