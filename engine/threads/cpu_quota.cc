#include "threads/cpu_quota.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel {
namespace inference {
namespace {

// One cgroup hierarchy this process belongs to, with where it is mounted.
struct Hierarchy {
  bool v2 = false;
  std::string cgroup_path;  // from /proc/self/cgroup, e.g. "/kubepods/pod1"
  std::string mount_root;   // the part of the hierarchy the mount shows
  std::string mount_point;  // e.g. "/sys/fs/cgroup/cpu,cpuacct"
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string UnescapeMountPath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto octal = [&path](size_t at) {
      return at < path.size() && path[at] >= '0' && path[at] <= '7';
    };
    if (path[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((path[i + 1] - '0') * 64 +
                               (path[i + 2] - '0') * 8 + (path[i + 3] - '0'));
      i += 3;
    } else {
      out += path[i];
    }
  }
  return out;
}

bool HasToken(const std::string& list, const std::string& token) {
  for (const std::string& item : Split(list, ',')) {
    if (item == token) return true;
  }
  return false;
}

// The cgroup v2 hierarchy and the v1 hierarchy holding the cpu controller,
// each if this process is in it and it is mounted.
std::vector<Hierarchy> FindCpuHierarchies(const std::string& root) {
  std::vector<Hierarchy> found;
  std::ifstream cgroups(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    const size_t first = line.find(':');
    const size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    Hierarchy hierarchy;
    hierarchy.v2 = id == "0" && controllers.empty();
    if (!hierarchy.v2 && !HasToken(controllers, "cpu")) continue;
    hierarchy.cgroup_path = line.substr(second + 1);
    found.push_back(hierarchy);
  }
  std::ifstream mounts(root + "/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    // "id parent dev root mount-point options [optional...] - type source
    // super-options"
    const std::vector<std::string> fields = Split(line, ' ');
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 3 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && HasToken(fields[dash + 3], "cpu"))) {
      continue;
    }
    for (Hierarchy& hierarchy : found) {
      if (hierarchy.v2 == v2 && hierarchy.mount_point.empty()) {
        hierarchy.mount_root = UnescapeMountPath(fields[3]);
        hierarchy.mount_point = UnescapeMountPath(fields[4]);
      }
    }
  }
  return found;
}

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<int64_t> ParseMicroseconds(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The quota set in one cgroup directory, in CPUs; nullopt for none.
std::optional<double> QuotaIn(const std::string& directory, bool v2,
                              std::string& file) {
  std::optional<int64_t> quota;
  std::optional<int64_t> period;
  if (v2) {
    // "max 100000" or "200000 100000".
    file = directory + "/cpu.max";
    const std::optional<std::string> line = ReadFirstLine(file);
    if (!line) return std::nullopt;
    const std::vector<std::string> parts = Split(*line, ' ');
    if (parts.size() != 2) return std::nullopt;
    quota = ParseMicroseconds(parts[0]);  // "max" fails: no limit
    period = ParseMicroseconds(parts[1]);
  } else {
    // A quota of -1 fails to parse: no limit.
    file = directory + "/cpu.cfs_quota_us";
    const std::optional<std::string> quota_line = ReadFirstLine(file);
    const std::optional<std::string> period_line =
        ReadFirstLine(directory + "/cpu.cfs_period_us");
    if (!quota_line || !period_line) return std::nullopt;
    quota = ParseMicroseconds(*quota_line);
    period = ParseMicroseconds(*period_line);
  }
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

std::optional<CpuQuota> ReadCgroupCpuQuota(const std::string& root) {
  std::optional<double> tightest;
  std::string tightest_file;
  for (const Hierarchy& hierarchy : FindCpuHierarchies(root)) {
    if (hierarchy.mount_point.empty()) continue;
    // The cgroup's path below the mount; a path outside the mounted part
    // (a container that sees only its own cgroup) starts at the mount.
    std::string below = "/";
    const std::string& path = hierarchy.cgroup_path;
    const std::string& mount_root = hierarchy.mount_root;
    if (mount_root == "/") {
      below = path;
    } else if (path.compare(0, mount_root.size(), mount_root) == 0 &&
               (path.size() == mount_root.size() ||
                path[mount_root.size()] == '/')) {
      below = path.substr(mount_root.size());
    }
    // From the process's own cgroup up to the mount point, inclusive.
    std::string relative = below == "/" ? "" : below;
    while (true) {
      std::string file;
      const std::optional<double> quota = QuotaIn(
          root + hierarchy.mount_point + relative, hierarchy.v2, file);
      if (quota && (!tightest || *quota < *tightest)) {
        tightest = quota;
        tightest_file = file.substr(root.size());
      }
      if (relative.empty()) break;
      relative = relative.substr(0, relative.rfind('/'));
    }
  }
  if (!tightest) return std::nullopt;
  CpuQuota quota;
  quota.cpus = static_cast<uint64_t>(*tightest);
  if (static_cast<double>(quota.cpus) < *tightest) ++quota.cpus;
  if (quota.cpus == 0) quota.cpus = 1;
  quota.file = tightest_file;
  return quota;
}

}  // namespace inference
}  // namespace quarvel
