// A control group of its own with a limit on tasks (threads and
// processes), for a daemon that a test pushes towards starting thread after
// thread: should the daemon's own bound fail, the group's limit stops it
// long before it takes the machine's, in the sanitizer builds too.
//
// cgroup v2 where the pids controller is enabled for children of the v2
// root, otherwise the v1 pids hierarchy. Root's RLIMIT_NPROC is not
// enforced, so a group is the only cap that holds in a test run as root.
//
// Ownership: a TaskCap owns its directory and removes it when destroyed,
// once the processes in it have exited.
#ifndef QUARVEL_TESTS_RELIABILITY_TASK_CAP_H_
#define QUARVEL_TESTS_RELIABILITY_TASK_CAP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel {
namespace reliability {

class TaskCap {
 public:
  // A new group allowing max_tasks tasks; null, with the reason in
  // *why_not, where none can be made (no pids controller, no rights).
  static std::unique_ptr<TaskCap> Create(int64_t max_tasks,
                                         std::string* why_not);
  ~TaskCap();

  TaskCap(const TaskCap&) = delete;
  TaskCap& operator=(const TaskCap&) = delete;

  const std::string& path() const { return path_; }

  // The program and first arguments that run a command inside the group:
  // a shell that moves itself into it, then execs the arguments that
  // follow (the command and its own arguments).
  std::string wrapper_program() const { return "/bin/sh"; }
  std::vector<std::string> WrapperArguments() const;

  // Tasks in the group now (-1 when unreadable), and how often the group
  // refused a new task so far.
  int64_t tasks() const;
  int64_t refused_tasks() const;

 private:
  explicit TaskCap(std::string path) : path_(std::move(path)) {}

  const std::string path_;
};

}  // namespace reliability
}  // namespace quarvel

#endif  // QUARVEL_TESTS_RELIABILITY_TASK_CAP_H_
