#include "tests/support/harness.h"

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

#include "tests/win/posix_compat.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Names are UTF-8 bytes; Windows' paths are UTF-16.
fs::path pathOf(const std::string& name) {
#ifdef _WIN32
  return fs::path(std::u8string(name.begin(), name.end()));
#else
  return name;
#endif
}

std::string nameOf(const fs::path& p) {
#ifdef _WIN32
  const std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
#else
  return p.string();
#endif
}

#ifndef _WIN32
// Every run a test makes, in this process or started from it, takes its day
// from a local zone where it is about noon now: a test that begins before
// midnight and ends after it still expects one backup folder. (Windows'
// face reads the day from the system's own zone, which TZ does not move.)
[[maybe_unused]] const bool noonZone = [] {
  const char* tz = ::getenv("TZ");
  if (tz != nullptr && std::string(tz).starts_with("NOON")) return true;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const int west = utc.tm_hour * 60 + utc.tm_min - 12 * 60;  // minutes
  char zone[32];
  std::snprintf(zone, sizeof zone, "NOON%c%02d:%02d", west < 0 ? '-' : '+',
                (west < 0 ? -west : west) / 60, (west < 0 ? -west : west) % 60);
  ::setenv("TZ", zone, 1);
  ::tzset();
  return true;
}();
#endif

}  // namespace

void RunTest::SetUp() {
  start = fs::current_path();
  std::string t = testing::TempDir() + "postroom-XXXXXX";
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  root = t;
  work = root / "work";
  fs::create_directory(work);
  fs::current_path(work);
}

void RunTest::TearDown() {
  fs::current_path(start);
  if (HasFailure()) {
    std::fprintf(stderr, "kept %s\n", nameOf(root).c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

void RunTest::put(const std::string& name, const std::string& bytes) {
  std::ofstream f(work / pathOf(name), std::ios::binary);
  f << bytes;
  ASSERT_TRUE(f.good()) << name;
}

std::string RunTest::run(const std::string& args, const std::string& prefix) {
  begin(args, prefix);
  return finish();
}

#ifndef _WIN32
void RunTest::begin(const std::string& args, const std::string& prefix) {
  std::string cmd = "cd '" + work.string() + "' && " + prefix + " '" +
                    POSTROOM_BIN + "' " + args + " </dev/null >'" +
                    (root / "stdout").string() + "' 2>'" +
                    (root / "stderr").string() + "'";
  pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0) << "cannot start " << cmd;
}

std::string RunTest::finish() {
  int s = 0;
  if (pid <= 0 || ::waitpid(pid, &s, 0) != pid) {
    ADD_FAILURE() << "no run to wait for";
    status = -1;
  } else {
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
  }
  pid = -1;
  return slurp(root / "stderr");
}

#else
namespace {

// The words of a shell word list: blanks between words, '...' and "..."
// quoting (a backslash escapes the next byte in "..." and outside quotes).
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  bool in = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in) out.push_back(w);
      w.clear();
      in = false;
    } else if (c == '\'') {
      in = true;
      while (++i < s.size() && s[i] != '\'') w += s[i];
    } else if (c == '"') {
      in = true;
      while (++i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        w += s[i];
      }
    } else {
      in = true;
      if (c == '\\' && i + 1 < s.size()) ++i;
      w += s[i];
    }
  }
  if (in) out.push_back(w);
  return out;
}

std::wstring wide(const std::string& s) {
  const std::u8string u(s.begin(), s.end());
  return fs::path(u).wstring();
}

// a as one argument of a command line, as the C library's parser and
// CommandLineToArgvW read it back.
std::wstring argWord(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return a;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(2 * slashes, L'\\');
  return q + L"\"";
}

// A file handle the child inherits, for one of its standard streams.
HANDLE inherited(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

}  // namespace

void RunTest::begin(const std::string& args, const std::string& prefix) {
  // Started without a shell: the program, its arguments and the settings
  // of prefix in its environment, its streams on files.
  std::wstring bin = wide(POSTROOM_BIN);
  for (wchar_t& c : bin)
    if (c == L'/') c = L'\\';
  if (bin.size() > 1 && bin[0] == L'\\' && bin[1] != L'\\')
    bin = L"Z:" + bin;  // a build tree's path under Wine
  std::wstring cmd = argWord(bin);
  for (const std::string& a : words(args)) cmd += L" " + argWord(wide(a));
  std::wstring env;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e != 0;
       e += wcslen(e) + 1) {
    env += e;
    env += L'\0';
  }
  for (const std::string& setting : words(prefix)) {
    ASSERT_NE(std::string::npos, setting.find('='))
        << "no shell on Windows to run " << prefix;
    env += wide(setting);
    env += L'\0';
  }
  env += L'\0';
  HANDLE in = inherited(L"NUL", false);
  HANDLE out = inherited((root / "stdout").wstring(), true);
  HANDLE err = inherited((root / "stderr").wstring(), true);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, env.data(),
                                 work.wstring().c_str(), &si, &pi);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  ASSERT_TRUE(ok) << "cannot start " << POSTROOM_BIN << ": " << GetLastError();
  CloseHandle(pi.hThread);
  proc = pi.hProcess;
  pid = static_cast<int>(pi.dwProcessId);
}

std::string RunTest::finish() {
  DWORD code = 0;
  if (proc == nullptr || WaitForSingleObject(proc, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(proc, &code)) {
    ADD_FAILURE() << "no run to wait for";
    status = -1;
  } else {
    status = static_cast<int>(code);
  }
  if (proc != nullptr) CloseHandle(proc);
  proc = nullptr;
  pid = -1;
  return slurp(root / "stderr");
}
#endif

std::string RunTest::out() const { return slurp(root / "stdout"); }

Tree treeOf(const fs::path& top, const std::string& skip) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(top);
       it != fs::recursive_directory_iterator(); ++it) {
    // lexically: fs::relative would resolve a link to where it points
    std::string rel = nameOf(it->path().lexically_relative(top));
    if (rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      t[rel + "@"] = nameOf(fs::read_symlink(it->path()));
    else if (it->is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = slurp(it->path());
  }
  return t;
}

Tree RunTest::tree() const { return treeOf(work); }

void RunTest::lay(const Tree& t) {
  // a folder's name sorts before the names in it
  for (const auto& [name, bytes] : t) {
    if (name.ends_with("/"))
      fs::create_directories(work / pathOf(name));
    else
      put(name, bytes);
  }
}

fs::path sourcePath(const std::string& rel) {
  std::string p = std::string(POSTROOM_SOURCE) + "/" + rel;
#ifdef _WIN32
  if (p.size() > 1 && p[0] == '/' && p[1] != '/')
    p = "Z:" + p;  // a source tree's path under Wine
#endif
  return pathOf(p);
}

Tree sharedInbox() { return treeOf(sourcePath("tests/support/inbox")); }

std::string backupName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  ::localtime_r(&now, &tm);
#endif
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return std::string("~MovedEmails ") + day;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string messageOf(const std::string& headers, const std::string& body) {
  return "Received: x\r\n" + headers + "\r\n" + body + "\r\n";
}

std::string message(const std::string& from, const std::string& to,
                    const std::string& date, const std::string& body) {
  std::string h = "From: " + from + "\r\nTo: " + to + "\r\n";
  if (!date.empty()) h += "Date: " + date + "\r\n";
  return messageOf(h, body);
}
