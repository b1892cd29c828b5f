#include "platform/child_cgroup.hpp"

#include <utility>

#include "platform/config.hpp"

#if VESK_HAVE_CGROUP2
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/poll_until.hpp"
#endif

namespace platform {

#if VESK_HAVE_CGROUP2
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the kernel may take over what it does in its own time: a cgroup
// busy until its last member is gone, our move back out of a child's cgroup,
// a kill of all in it, a freeze.
constexpr seconds removal_bound{1};
constexpr seconds move_back_bound{1};
constexpr seconds kill_bound{5};
constexpr seconds freeze_bound{1};

// The line "0::<path>" of a /proc/<pid>/cgroup: the process's cgroup v2.
std::string unified_cgroup_of(const std::string& proc_cgroup_file) {
  std::ifstream file(proc_cgroup_file);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// Where the cgroup v2 hierarchy holding `cgroup` is mounted, joined with it;
// empty when it is not mounted here.
std::string folder_of(const std::string& cgroup) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    if (root == "/") return mount_point + (cgroup == "/" ? "" : cgroup);
    if (cgroup.rfind(root, 0) == 0) return mount_point + cgroup.substr(root.size());
  }
  return {};
}

// 0, or the errno of opening or writing `file`.
int write_to(const std::string& file, const std::string& text) noexcept {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// Whether cgroup.events holds `line`; false also when it cannot be read.
bool event_is(const std::string& folder, const std::string& line_wanted) {
  std::ifstream events(folder + "/cgroup.events");
  for (std::string line; std::getline(events, line);) {
    if (line == line_wanted) return true;
  }
  return false;
}

// False also when cgroup.events cannot be read: then nothing there can be killed either.
bool populated(const std::string& folder) { return event_is(folder, "populated 1"); }

// Removes the cgroup `folder` and those beneath it, which a child that ran a
// suite of its own (the fault matrix) may have left when it was killed.
bool remove_cgroup(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) remove_cgroup(entry.path());
  }
  bool removed = false;
  poll_until(Clock::now() + removal_bound, every(milliseconds(10)), [&] {
    removed = ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
    return removed || errno != EBUSY;
  });
  return removed;
}

}  // namespace

std::unique_ptr<ChildCgroup> ChildCgroup::make() noexcept {
  try {
    static std::atomic<unsigned> made{0};
    const std::string own_name = unified_cgroup_of("/proc/self/cgroup");
    if (own_name.empty()) return nullptr;
    const std::string own = folder_of(own_name);
    if (own.empty()) return nullptr;
    const std::string leaf = "vesk-run-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    // Beneath our own cgroup, or else beneath the nearest one above it that
    // is ours to use: a cgroup delegated to the user (systemd's user@UID.service)
    // lets an ordinary user make one there.
    std::string name = own_name == "/" ? "" : own_name;
    std::string folder = own;
    // Never above the hierarchy's mount: each step must still be a cgroup.
    while (::access((folder + "/cgroup.procs").c_str(), F_OK) == 0) {
      const std::string path = folder + "/" + leaf;
      if (::mkdir(path.c_str(), 0755) == 0) {
        std::unique_ptr<ChildCgroup> cgroup(new ChildCgroup(path, name + "/" + leaf, own));
        // Whether we may move processes in and out, tried on ourselves.
        if (cgroup->start_inside([] { return 0; }) == 0) return cgroup;
        ::rmdir(path.c_str());
        cgroup->path_.clear();  // not a cgroup we can use: nothing to kill or remove
      }
      const auto up = name.rfind('/');
      if (name.empty() || up == std::string::npos || folder.size() < name.size() - up) return nullptr;
      folder.resize(folder.size() - (name.size() - up));
      name.resize(up);
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

ChildCgroup::ChildCgroup(std::string path, std::string name, std::string own)
    : path_(std::move(path)), name_(std::move(name)), own_(std::move(own)) {}

ChildCgroup::~ChildCgroup() {
  if (path_.empty()) return;
  kill_all();
  try {
    remove_cgroup(path_);
  } catch (...) {
    // Left behind: an empty cgroup costs nothing but its name.
  }
}

int ChildCgroup::start_inside(const std::function<int()>& start) noexcept {
  const std::string self = std::to_string(::getpid());
  if (const int error = write_to(path_ + "/cgroup.procs", self); error != 0) return error;
  int result = 0;
  try {
    result = start();
  } catch (...) {
    result = EINVAL;
  }
  // Back at once: staying would put what the program starts itself in the child's cgroup.
  poll_until(Clock::now() + move_back_bound, every(milliseconds(1)),
             [&] { return write_to(own_ + "/cgroup.procs", self) == 0; });
  return result;
}

std::vector<process_id> ChildCgroup::members() const {
  std::vector<process_id> pids;
  std::ifstream procs(path_ + "/cgroup.procs");
  for (long pid; procs >> pid;) pids.push_back(static_cast<process_id>(pid));
  return pids;
}

bool ChildCgroup::held(process_id pid) const {
  return unified_cgroup_of("/proc/" + std::to_string(pid) + "/cgroup") == name_;
}

bool ChildCgroup::kill_all() noexcept {
  try {
    for (const process_id pid : members()) {
      if (pid == ::getpid()) return false;  // never the suite itself, should moving back have failed
    }
    const bool can_kill = write_to(path_ + "/cgroup.kill", "1") != ENOENT;
    return poll_until(Clock::now() + kill_bound, every(milliseconds(5)), [&] {
      if (!populated(path_)) return true;
      if (can_kill) {
        write_to(path_ + "/cgroup.kill", "1");
      } else {
        // No cgroup.kill before Linux 5.14: frozen, nothing forks while each is killed.
        write_to(path_ + "/cgroup.freeze", "1");
        for (const process_id pid : members()) {
          if (pid != ::getpid()) ::kill(pid, SIGKILL);
        }
        write_to(path_ + "/cgroup.freeze", "0");
      }
      return false;
    });
  } catch (...) {
    return false;
  }
}

bool ChildCgroup::freeze(bool frozen) noexcept {
  try {
    if (write_to(path_ + "/cgroup.freeze", frozen ? "1" : "0") != 0) return false;
    if (!frozen) return true;
    // The freeze is asynchronous: it holds once cgroup.events says so.
    return poll_until(Clock::now() + freeze_bound, every(milliseconds(1)),
                      [&] { return event_is(path_, "frozen 1"); });
  } catch (...) {
    return false;
  }
}

#else

std::unique_ptr<ChildCgroup> ChildCgroup::make() noexcept { return nullptr; }
ChildCgroup::ChildCgroup(std::string path, std::string name, std::string own)
    : path_(std::move(path)), name_(std::move(name)), own_(std::move(own)) {}
ChildCgroup::~ChildCgroup() = default;
int ChildCgroup::start_inside(const std::function<int()>& start) noexcept { return start(); }
std::vector<process_id> ChildCgroup::members() const { return {}; }
bool ChildCgroup::held(process_id) const { return false; }
bool ChildCgroup::kill_all() noexcept { return true; }
bool ChildCgroup::freeze(bool) noexcept { return false; }

#endif

}  // namespace platform
