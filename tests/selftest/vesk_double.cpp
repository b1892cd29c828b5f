// A test-only vesk with one named fault, chosen by VESK_DOUBLE_FAULT, which
// the suite passes through to its children unedited. It is assembled from the
// stand-in's own pieces so that, with no fault, it behaves like the stand-in;
// each fault bends one step the way a real regression would. The real vesk
// keeps no such switch. The faults are those of faults.hpp: a name used here
// that is not listed there does not compile, and an unlisted name in
// VESK_DOUBLE_FAULT is refused with exit status 2.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "changelog.hpp"
#include "echo_commune.hpp"
#include "environment.hpp"
#include "hook_idle.hpp"
#include "hook_input.hpp"
#include "notice.hpp"
#include "perch.hpp"
#include "semver.hpp"
#include "sentinel.hpp"
#include "spool.hpp"
#include "version_remind.hpp"

#include "faults.hpp"
#include "testkit/files.hpp"

namespace {

namespace fs = std::filesystem;

std::string fault;

// A fault name, checked against the list at compile time.
struct FaultName {
  consteval FaultName(const char* name) : text(name) {
    if (!faults::known(text)) throw "not a fault of faults.hpp";
  }
  std::string_view text;
};

bool is(FaultName name) { return fault == name.text; }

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

// Notes the pid of a process left behind, so the matrix can check it is gone.
void log_left_behind(pid_t pid) {
  if (const auto log = vesk::env_var("VESK_DOUBLE_CHILD_LOG")) std::ofstream(*log, std::ios::app) << pid << "\n";
}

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
      log_left_behind(::getpid());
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

// The sentinel write of the mismatch and reset paths, with the layouts a
// regression (or a harmless variation) might produce.
void write_running_sentinel(const fs::path& home, const std::string& version) {
  if (is("sentinel_extra_members")) {
    spill(vesk::sentinel_path(home), fmt::format("{{\"version\":\"{}\",\"announced_by\":\"vesk\"}}\n", version));
  } else {
    vesk::write_sentinel(home, version);
  }
}

void queue_notice(const fs::path& perch_dir, const std::string& perch_id, const std::string& body) {
  const auto spool = vesk::spool_path(perch_dir);
  if (is("huge_spool_body")) {
    vesk::queue_message(spool, vesk::version_change_sender, perch_id, std::string(16'000'000, 'x'));
    return;
  }
  if (is("blob_body")) {
    vesk::queue_message(spool, "perch", perch_id, "placeholder");  // makes the table
    exec_sql(spool, "INSERT INTO messages (from_id, to_id, body) VALUES ('version-change', 'x', CAST('" +
                        std::string("notice") + "' AS BLOB))");
    return;
  }
  if (is("other_table_shape")) {
    exec_sql(spool, "CREATE TABLE messages (id INTEGER PRIMARY KEY, sender TEXT, payload TEXT);"
                    "INSERT INTO messages (sender, payload) VALUES ('version-change', 'notice')");
    return;
  }
  vesk::queue_message(spool, vesk::version_change_sender, perch_id, body);
  if (is("two_rows")) vesk::queue_message(spool, vesk::version_change_sender, perch_id, body);
  if (is("extra_spool_rows")) {
    vesk::queue_message(spool, "perch", perch_id, "an ordinary message queued after the notice");
    exec_sql(spool, "CREATE TABLE IF NOT EXISTS read_marks (message_id INTEGER, read_at TEXT)");
  }
}

std::string render_notice(const vesk::HookIdleEnvironment& env, std::string old_version, std::ostream& err) {
  vesk::ChangelogStep step = vesk::read_changelog_step(env.plugin_root, old_version, env.running_version, err);
  const bool new_missing = step.new_date.empty();
  if (is("no_step_floor") && new_missing) step.step_count = 0;
  if (is("off_by_one_steps")) step.step_count = std::max(1, step.step_count - 1);
  if (is("step_count_includes_old")) step.step_count += 1;
  std::string new_version = env.running_version;
  if (is("old_new_swapped")) std::swap(old_version, new_version);
  if (is("old_version_blank")) old_version.clear();
  if (is("new_version_prefixed")) new_version = "v" + new_version;
  std::string body =
      vesk::render_version_notice({old_version, new_version, step.step_count, step.old_date, step.new_date});
  if (is("unfloored_count_leaks") && new_missing) body += "\n<!-- raw <step_count>0</step_count> -->";
  if (is("kov_block_missing")) replace_all(body, "<kov-version-changelog>", "<kov-version>");
  if (is("missing_closing_tag")) replace_all(body, "</kov-version-changelog>", "");
  if (is("unfilled_old_date") && !step.old_date.empty()) replace_first(body, step.old_date, "{old_date}");
  if (is("expanded_plugin_root") && env.plugin_root) replace_all(body, "$CLAUDE_PLUGIN_ROOT", env.plugin_root->string());
  if (is("unquoted_options")) {
    for (std::string_view option : {"Yes, full changelog", "Yes, highlights only", "Skip"}) {
      replace_all(body, fmt::format("\"{}\"", option), option);
    }
  }
  if (is("init_signoff_envelope")) body = "<event type=\"init_signoff\">\n" + body + "\n</event>";
  if (is("init_signoff_envelope_upper")) body = "<EVENT TYPE=\"INIT_SIGNOFF\">\n" + body + "\n</EVENT>";
  return body;
}

// The live perch's psyche partner, "<id>-psyche" beside it, when there is one.
std::optional<fs::path> psyche_dir(const fs::path& home, const vesk::Perch& perch) {
  const auto dir = vesk::veskery_dir(home) / (perch.id + "-psyche");
  std::error_code error;
  if (!fs::is_directory(dir, error)) return std::nullopt;
  return dir;
}

// What the hook does when it leaves early: guards, no perch, equal versions.
void early_return_faults(const fs::path& home, std::ostream& out) {
  if (is("chatty_early_return")) out << "vesk: nothing to announce\n";
  if (is("sentinel_removed_on_early_return")) fs::remove(vesk::sentinel_path(home));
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

// What stands at the sentinel after a mismatch run of the sentinel faults.
bool leave_odd_sentinel(const fs::path& home, const std::string& version) {
  const auto sentinel = vesk::sentinel_path(home);
  if (is("fifo_sentinel")) {
    fs::remove(sentinel);
    return ::mkfifo(sentinel.c_str(), 0600) == 0;
  }
  if (is("endless_sentinel")) {
    fs::remove(sentinel);
    fs::create_symlink("/dev/zero", sentinel);
    return true;
  }
  if (is("huge_sentinel")) {
    spill(sentinel, fmt::format("{{\"version\":\"{}\"}}{}", version, std::string(std::size_t{17} << 20, ' ')));
    return true;
  }
  return false;
}

enum class Outcome { reset, unchanged, queued, left_alone };

Outcome announce(const vesk::HookIdleEnvironment& env, const vesk::Perch& perch, std::ostream& out,
                 std::ostream& err) {
  const auto sentinel_file = vesk::sentinel_path(*env.home);
  const vesk::SentinelState sentinel = vesk::read_sentinel(*env.home);
  using Kind = vesk::SentinelState::Kind;
  if (sentinel.kind == Kind::unreadable) return Outcome::left_alone;
  if (sentinel.kind == Kind::absent || sentinel.kind == Kind::malformed) {
    const bool absent = sentinel.kind == Kind::absent;
    const std::string raw = absent ? std::string() : testkit::read_file(sentinel_file);
    const bool json = !absent && nlohmann::json::accept(raw);
    const bool non_json = !absent && !json;
    if (non_json && is("abort_on_non_json_sentinel")) std::abort();
    if (is("first_install_stdout")) out << "vesk: welcome! recorded version " << env.running_version << "\n";
    if (non_json && is("echo_non_json_sentinel")) out << "vesk: ignoring sentinel " << raw << "\n";
    if ((absent && is("notice_on_first_install")) || (json && is("notice_on_malformed")) ||
        (non_json && is("notice_on_non_json_sentinel"))) {
      queue_notice(perch.dir, perch.id, render_notice(env, "0.0.0", err));
    }
    if (is("first_install_no_sentinel")) return Outcome::reset;
    if (non_json && is("non_json_left_alone")) return Outcome::reset;
    if ((json && is("malformed_sentinel_deleted")) || (non_json && is("non_json_sentinel_deleted"))) {
      fs::remove(sentinel_file);
      return Outcome::reset;
    }
    if (absent && is("first_install_empty_sentinel")) {
      spill(sentinel_file, "{}");
      return Outcome::reset;
    }
    if (json && is("malformed_keeps_garbage")) {
      auto kept = nlohmann::ordered_json::parse(raw);
      kept["previous"] = kept["version"];
      kept["version"] = env.running_version;
      spill(sentinel_file, kept.dump());
      return Outcome::reset;
    }
    write_running_sentinel(*env.home, env.running_version);
    return Outcome::reset;
  }
  if (sentinel.version == env.running_version) {
    early_return_faults(*env.home, out);
    if (is("notice_on_equal") || is("locked_notice_on_equal")) {
      queue_notice(perch.dir, perch.id, render_notice(env, sentinel.version, err));
    }
    if (is("locked_notice_on_equal")) hold_spool_lock(vesk::spool_path(perch.dir));
    if (is("equal_rewrites_layout")) {
      spill(sentinel_file, nlohmann::json{{"version", env.running_version}}.dump(2) + "\n");
    }
    return Outcome::unchanged;
  }

  const std::string body = render_notice(env, sentinel.version, err);
  if (is("stdout_on_mismatch") || is("notice_to_stdout_transport")) out << body << "\n";
  if (is("flood_stdout_on_mismatch")) {
    out << "vesk: flood begins\n" << std::string(std::size_t{8} << 20, 'x') << "\nvesk: flood ends\n";
  }
  if (!is("notice_to_stdout_transport")) {
    fs::path target = perch.dir;
    std::string target_id = perch.id;
    if (is("notice_in_psyche")) {
      if (auto psyche = psyche_dir(*env.home, perch)) {
        target = *psyche;
        target_id = perch.id + "-psyche";
      }
    }
    queue_notice(target, target_id, body);
  }
  if (is("sentinel_deleted")) {
    fs::remove(sentinel_file);
  } else if (leave_odd_sentinel(*env.home, env.running_version)) {
  } else if (!is("sentinel_not_rewritten")) {
    write_running_sentinel(*env.home, env.running_version);
  }
  return Outcome::queued;
}

int hook_idle(std::istream& in, std::ostream& out, std::ostream& err) {
  if (is("abort_in_hook")) std::abort();
  if (is("signal_own_group")) ::kill(0, SIGINT);  // "its group": the suite's too, unless we have our own
  if (is("terminate_suite")) ::kill(::getppid(), SIGTERM);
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
  if (is("whitespace_stdout")) out << "\n";
  if (is("invalid_utf8_stderr")) err << "vesk hook-idle: \xff\xfe\xc3 not text\n";
  if (is("flood_before_stdin")) {
    // More than a pipe holds, on both streams, before stdin is read.
    out << std::string(512 * 1024, ' ') << '\n';
    out.flush();
    err << std::string(512 * 1024, 'e') << '\n';
    err.flush();
  }
  const auto env = vesk::hook_idle_environment();
  if (!env.home) return 0;
  const fs::path home = *env.home;
  if (is("plain_more_done_in_veskery") && fs::is_directory(vesk::veskery_dir(home))) {
    spill(vesk::veskery_dir(home) / ".more-done", "");
  }

  const bool echo_commune = vesk::env_var("VESK_ECHO_COMMUNE") == "1";
  if (echo_commune && is("echo_guard_stdout")) out << "vesk: inside an echo commune, staying quiet\n";
  if (echo_commune && !is("echo_guard_ignored") && !is("echo_guard_after_sentinel")) {
    early_return_faults(home, out);
    return 0;
  }

  const vesk::HookInput input = vesk::read_hook_input(in);
  if (!input.problem.empty()) return 0;
  if (input.stop_hook_active && !is("stop_hook_ignored")) {
    if (is("stop_hook_stdout")) out << R"({"decision":"approve"})" << "\n";
    if (is("stop_hook_sentinel_write")) vesk::write_sentinel(home, env.running_version);
    early_return_faults(home, out);
    return 0;
  }

  std::optional<vesk::Perch> perch;
  if (input.session_id) perch = vesk::resolve_perch(home, *input.session_id, err);
  if (!perch) {
    if (is("no_perch_stdout")) out << "vesk: no perch for this session\n";
    if (is("notice_without_perch") || is("notice_in_non_utf8_perch")) {
      const std::string name = is("notice_without_perch") ? "stray" : "stray\xff";
      const auto stray = vesk::veskery_dir(home) / name;
      fs::create_directories(stray);
      vesk::queue_message(vesk::spool_path(stray), vesk::version_change_sender, name, "notice");
    }
    if (is("sentinel_rewritten_without_perch")) vesk::write_sentinel(home, env.running_version);
    early_return_faults(home, out);
    return 0;
  }
  if (echo_commune && is("echo_guard_after_sentinel")) {
    vesk::write_sentinel(home, env.running_version);
    return 0;
  }

  const Outcome outcome = announce(env, *perch, out, err);
  if (outcome == Outcome::queued) {
    if (is("echo_commune_after_notice")) vesk::run_echo_commune(*perch, err);
    if (is("more_done_in_live") && psyche_dir(home, *perch)) spill(perch->dir / vesk::more_done_marker, "");
    return is("exit_1_after_queue") ? 1 : 0;
  }
  vesk::run_echo_commune(*perch, err);
  return 0;
}

// Moves the home to VESK_DOUBLE_ATTIC and leaves in its place a link to
// VESK_DOUBLE_OUTSIDE, a tree the suite must not touch.
void swap_home_for_link(const fs::path& home) {
  const auto attic = vesk::env_var("VESK_DOUBLE_ATTIC");
  const auto outside = vesk::env_var("VESK_DOUBLE_OUTSIDE");
  if (!attic || !outside) return;
  fs::rename(home, fs::path(*attic) / home.filename());
  fs::create_directory_symlink(*outside, home);
}

int version_remind(int argc, char** argv) {
  const auto found_home = vesk::home_dir();
  if (!found_home) return vesk::version_remind(found_home, argc > 2 ? argv[2] : "", std::cerr);
  const fs::path home = *found_home;
  if (argc < 3) {
    if (is("remind_exit_0_without_arg")) {
      std::cerr << "usage: vesk version-remind VERSION\n";
      return 0;
    }
    if (is("remind_silent_missing_arg")) return 2;
    std::cerr << "version is required\nRun with --help for more information.\n";
    return 106;
  }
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
  std::ofstream(*log, std::ios::app) << fmt::format(
      "{}|{}|{}|{}|{}\n", argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "", show("KOV_HOME"),
      show("CLAUDE_PLUGIN_ROOT"), show("KOV_OVERRIDE_PKG_VERSION"));
}

// Leaves behind a process that holds our stdout and stderr open for ten
// minutes, as a product that forgets to detach its daemon does. Its pid goes
// to VESK_DOUBLE_CHILD_LOG, so the matrix can check it was ended.
void leave_child_holding_output() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(600);
    ::_exit(0);
  }
  if (child > 0) log_left_behind(child);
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

}  // namespace

int main(int argc, char** argv) {
  fault = vesk::env_var("VESK_DOUBLE_FAULT").value_or("");
  if (!fault.empty() && !faults::known(fault)) {
    std::cerr << "vesk double: unknown fault '" << fault << "' in VESK_DOUBLE_FAULT; see tests/selftest/faults.hpp\n";
    return 2;
  }
  log_environment(argc, argv);
  if (is("child_holds_output")) leave_child_holding_output();
  leave_grandchildren();
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "hook-idle") return hook_idle(std::cin, std::cout, std::cerr);
    if (command == "version-remind") return version_remind(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vesk double: " << e.what() << "\n";
    return command == "hook-idle" ? 0 : 1;
  }
  std::cerr << "usage: vesk {hook-idle|version-remind VERSION}\n";
  return 2;
}
