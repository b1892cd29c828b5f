#include "suite/reproducer.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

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

}  // namespace

std::string reproducer_script(const ReproducerRun& run) {
  const std::string root = run.sandbox_root.string();
  const testkit::ChildCommand& command = run.command;
  std::string script;
  const auto out = std::back_inserter(script);
  fmt::format_to(out, "# reproduce: {}\n", run.scenario);
  script.append(
      "# Rebuilds what the scenario seeded in a new folder, runs vesk as the suite did, keeps the folder.\n"
      "set -e\n"
      "repro_dir=$(mktemp -d \"${TMPDIR:-/tmp}/vesk-repro.XXXXXX\")\n");

  std::vector<std::filesystem::path> dirs;
  for (const auto& file : run.files) {
    const auto dir = file.relative.parent_path();
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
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
    const bool overridden = std::any_of(command.env_edits.begin(), command.env_edits.end(),
                                        [&](const testkit::EnvEdit& own) { return own.name == edit.name; });
    if (!overridden) append_edit(script, edit, root);
  }
  for (const auto& edit : command.env_edits) append_edit(script, edit, root);
  fmt::format_to(out, "  exec {}", shell_word(command.program.string(), root));
  for (const auto& arg : command.args) fmt::format_to(out, " {}", shell_word(arg, root));
  script.append(command.stdin_bytes ? "\n)\n" : "\n) < /dev/null\n");
  script.append(
      "status=$?\n"
      "printf 'vesk exit status: %s\\nfolder: %s\\n' \"$status\" \"$repro_dir\"\n"
      "# end of reproducer");
  return script;
}

}  // namespace suite
