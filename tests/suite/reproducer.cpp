#include "suite/reproducer.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/command_line.hpp"
#include "platform/path_text.hpp"
#include "suite/text.hpp"

namespace suite {
namespace {

constexpr std::string_view FOLDER = "\"$repro_dir\"";

// A word for the shell; safe words stay bare. Any byte but NUL survives single quotes.
std::string shell_quote(std::string_view text) {
  constexpr std::string_view safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%";
  if (!text.empty() && text.find_first_not_of(safe) == std::string_view::npos) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

// `text` as one shell word in which the sandbox root reads as the new folder.
std::string shell_word(std::string_view text, std::string_view root) {
  if (root.empty()) return shell_quote(text);
  std::string word;
  for (auto at = text.find(root); at != std::string_view::npos; at = text.find(root)) {
    if (at > 0) word.append(shell_quote(text.substr(0, at)));
    word.append(FOLDER);
    text.remove_prefix(at + root.size());
  }
  if (!text.empty() || word.empty()) word.append(shell_quote(text));
  return word;
}

// One byte inside a single-quoted printf format.
void append_escaped(std::string& format, char c) {
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\n': format.append("\\n"); return;
    case '\t': format.append("\\t"); return;
    case '\\': format.append("\\\\"); return;
    case '%': format.append("%%"); return;
    case '\'': format.append("\\047"); return;
    case '-':
      if (format.empty()) {  // a leading hyphen would read as an option
        format.append("\\055");
        return;
      }
      break;
    default: break;
  }
  if (byte >= 0x20 && byte < 0x7F) {
    format.push_back(c);
  } else {
    fmt::format_to(std::back_inserter(format), "\\{:03o}", byte);  // three digits: a digit may follow
  }
}

// A command that writes exactly `bytes` to its stdout, in printf lines of
// readable width, with each span in `pid_at` written as the shell's own pid.
std::string bytes_writer(std::string_view bytes, const std::vector<ByteSpan>& pid_at) {
  std::vector<std::string> lines;
  std::string format;
  int pids = 0;
  const auto flush = [&] {
    std::string line = fmt::format("printf '{}'", format);
    for (int k = 0; k < pids; ++k) line.append(" \"$$\"");
    lines.push_back(std::move(line));
    format.clear();
    pids = 0;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto span = std::find_if(pid_at.begin(), pid_at.end(), [&](const ByteSpan& s) { return s.offset == i; });
    if (span != pid_at.end() && span->length > 0) {
      format.append("%s");
      ++pids;
      i += span->length;
      continue;
    }
    append_escaped(format, bytes[i]);
    // Lines of text where they are long enough to read, otherwise a width.
    if ((bytes[i] == '\n' && format.size() >= 60) || format.size() >= 100) flush();
    ++i;
  }
  if (!format.empty() || pids > 0) flush();

  if (lines.empty()) return ":";
  if (lines.size() == 1) return lines.front();
  std::string group = "{\n";
  for (const auto& line : lines) fmt::format_to(std::back_inserter(group), "  {}\n", line);
  group.push_back('}');
  return group;
}

void append_edit(std::string& script, const testkit::EnvEdit& edit, std::string_view root) {
  if (edit.value) {
    fmt::format_to(std::back_inserter(script), "  export {}={}\n", edit.name, shell_word(*edit.value, root));
  } else {
    fmt::format_to(std::back_inserter(script), "  unset {}\n", edit.name);
  }
}

std::vector<std::filesystem::path> folders_of(const std::vector<SeededFile>& files) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& file : files) {
    const auto dir = file.relative.parent_path();
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

// Whether the command sets or removes `name` itself, so an inherited edit of it does not count.
bool edited_by(const testkit::ChildCommand& command, std::string_view name) {
  return std::any_of(command.env_edits.begin(), command.env_edits.end(),
                     [&](const testkit::EnvEdit& own) { return own.name == name; });
}

// The program the script runs: the one the user gave, where the suite ran a stand-in for it.
std::filesystem::path program_of(const ReproducerRun& run) { return run.given_program.value_or(run.command.program); }

// Which program the suite ran, when the script runs another, its path shown as `show` gives it.
template <typename Show>
std::optional<std::string> ran_instead(const ReproducerRun& run, Show show) {
  if (!run.given_program) return std::nullopt;
  return fmt::format("The suite ran {}, which run-against made to start the vesk run here.",
                     show(path_text(run.command.program)));
}

// ---------------------------------------------------------------------------
// cmd.exe

constexpr std::string_view CMD_FOLDER = "%repro_dir%";

// Stands for the new folder until a line is written for cmd; no value or argument holds it.
constexpr char FOLDER_MARK = '\x01';

std::string marking_folder(std::string_view text, std::string_view root) {
  std::string marked;
  if (!root.empty()) {
    for (auto at = text.find(root); at != std::string_view::npos; at = text.find(root)) {
      marked.append(text.substr(0, at));
      marked.push_back(FOLDER_MARK);
      text.remove_prefix(at + root.size());
    }
  }
  marked.append(text);
  return marked;
}

// `text` as one argument of a program's command line (CommandLineToArgvW's
// rules), always in double quotes.
std::string argv_quote(std::string_view text) {
  return platform::windows_quoted_argument(text, platform::Quoting::always);
}

// Why cmd would not hand `passed` on unchanged, or nothing. Each quote turns
// cmd's quoting on or off, and outside quotes & | < > ^ are cmd's own. A caret
// would escape them for Windows' cmd, but Wine's cmd guesses at quotes within
// quotes and keeps it, so no one text serves both: such text is refused. The
// folder counts too, since %TEMP% may hold an &; an odd count of quotes would
// leave the rest of the line quoted.
std::optional<std::string> cmd_hazard(std::string_view passed) {
  if (std::count(passed.begin(), passed.end(), '"') % 2 != 0) return "an odd number of double quotes";
  static constexpr std::pair<char, std::string_view> operators[] = {
      {'&', "an ampersand"}, {'|', "a vertical bar"}, {'<', "a less-than sign"},
      {'>', "a greater-than sign"}, {'^', "a caret"}, {FOLDER_MARK, "the folder's path"}};
  bool quoted = false;
  for (const char c : passed) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    for (const auto& [op, name] : operators) {
      if (c == op) return fmt::format("{} between two of its double quotes, where cmd reads it unquoted", name);
    }
  }
  return std::nullopt;
}

// A batch line's text for `text`, with FOLDER_MARK standing for the new
// folder: in a batch file `%%` is one `%`, inside quotes or not.
std::string cmd_text(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == FOLDER_MARK) {
      line.append(CMD_FOLDER);
    } else if (c == '%') {
      line.append("%%");
    } else {
      line.push_back(c);
    }
  }
  return line;
}

std::string cmd_relative(const std::filesystem::path& relative) {
  std::string text = platform::path_text(relative);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// A seeded file's or folder's path inside the new folder, quoted whole: a
// Windows name holds no quote, so nothing in it is cmd's.
std::string cmd_place(const std::filesystem::path& relative) {
  return fmt::format("\"{}\\{}\"", CMD_FOLDER, cmd_text(cmd_relative(relative)));
}

// `set "NAME=VALUE"` takes what lies up to the last quote; an empty value removes NAME.
std::string cmd_set_text(const testkit::EnvEdit& edit, std::string_view root) {
  return fmt::format("\"{}={}\"", edit.name, edit.value ? marking_folder(*edit.value, root) : std::string());
}

// Why the run cannot be written as a batch file, naming what cannot, or
// nothing. A line break ends a batch line, so the rest would run as a command.
std::optional<std::string> cmd_refusal(const ReproducerRun& run, std::string_view root) {
  const auto breaks = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  const auto check = [&](std::string_view what, std::string_view text,
                         const std::string& passed) -> std::optional<std::string> {
    if (breaks(text)) return fmt::format("{} holds a line break", what);
    if (auto hazard = cmd_hazard(passed)) return fmt::format("{} holds {}", what, *hazard);
    return std::nullopt;
  };
  const testkit::ChildCommand& command = run.command;
  const std::string program = path_text(program_of(run));
  if (auto refused = check("the program's path", program, argv_quote(marking_folder(program, root)))) return refused;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const std::string& arg = command.args[i];
    if (auto refused = check(fmt::format("argument {}", i + 1), arg, argv_quote(marking_folder(arg, root)))) {
      return refused;
    }
  }
  for (const testkit::EnvEdits* edits : {&run.inherited, &command.env_edits}) {
    for (const auto& edit : *edits) {
      if (edits == &run.inherited && edited_by(command, edit.name)) continue;  // not written
      const std::string text = edit.name + "=" + edit.value.value_or("");
      if (auto refused = check(fmt::format("the variable {}", edit.name), text, cmd_set_text(edit, root))) {
        return refused;
      }
    }
  }
  for (std::size_t i = 0; i < run.files.size(); ++i) {
    const std::string name = path_text(run.files[i].relative);
    const std::string what = fmt::format("the name of seeded file {}", i + 1);
    if (breaks(name)) return fmt::format("{} holds a line break", what);
    if (name.find('"') != std::string::npos) return fmt::format("{} holds a double quote", what);
  }
  return std::nullopt;
}

// Lines that write `bytes` into the file `target` (a cmd expression, quoted):
// hex pairs decoded by certutil, which must have written the file. Each line
// redirects on its own: Wine's cmd misreads a redirection of a block.
void append_cmd_bytes(std::string& script, std::string_view bytes, std::string_view target) {
  if (bytes.empty()) {
    fmt::format_to(std::back_inserter(script), "type nul > {}\n", target);
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); i += 32) {
    script.append(i == 0 ? "> " : ">> ");
    script.append("\"%repro_dir%.hex\" echo ");
    for (const char c : bytes.substr(i, 32)) fmt::format_to(std::back_inserter(script), "{:02x}", static_cast<unsigned char>(c));
    script.push_back('\n');
  }
  fmt::format_to(std::back_inserter(script),
                 "certutil -f -decodehex \"%repro_dir%.hex\" {0} > nul\n"
                 "del \"%repro_dir%.hex\"\n"
                 "if not exist {0} (echo certutil did not write {0} 1>&2 & exit /b 1)\n",
                 target);
}

void append_cmd_file(std::string& script, const SeededFile& file) {
  const std::string target = cmd_place(file.relative);
  if (std::none_of(file.own_pid_at.begin(), file.own_pid_at.end(), [](const ByteSpan& s) { return s.length > 0; })) {
    append_cmd_bytes(script, file.bytes, target);
    return;
  }
  // Pieces between the pids, each in a file of its own, joined by copy /b.
  std::vector<std::string> pieces;
  std::size_t at = 0;
  const auto piece = [&](auto write) {
    const std::string name = fmt::format("\"%repro_dir%.{}\"", pieces.size());
    write(name);
    pieces.push_back(name);
  };
  std::vector<ByteSpan> spans = file.own_pid_at;
  std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  for (const ByteSpan& span : spans) {
    if (span.length == 0 || span.offset < at) continue;
    if (span.offset > at) piece([&](const std::string& name) {
      append_cmd_bytes(script, std::string_view(file.bytes).substr(at, span.offset - at), name);
    });
    piece([&](const std::string& name) {
      fmt::format_to(std::back_inserter(script), "< nul set /p \"=%repro_pid%\" > {}\n", name);
    });
    at = span.offset + span.length;
  }
  if (at < file.bytes.size()) piece([&](const std::string& name) {
    append_cmd_bytes(script, std::string_view(file.bytes).substr(at), name);
  });
  script.append("copy /b /y ");
  for (std::size_t k = 0; k < pieces.size(); ++k) fmt::format_to(std::back_inserter(script), "{}{}", k ? "+" : "", pieces[k]);
  fmt::format_to(std::back_inserter(script), " {} > nul\n", target);
  for (const auto& name : pieces) fmt::format_to(std::back_inserter(script), "del {}\n", name);
}

std::string cmd_reproducer_script(const ReproducerRun& run) {
  const std::string root = path_text(run.sandbox_root);
  if (const auto refused = cmd_refusal(run, root)) {
    return fmt::format(
        "@echo off\n"
        "rem reproduce: {}\n"
        "echo cannot reproduce this run with cmd: {} 1>&2\n"
        "exit /b 1\n"
        "rem end of reproducer",
        run.scenario, *refused);
  }
  const testkit::ChildCommand& command = run.command;
  std::string script;
  const auto out = std::back_inserter(script);
  script.append("@echo off\n");
  // Names and arguments are UTF-8; cmd reads the file in the console's code page.
  script.append("chcp 65001 > nul\n");
  fmt::format_to(out, "rem reproduce: {}\n", run.scenario);
  // The folder's mkdir is judged by the folder: Wine's mkdir sets no status
  // on success, so neither || nor ERRORLEVEL tells.
  script.append(
      "rem Rebuilds what the scenario seeded in a new folder, runs vesk as the suite did, keeps the folder.\n"
      "setlocal EnableExtensions DisableDelayedExpansion\n"
      "set repro_try=0\n"
      ":repro_new_folder\n"
      "set /a repro_try+=1\n"
      "if %repro_try% gtr 100 (echo cannot make a folder in \"%TEMP%\" 1>&2 & exit /b 1)\n"
      "set \"repro_dir=%TEMP%\\vesk-repro.%RANDOM%%RANDOM%\"\n"
      "if exist \"%repro_dir%\" goto repro_new_folder\n"
      "mkdir \"%repro_dir%\" 2> nul\n"
      "if not exist \"%repro_dir%\\\" goto repro_new_folder\n");
  // A rem line still reads % and a caret; one the path makes unsafe goes without it.
  const auto in_quotes = [](const std::string& path) { return fmt::format("\"{}\"", path); };
  if (const auto ran = ran_instead(run, in_quotes)) {
    const bool unsafe = cmd_hazard(*ran) || ran->find_first_of("\r\n") != std::string::npos;
    fmt::format_to(out, "rem {}\n", unsafe ? "The suite ran a launcher of this vesk, which run-against made." : cmd_text(*ran));
  }
  const bool names_own_pid = std::any_of(run.files.begin(), run.files.end(), [](const SeededFile& file) {
    return std::any_of(file.own_pid_at.begin(), file.own_pid_at.end(), [](const ByteSpan& s) { return s.length > 0; });
  });
  if (names_own_pid) {
    // This cmd.exe is the parent of the wmic it runs; for /f would run it in another cmd.
    // wmic comes with Windows only where that feature is installed. Wine 8's wmic writes
    // UTF-16 its cmd cannot read and its certutil writes nothing, so the tests run
    // stand-ins of ours (tests/unit/windows/cmd_stand_in.cpp).
    script.append(
        "wmic process get Name,ParentProcessId,ProcessId > \"%repro_dir%.pids\"\n"
        "for /f \"usebackq tokens=1,2\" %%a in (`type \"%repro_dir%.pids\"`) do if /i \"%%a\"==\"wmic.exe\" set \"repro_pid=%%b\"\n"
        "del \"%repro_dir%.pids\"\n"
        "if not defined repro_pid (echo cannot find the pid of this cmd.exe with wmic 1>&2 & exit /b 1)\n");
  }
  for (const auto& dir : folders_of(run.files)) fmt::format_to(out, "mkdir {}\n", cmd_place(dir));
  for (const auto& file : run.files) append_cmd_file(script, file);

  if (command.stdin_bytes) append_cmd_bytes(script, *command.stdin_bytes, "\"%repro_dir%.stdin\"");
  script.append("setlocal\n");
  for (const auto& edit : run.inherited) {
    if (!edited_by(command, edit.name)) fmt::format_to(out, "set {}\n", cmd_text(cmd_set_text(edit, root)));
  }
  for (const auto& edit : command.env_edits) fmt::format_to(out, "set {}\n", cmd_text(cmd_set_text(edit, root)));
  // The redirection first, where no argument can reach it.
  fmt::format_to(out, "< {} {}", command.stdin_bytes ? "\"%repro_dir%.stdin\"" : "nul",
                 cmd_text(argv_quote(marking_folder(path_text(program_of(run)), root))));
  for (const auto& arg : command.args) fmt::format_to(out, " {}", cmd_text(argv_quote(marking_folder(arg, root))));
  script.append(
      "\n"
      "set repro_status=%ERRORLEVEL%\n"
      "endlocal & set \"repro_status=%repro_status%\"\n");
  if (command.stdin_bytes) script.append("del \"%repro_dir%.stdin\"\n");
  script.append(
      "echo vesk exit status: %repro_status%\n"
      "echo \"folder: %repro_dir%\"\n"
      "rem end of reproducer");
  return script;
}

// ---------------------------------------------------------------------------
// /bin/sh

std::string sh_reproducer_script(const ReproducerRun& run) {
  const std::string root = platform::path_text(run.sandbox_root);
  const testkit::ChildCommand& command = run.command;
  std::string script;
  const auto out = std::back_inserter(script);
  fmt::format_to(out, "# reproduce: {}\n", run.scenario);
  script.append(
      "# Rebuilds what the scenario seeded in a new folder, runs vesk as the suite did, keeps the folder.\n"
      "set -e\n"
      "repro_dir=$(mktemp -d \"${TMPDIR:-/tmp}/vesk-repro.XXXXXX\")\n");
  // Quoted, so that no line break in the path ends the comment.
  if (const auto ran = ran_instead(run, [](const std::string& path) { return quoted_form(path); })) {
    fmt::format_to(out, "# {}\n", *ran);
  }

  const std::vector<std::filesystem::path> dirs = folders_of(run.files);
  if (!dirs.empty()) {
    script.append("mkdir -p");
    for (const auto& dir : dirs) fmt::format_to(out, " {}/{}", FOLDER, shell_quote(dir.generic_string()));
    script.push_back('\n');
  }
  for (const auto& file : run.files) {
    fmt::format_to(out, "{} > {}/{}\n", bytes_writer(file.bytes, file.own_pid_at), FOLDER,
                   shell_quote(file.relative.generic_string()));
  }

  script.append("set +e\n");
  if (command.stdin_bytes) fmt::format_to(out, "{} | ", bytes_writer(*command.stdin_bytes, {}));
  script.append("(\n");
  for (const auto& edit : run.inherited) {
    if (!edited_by(command, edit.name)) append_edit(script, edit, root);
  }
  for (const auto& edit : command.env_edits) append_edit(script, edit, root);
  fmt::format_to(out, "  exec {}", shell_word(platform::path_text(program_of(run)), root));
  for (const auto& arg : command.args) fmt::format_to(out, " {}", shell_word(arg, root));
  script.append(command.stdin_bytes ? "\n)\n" : "\n) < /dev/null\n");
  script.append(
      "status=$?\n"
      "printf 'vesk exit status: %s\\nfolder: %s\\n' \"$status\" \"$repro_dir\"\n"
      "# end of reproducer");
  return script;
}

}  // namespace

std::string reproducer_script(const ReproducerRun& run, ReproducerShell shell) {
  return shell == ReproducerShell::windows_cmd ? cmd_reproducer_script(run) : sh_reproducer_script(run);
}

}  // namespace suite
