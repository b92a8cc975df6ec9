// quarvel-bench against the baseline: exact call counts, verification, every
// column in every format, and errors counted by gRPC code.
#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "tools/tests/support/child_process.h"

namespace quarvel {
namespace tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::BaselineProcess;
using testing::CommandResult;
using testing::RunCommand;

// One baseline server, started locked, serves the whole suite, and each test runs the bench as a
// child process against it. The tests share nothing but that server, so none of them may stop it.
class BenchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = BaselineProcess::Start(/*locked=*/true, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The assertion in SetUpTestSuite() only leaves that function. Checking again here keeps a test
  // body from running, since Bench() dereferences server_.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Takes args by value, so putting the program and the common flags in front leaves the caller's
  // vector as it was. The short warmup applies to every run; the counts the tests expect are those
  // of --requests alone.
  static CommandResult Bench(std::vector<std::string> args) {
    args.insert(args.begin(), {QUARVEL_BENCH_BIN, "--address", server_->address(), "--warmup", "0.1"});
    return RunCommand(args);
  }

  static std::unique_ptr<BaselineProcess> server_;
};

std::unique_ptr<BaselineProcess> BenchTest::server_;

TEST_F(BenchTest, VerifiedRunHasNoErrorsAndPrintsEveryColumn) {
  const CommandResult result = Bench({"--concurrency", "1,4", "--requests", "200", "--verify",
                                      "--shape", "3x5", "--shape", "7", "--dtype", "float16",
                                      "--dtype", "uint64"});
  ASSERT_EQ(result.exit_code, 0) << result.err << result.out;
  const std::vector<std::string> lines = absl::StrSplit(result.out, '\n', absl::SkipEmpty());
  // Four non-empty lines: a leading one that is not checked, the column names in lines[1], then
  // one row each for concurrency 1 and 4.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  for (const char* column : {"concurrency", "channels", "calls", "calls/s", "p50_ms", "p90_ms",
                             "p99_ms", "p99.9_ms", "min_ms", "max_ms", "errors"}) {
    EXPECT_THAT(lines[1], HasSubstr(column));
  }
  for (size_t row = 2; row < 4; ++row) {
    // Columns are padded with spaces, and SkipWhitespace drops the empty pieces between them. That
    // leaves 11 fields, with calls at index 2 and errors at index 10.
    const std::vector<std::string> fields = absl::StrSplit(lines[row], ' ', absl::SkipWhitespace());
    ASSERT_EQ(fields.size(), 11u) << lines[row];
    EXPECT_EQ(fields[2], "200");
    EXPECT_EQ(fields[10], "0");
  }
}

TEST_F(BenchTest, CsvHasAHeaderAndOneRowPerLevel) {
  const CommandResult result = Bench({"--concurrency", "2,3", "--requests", "50", "--csv"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = absl::StrSplit(result.out, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "concurrency,channels,calls,calls_per_s,p50_ms,p90_ms,p99_ms,p99_9_ms,min_ms,"
            "max_ms,error_count,errors");
  for (size_t row = 1; row < 3; ++row) {
    // Nothing is skipped in this split, so an errors column left empty still counts towards the 12
    // fields. The table has 11, because CSV gives the error count and the errors by code
    // separately.
    const std::vector<std::string> fields = absl::StrSplit(lines[row], ',');
    ASSERT_EQ(fields.size(), 12u) << lines[row];
    // The levels come out in the order asked: row 1 is concurrency 2, row 2 is concurrency 3.
    EXPECT_EQ(fields[0], std::to_string(row + 1));
    EXPECT_EQ(fields[2], "50");
    // Fields 3 to 9 run from calls_per_s to max_ms, none of which can be zero once calls have
    // completed.
    for (size_t f = 3; f < 10; ++f) EXPECT_GT(std::stod(fields[f]), 0) << lines[row];
    EXPECT_LE(std::stod(fields[9 - 5]), std::stod(fields[9]));  // p50 <= max
    EXPECT_EQ(fields[10], "0");
  }
}

TEST_F(BenchTest, JsonParsesWithOneEntryPerLevel) {
  const CommandResult result = Bench({"--concurrency", "1,2", "--requests", "30", "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  google::protobuf::Struct json;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(result.out, &json).ok()) << result.out;
  const auto& levels = json.fields().at("levels").list_value();
  // Fatal, because values(i) below must not be asked for an entry that is not there.
  ASSERT_EQ(levels.values_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& level = levels.values(i).struct_value().fields();
    EXPECT_EQ(level.at("concurrency").number_value(), i + 1);
    EXPECT_EQ(level.at("calls").number_value(), 30);
    const auto& latency = level.at("latency_ms").struct_value().fields();
    EXPECT_GT(latency.at("p99_9").number_value(), 0);
    EXPECT_EQ(level.at("error_count").number_value(), 0);
    // The histogram is cumulative: each count takes in the buckets below,
    // the last, at a bound at or above the max, every call.
    double calls = 0;
    // Starting from 0 and comparing strictly makes the first bound positive and every later one
    // larger than the one before. Counts may repeat, as an empty bucket adds nothing to the
    // running total.
    double last_bound = 0;
    for (const auto& bucket : latency.at("histogram").list_value().values()) {
      const auto& fields = bucket.struct_value().fields();
      EXPECT_GT(fields.at("le").number_value(), last_bound);
      last_bound = fields.at("le").number_value();
      EXPECT_GE(fields.at("count").number_value(), calls);
      calls = fields.at("count").number_value();
    }
    EXPECT_EQ(calls, 30);
    EXPECT_GE(last_bound, latency.at("max").number_value());
    // rate_per_s belongs to open-loop runs; a closed-loop level leaves the key out rather than
    // giving it as 0.
    EXPECT_EQ(level.count("rate_per_s"), 0u);
  }
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. Text that does not
// parse fails the test, but the caller still gets a message back.
google::protobuf::Struct ParseJson(const std::string& text) {
  google::protobuf::Struct json;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &json).ok()) << text;
  return json;
}

// Open loop against the locked baseline, which answers one call at a time.
// Calls all due at once: each one's latency includes its wait behind the
// others, so the last is about as long as the whole run (a closed loop
// would show one call's time). Calls at 200/s: 20 of them take at least the
// 19 intervals between them.
TEST_F(BenchTest, OpenLoopCountsLatencyFromEachCallsDueTime) {
  // At a million calls a second, all 40 are due within 39 microseconds, far sooner than a server
  // taking one at a time can answer them.
  const CommandResult burst = Bench({"--rate", "1000000", "--requests", "40",
                                     "--shape", "64x1024", "--json"});
  ASSERT_EQ(burst.exit_code, 0) << burst.err;
  // Copies the fields rather than binding a reference: the message ParseJson() returns is gone at
  // the end of this statement.
  const auto burst_level =
      ParseJson(burst.out).fields().at("levels").list_value().values(0).struct_value().fields();
  EXPECT_EQ(burst_level.at("calls").number_value(), 40);
  EXPECT_EQ(burst_level.at("rate_per_s").number_value(), 1000000);
  // One call in flight at a time cannot keep up with a million a second.
  EXPECT_FALSE(burst_level.at("rate_met").bool_value());
  EXPECT_LT(burst_level.at("sent_per_s").number_value(), 500000);
  const double max_ms =
      burst_level.at("latency_ms").struct_value().fields().at("max").number_value();
  // The factor 1000 turns seconds into milliseconds, and 0.5 leaves a wide margin: a run of 0.2 s
  // needs a slowest call of at least 100 ms.
  EXPECT_GE(max_ms, 0.5 * 1000 * burst_level.at("elapsed_s").number_value());

  const CommandResult paced =
      Bench({"--rate", "200", "--requests", "20", "--concurrency", "2", "--json"});
  ASSERT_EQ(paced.exit_code, 0) << paced.err;
  const auto paced_level =
      ParseJson(paced.out).fields().at("levels").list_value().values(0).struct_value().fields();
  EXPECT_EQ(paced_level.at("calls").number_value(), 20);
  // 19 / 200.0 is 0.095 s, the time from the first due call to the twentieth.
  EXPECT_GE(paced_level.at("elapsed_s").number_value(), 19 / 200.0);
  // Sends never run ahead of the schedule.
  EXPECT_LE(paced_level.at("sent_per_s").number_value(), 200 * 1.001);

  const CommandResult table = Bench({"--rate", "200", "--requests", "5"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr(", open loop at 200 calls/s"));

  const CommandResult unmet = Bench({"--rate", "1000000", "--requests", "40", "--shape",
                                     "64x1024"});
  // A rate that was not met is reported in the output but is no failure, so the exit code stays 0.
  ASSERT_EQ(unmet.exit_code, 0) << unmet.err;
  EXPECT_THAT(unmet.out, HasSubstr("concurrency 1: the rate was not met: 1e+06 calls/s asked, "));
}

// Every call fails (a deadline no reply can meet): the level stops once
// that has lasted --give-up-after seconds, not at the end of its duration,
// and says why; 0 runs it to its end.
TEST_F(BenchTest, GivesUpOnceEveryCallHasFailedForAWhile) {
  const std::vector<std::string> failing = {"--timeout", "0.000001", "--shape", "256x1024",
                                            "--json"};
  // A copy, since the second run below starts again from the same failing flags.
  std::vector<std::string> args = failing;
  args.insert(args.end(),
              {"--concurrency", "1,2", "--duration", "60", "--give-up-after", "0.3"});
  const CommandResult stopped = Bench(args);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("quarvel-bench: stopped at concurrency 1: every call failed "
                                     "for 0.3 s; the first: DEADLINE_EXCEEDED: Deadline "
                                     "Exceeded\n"));
  const auto levels = ParseJson(stopped.out).fields().at("levels").list_value();
  // Only the level for concurrency 1 may be there: giving up ends the whole run, so concurrency 2
  // is never started.
  ASSERT_EQ(levels.values_size(), 1) << "the next level ran all the same";
  const auto& level = levels.values(0).struct_value().fields();
  // Giving up is due after about 0.3 s. The bound of 30 s allows for a slow machine and is still
  // well short of the 60 s asked for.
  EXPECT_LT(level.at("elapsed_s").number_value(), 30);
  EXPECT_THAT(level.at("gave_up").string_value(), HasSubstr("every call failed"));

  args = failing;
  args.insert(args.end(), {"--duration", "0.5", "--give-up-after", "0"});
  const CommandResult kept_going = Bench(args);
  EXPECT_EQ(kept_going.exit_code, 1) << kept_going.err;
  EXPECT_THAT(kept_going.err, Not(HasSubstr("stopped")));
  // Kept in a variable of its own so that kept_level can refer into it.
  const google::protobuf::Struct kept_json = ParseJson(kept_going.out);
  const auto& kept_level =
      kept_json.fields().at("levels").list_value().values(0).struct_value().fields();
  EXPECT_GE(kept_level.at("elapsed_s").number_value(), 0.5);
  // The key is missing altogether when the level ran to its end, so its presence alone tells that
  // a level was cut short.
  EXPECT_EQ(kept_level.count("gave_up"), 0u);
}

TEST_F(BenchTest, FailedCallsAreCountedByCodeAndExitOne) {
  // A deadline of a microsecond expires before any reply can arrive. Every
  // call is to be counted, so the bench must not give up on a slow machine.
  const CommandResult result = Bench({"--requests", "20", "--timeout", "0.000001", "--csv",
                                      "--shape", "256x1024", "--give-up-after", "0"});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // The last two CSV columns: error_count is 20, and errors lists each code with its count, here
  // one code for all 20 calls.
  EXPECT_THAT(result.out, HasSubstr(",20,DEADLINE_EXCEEDED=20\n"));

  // One message per code, in the table and in JSON.
  for (const char* format : {"--json", ""}) {
    std::vector<std::string> args = {"--requests", "20", "--timeout", "0.000001", "--shape",
                                     "256x1024", "--give-up-after", "0"};
    // The table is what the bench prints without a format flag, so for it nothing is added; an
    // empty string would be passed on as an argument.
    if (*format != '\0') args.push_back(format);
    const CommandResult run = Bench(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    if (*format == '\0') {
      EXPECT_THAT(run.out,
                  HasSubstr("concurrency 1, DEADLINE_EXCEEDED (20 calls), e.g.: Deadline Exceeded\n"));
    } else {
      const auto samples = ParseJson(run.out)
                               .fields().at("levels").list_value().values(0)
                               .struct_value().fields().at("error_samples").struct_value().fields();
      // Samples are kept by code, not by call: 20 failures with the same code leave one entry.
      ASSERT_EQ(samples.size(), 1u) << run.out;
      EXPECT_EQ(samples.at("DEADLINE_EXCEEDED").string_value(), "Deadline Exceeded");
    }
  }
}

TEST_F(BenchTest, BadOptionsExitTwoWithAReason) {
  struct Case { std::vector<std::string> args; const char* message; };
  // Exit code 2 sets refused options apart from the 1 that failed calls give. 65536x65536 is
  // 4294967296 elements, over 2 GiB even at one byte each. The --image case passes the bench's own
  // binary, a file that surely exists but holds no picture.
  const Case cases[] = {
      {{"--rate", "0"}, "--rate"},
      {{"--shape", "2xq"}, "bad shape '2xq'"},
      {{"--dtype", "complex64"}, "unknown element type 'complex64'"},
      {{"--concurrency", "1,0"}, "bad --concurrency"},
      {{"--shape", "65536x65536"}, "must stay under 2 GiB"},
      {{"--image", QUARVEL_BENCH_BIN, "--verify"}, "not a PNG or JPEG"},
      {{"--range", "5:1"}, "bad --range '5:1'"},
      {{"--range", "0:9", "--fill", "zeros"}, "cannot be used with --fill zeros"},
      {{"--range", "0:999", "--dtype", "uint8"}, "--range 0:999 does not fit uint8"},
      {{"--give-up-after", "-1"}, "--give-up-after"},
  };
  for (const Case& c : cases) {
    const CommandResult result = Bench(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
}

// Each signal gets a server of its own, as StopWith() ends it, and the suite's shared one is left
// alone. StopWith() returns -1 for a process killed by the signal, so 0 shows that the server
// caught it and exited by itself.
TEST(BaselineTest, ExitsZeroOnSigintAndSigterm) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    std::string error;
    std::unique_ptr<BaselineProcess> server = BaselineProcess::Start(false, &error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(server->StopWith(signal_number), 0) << signal_number;
  }
}

}  // namespace
}  // namespace tools
}  // namespace quarvel
