// Runs the built TolvaneArchiveStudio.exe the way the operator starts it on
// Windows and checks what it prints, what it serves and how it ends, with
// the bad inputs an operator's machine can hand it.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/files.h"
#include "core/fs_path.h"
#include "core/version.h"
#include "core/wide_text.h"
#include "platform/platform.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

std::string studioProgram() { return joinPath(folderOf(platform::executablePath().value()), "TolvaneArchiveStudio.exe"); }

// This process's environment with `set` replacing or adding variables and
// `unset` left out, as a block for CreateProcessW.
std::wstring environmentBlock(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
  auto named = [](std::wstring_view entry, const std::string& name) {
    std::wstring w = widen(name) + L"=";
    return entry.size() >= w.size() && ::CompareStringOrdinal(entry.data(), static_cast<int>(w.size()), w.data(),
                                                               static_cast<int>(w.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    bool keep = entry.front() != L'=';
    for (const auto& [name, value] : set) keep = keep && !named(entry, name);
    for (const auto& name : unset) keep = keep && !named(entry, name);
    if (keep) block.append(entry).push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(env);
  for (const auto& [name, value] : set) block.append(widen(name + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The studio program with its standard output and error read through pipes.
class Studio {
 public:
  Studio(const std::vector<std::string>& args, const std::map<std::string, std::string>& set = {},
         const std::vector<std::string>& unset = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    EXPECT_TRUE(::CreatePipe(&out_, &outWrite, &inherit, 0));
    EXPECT_TRUE(::CreatePipe(&err_, &errWrite, &inherit, 0));
    ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + widen(studioProgram()) + L"\"";
    for (const auto& a : args) line += L" \"" + widen(a) + L"\"";
    std::wstring env = environmentBlock(set, unset);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(::CreateProcessW(widen(studioProgram()).c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr, &si, &pi))
        << ::GetLastError();
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    // Standard error is drained all along, so a talkative studio never blocks.
    errReader_ = std::thread([this] { err_text_ = readAll(err_); });
  }
  ~Studio() {
    if (process_) {
      ::TerminateProcess(process_, 9);
      ::WaitForSingleObject(process_, INFINITE);
      ::CloseHandle(process_);
    }
    ::CloseHandle(out_);
    if (errReader_.joinable()) errReader_.join();
    ::CloseHandle(err_);
  }

  // The next line of standard output without its line end; empty at the end.
  std::string line() {
    for (;;) {
      size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      char buf[4096];
      DWORD n = 0;
      if (!::ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) return std::exchange(outBuf_, "");
      outBuf_.append(buf, n);
    }
  }
  std::string restOfStdout() {
    std::string all;
    for (std::string l; !(l = line()).empty();) all += l + "\n";
    return all;
  }
  // Waits (bounded) for the end and returns the exit status.
  int wait() {
    EXPECT_EQ(::WaitForSingleObject(process_, 60000), WAIT_OBJECT_0) << "the studio did not end";
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  // Everything written to standard error, without the time prefix of each
  // log line; once the studio has ended.
  std::string stderrText() {
    if (errReader_.joinable()) errReader_.join();
    // The C runtime writes text-mode line ends.
    const std::string lines = std::regex_replace(err_text_, std::regex("\r\n"), "\n");
    return std::regex_replace(lines, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "$1");
  }

 private:
  static std::string readAll(HANDLE h) {
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    return all;
  }
  HANDLE process_ = nullptr, out_ = nullptr, err_ = nullptr;
  std::string outBuf_, err_text_;
  std::thread errReader_;
};

class TempDir {
 public:
  TempDir() { path_ = makeUniqueFolder(systemTempDir(), "tov-process-").value(); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(fsPath(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::regex kBanner("Tolvane Archive Studio v" + std::regex_replace(std::string(kVersion), std::regex("\\."), "\\.") +
                         R"(: http://127\.0\.0\.1:(\d+)/)");

// The port of the banner line, 0 when the line is not the banner.
int bannerPort(const std::string& banner) {
  std::smatch m;
  return std::regex_match(banner, m, kBanner) ? std::stoi(m[1]) : 0;
}

// Asks the studio on `port` to end, as the UI's exit button does: the token
// comes from the page it serves.
int postExit(int port) {
  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  std::smatch m;
  if (!page || !std::regex_search(page->body, m, std::regex("data-token=\"([0-9a-f]{48})\""))) return -1;
  auto res = c.Post("/api/exit", httplib::Headers{{"X-Tov-Token", m[1]}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                    "", "application/json");
  return res ? res->status : -1;
}

// A browser setting that is a harmless existing file, so the banner does not
// depend on what is installed; -no-open keeps it from being started.
std::map<std::string, std::string> knownBrowser() { return {{"TOLVANE_BROWSER", studioProgram()}}; }

TEST(Studio, ServesAJapaneseDataFolderAndEndsThroughTheExitRoute) {
  TempDir tmp;
  const std::string data = joinPath(tmp.path(), "保存先\\データ");
  Studio studio({"-no-open", "-data", data, "-port", "0"}, knownBrowser());
  const std::string banner = studio.line();
  const int port = bannerPort(banner);
  ASSERT_GT(port, 0) << banner;
  EXPECT_EQ(studio.line(), "Data: " + data);
  EXPECT_TRUE(fs::is_directory(fsPath(data)));
  EXPECT_EQ(postExit(port), 200);
  EXPECT_EQ(studio.wait(), 0);
  EXPECT_EQ(studio.restOfStdout(), "") << "no third banner line when a browser is known";
  EXPECT_EQ(studio.stderrText(), "");
  EXPECT_FALSE(fs::exists(fsPath(joinPath(data, "ui-browser-profile")))) << "-no-open starts no window";
}

// The data folder's lock (LockFileEx) holds across processes.
TEST(Studio, OneStudioPerDataFolder) {
  TempDir tmp;
  Studio first({"-no-open", "-data", tmp.path(), "-port", "0"}, knownBrowser());
  const int port = bannerPort(first.line());
  ASSERT_GT(port, 0);
  Studio second({"-no-open", "-data", tmp.path(), "-port", "0"}, knownBrowser());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.restOfStdout(), "");
  EXPECT_EQ(second.stderrText(), "このデータフォルダーは別のスタジオが使用中です（http://127.0.0.1:" +
                                      std::to_string(port) + "/）：" + tmp.path() + "\n");
  EXPECT_EQ(postExit(port), 200) << "the first one serves on";
  EXPECT_EQ(first.wait(), 0);
}

// No browser on the search path or in any install folder, and a browser
// setting that names a folder: the studio says collection is unavailable and
// serves on.
TEST(Studio, WithoutABrowserAnywhereItSaysSo) {
  TempDir tmp;
  const std::map<std::string, std::string> nowhere = {{"TOLVANE_BROWSER", tmp.path()},
                                                      {"PATH", joinPath(tmp.path(), "bin")},
                                                      {"ProgramFiles", tmp.path()},
                                                      {"ProgramFiles(x86)", tmp.path()},
                                                      {"LocalAppData", tmp.path()}};
  Studio studio({"-no-open", "-data", joinPath(tmp.path(), "data"), "-port", "0"}, nowhere);
  const int port = bannerPort(studio.line());
  ASSERT_GT(port, 0);
  studio.line();
  EXPECT_EQ(studio.line(), "Chrome/Edgeが見つからないため収集は使用できません（閲覧・バックアップは利用可能）");
  EXPECT_EQ(postExit(port), 200);
  EXPECT_EQ(studio.wait(), 0);
}

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Start-ups that cannot get a data folder end with status 1 and their
// error, having served nothing.
TEST(Studio, AnUnusableDataFolderEndsTheStartWithItsError) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string errorStart;
  };
  std::vector<Case> cases = {
      {"LOCALAPPDATA names a drive that does not exist", {"-no-open"}, {{"LOCALAPPDATA", "Q:\\どこにもない"}},
       "保存先フォルダーを作成できません: "},
  };
  // Wine shows the build machine's read-only /proc as Z:\proc, a path even
  // an administrator cannot write to.
  if (underWine()) {
    cases.push_back({"a data folder that cannot be created", {"-no-open", "-data", "Z:\\proc\\tov-data"}, {},
                     "保存先フォルダーを作成できません: "});
    cases.push_back({"an existing folder that cannot be written", {"-no-open", "-data", "Z:\\proc"}, {},
                     "データフォルダーを確保できません: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = knownBrowser();
    env.insert(c.env.begin(), c.env.end());
    Studio studio(c.args, env);
    EXPECT_EQ(studio.wait(), 1);
    EXPECT_EQ(studio.restOfStdout(), "");
    const std::string err = studio.stderrText();
    EXPECT_EQ(err.rfind(c.errorStart, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace tov
