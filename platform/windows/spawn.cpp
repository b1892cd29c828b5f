#include "platform/spawn.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/command_line.hpp"
#include "platform/containment.hpp"
#include "platform/wide_text.hpp"

namespace platform {
namespace {

constexpr std::size_t max_command_line = 32767;

// Wine, under load, now and then reports a new process that died in its own
// start-up, before any code of the program ran, as "Internal error" (1359);
// such a start is tried again, a few times, after a pause.
constexpr int starts = 3;
constexpr DWORD pause_between_starts_ms = 50;

// The environment block CreateProcessW takes: "NAME=value" entries in UTF-16,
// sorted by name without regard to case, as Windows keeps its own, each
// ending in a NUL and the block in one more.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  wide.reserve(entries.size());
  for (const auto& entry : entries) wide.push_back(to_wide(entry));
  const auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=')); };
  std::stable_sort(wide.begin(), wide.end(), [&](const std::wstring& a, const std::wstring& b) {
    const std::wstring left = name_of(a), right = name_of(b);
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : wide) {
    block += entry;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Holds the attribute list that limits what a child inherits to its three
// standard handles.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      throw win32_error(::GetLastError(), "cannot set up what a child inherits");
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     sizeof(HANDLE) * handles_.size(), nullptr, nullptr)) {
      throw win32_error(::GetLastError(), "cannot set up what a child inherits");
    }
  }
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const noexcept { return list_; }

 private:
  std::array<HANDLE, 3> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

SpawnedChild spawn(const std::wstring& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::wstring& working_dir,
                   ChildStdio stdio, HANDLE job, const std::string& name) {
  std::wstring command_line = to_wide(windows_command_line(argv));
  // Windows takes at most 32767 characters with the NUL; Wine cuts a longer
  // one short and starts the child with other arguments than ours.
  if (command_line.size() >= max_command_line) {
    throw std::system_error(E2BIG, std::generic_category(),
                            "cannot start " + name + ": its command line is " + std::to_string(command_line.size()) +
                                " characters, Windows takes " + std::to_string(max_command_line - 1));
  }
  const std::wstring block = environment_block(environment);
  const InheritedHandles inherited({stdio.in, stdio.out, stdio.err});

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdio.in;
  startup.StartupInfo.hStdOutput = stdio.out;
  startup.StartupInfo.hStdError = stdio.err;
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION started{};
  // Suspended until it is in its job, so that nothing it starts escapes. A
  // console of its own, without a window: the Ctrl+C it sends to all that
  // share its console (GenerateConsoleCtrlEvent to group 0) never reaches us,
  // and ours reaches it through its job.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                         const_cast<wchar_t*>(block.data()), working_dir.empty() ? nullptr : working_dir.c_str(),
                         &startup.StartupInfo, &started)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == starts) throw win32_error(error, "cannot start " + name);
    ::Sleep(pause_between_starts_ms);
  }
  SpawnedChild child{UniqueHandle(started.hProcess), started.dwProcessId};
  const UniqueHandle thread(started.hThread);
  // It never ran a line of its own: ended as any child ended early.
  const auto end_unstarted = [&](DWORD error, const std::string& what) {
    ::TerminateProcess(started.hProcess, ENDED_EXIT_CODE);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    throw win32_error(error, what);
  };
  if (job != nullptr && !::AssignProcessToJobObject(job, started.hProcess)) {
    end_unstarted(::GetLastError(), "cannot put " + name + " in a job object");
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) end_unstarted(::GetLastError(), "cannot resume " + name);
  return child;
}

void no_error_dialogs() noexcept {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace platform
