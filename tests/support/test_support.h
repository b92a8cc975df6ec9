// Small helpers shared by the daemon's tests: a free TCP port, a temporary
// model repository, and running a test body in a child process.
#ifndef QUARVEL_TESTS_SUPPORT_TEST_SUPPORT_H_
#define QUARVEL_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quarvel {
namespace testutil {

// The whole response to `request` from 127.0.0.1:`port`, read until the
// server closes or `quiet_limit` passes without a byte; empty when no
// connection can be made. The request is all the client sends: it shuts
// its side after it.
std::string HttpExchange(
    int port, const std::string& request,
    std::chrono::seconds quiet_limit = std::chrono::seconds(30));

// A TCP port that nothing listens on right now, found by binding port 0 on
// every IPv4 address (the daemon listens on 0.0.0.0) and reading the port
// back. 0 when none could be had.
int PickFreePort();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();

  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

  // Creates path() + "/" + relative_dir with its parents; gives the full path.
  std::string MakeDirectories(const std::string& relative_dir) const;
  // Writes contents to path() + "/" + relative_file; gives the full path.
  std::string WriteFile(const std::string& relative_file,
                        const std::string& contents) const;

 private:
  std::string path_;
};

// Writes a model file for the fake engine, which loads any readable file,
// at models/<name>/<version>/<name> in `repository`, and gives its version
// folder, the daemon's --model_path.
std::string WriteFakeModel(const TempDirectory& repository,
                           const std::string& name, const std::string& version);

// The times of every "<label># <ms> ms ---------------------" line in a log,
// in order, such as the label "Predict Time Cost ". A line whose number does
// not parse, or that has more than six significant digits (the daemon
// writes the default stream format), adds a failure.
std::vector<double> LoggedMilliseconds(const std::string& log,
                                       const std::string& label);

// Succeeds when each needle occurs in text after the one before it.
::testing::AssertionResult AppearInOrder(
    const std::string& text, const std::vector<std::string>& needles);

// Runs body in a forked child and succeeds when the child ends with no test
// failure, within the timeout. For cases that need a process-wide object
// (such as the session singleton) in a fresh state: each child starts from
// the parent's state and takes its changes with it when it ends. The
// child's failures are printed by the child itself as they happen.
::testing::AssertionResult RunInForkedChild(
    const std::function<void()>& body,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

}  // namespace testutil
}  // namespace quarvel

#endif  // QUARVEL_TESTS_SUPPORT_TEST_SUPPORT_H_
