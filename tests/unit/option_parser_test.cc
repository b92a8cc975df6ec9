// The command line: what each argument list prints, whether parsing succeeds
// and what ends up in the Arguments record.
//
// Options is a process-wide singleton that keeps its values, so every parse
// runs in a fork()ed child with fresh defaults; the child reports its result
// over a pipe and its standard output is captured through another. A few
// cases run the daemon binary to see its exit status.
#include "serving/core/util/option_parser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "gtest/gtest.h"

namespace quarvel {
namespace serving {
namespace {

constexpr ParseOutcome kValid = ParseOutcome::kValid;
constexpr ParseOutcome kUsageRequested = ParseOutcome::kUsageRequested;
constexpr ParseOutcome kInvalid = ParseOutcome::kInvalid;

// The usage text is compared byte for byte, blanks included, so a change to an option's name, type
// or description in the parser has to be repeated here.
const char kUsage[] =
    "USAGE: quarvel-serving [options]\n"
    "--port                          int32     [Optional] Port to listen on "
    "for gRPC API, default is 5500, range from 1 to 65535\n"
    "--model_name                    string    [Required] model name \n"
    "--model_path                    string    [Required] the path of the "
    "model files\n"
    "--device_id                     int32     [Optional] the device id, "
    "default is 0, range from 0 to 7\n";

// The defaults describe a child that never ran: exited_normally stays false when a pipe or the
// fork fails, so a caller that checks it first stops there.
struct ChildRun {
  std::string standard_output;
  std::string report;  // what the child wrote to its report descriptor
  bool exited_normally = false;
  int exit_status = -1;
};

// Reads until end of file or a read error and returns what has arrived by then. A pipe reports end
// of file only once every copy of its write end is closed, so the caller must close its own copy
// first.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(count));
  }
  return text;
}

// Runs body in a child process whose standard output is captured. body gets
// a descriptor for its report; the child exits with 0 when body returns.
ChildRun RunInChild(const std::function<void(int report_fd)>& body) {
  int output_pipe[2];
  int report_pipe[2];
  // O_CLOEXEC keeps these descriptors out of any program started by exec. The copy that dup2 makes
  // below as descriptor 1 does not carry the flag.
  if (pipe2(output_pipe, O_CLOEXEC) != 0 ||
      pipe2(report_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return ChildRun();
  }
  // Both flushes must come before the fork. Text still buffered at that point would be copied into
  // the child, and the child's own flush would then put it into the captured output.
  std::fflush(nullptr);
  std::cout.flush();
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    for (int fd :
         {output_pipe[0], output_pipe[1], report_pipe[0], report_pipe[1]}) {
      close(fd);
    }
    return ChildRun();
  }
  if (pid == 0) {
    // From here on, whatever the child writes to descriptor 1 goes into the pipe, whether it comes
    // through std::cout, stdio or a plain write.
    dup2(output_pipe[1], 1);
    body(report_pipe[1]);
    // _exit flushes no stream, so text left in std::cout would be lost without this. _exit is used
    // because exit would run the static destructors and exit handlers inherited from the test
    // process.
    std::cout.flush();
    _exit(0);
  }
  // The parent's write ends have to go before the reads below: while it held them, ReadAll would
  // never see end of file and the test would hang.
  close(output_pipe[1]);
  close(report_pipe[1]);
  ChildRun run;
  // The report is tiny, so the child never blocks on it while the output is
  // drained first.
  run.standard_output = ReadAll(output_pipe[0]);
  run.report = ReadAll(report_pipe[0]);
  close(output_pipe[0]);
  close(report_pipe[0]);
  int wait_status = 0;
  // Besides fetching the status, this reaps the child, so no zombie is left behind after each
  // case.
  if (waitpid(pid, &wait_status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return run;
  }
  run.exited_normally = WIFEXITED(wait_status);
  // This number means something only when exited_normally is true; after a death by signal it is
  // no exit status. Tests therefore check exited_normally first.
  run.exit_status = WEXITSTATUS(wait_status);
  return run;
}

// One text for a parse result and the record, compared as a whole so a
// failure shows every field.
std::string Describe(ParseOutcome result, const Arguments& arguments) {
  std::ostringstream text;
  // The outcome is printed as its enumerator's number. The brackets make empty strings and blanks
  // visible: a missing path shows as model_path=[] and the name "a=b c" as model_name=[a=b c].
  text << "result=" << static_cast<int>(result) << " port=" << arguments.port
       << " model_name=[" << arguments.model_name << "] model_path=["
       << arguments.model_path << "] device_type=[" << arguments.device_type
       << "] device_id=" << arguments.device_id;
  return text.str();
}

// Builds an argc and argv as main would receive them, parses them in a child and returns the
// child's printed output together with the Describe text of the result.
ChildRun ParseInChild(const std::vector<std::string>& args) {
  return RunInChild([&args](int report_fd) {
    std::vector<std::string> storage = {"quarvel-serving"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after storage is complete, since a later insertion could
    // reallocate the strings and leave them dangling. The loop variable is a reference for the
    // same reason: a copy's characters would be gone after each step.
    for (std::string& arg : storage) {
      argv.push_back(arg.data());
    }
    // As in main, argv ends with a null pointer that argc does not count: for {"--port=1"} argc is
    // 2 and argv has 3 entries.
    argv.push_back(nullptr);
    Options& options = Options::Instance();
    const ParseOutcome result =
        options.ParseCommandLine(static_cast<int>(storage.size()), argv.data());
    const std::string report = Describe(result, *options.arguments());
    // The return value can be dropped because a short or failed write shows up in the parent as a
    // report that differs from the expected text.
    ssize_t ignored = write(report_fd, report.data(), report.size());
    (void)ignored;
  });
}

// device_type is not set here and keeps its default. As Describe prints it too, each parse case
// also checks that parsing leaves that field alone.
Arguments MakeArguments(int32_t port, const std::string& model_name,
                        const std::string& model_path, int32_t device_id) {
  Arguments arguments;
  arguments.port = port;
  arguments.model_name = model_name;
  arguments.model_path = model_path;
  arguments.device_id = device_id;
  return arguments;
}

// The record as constructed, expected where parsing ends before any option is stored: with no
// arguments, or with --help first.
const Arguments kDefaults;
const std::string kName = "--model_name=resnet";
const std::string kPath = "--model_path=/srv/models/resnet/3";

// The record that kName and kPath lead to, with the given port and device id. The name refers to
// those two values, not to the outcome: refused command lines use it as well, such as Valid(0) for
// --port=0.
Arguments Valid(int32_t port = 5500, int32_t device_id = 0) {
  return MakeArguments(port, "resnet", "/srv/models/resnet/3", device_id);
}

// The expected output when arguments are left over: a heading, each argument on its own line in
// command-line order, then the usage text. The heading's spelling has to equal what the parser
// prints.
std::string Unknown(const std::vector<std::string>& args) {
  std::string text = "unkown options:\n";
  for (const std::string& arg : args) {
    text += arg + "\n";
  }
  return text + kUsage;
}

// expected_arguments is compared for refused command lines too, because values are stored before
// they are validated: --device_id=8 is refused, yet the record holds 8.
struct ParseCase {
  std::string label;
  std::vector<std::string> args;  // after the program name
  std::string expected_output;
  ParseOutcome expected_result;
  Arguments expected_arguments;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const ParseCase& parse_case, std::ostream* os) {
  *os << parse_case.label;
}

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, PrintsAndSetsExactly) {
  const ParseCase& parse_case = GetParam();
  const ChildRun run = ParseInChild(parse_case.args);
  // Output, status and report say little after a crash, so the test stops here instead of adding
  // follow-on failures.
  ASSERT_TRUE(run.exited_normally) << "the child ended abnormally";
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_output, parse_case.expected_output);
  EXPECT_EQ(run.report, Describe(parse_case.expected_result,
                                 parse_case.expected_arguments));
}

const std::string kBadPort = "the port should be in [1~65535]\n";
const std::string kBadDevice = "the device_id should be in [0~7]\n";
// Validation stops at its first failure and goes in the order model name and path, device id,
// port. With --port=0 --device_id=9 and no model, only this message appears; with a model given,
// only the device message does.
const std::string kNoModel = "model_path and model_name should not be null\n";

// Integers are read in base 10 up to the first character that does not fit: "5501abc" gives 5501,
// while "0x10" stops at the x and gives 0, which the port range then refuses. A value that cannot
// be converted prints its own line and also stays among the unknown arguments, hence two reports.
// -2147483649 is one below the smallest int32, so the earlier --device_id=2 remains. The limits
// are tried from both sides: ports 0, 1, 65535 and 65536, device ids -1, 7 and 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineTest,
    ::testing::Values(
        ParseCase{"NoArguments", {}, kUsage, kUsageRequested, kDefaults},
        ParseCase{"HelpFirstIgnoresTheRest",
                  {"--help", "--port=abc", "--bogus"},
                  kUsage,
                  kUsageRequested,
                  kDefaults},
        ParseCase{"HelpLaterIsUnknown",
                  {kName, kPath, "--help"},
                  Unknown({"--help"}),
                  kInvalid,
                  Valid()},
        ParseCase{"AllValid",
                  {"--port=5501", kName, kPath, "--device_id=3"},
                  "",
                  kValid,
                  Valid(5501, 3)},
        ParseCase{
            "DefaultsFillTheOptional", {kName, kPath}, "", kValid, Valid()},
        ParseCase{"NameAndValueApartAreBothUnknown",
                  {kName, kPath, "--port", "5501"},
                  Unknown({"--port", "5501"}),
                  kInvalid,
                  Valid()},
        ParseCase{"TrailingTextAfterDigitsIgnored",
                  {"--port=5501abc", kName, kPath},
                  "",
                  kValid,
                  Valid(5501)},
        ParseCase{"LeadingBlankSkipped",
                  {"--port= 42", kName, kPath},
                  "",
                  kValid,
                  Valid(42)},
        ParseCase{"PlusSignAccepted",
                  {"--port=+42", kName, kPath},
                  "",
                  kValid,
                  Valid(42)},
        ParseCase{"HexPrefixReadsZeroThenFailsValidation",
                  {"--port=0x10", kName, kPath},
                  kBadPort + kUsage,
                  kInvalid,
                  Valid(0)},
        ParseCase{"UnconvertibleValueReportedTwice",
                  {"--port=abc", kName, kPath},
                  "Parse port Error for option abc\n" + Unknown({"--port=abc"}),
                  kInvalid,
                  Valid()},
        ParseCase{
            "EmptyIntValueUnconvertible",
            {"--device_id=", kName, kPath},
            "Parse device_id Error for option \n" + Unknown({"--device_id="}),
            kInvalid,
            Valid()},
        ParseCase{"Int32OverflowReportedAndKeepsValue",
                  {"--port=99999999999", kName, kPath},
                  "Parse port Error for option 99999999999\n" +
                      Unknown({"--port=99999999999"}),
                  kInvalid,
                  Valid()},
        ParseCase{"Int32UnderflowReportedAndKeepsValue",
                  {"--device_id=2", "--device_id=-2147483649", kName, kPath},
                  "Parse device_id Error for option -2147483649\n" +
                      Unknown({"--device_id=-2147483649"}),
                  kInvalid,
                  Valid(5500, 2)},
        ParseCase{"NameMustBeFollowedByEquals",
                  {"--portx=1", kName, kPath},
                  Unknown({"--portx=1"}),
                  kInvalid,
                  Valid()},
        ParseCase{"SingleDashAndCaseMatter",
                  {"-port=1", "--PORT=1", kName, kPath},
                  Unknown({"-port=1", "--PORT=1"}),
                  kInvalid,
                  Valid()},
        ParseCase{"EmptyModelNameFailsValidation",
                  {"--model_name=", kPath},
                  kNoModel + kUsage,
                  kInvalid,
                  MakeArguments(5500, "", "/srv/models/resnet/3", 0)},
        ParseCase{"MissingModelPathFailsValidation",
                  {kName},
                  kNoModel + kUsage,
                  kInvalid,
                  MakeArguments(5500, "resnet", "", 0)},
        ParseCase{"StringValueKeptWhole",
                  {"--model_name=a=b c", "--model_path=--port=1"},
                  "",
                  kValid,
                  MakeArguments(5500, "a=b c", "--port=1", 0)},
        ParseCase{"DeviceIdAboveRange",
                  {kName, kPath, "--device_id=8"},
                  kBadDevice + kUsage,
                  kInvalid,
                  Valid(5500, 8)},
        ParseCase{"DeviceIdBelowRange",
                  {kName, kPath, "--device_id=-1"},
                  kBadDevice + kUsage,
                  kInvalid,
                  Valid(5500, -1)},
        ParseCase{"DeviceIdUpperBound",
                  {kName, kPath, "--device_id=7"},
                  "",
                  kValid,
                  Valid(5500, 7)},
        ParseCase{"PortZero",
                  {kName, kPath, "--port=0"},
                  kBadPort + kUsage,
                  kInvalid,
                  Valid(0)},
        ParseCase{"PortAboveRange",
                  {kName, kPath, "--port=65536"},
                  kBadPort + kUsage,
                  kInvalid,
                  Valid(65536)},
        ParseCase{
            "PortLowerBound", {kName, kPath, "--port=1"}, "", kValid, Valid(1)},
        ParseCase{"PortUpperBound",
                  {kName, kPath, "--port=65535"},
                  "",
                  kValid,
                  Valid(65535)},
        ParseCase{"OnlyTheFirstValidationFailurePrinted",
                  {"--port=0", "--device_id=9"},
                  kNoModel + kUsage,
                  kInvalid,
                  MakeArguments(0, "", "", 9)},
        ParseCase{"DeviceCheckedBeforePort",
                  {kName, kPath, "--port=0", "--device_id=9"},
                  kBadDevice + kUsage,
                  kInvalid,
                  Valid(0, 9)},
        ParseCase{"LaterValueWins",
                  {"--port=6000", kName, kPath, "--port=6001"},
                  "",
                  kValid,
                  Valid(6001)}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      // GoogleTest makes the label part of the test's name, so labels must be unique and contain
      // only letters, digits and underscores.
      return info.param.label;
    });

// Beside the byte-exact comparisons above: the type word starts in column 33
// and the usage text in column 43 on every option line.
TEST(UsageTest, ColumnsStartAt33And43) {
  const ChildRun run = RunInChild([](int) { Options::Instance().Usage(); });
  EXPECT_EQ(run.standard_output, kUsage);
  std::istringstream lines(run.standard_output);
  std::string line;
  // Skips the USAGE heading, which has no columns.
  std::getline(lines, line);
  int option_lines = 0;
  while (std::getline(lines, line)) {
    ++option_lines;
    // Has to be an assertion that stops the test: the index 42 and the substring below are valid
    // only on a line this long.
    ASSERT_GT(line.size(), 43u) << line;
    // Columns count from 1 and indexes from 0, so column 33 is index 32. The type word is padded
    // to ten characters, indexes 32 to 41, which puts the text's opening bracket at index 42.
    const std::string type_column = line.substr(32, 10);
    EXPECT_TRUE(type_column == "int32     " || type_column == "string    ")
        << line;
    EXPECT_EQ(line[31], ' ') << line;
    EXPECT_EQ(line[42], '[') << line;
  }
  // Without this count the loop would pass on output that had no option lines at all.
  EXPECT_EQ(option_lines, 4);
}

TEST(PrefixTest, StartWithAndRemovePrefix) {
  EXPECT_TRUE(StartWith("anything", ""));
  EXPECT_TRUE(StartWith("", ""));
  EXPECT_TRUE(StartWith("--port", "--"));
  EXPECT_FALSE(StartWith("-", "--"));
  EXPECT_FALSE(StartWith("--Port", "--port"));

  std::string text = "--port=1";
  EXPECT_TRUE(RemovePrefix(&text, "--"));
  EXPECT_EQ(text, "port=1");
  // The text "port=1" is itself the beginning of "port=12", so a comparison limited to the shorter
  // length would wrongly match. A failed removal must leave the text as it was.
  EXPECT_FALSE(RemovePrefix(&text, "port=12"));
  EXPECT_EQ(text, "port=1");
  EXPECT_TRUE(RemovePrefix(&text, "port=1"));
  EXPECT_EQ(text, "");
}

// The kinds that no registered option uses are parsed through Option alone.
TEST(OptionTest, BoolAndFloatKinds) {
  // The flag goes from false to true and back, so each successful parse has to write the value to
  // pass.
  bool flag = false;
  const Option bool_option("verbose", &flag, "");
  std::string arg = "--verbose=true";
  EXPECT_TRUE(bool_option.Parse(&arg));
  EXPECT_TRUE(flag);
  arg = "--verbose=false";
  EXPECT_TRUE(bool_option.Parse(&arg));
  EXPECT_FALSE(flag);

  float ratio = 0.5f;
  const Option float_option("ratio", &ratio, "");
  // Text after the number is ignored, as with integers. 1.25 is exact in binary, so the comparison
  // below needs no tolerance.
  arg = "--ratio=1.25x";
  EXPECT_TRUE(float_option.Parse(&arg));
  EXPECT_EQ(ratio, 1.25f);

  // Unconvertible and out-of-range values print one line and keep the value.
  const ChildRun run = RunInChild([](int) {
    // Both start at values other than false and zero, so the closing "1 0.5" proves that no failed
    // parse overwrote them.
    bool flag = true;
    float ratio = 0.5f;
    for (std::string arg : {"--verbose=True", "--verbose=1"}) {
      Option("verbose", &flag, "").Parse(&arg);
    }
    // 1e39 is a well-formed number but lies above the largest float, about 3.4e38.
    for (std::string arg : {"--ratio=x", "--ratio=1e39"}) {
      Option("ratio", &ratio, "").Parse(&arg);
    }
    std::cout << flag << " " << ratio << std::endl;
  });
  EXPECT_EQ(run.standard_output,
            "Parse verbose Error for option True\n"
            "Parse verbose Error for option 1\n"
            "Parse ratio Error for option x\n"
            "Parse ratio Error for option 1e39\n"
            "1 0.5\n");
}

// The daemon itself: its exit status, 0 for the usage text asked for, 2 for
// a refused command line, 1 for a failed start. Its output holds standard
// output and standard error together.
struct ExitCase {
  std::string label;
  std::vector<std::string> args;
  int exit_status;
  // Searched for as a part of the output, since standard error may add lines around it.
  std::string expected_in_output;
};

TEST(DaemonExitTest, ExitStatusTellsUsageRefusalAndFailedStartApart) {
  const ExitCase cases[] = {
      {"no arguments", {}, 0, kUsage},
      {"help first", {"--help", "--bogus"}, 0, kUsage},
      {"unconvertible value",
       {"--port=abc", kName, kPath},
       2,
       "Parse port Error for option abc\nunkown options:\n--port=abc\n" +
           std::string(kUsage)},
      {"out of range value", {"--port=99999999999", kName, kPath}, 2, kUsage},
      {"unknown option", {kName, kPath, "--help"}, 2, kUsage},
      {"failed validation", {"--port=0", kName, kPath}, 2, kBadPort + kUsage},
      {"no model directory",
       {"--model_name=resnet", "--model_path=/nonexistent/quarvel/models/3"},
       1,
       "Model Path Not Exist!"},
  };
  for (const ExitCase& exit_case : cases) {
    SCOPED_TRACE(exit_case.label);
    testutil::DaemonProcess daemon(exit_case.args);
    // The assertions in this loop end the whole test, so later cases do not run; the EXPECT checks
    // let the remaining cases continue.
    ASSERT_TRUE(daemon.started());
    const std::optional<int> status = daemon.WaitForExit();
    ASSERT_TRUE(status.has_value()) << daemon.Output();
    // The status is the raw wait status, so it has to be tested for a normal exit before
    // WEXITSTATUS can be applied.
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), exit_case.exit_status) << daemon.Output();
    EXPECT_NE(daemon.Output().find(exit_case.expected_in_output),
              std::string::npos)
        << daemon.Output();
    // Requested usage must be the entire output, which also shows that nothing went to standard
    // error.
    if (exit_case.exit_status == 0) {
      EXPECT_EQ(daemon.Output(), kUsage);
    }
    // Here the command line was accepted and the start failed later, so the usage text must not
    // appear.
    if (exit_case.exit_status == 1) {
      EXPECT_EQ(daemon.Output().find("USAGE"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
