/*
 * Estimates free CPUs from how far two running tick counts grow between snapshots: all CPUs' time,
 * and the part of it that was idle or spent in this process. The constructor takes the first
 * snapshot, and each Available() compares a new one with a stored one. A snapshot that fails to
 * read stays invalid, and the answer is then the online CPU count.
 */
#include "threads/idle_cpus.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace quarvel {
namespace inference {

IdleCpuMeter::IdleCpuMeter() : window_start_(Read()) {}

IdleCpuMeter::Sample IdleCpuMeter::Read() {
  Sample sample;
  std::ifstream stat("/proc/stat");
  std::string label;
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
  if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >>
        softirq >> steal) ||
      label != "cpu") {
    return sample;
  }
  // /proc/self/stat: "pid (comm) state ..." with utime and stime the 14th
  // and 15th fields; comm may hold spaces, so count from its ')'.
  std::ifstream self_stat("/proc/self/stat");
  std::string line;
  std::getline(self_stat, line);
  const size_t comm_end = line.rfind(')');
  if (comm_end == std::string::npos) return sample;
  std::istringstream fields(line.substr(comm_end + 2));
  std::string skipped;
  // Drops fields 3 to 13, so the next read is utime.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  uint64_t utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return sample;
  sample.valid = true;
  sample.when = std::chrono::steady_clock::now();
  sample.total = user + nice + system + idle + iowait + irq + softirq + steal;
  sample.free = idle + iowait + utime + stime;
  return sample;
}

uint64_t IdleCpuMeter::Available() {
  const Sample now = Read();
  // Until a second window has begun there is no earlier start to fall back on, so even a short
  // window is used.
  const bool window_too_short =
      now.valid && window_start_.valid && previous_start_.valid &&
      now.when - window_start_.when < kMinWindow;
  const Sample& start = window_too_short ? previous_start_ : window_start_;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const double cpus = online > 0 ? static_cast<double>(online) : 1.0;
  double available = cpus;
  if (now.valid && start.valid && now.total > start.total) {
    const double free_share = static_cast<double>(now.free - start.free) /
                              static_cast<double>(now.total - start.total);
    // With 8 CPUs, total up 800 and free up 300, this gives 8 * 0.375 = 3.
    available = cpus * std::min(1.0, std::max(0.0, free_share));
  }
  // A failed reading is stored too, so the next call also reports every online CPU.
  if (!window_too_short) {
    previous_start_ = window_start_;
    window_start_ = now;
  }
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(available)));
}

}  // namespace inference
}  // namespace quarvel
