// QVServiceImpl over the session and the fake engine, called as gRPC's
// server threads call it. Cases that use the session singleton run in forked
// children.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "server_test_helpers.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using fake_engine::ExecuteBehaviour;
using inference::StatusCode;
using qv_serving::PredictReply;
using qv_serving::PredictRequest;
using testutil::AppearInOrder;
using testutil::CountOccurrences;
using testutil::LoggedMilliseconds;
using testutil::RunInForkedChild;
using testutil::StderrCapture;

// The text the client is expected to get when the session reports INVALID_INPUTS without a message
// of its own. It is compared as a whole string, both for ToGrpcStatus alone and through Predict,
// so it has to match the service's wording exactly.
constexpr char kDefaultInvalidMessage[] =
    "The Predict Inputs do not match the Model Request!";

// Runs in the test process itself, without a fork, because it only converts Status values and
// never touches the session singleton.
TEST(ToGrpcStatusTest, MapsEachSessionCode) {
  struct MappingCase {
    Status session_status;
    grpc::StatusCode expected_code;
    std::string expected_message;
  };
  // Only INVALID_INPUTS carries text to the client: its own message if it has one, the default
  // text otherwise. FAILED becomes CANCELLED and "device lost" is dropped. The codes 7 and -1
  // stand for values the mapping does not know; they too must end as CANCELLED, so that an
  // unexpected engine code is never reported as OK.
  const std::vector<MappingCase> cases = {
      {Status(inference::SUCCESS), grpc::StatusCode::OK, ""},
      {Status(inference::INVALID_INPUTS), grpc::StatusCode::INVALID_ARGUMENT,
       kDefaultInvalidMessage},
      {Status(inference::INVALID_INPUTS, "input 1 must be float32"),
       grpc::StatusCode::INVALID_ARGUMENT, "input 1 must be float32"},
      {Status(inference::FAILED, "device lost"), grpc::StatusCode::CANCELLED,
       ""},
      {Status(static_cast<StatusCode>(7), "from a newer engine"),
       grpc::StatusCode::CANCELLED, ""},
      {Status(static_cast<StatusCode>(-1)), grpc::StatusCode::CANCELLED, ""},
  };
  for (const MappingCase& mapping : cases) {
    // The two INVALID_INPUTS rows print the same code here; the expected message in the failure
    // output tells them apart.
    SCOPED_TRACE(mapping.session_status.code());
    const grpc::Status status = ToGrpcStatus(mapping.session_status);
    EXPECT_EQ(status.error_code(), mapping.expected_code);
    EXPECT_EQ(status.error_message(), mapping.expected_message);
  }
}

TEST(QVServiceImplTest, PredictAnswersAndLogsEveryOutcome) {
  struct OutcomeCase {
    const char* name;
    ExecuteBehaviour behaviour;
    std::string engine_message;
    grpc::StatusCode expected_code;
    std::string expected_message;
  };
  // Each row scripts what the engine does and gives what the client must see. The last row differs
  // from the second in what reaches the client: "expected 3 inputs" is passed on, while "out of
  // memory" must not leave the server.
  const std::vector<OutcomeCase> cases = {
      {"success", ExecuteBehaviour::kEcho, "", grpc::StatusCode::OK, ""},
      {"invalid inputs with a message", ExecuteBehaviour::kInvalidInputs,
       "expected 3 inputs", grpc::StatusCode::INVALID_ARGUMENT,
       "expected 3 inputs"},
      {"invalid inputs without a message", ExecuteBehaviour::kInvalidInputs, "",
       grpc::StatusCode::INVALID_ARGUMENT, kDefaultInvalidMessage},
      {"failed with a message", ExecuteBehaviour::kFail, "out of memory",
       grpc::StatusCode::CANCELLED, ""},
  };
  for (const OutcomeCase& outcome : cases) {
    SCOPED_TRACE(outcome.name);
    // The child works on a copy of the parent's memory, so it can read the row through the
    // reference capture, and the model it loads is gone before the next row starts.
    EXPECT_TRUE(RunInForkedChild([&] {
      ModelRepository repository;
      fake_engine::Script script;
      script.execute = outcome.behaviour;
      script.execute_message = outcome.engine_message;
      OpenAndLoad(repository, script);
      QVServiceImpl service;
      grpc::ServerContext context;
      const PredictRequest request = TwoTensorRequest();
      PredictReply reply;
      // Capturing starts only after OpenAndLoad, so the log holds the lines of this one call and
      // the counts below are not disturbed by the warmup.
      StderrCapture capture;
      const grpc::Status status = service.Predict(&context, &request, &reply);
      const std::string log = capture.Finish();
      EXPECT_EQ(status.error_code(), outcome.expected_code);
      EXPECT_EQ(status.error_message(), outcome.expected_message);
      // The time line is due exactly once for every row, failures included.
      EXPECT_EQ(LoggedMilliseconds(log, "Predict Time Cost ").size(), 1u)
          << log;
      // The closing line belongs to success only, and it follows the time line; on a failure it
      // must be absent.
      if (outcome.expected_code == grpc::StatusCode::OK) {
        EXPECT_EQ(reply.result_size(), 2);
        EXPECT_TRUE(AppearInOrder(
            log, {"Predict Time Cost # ", "Finish call service Eval"}));
      } else {
        EXPECT_EQ(CountOccurrences(log, "Finish call service Eval"), 0u) << log;
      }
    }));
  }
}

// Neither CreatDeviceSession nor Warmup is called, so the session refuses the request. Its error
// line must come before the time line, which shows that the service also times calls that never
// reach a model.
TEST(QVServiceImplTest, PredictWithoutModelIsCancelledAndTimed) {
  EXPECT_TRUE(RunInForkedChild([] {
    fake_engine::SetScript({});
    QVServiceImpl service;
    grpc::ServerContext context;
    const PredictRequest request = TwoTensorRequest();
    PredictReply reply;
    StderrCapture capture;
    const grpc::Status status = service.Predict(&context, &request, &reply);
    const std::string log = capture.Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_TRUE(AppearInOrder(
        log, {"the model has not loaded", "Predict Time Cost # "}));
  }));
}

// A request with neither tensors nor images is not invalid input: the client gets OK with no
// results, and the log reads as for any other success.
TEST(QVServiceImplTest, EmptyRequestIsAnOrdinarySuccess) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    OpenAndLoad(repository);
    QVServiceImpl service;
    grpc::ServerContext context;
    const PredictRequest request;
    PredictReply reply;
    StderrCapture capture;
    const grpc::Status status = service.Predict(&context, &request, &reply);
    const std::string log = capture.Finish();
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(reply.result_size(), 0);
    EXPECT_TRUE(AppearInOrder(
        log, {"Predict Time Cost # ", "Finish call service Eval"}));
  }));
}

// While one prediction holds predict_mutex in the engine: Test is answered
// at once, and a second Predict waits without reaching the engine; its time
// line covers only its own work, not the wait.
TEST(QVServiceImplTest, PredictionsRunOneAtATimeAndTestDoesNotWait) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    fake_engine::Script script;
    // Every execution now stays in the engine until ReleaseExecution, which lets the test decide
    // when the first prediction ends.
    script.execute = ExecuteBehaviour::kBlockUntilReleased;
    OpenAndLoad(repository, script);
    QVServiceImpl service;
    const PredictRequest request = TwoTensorRequest();
    // Each call has its own context and reply, since the calls run on different threads. The
    // request is shared, which is fine because it is const and only read.
    const auto call_predict = [&] {
      grpc::ServerContext context;
      PredictReply reply;
      return service.Predict(&context, &request, &reply).error_code();
    };
    StderrCapture capture;
    // std::launch::async forces a real thread. With a deferred launch the call would not start
    // before get(), and the wait below would time out.
    std::future<grpc::StatusCode> first =
        std::async(std::launch::async, call_predict);
    // The second call may start only once the first is known to be in the engine; otherwise either
    // of them could be the one that runs first.
    ASSERT_TRUE(fake_engine::WaitUntilExecuting(std::chrono::seconds(60)));
    std::future<grpc::StatusCode> second =
        std::async(std::launch::async, call_predict);

    std::future<grpc::Status> test_call = std::async(std::launch::async, [&] {
      grpc::ServerContext context;
      PredictReply reply;
      grpc::Status status = service.Test(&context, &request, &reply);
      EXPECT_EQ(reply.result_size(), 0);
      return status;
    });
    // The first prediction is still held here, so Test can only be ready if it does not wait for
    // predict_mutex. The 60 seconds are a ceiling for a slow machine, not an expected duration.
    ASSERT_EQ(test_call.wait_for(std::chrono::seconds(60)),
              std::future_status::ready)
        << "Test waited for the running prediction";
    EXPECT_TRUE(test_call.get().ok());

    // Hold the first in the engine long enough for an unserialised second
    // call to get there too.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)),
              std::future_status::timeout);
    // Still one execution after the 300 ms: the second call is waiting outside the engine.
    EXPECT_EQ(fake_engine::RecordedCalls().tensor_executions, 1);
    // This one release has to serve both calls, as no other follows before second.get(). It must
    // come before the two get() calls, which would otherwise wait for ever.
    fake_engine::ReleaseExecution();
    EXPECT_EQ(first.get(), grpc::StatusCode::OK);
    EXPECT_EQ(second.get(), grpc::StatusCode::OK);
    const std::string log = capture.Finish();

    EXPECT_EQ(fake_engine::RecordedCalls().tensor_executions, 2);
    EXPECT_EQ(CountOccurrences(log, "TestService call"), 1u);
    const std::vector<double> times =
        LoggedMilliseconds(log, "Predict Time Cost ");
    // The first time includes the 300 ms hold. If it is 320 ms, the second must stay under 160 ms;
    // a time that included the wait would come close to 320 ms as well, because the second call
    // was started before the hold began. The comparison takes the first line in the log to be the
    // first call's.
    ASSERT_EQ(times.size(), 2u) << log;
    EXPECT_GE(times[0], 300.0);
    EXPECT_LT(times[1], times[0] / 2) << "the second time includes its wait";
  }));
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
