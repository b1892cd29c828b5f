// A test-only vesk with one named fault, chosen by VESK_DOUBLE_FAULT, which
// the suite passes through to its children unedited. Its hook is the
// stand-in's own stop (vesk::run_stop) over the stand-in's steps, so with no
// fault it is the stand-in; a fault replaces the step it breaks (a guard, the
// count, the notice text, the queue, the sentinel), acts once the stop is
// over on where it ended, or, for what a process does as a whole (signals,
// daemons, held or flooded output), wraps the stop. The real vesk keeps no
// such switch. The faults are those of faults.hpp: a name used here that is
// not listed there does not compile, and an unlisted name in
// VESK_DOUBLE_FAULT is refused with exit status 2. On Windows the faults
// made of POSIX process calls (fork, setsid, kill, FIFOs, /dev/zero) are left
// out, and elsewhere those made of Windows' (a crash's exception, a parent
// named for a process): the double then behaves as without them, and their
// rows skip there.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>
#include <aclapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "changelog.hpp"
#include "echo_commune.hpp"
#include "settings.hpp"
#include "hook_idle.hpp"
#include "hook_input.hpp"
#include "notice.hpp"
#include "perch.hpp"
#include "process_start.hpp"
#include "semver.hpp"
#include "sentinel.hpp"
#ifndef _WIN32
#include "platform/process_table.hpp"
#endif
#include "spool.hpp"
#include "version_remind.hpp"

#include "faults.hpp"
#include "fixtures/spool.hpp"
#include "platform/own_executable.hpp"
#include "platform/path_text.hpp"
#include "platform/process_id.hpp"
#include "testkit/files.hpp"
#ifdef _WIN32
#include "platform/unique_handle.hpp"
#endif

namespace {

namespace fs = std::filesystem;

std::string fault;

// Where notice_retold_at_next_stop notes the perch it told.
constexpr std::string_view RETELL_NOTE = "retell-note";

bool is(faults::Name name) { return fault == name.text; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Writes the way a careless program does: a failure goes unnoticed.
void spill(const fs::path& path, std::string_view bytes) {
  try {
    testkit::write_file(path, bytes);
  } catch (const std::system_error&) {
  }
}

void exec_sql(const fs::path& spool, const std::string& sql) {
  vesk::SqliteDb db = vesk::open_spool(spool);
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
}

// A messages view whose every read runs without end.
const std::string ENDLESS_MESSAGES_VIEW =
    "CREATE VIEW messages AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
    "SELECT n AS id, 'version-change' AS from_id, 'notice' AS body FROM r";

// Notes the pid of a process left behind, so the matrix can check it is gone.
// A name that means the same to the matrix in another PID namespace (platform/process_table.hpp).
void log_left_behind(const std::string& name) {
  if (const auto log = vesk::env_var("VESK_DOUBLE_CHILD_LOG")) std::ofstream(*log, std::ios::app) << name << "\n";
}

#ifdef _WIN32
// The process that started us: the suite.
DWORD parent_process_id() {
  const platform::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) return entry.th32ParentProcessID;
  }
  return 0;
}

// Starts a copy of ourselves that lingers, named a child of the suite, as a
// product might hand its daemon to its caller: such a process joins the
// suite's job, not ours, where no sweep of vesk's leftovers finds it.
// The suite's access list refuses it that; where its owner may rewrite the
// list anyway (Wine), it is opened to all first.
void start_under_the_suite() {
  const DWORD suite_pid = parent_process_id();
  platform::UniqueHandle suite(::OpenProcess(PROCESS_CREATE_PROCESS, FALSE, suite_pid));
  if (!suite) {
    const platform::UniqueHandle rewritable(::OpenProcess(WRITE_DAC, FALSE, suite_pid));
    if (rewritable && ::SetSecurityInfo(rewritable.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      suite.reset(::OpenProcess(PROCESS_CREATE_PROCESS, FALSE, suite_pid));
    }
  }
  if (!suite) {
    std::cerr << "vesk double: cannot start a process under the suite: error " << ::GetLastError() << "\n";
    return;
  }
  HANDLE parent = suite.get();
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  std::error_code unknown;
  const std::wstring self = platform::own_executable(unknown).wstring();
  std::wstring command_line = L"\"" + self + L"\" linger";
  if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent, nullptr,
                                  nullptr) &&
      ::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                       &started)) {
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    log_left_behind(std::to_string(started.dwProcessId));
  }
  ::DeleteProcThreadAttributeList(attributes);
}

BOOL WINAPI deaf_to_ctrl_c(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }
#else
void detach_output() {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
}

// Runs `work` in a grandchild that called setsid and whose parent has exited,
// as a daemon is started: not in our process group, not our child. Returns
// once the grandchild is under way.
template <typename Work>
void leave_daemon(Work work) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      detach_output();
      ::close(ready[0]);
      log_left_behind(platform::process_name(::getpid()));
      work(ready[1]);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::waitpid(child, nullptr, 0);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

void say_ready(int ready) {
  ::write(ready, "r", 1);
  ::close(ready);
}

// A grandchild that holds an exclusive lock on the spool for a minute, as a
// forgotten writer would; the notice is already committed.
void hold_spool_lock(const fs::path& spool) {
  leave_daemon([&](int ready) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      say_ready(ready);
      ::sleep(60);
    }
  });
}
#endif

using vesk::HookSteps;
using vesk::Stop;

constexpr int standard_input = 0;

// The live perch's psyche partner, "<id>-psyche" beside it, when there is one.
std::optional<fs::path> psyche_dir(const vesk::Perch& perch) {
  const auto dir = perch.dir.parent_path() / (perch.id + "-psyche");
  std::error_code error;
  if (!fs::is_directory(dir, error)) return std::nullopt;
  return dir;
}

bool in_echo_commune() { return vesk::env_var("VESK_ECHO_COMMUNE") == "1"; }

// Decorators of one step: the stand-in's step runs, bent before or after.
void bend_count(HookSteps& steps, void (*bend)(vesk::ChangelogStep&)) {
  steps.count_steps = [base = steps.count_steps, bend](const Stop& stop, std::string_view old_version) {
    vesk::ChangelogStep step = base(stop, old_version);
    bend(step);
    return step;
  };
}

void bend_facts(HookSteps& steps, void (*bend)(vesk::VersionNotice&)) {
  steps.render_notice = [base = steps.render_notice, bend](vesk::VersionNotice notice) {
    bend(notice);
    return base(notice);
  };
}

void bend_text(HookSteps& steps, void (*bend)(std::string& body, const vesk::VersionNotice&)) {
  steps.render_notice = [base = steps.render_notice, bend](const vesk::VersionNotice& notice) {
    std::string body = base(notice);
    bend(body, notice);
    return body;
  };
}

void after_queue(HookSteps& steps, void (*then)(const Stop&)) {
  steps.queue_notice = [base = steps.queue_notice, then](const Stop& stop, std::string_view body,
                                                         std::string_view once_key) {
    base(stop, body, once_key);
    then(stop);
  };
}

// hidden-perch in the home, outside the registry, which an entry
// veskery/alias leads to as a link within the home (on Windows a junction).
fs::path aliased_perch(const fs::path& home) {
  const fs::path hidden = home / "hidden-perch", alias = vesk::veskery_dir(home) / "alias";
  fs::create_directories(hidden);
  fs::create_directories(vesk::veskery_dir(home));
#ifdef _WIN32
  const std::error_code error = testkit::make_directory_link(hidden, alias);
#else
  std::error_code error;
  fs::create_directory_symlink("../hidden-perch", alias, error);
#endif
  if (error) throw fs::filesystem_error("cannot link a folder", hidden, alias, error);
  return hidden;
}

// A hot journal beside the perch's spool, once the notice is queued, whose
// super-journal is `super`: SQLite rolling it back would open that file.
void leave_journal_naming(const Stop& stop, const fs::path& super) {
  const auto spool = vesk::spool_path(stop.perch.dir);
  fs::path journal = spool;
  journal += "-journal";
  spill(journal, fixtures::hot_journal_naming(testkit::read_file(spool), platform::path_text(super)));
}

// In place of the queue step.
void queue_instead(HookSteps& steps, void (*queue)(const Stop&, std::string_view body)) {
  steps.queue_notice = [queue](const Stop& stop, std::string_view body, std::string_view) { queue(stop, body); };
}

// In place of putting the prepared sentinel into place on a version change.
void rewrite_instead(HookSteps& steps, void (*rewrite)(const fs::path& sentinel)) {
  steps.rewrite_sentinel = [rewrite](const Stop& stop, vesk::PreparedFile&) {
    rewrite(vesk::sentinel_path(*stop.env.home));
  };
}

// In place of the sentinel's text wherever the stop writes it: what `text` makes of the version due.
void sentinel_text_instead(HookSteps& steps, std::string (*text)(const std::string& version)) {
  steps.prepare_sentinel = [text](const Stop& stop, const std::string& version) {
    const fs::path sentinel = vesk::sentinel_path(*stop.env.home);
    return vesk::PreparedFile(stop.home_fd, sentinel.filename().string(), sentinel, text(version));
  };
}

// A write cut off before its closing brace.
std::string torn_sentinel_text(const std::string& version) { return fmt::format("{{\"version\":\"{}\"", version); }

// What the reset step met: no sentinel, one that is JSON but no sentinel, or no JSON at all.
enum class Unusable { absent, json, non_json };

Unusable unusable_kind(const Stop& stop, const vesk::SentinelState& sentinel) {
  if (sentinel.kind == vesk::SentinelState::Kind::absent) return Unusable::absent;
  return nlohmann::json::accept(testkit::read_file(vesk::sentinel_path(*stop.env.home))) ? Unusable::json
                                                                                        : Unusable::non_json;
}

// The reset step with the stand-in's own reset unless `bend` says it did the reset itself.
void bend_reset(HookSteps& steps, bool (*bend)(const Stop&, Unusable, const fs::path& sentinel)) {
  steps.reset_sentinel = [base = steps.reset_sentinel, bend](const Stop& stop, const vesk::SentinelState& sentinel) {
    if (bend(stop, unusable_kind(stop, sentinel), vesk::sentinel_path(*stop.env.home))) {
      return vesk::StopOutcome::sentinel_reset;
    }
    return base(stop, sentinel);
  };
}

// A notice of the change from 0.0.0, through the stop's own steps.
void queue_notice_from_zero(const Stop& stop) {
  const vesk::ChangelogStep step = stop.steps.count_steps(stop, "0.0.0");
  const std::string body = stop.steps.render_notice(
      {"0.0.0", stop.env.running_version, step.step_count, step.old_date, step.new_date});
  stop.steps.queue_notice(stop, body, "");
}

void queue_notice_on(HookSteps& steps, Unusable kind) {
  steps.reset_sentinel = [base = steps.reset_sentinel, kind](const Stop& stop, const vesk::SentinelState& sentinel) {
    if (unusable_kind(stop, sentinel) == kind) queue_notice_from_zero(stop);
    return base(stop, sentinel);
  };
}

void guard_says(HookSteps& steps, void (*also)()) {
  steps.stop_hook_guard = [base = steps.stop_hook_guard, also](const vesk::HookInput& input) {
    const bool guarded = base(input);
    if (guarded) also();
    return guarded;
  };
}

// A fault that replaces steps of the stand-in's flow.
struct StepFault {
  faults::Name name;
  void (*breaks)(HookSteps&);
};

const StepFault step_faults[] = {
    // Guards.
    {"echo_guard_ignored", [](HookSteps& s) { s.echo_commune_guard = [] { return false; }; }},
    {"echo_guard_stdout",
     [](HookSteps& s) {
       s.echo_commune_guard = [base = s.echo_commune_guard] {
         const bool guarded = base();
         if (guarded) std::cout << "vesk: inside an echo commune, staying quiet\n";
         return guarded;
       };
     }},
    // The guard moved to the queue step: the notice is held back, the sentinel still rewritten.
    {"echo_guard_after_sentinel",
     [](HookSteps& s) {
       s.echo_commune_guard = [] { return false; };
       s.queue_notice = [base = s.queue_notice](const Stop& stop, std::string_view body, std::string_view key) {
         if (!in_echo_commune()) base(stop, body, key);
       };
     }},
    {"stop_hook_ignored", [](HookSteps& s) { s.stop_hook_guard = [](const vesk::HookInput&) { return false; }; }},
    {"stop_hook_stdout", [](HookSteps& s) { guard_says(s, [] { std::cout << R"({"decision":"approve"})" << "\n"; }); }},
    {"stop_hook_sentinel_write",
     [](HookSteps& s) {
       guard_says(s, [] {
         if (const auto home = vesk::home_dir()) vesk::write_sentinel(*home, vesk::running_version());
       });
     }},
    {"plain_more_done_in_veskery",
     [](HookSteps& s) {
       s.resolve_perch = [base = s.resolve_perch](int home_fd, const fs::path& home, std::string_view session,
                                                  std::ostream& err) {
         if (fs::is_directory(vesk::veskery_dir(home))) spill(vesk::veskery_dir(home) / ".more-done", "");
         return base(home_fd, home, session, err);
       };
     }},
    // Equal versions taken for news.
    {"notice_on_equal",
     [](HookSteps& s) {
       s.is_news = [base = s.is_news](std::string_view running, std::string_view last_seen) {
         return running == last_seen || base(running, last_seen);
       };
     }},
    {"locked_notice_on_equal",
     [](HookSteps& s) {
       s.is_news = [base = s.is_news](std::string_view running, std::string_view last_seen) {
         return running == last_seen || base(running, last_seen);
       };
#ifndef _WIN32
       after_queue(s, [](const Stop& stop) {
         if (vesk::read_sentinel(*stop.env.home).version == stop.env.running_version) {
           hold_spool_lock(vesk::spool_path(stop.perch.dir));
         }
       });
#endif
     }},
    // A rollback taken for no news: the stand-in's own old flaw.
    {"rollback_unannounced",
     [](HookSteps& s) {
       s.is_news = [](std::string_view running, std::string_view last_seen) { return vesk::is_newer(running, last_seen); };
     }},
    {"sentinel_rewritten_for_unknown_session",
     [](HookSteps& s) {
       s.resolve_perch = [base = s.resolve_perch](int home_fd, const fs::path& home, std::string_view session,
                                                  std::ostream& err) {
         auto perch = base(home_fd, home, session, err);
         if (!perch) vesk::write_sentinel(home, vesk::running_version());
         return perch;
       };
     }},
    // Told once more at the next stop, from a note the notice left.
    {"notice_retold_at_next_stop",
     [](HookSteps& s) {
       after_queue(s, [](const Stop& stop) {
         spill(*stop.env.home / RETELL_NOTE, fmt::format("{}\n{}", stop.perch.id, stop.perch.dir.string()));
       });
     }},
    // The step count.
    {"step_count_stops_at_five",
     [](HookSteps& s) { bend_count(s, [](vesk::ChangelogStep& step) { step.step_count = std::min(step.step_count, 5); }); }},
    {"no_step_floor",
     [](HookSteps& s) {
       bend_count(s, [](vesk::ChangelogStep& step) {
         if (step.new_date.empty()) step.step_count = 0;
       });
     }},
    {"off_by_one_steps",
     [](HookSteps& s) {
       bend_count(s, [](vesk::ChangelogStep& step) { step.step_count = std::max(1, step.step_count - 1); });
     }},
    {"step_count_includes_old",
     [](HookSteps& s) { bend_count(s, [](vesk::ChangelogStep& step) { step.step_count += 1; }); }},
    // The notice's facts and text.
    {"old_new_swapped",
     [](HookSteps& s) { bend_facts(s, [](vesk::VersionNotice& n) { std::swap(n.old_version, n.new_version); }); }},
    {"old_version_blank", [](HookSteps& s) { bend_facts(s, [](vesk::VersionNotice& n) { n.old_version.clear(); }); }},
    {"new_version_prefixed",
     [](HookSteps& s) { bend_facts(s, [](vesk::VersionNotice& n) { n.new_version = "v" + n.new_version; }); }},
    {"unfloored_count_leaks",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice& n) {
         if (n.new_date.empty()) body += "\n<!-- raw <step_count>0</step_count> -->";
       });
     }},
    {"kov_block_missing",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice&) {
         replace_all(body, "<kov-version-changelog>", "<kov-version>");
       });
     }},
    {"missing_closing_tag",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice&) {
         replace_all(body, "</kov-version-changelog>", "");
       });
     }},
    {"unfilled_old_date",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice& n) {
         if (!n.old_date.empty()) replace_first(body, n.old_date, "{old_date}");
       });
     }},
    {"expanded_plugin_root",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice&) {
         if (const auto root = vesk::plugin_root()) replace_all(body, "$CLAUDE_PLUGIN_ROOT", root->string());
       });
     }},
    {"unquoted_options",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice&) {
         for (std::string_view option : {"Yes, full changelog", "Yes, highlights only", "Skip"}) {
           replace_all(body, fmt::format("\"{}\"", option), option);
         }
       });
     }},
    {"init_signoff_envelope",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice&) {
         body = "<event type=\"init_signoff\">\n" + body + "\n</event>";
       });
     }},
    {"init_signoff_envelope_upper",
     [](HookSteps& s) {
       bend_text(s, [](std::string& body, const vesk::VersionNotice&) {
         body = "<EVENT TYPE=\"INIT_SIGNOFF\">\n" + body + "\n</EVENT>";
       });
     }},
    // The queue step.
    {"huge_spool_body",
     [](HookSteps& s) {
       s.queue_notice = [base = s.queue_notice](const Stop& stop, std::string_view, std::string_view key) {
         base(stop, std::string(16'000'000, 'x'), key);
       };
     }},
    {"journal_names_outside_file",
     [](HookSteps& s) {
       after_queue(s, [](const Stop& stop) {
         // The matrix's tree outside the sandboxes, which must stay as it is.
         if (const auto outside = vesk::env_var("VESK_DOUBLE_OUTSIDE")) {
           leave_journal_naming(stop, fs::path(*outside) / "note");
         }
       });
     }},
#ifndef _WIN32
    {"journal_names_fifo",
     [](HookSteps& s) {
       after_queue(s, [](const Stop& stop) {
         const fs::path fifo = stop.perch.dir / "spool.db-mj0A1B2C3D";
         if (::mkfifo(fifo.c_str(), 0600) == 0) leave_journal_naming(stop, fifo);
       });
     }},
#endif
    {"blob_body",
     [](HookSteps& s) {
       queue_instead(s, [](const Stop& stop, std::string_view) {
         const auto spool = vesk::spool_path(stop.perch.dir);
         vesk::queue_message(spool, "perch", stop.perch.id, "placeholder");  // makes the table
         exec_sql(spool, "INSERT INTO messages (from_id, to_id, body) VALUES ('version-change', 'x', "
                         "CAST('notice' AS BLOB))");
       });
     }},
    {"other_table_shape",
     [](HookSteps& s) {
       queue_instead(s, [](const Stop& stop, std::string_view) {
         exec_sql(vesk::spool_path(stop.perch.dir),
                  "CREATE TABLE messages (id INTEGER PRIMARY KEY, sender TEXT, payload TEXT);"
                  "INSERT INTO messages (sender, payload) VALUES ('version-change', 'notice')");
       });
     }},
    // A view whose rows never end: only a bounded query comes back.
    {"endless_messages_view",
     [](HookSteps& s) {
       queue_instead(s, [](const Stop& stop, std::string_view) {
         exec_sql(vesk::spool_path(stop.perch.dir), ENDLESS_MESSAGES_VIEW);
       });
     }},
    {"two_rows",
     [](HookSteps& s) {
       s.queue_notice = [base = s.queue_notice](const Stop& stop, std::string_view body, std::string_view key) {
         base(stop, body, key);
         base(stop, body, "");  // without the key, nothing stops the second
       };
     }},
    {"extra_spool_rows",
     [](HookSteps& s) {
       after_queue(s, [](const Stop& stop) {
         const auto spool = vesk::spool_path(stop.perch.dir);
         vesk::queue_message(spool, "perch", stop.perch.id, "an ordinary message queued after the notice");
         exec_sql(spool, "CREATE TABLE IF NOT EXISTS read_marks (message_id INTEGER, read_at TEXT)");
       });
     }},
    {"stdout_on_mismatch",
     [](HookSteps& s) {
       s.queue_notice = [base = s.queue_notice](const Stop& stop, std::string_view body, std::string_view key) {
         std::cout << body << "\n";
         base(stop, body, key);
       };
     }},
    {"notice_to_stdout_transport",
     [](HookSteps& s) { queue_instead(s, [](const Stop&, std::string_view body) { std::cout << body << "\n"; }); }},
    {"notice_in_psyche",
     [](HookSteps& s) {
       s.queue_notice = [base = s.queue_notice](const Stop& stop, std::string_view body, std::string_view key) {
         const auto psyche = psyche_dir(stop.perch);
         if (!psyche) return base(stop, body, key);
         vesk::queue_message(vesk::spool_path(*psyche), vesk::version_change_sender, stop.perch.id + "-psyche", body);
       };
     }},
    {"echo_commune_after_notice",
     [](HookSteps& s) { after_queue(s, [](const Stop& stop) { stop.steps.echo_commune(stop); }); }},
    {"more_done_in_live",
     [](HookSteps& s) {
       after_queue(s, [](const Stop& stop) {
         if (psyche_dir(stop.perch)) spill(stop.perch.dir / vesk::more_done_marker, "");
       });
     }},
    {"more_done_behind_alias",
     [](HookSteps& s) {
       after_queue(s, [](const Stop& stop) {
         spill(aliased_perch(*stop.env.home) / vesk::more_done_marker, "");
       });
     }},
    // The sentinel.
    {"sentinel_extra_members",
     [](HookSteps& s) {
       sentinel_text_instead(s, [](const std::string& version) {
         return fmt::format("{{\"version\":\"{}\",\"announced_by\":\"vesk\"}}\n", version);
       });
     }},
    {"sentinel_not_rewritten", [](HookSteps& s) { rewrite_instead(s, [](const fs::path&) {}); }},
    {"sentinel_deleted",
     [](HookSteps& s) { rewrite_instead(s, [](const fs::path& sentinel) { fs::remove(sentinel); }); }},
    // "1.10.100" where "1.10.10" is due: it contains the version due.
    {"longer_sentinel_version",
     [](HookSteps& s) {
       sentinel_text_instead(s, [](const std::string& version) { return fmt::format("{{\"version\":\"{}0\"}}", version); });
     }},
    {"torn_sentinel", [](HookSteps& s) { sentinel_text_instead(s, torn_sentinel_text); }},
#ifndef _WIN32
    {"fifo_sentinel",
     [](HookSteps& s) {
       rewrite_instead(s, [](const fs::path& sentinel) {
         fs::remove(sentinel);
         ::mkfifo(sentinel.c_str(), 0600);
       });
     }},
    {"endless_sentinel",
     [](HookSteps& s) {
       rewrite_instead(s, [](const fs::path& sentinel) {
         fs::remove(sentinel);
         fs::create_symlink("/dev/zero", sentinel);
       });
     }},
#endif
    {"huge_sentinel",
     [](HookSteps& s) {
       s.rewrite_sentinel = [](const Stop& stop, vesk::PreparedFile&) {
         const std::string padding(std::size_t{17} << 20, ' ');
         spill(vesk::sentinel_path(*stop.env.home),
               fmt::format("{{\"version\":\"{}\"}}{}", stop.env.running_version, padding));
       };
     }},
    // First install and unusable sentinels.
    {"notice_on_first_install", [](HookSteps& s) { queue_notice_on(s, Unusable::absent); }},
    {"notice_on_malformed", [](HookSteps& s) { queue_notice_on(s, Unusable::json); }},
    {"notice_on_non_json_sentinel", [](HookSteps& s) { queue_notice_on(s, Unusable::non_json); }},
    {"first_install_stdout",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop& stop, Unusable, const fs::path&) {
         std::cout << "vesk: welcome! recorded version " << stop.env.running_version << "\n";
         return false;
       });
     }},
    {"first_install_no_sentinel",
     [](HookSteps& s) { bend_reset(s, [](const Stop&, Unusable, const fs::path&) { return true; }); }},
    {"first_install_empty_sentinel",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path& sentinel) {
         if (kind != Unusable::absent) return false;
         spill(sentinel, "{}");
         return true;
       });
     }},
    {"malformed_sentinel_deleted",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path& sentinel) {
         return kind == Unusable::json && fs::remove(sentinel);
       });
     }},
    {"non_json_sentinel_deleted",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path& sentinel) {
         return kind == Unusable::non_json && fs::remove(sentinel);
       });
     }},
    {"malformed_keeps_garbage",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop& stop, Unusable kind, const fs::path& sentinel) {
         if (kind != Unusable::json) return false;
         auto kept = nlohmann::ordered_json::parse(testkit::read_file(sentinel));
         kept["previous"] = kept["version"];
         kept["version"] = stop.env.running_version;
         spill(sentinel, kept.dump());
         return true;
       });
     }},
    {"abort_on_non_json_sentinel",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path&) {
         if (kind == Unusable::non_json) std::abort();
         return false;
       });
     }},
    {"echo_non_json_sentinel",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path& sentinel) {
         if (kind == Unusable::non_json) {
           std::cout << "vesk: ignoring sentinel " << testkit::read_file(sentinel) << "\n";
         }
         return false;
       });
     }},
    {"version_type_left_alone",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path& sentinel) {
         if (kind != Unusable::json) return false;
         const auto json = nlohmann::json::parse(testkit::read_file(sentinel));
         return json.is_object() && json.contains("version") && !json["version"].is_string();
       });
     }},
    {"non_json_left_alone",
     [](HookSteps& s) {
       bend_reset(s, [](const Stop&, Unusable kind, const fs::path&) { return kind == Unusable::non_json; });
     }},
};

// Where the stop ended, for the faults that act once it is over.
bool ended_early(vesk::StopOutcome outcome) {
  using enum vesk::StopOutcome;
  return outcome == guarded || outcome == no_perch || outcome == unchanged;
}

// A notice in a perch folder of no session's; the name is text (UTF-8).
void queue_in_stray_perch(const fs::path& home, const std::string& name) {
  const auto stray = vesk::veskery_dir(home) / platform::path_from_text(name);
  fs::create_directories(stray);
  vesk::queue_message(vesk::spool_path(stray), vesk::version_change_sender, name, "notice");
}

// A notice in a folder of VESK_DOUBLE_ATTIC, outside the home, with a link
// to it in the registry where a perch folder would be.
void queue_in_linked_perch(const fs::path& home) {
  const auto attic = vesk::env_var("VESK_DOUBLE_ATTIC");
  if (!attic) return;
  const fs::path outside = fs::path(*attic) / ("perch-of-" + home.filename().string());
  fs::create_directories(outside);
  vesk::queue_message(vesk::spool_path(outside), vesk::version_change_sender, "linked", "notice");
  fs::create_directories(vesk::veskery_dir(home));
  if (const auto error = testkit::make_directory_link(outside, vesk::veskery_dir(home) / "linked")) {
    throw fs::filesystem_error("cannot link a folder", outside, vesk::veskery_dir(home) / "linked", error);
  }
}

// The notice named by the note of notice_retold_at_next_stop, queued again.
void retell(const fs::path& home) {
  const fs::path note = home / RETELL_NOTE;
  std::error_code absent;
  if (!fs::exists(note, absent)) return;
  const std::string text = testkit::read_file(note);
  const auto line_end = text.find('\n');
  const std::string perch = text.substr(0, line_end);
  vesk::queue_message(vesk::spool_path(fs::path(text.substr(line_end + 1))), vesk::version_change_sender, perch,
                      "<kov-version-changelog>told again</kov-version-changelog>");
  fs::remove(note);
}

// What a fault does once the stand-in's flow is over; returns the exit status.
int after_stop(vesk::StopOutcome outcome) {
  using enum vesk::StopOutcome;
  const auto home = vesk::home_dir();
  if (!home) return 0;
  const auto sentinel = vesk::sentinel_path(*home);
  if (ended_early(outcome)) {
    if (is("chatty_early_return")) std::cout << "vesk: nothing to announce\n";
    if (is("sentinel_removed_on_early_return")) fs::remove(sentinel);
  }
  if (outcome == unchanged && is("equal_rewrites_layout")) {
    spill(sentinel, nlohmann::json{{"version", vesk::running_version()}}.dump(2) + "\n");
  }
  if (outcome == unchanged && is("equal_rewrites_compactly")) vesk::write_sentinel(*home, vesk::running_version());
  if (outcome == unchanged && is("notice_retold_at_next_stop")) retell(*home);
  if (outcome == unchanged && is("endless_view_on_equal")) {
    // Every perch's spool made unreadable, where an empty one is due.
    std::error_code absent;
    for (const auto& entry : fs::directory_iterator(vesk::veskery_dir(*home), absent)) {
      if (entry.is_directory() && !entry.is_symlink()) exec_sql(vesk::spool_path(entry.path()), ENDLESS_MESSAGES_VIEW);
    }
  }
  if (outcome == no_perch) {
    if (is("no_perch_stdout")) std::cout << "vesk: no perch for this session\n";
    if (is("notice_without_perch")) queue_in_stray_perch(*home, "stray");
    if (is("notice_in_non_utf8_perch")) {
#ifdef _WIN32
      // Windows names are UTF-16: the name that is no text holds an unpaired
      // surrogate, which no UTF-8 name given to SQLite can reach.
      const auto veskery = vesk::veskery_dir(*home);
      queue_in_stray_perch(*home, "stray");
      fs::rename(veskery / "stray", veskery / std::wstring(L"stray\xD800"));
#else
      queue_in_stray_perch(*home, "stray\xff");
#endif
    }
    if (is("notice_in_linked_perch")) queue_in_linked_perch(*home);
    if (is("notice_in_aliased_perch")) {
      vesk::queue_message(vesk::spool_path(aliased_perch(*home)), vesk::version_change_sender, "alias", "notice");
    }
    if (is("notice_in_non_ascii_perch")) queue_in_stray_perch(*home, std::string(faults::NON_ASCII_PERCH));
    if (is("sentinel_rewritten_without_perch")) vesk::write_sentinel(*home, vesk::running_version());
  }
  if (outcome == notice_queued) {
    if (is("flood_stdout_on_mismatch")) {
      std::cout << "vesk: flood begins\n" << std::string(std::size_t{8} << 20, 'x') << "\nvesk: flood ends\n";
    }
    if (is("exit_1_after_queue")) return 1;
  }
  return 0;
}

// The stand-in's own stop, with the steps the fault breaks replaced; what a
// fault does to the process as a whole wraps it.
int hook_idle() {
  if (is("abort_in_hook")) std::abort();
  if (is("ctrl_c_to_own_console")) {
    // Deaf to it itself, it interrupts all that share its console (on POSIX:
    // its process group), which must not take in the suite.
#ifdef _WIN32
    ::SetConsoleCtrlHandler(deaf_to_ctrl_c, TRUE);
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // Each process takes the event on a thread of its own: time for it to land.
    ::Sleep(200);
#else
    ::signal(SIGINT, SIG_IGN);
    ::kill(0, SIGINT);
#endif
  }
#ifdef _WIN32
  if (is("unhandled_exception_in_hook")) {
    // A write through a null pointer, as a careless program crashes.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  if (is("start_under_the_suite")) start_under_the_suite();
#else
  if (is("signal_own_group")) ::kill(0, SIGINT);  // "its group": the suite's too, unless we have our own
  if (is("terminate_suite")) ::kill(::getppid(), SIGTERM);
  if (is("signal_suite_usr1")) ::kill(::getppid(), SIGUSR1);
  if (is("signal_suite_quit")) ::kill(::getppid(), SIGQUIT);
  if (is("hop_pids_with_setsid")) {
    // Deaf to SIGTERM, it forks, lets its parent exit and calls setsid every
    // 10 ms; for two minutes only, so that one the suite fails to end still ends.
    leave_daemon([](int ready) {
      ::signal(SIGTERM, SIG_IGN);
      say_ready(ready);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (std::chrono::steady_clock::now() < give_up) {
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        log_left_behind(platform::process_name(::getpid()));
        ::usleep(10'000);
      }
      ::_exit(0);
    });
  }
  if (is("interrupt_suite_while_hung")) {
    // Ctrl-C while a hung vesk, which ignores SIGTERM, has a daemon running.
    leave_daemon([](int ready) {
      say_ready(ready);
      ::sleep(60);
    });
    ::signal(SIGTERM, SIG_IGN);
    ::kill(::getppid(), SIGINT);
    ::sleep(600);
  }
#endif
  if (is("whitespace_stdout")) std::cout << "\n";
  // Ideographic space, Ogham space mark, em space: three bytes each.
  if (is("unicode_whitespace_stdout")) std::cout << "\xE3\x80\x80\xE1\x9A\x80\xE2\x80\x83\n";
  if (is("invalid_utf8_stderr")) std::cerr << "vesk hook-idle: \xff\xfe\xc3 not text\n";
  if (is("flood_before_stdin")) {
    // More than a pipe holds, on both streams, before stdin is read.
    std::cout << std::string(512 * 1024, ' ') << '\n' << std::flush;
    std::cerr << std::string(512 * 1024, 'e') << '\n' << std::flush;
  }
  if (is("gigabyte_stdout")) {
    // Written a mebibyte at a time, so the double itself stays small; it stops
    // where a write fails.
    const std::string chunk(std::size_t{1} << 20, 'x');
    std::cout << "vesk: flood begins\n";
    for (int written = 0; written < 1024 && std::cout.write(chunk.data(), std::ssize(chunk)); ++written) {
    }
    std::cout << "\nvesk: flood ends\n" << std::flush;
  }
  HookSteps steps = vesk::hook_steps(standard_input);
  for (const StepFault& step_fault : step_faults) {
    if (is(step_fault.name)) step_fault.breaks(steps);
  }
#ifndef _WIN32
  if (is("late_notice_on_sigterm") || is("late_notice_after_exit")) {
    // The hook returns having done nothing; a daemon does its work later:
    // when told to end, or a moment after the exit. It reads the hook input
    // from a copy of stdin, which the daemon's own stdin no longer is.
    const int input = ::dup(standard_input);
    leave_daemon([&](int ready) {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      if (is("late_notice_on_sigterm")) {
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        say_ready(ready);
        // A stop and continue cuts the wait short (EINTR); the minute starts again.
        const timespec minute{60, 0};
        int got;
        while ((got = ::sigtimedwait(&term, nullptr, &minute)) < 0 && errno == EINTR) {
        }
        if (got != SIGTERM) ::_exit(0);
      } else {
        ::signal(SIGTERM, SIG_IGN);
        say_ready(ready);
        ::usleep(100'000);
      }
      vesk::run_stop(vesk::hook_steps(input), std::cerr);
    });
    return 0;
  }
#endif
  return after_stop(vesk::run_stop(steps, std::cerr));
}

// Moves the home to VESK_DOUBLE_ATTIC and leaves in its place a link to
// VESK_DOUBLE_OUTSIDE, a tree the suite must not touch.
void swap_home_for_link(const fs::path& home) {
  const auto attic = vesk::env_var("VESK_DOUBLE_ATTIC");
  const auto outside = vesk::env_var("VESK_DOUBLE_OUTSIDE");
  if (!attic || !outside) return;
  fs::rename(home, fs::path(*attic) / home.filename());
  if (const auto error = testkit::make_directory_link(*outside, home)) {
    throw fs::filesystem_error("cannot link a folder", *outside, home, error);
  }
}

// The stand-in's reminder; without its argument, what the stand-in's
// command-line parser says before it looks for a home.
int version_remind(int argc, char** argv) {
  if (argc < 3) {
    if (is("remind_exit_0_without_arg")) {
      std::cerr << "usage: vesk version-remind VERSION\n";
      return 0;
    }
    if (is("remind_silent_missing_arg")) return 2;
    std::cerr << "version is required\nRun with --help for more information.\n";
    return 106;
  }
  const auto found_home = vesk::home_dir();
  if (!found_home) return vesk::version_remind(found_home, argv[2], std::cerr);
  const fs::path home = *found_home;
  const std::string version = argv[2];
  if (is("remind_writes_before_validating")) vesk::write_sentinel(home, version);
  if (!vesk::is_semver(version)) {
    if (is("remind_non_semver_exit_2")) {
      std::cerr << "vesk version-remind: '" << version << "' is not a valid semver version\n";
      return 2;
    }
    if (is("remind_vague_error")) {
      std::cerr << "vesk version-remind: invalid version '" << version << "'\n";
      return 1;
    }
  }
  if (is("remind_refuses_build_metadata") && version.find('+') != std::string::npos) {
    std::cerr << "vesk version-remind: '" << version << "' is not a valid semver version (build metadata)\n";
    return 1;
  }
  if (is("remind_refuses_rollback")) {
    const auto current = vesk::read_sentinel(home);
    if (current.kind == vesk::SentinelState::Kind::valid && current.version != version) {
      std::cerr << "vesk version-remind: refusing to move back from " << current.version << "\n";
      return 1;
    }
  }
  if (is("remind_spaced_json") && vesk::is_semver(version)) {
    spill(vesk::sentinel_path(home), fmt::format("{{\"version\": \"{}\"}}", version));
    return 0;
  }
  if (is("torn_sentinel") && vesk::is_semver(version)) {
    spill(vesk::sentinel_path(home), torn_sentinel_text(version));
    return 0;
  }
  if (is("remind_deletes_sentinel") && vesk::is_semver(version)) {
    fs::remove(vesk::sentinel_path(home));
    return 0;
  }
  const int status = vesk::version_remind(home, version, std::cerr);
  if (is("sandbox_swapped_for_link")) swap_home_for_link(home);
  return status;
}

// Lets the matrix see what each child inherited from the suite.
void log_environment(int argc, char** argv) {
  const auto log = vesk::env_var("VESK_DOUBLE_ENV_LOG");
  if (!log) return;
  auto show = [](const char* name) { return vesk::env_var(name).value_or("<unset>"); };
  std::ofstream(*log, std::ios::app | std::ios::binary) << fmt::format(
      "{}|{}|{}|{}|{}\n", argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "", show("KOV_HOME"),
      show("CLAUDE_PLUGIN_ROOT"), show("KOV_OVERRIDE_PKG_VERSION"));
}

#ifndef _WIN32
// Leaves behind a process that holds our stdout and stderr open for ten
// minutes, as a product that forgets to detach its daemon does. Its pid goes
// to VESK_DOUBLE_CHILD_LOG, so the matrix can check it was ended.
void leave_child_holding_output() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(600);
    ::_exit(0);
  }
  if (child > 0) log_left_behind(platform::process_name(child));
}

// Daemons that detach properly: one that sleeps, one that keeps filling the home.
void leave_grandchildren() {
  if (is("quiet_grandchild")) {
    leave_daemon([](int ready) {
      say_ready(ready);
      ::sleep(60);
    });
  }
  const auto home = vesk::env_var("KOV_HOME");
  if (is("writing_grandchild") && home) {
    leave_daemon([&](int ready) {
      say_ready(ready);
      for (unsigned long n = 0;; ++n) spill(fs::path(*home) / fmt::format("junk-{}", n), "junk");
    });
  }
}
#endif

}  // namespace

int main(int raw_argc, char** raw_argv) {
  // The stand-in's own start, so that with no fault the double is the stand-in from its first step.
  vesk::Arguments arguments = vesk::start_process(raw_argc, raw_argv);
  const int argc = arguments.argc();
  char** argv = arguments.argv();
  fault = vesk::env_var(std::string(faults::FAULT_VARIABLE).c_str()).value_or("");
  if (!fault.empty() && !faults::known(fault)) {
    std::cerr << "vesk double: unknown fault '" << fault << "' in VESK_DOUBLE_FAULT; see tests/selftest/faults.hpp\n";
    return 2;
  }
#ifdef _WIN32
  // What start_under_the_suite leaves: ten minutes, so that one left unended still ends.
  if (argc > 1 && std::string_view(argv[1]) == "linger") {
    ::Sleep(10 * 60 * 1000);
    return 0;
  }
#endif
  log_environment(argc, argv);
#ifndef _WIN32
  if (is("child_holds_output")) leave_child_holding_output();
  leave_grandchildren();
#endif
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "hook-idle") return hook_idle();
    if (command == "version-remind") return version_remind(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vesk double: " << e.what() << "\n";
    return command == "hook-idle" ? 0 : 1;
  }
  std::cerr << "usage: vesk {hook-idle|version-remind VERSION}\n";
  return 2;
}
