// Stand-ins for what a batch reproducer runs, so that it runs under Wine's
// cmd, whose certutil writes nothing and whose wmic writes UTF-16. Each is
// built under its own name, with one of these defined:
//   STAND_IN_CERTUTIL  certutil -f -decodehex IN OUT: OUT gets the bytes that
//                      IN's hex digits spell.
//   STAND_IN_WMIC      wmic process get Name,ParentProcessId,ProcessId: the
//                      heading and its own line, in ASCII.
//   STAND_IN_ECHO      the program of the run: prints its parent's pid, each
//                      argument, the variables REPRO_ECHO_VARS names (ASCII), each file
//                      under %KOV_HOME% and its stdin, then exits 3.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  return args;
}

[[maybe_unused]] std::string hex(const std::string& bytes) {
  std::string text;
  char pair[3];
  for (const char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    text += pair;
  }
  return text;
}

[[maybe_unused]] DWORD parent_pid() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

[[maybe_unused]] std::string read_all(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main() {
  // Bytes as they are, with no \r added or taken away.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  const std::vector<std::wstring> args = arguments();
#if defined(STAND_IN_CERTUTIL)
  if (args.size() != 5 || args[1] != L"-f" || args[2] != L"-decodehex") return 2;
  std::ifstream in(std::filesystem::path(args[3]), std::ios::binary);
  const std::string digits = read_all(in);
  std::string bytes;
  std::string pair;
  for (const char c : digits) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    pair += c;
    if (pair.size() == 2) {
      bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
      pair.clear();
    }
  }
  std::ofstream out(std::filesystem::path(args[4]), std::ios::binary);
  out << bytes;
  return out && in.eof() ? 0 : 1;
#elif defined(STAND_IN_WMIC)
  std::printf("Name  ParentProcessId  ProcessId\r\nwmic.exe  %lu  %lu\r\n", parent_pid(), GetCurrentProcessId());
  return 0;
#elif defined(STAND_IN_ECHO)
  std::printf("parent %lu\n", parent_pid());
  for (std::size_t i = 1; i < args.size(); ++i) std::printf("arg %s\n", hex(utf8(args[i])).c_str());
  const char* names = std::getenv("REPRO_ECHO_VARS");
  std::string list = names ? names : "";
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(at, end - at);
    const wchar_t* value = _wgetenv(std::wstring(name.begin(), name.end()).c_str());
    std::printf("env %s %s\n", name.c_str(), value ? hex(utf8(value)).c_str() : "unset");
    at = end + 1;
  }
  if (const wchar_t* home = _wgetenv(L"KOV_HOME")) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::printf("file %s %s\n", utf8(entry.path().lexically_relative(home).generic_wstring()).c_str(),
                  hex(read_all(file)).c_str());
    }
  }
  std::string input;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) input.append(buffer, n);
  std::printf("stdin %s\n", hex(input).c_str());
  return 3;
#else
#error "define STAND_IN_CERTUTIL, STAND_IN_WMIC or STAND_IN_ECHO"
#endif
}
