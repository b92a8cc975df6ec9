#include "task_cap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarvel {
namespace reliability {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string each;
  while (words >> each) {
    if (each == word) return true;
  }
  return false;
}

// The mount points of the v2 hierarchy and of the v1 pids hierarchy, from
// /proc/self/mountinfo; empty where there is none.
void FindHierarchies(std::string* v2_root, std::string* v1_pids_root) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int i = 0; i < 5 && fields >> field; ++i) {
      if (i == 4) mount_point = field;
    }
    // Optional fields run up to "-"; the file system type, the source and
    // the super options follow.
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type == "cgroup2" && v2_root->empty()) *v2_root = mount_point;
    if (type == "cgroup" &&
        ("," + options + ",").find(",pids,") != std::string::npos) {
      *v1_pids_root = mount_point;
    }
  }
}

}  // namespace

std::unique_ptr<TaskCap> TaskCap::Create(int64_t max_tasks,
                                         std::string* why_not) {
  std::string v2_root, v1_pids_root;
  FindHierarchies(&v2_root, &v1_pids_root);
  std::string parent;
  if (!v2_root.empty() &&
      HasWord(ReadFile(v2_root + "/cgroup.subtree_control"), "pids")) {
    parent = v2_root;
  } else if (!v1_pids_root.empty()) {
    parent = v1_pids_root;
  } else {
    *why_not =
        "no cgroup pids controller to use: neither enabled for children of "
        "the v2 root nor mounted as a v1 hierarchy";
    return nullptr;
  }
  static std::atomic<int> sequence{0};
  const std::string path = parent + "/quarvel-test-tasks-" +
                           std::to_string(getpid()) + "-" +
                           std::to_string(sequence++);
  if (mkdir(path.c_str(), 0755) != 0) {
    *why_not = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TaskCap> cap(new TaskCap(path));
  if (!WriteFile(path + "/pids.max", std::to_string(max_tasks))) {
    *why_not = "cannot write " + path + "/pids.max";
    return nullptr;  // the destructor removes the directory
  }
  return cap;
}

TaskCap::~TaskCap() {
  // A group can be removed once its last task has gone; a daemon that was
  // just reaped may still be leaving it for a moment.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rmdir(path_.c_str()) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> TaskCap::WrapperArguments() const {
  return {"-c", "echo $$ >\"$0/cgroup.procs\" && exec \"$@\"", path_};
}

int64_t TaskCap::tasks() const {
  const std::string text = ReadFile(path_ + "/pids.current");
  return text.empty() ? -1 : std::stoll(text);
}

int64_t TaskCap::refused_tasks() const {
  // pids.events: "max <count>".
  std::istringstream events(ReadFile(path_ + "/pids.events"));
  std::string key;
  int64_t count = 0;
  while (events >> key >> count) {
    if (key == "max") return count;
  }
  return 0;
}

}  // namespace reliability
}  // namespace quarvel
