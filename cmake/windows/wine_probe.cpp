// Started by wine_sh_test.sh through scripts/wine.sh: writes its arguments,
// each in brackets, as UTF-8 and exits with the code its first argument names.
#include <windows.h>  // before shellapi.h, which needs its types

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  // main's char arguments come in the ANSI code page, and stdout in text mode
  // turns "\n" into "\r\n": the wide command line and binary mode keep the bytes.
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count < 2) return 2;
  _setmode(_fileno(stdout), _O_BINARY);
  for (int i = 2; i < count; ++i) std::printf("[%s]", utf8(args[i]).c_str());
  std::printf("\n");
  std::fflush(stdout);
  const auto code = static_cast<UINT>(std::wcstoul(args[1], nullptr, 0));
  LocalFree(args);
  ExitProcess(code);
}
