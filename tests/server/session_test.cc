// Session over the fake engine. The session is a process-wide singleton, so
// every case runs in a forked child that starts from a never-used session.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server_test_helpers.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using fake_engine::ExecuteBehaviour;
using fake_engine::LoadBehaviour;
using inference::FAILED;
using inference::INVALID_INPUTS;
using inference::StatusCode;
using inference::SUCCESS;
using qv_serving::PredictReply;
using qv_serving::PredictRequest;
using testutil::AppearInOrder;
using testutil::CountOccurrences;
using testutil::RunInForkedChild;
using testutil::StderrCapture;

// The two refusals Predict can log, which tell a session without a loaded model from one that was
// cleared after a load. Both are searched for in the log text, so they must match the session's
// wording.
constexpr char kNotLoaded[] = "the model has not loaded";
constexpr char kNoSession[] = "the inference session has not be initialized";

// Joins recorded events into one text, one event to a line, because AppearInOrder searches text
// and not a list. {"a", "b"} becomes "a\nb\n".
std::string Lines(const std::vector<std::string>& events) {
  std::string lines;
  for (const std::string& event : events) lines += event + "\n";
  return lines;
}

// One row of the state table: how to reach a state, and how Predict must answer in it.
struct StateCase {
  const char* name;
  // Brings a never-used session into the state; the repository is there for
  // the cases that load.
  std::function<void(const ModelRepository&)> enter;
  StatusCode predict_code;
  const char* predict_line;  // the error Predict logs, or "" on success
};

// The parent only takes the session's address; everything that changes the session happens in the
// children. After the fork the same address refers to the child's own copy, so the lambdas can go
// on using the pointer and each row starts from a never-used session.
TEST(SessionTest, PredictAnswersByStateTable) {
  Session* const session = &Session::Instance();
  const auto open = [session](const ModelRepository&) {
    session->CreatDeviceSession("Oribex", 0);
  };
  // No script is set here, so the load relies on the fake engine's default behaviour, which has to
  // succeed for the "model loaded" row to hold.
  const auto load = [session](const ModelRepository& repository) {
    session->CreatDeviceSession("Oribex", 0);
    session->Warmup(repository.Model());
  };
  // The script must be in place before Warmup, as it decides how the load ends. The device still
  // opens, so the state reached is an open session whose only load failed.
  const auto fail_load = [session](const ModelRepository& repository) {
    fake_engine::Script script;
    script.load = LoadBehaviour::kFail;
    fake_engine::SetScript(script);
    session->CreatDeviceSession("Oribex", 0);
    session->Warmup(repository.Model());
  };
  // The last two rows differ only in whether a model was loaded before Clear, yet they expect
  // different lines: kNoSession after a load, kNotLoaded without one. A change to the order of
  // Predict's checks, or to what Clear resets, shows up here.
  const std::vector<StateCase> cases = {
      {"empty", [](const ModelRepository&) {}, FAILED, kNotLoaded},
      {"device open", open, FAILED, kNotLoaded},
      {"model loaded", load, SUCCESS, ""},
      {"load failed", fail_load, FAILED, kNotLoaded},
      {"cleared after a load",
       [&](const ModelRepository& repository) {
         load(repository);
         session->Clear();
       },
       FAILED, kNoSession},
      {"cleared without a load",
       [&](const ModelRepository& repository) {
         open(repository);
         session->Clear();
       },
       FAILED, kNotLoaded},
  };
  for (const StateCase& state : cases) {
    SCOPED_TRACE(state.name);
    EXPECT_TRUE(RunInForkedChild([&] {
      ModelRepository repository;
      state.enter(repository);
      // Taken after the state is entered, so the comparison below counts only executions caused by
      // this Predict.
      const int executions_before =
          fake_engine::RecordedCalls().tensor_executions;
      PredictReply reply;
      StderrCapture capture;
      const Status status = session->Predict(TwoTensorRequest(), reply);
      const std::string log = capture.Finish();
      EXPECT_EQ(status.code(), state.predict_code);
      // The message is empty even when Predict refuses; the reason is found in the log alone.
      EXPECT_EQ(status.message(), "");
      if (state.predict_code == SUCCESS) {
        EXPECT_EQ(reply.result_size(), 2);
      } else {
        EXPECT_EQ(CountOccurrences(log, state.predict_line), 1u) << log;
        // "run Predict" is also the beginning of "run Predict finished", so a count of zero rules
        // out both lines: a refused call stops before the work is announced.
        EXPECT_EQ(CountOccurrences(log, "run Predict"), 0u) << log;
        EXPECT_EQ(fake_engine::RecordedCalls().tensor_executions,
                  executions_before);
        EXPECT_EQ(reply.result_size(), 0);
      }
    }));
  }
}

TEST(SessionTest, PredictEchoesTensorsThroughTheEngine) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    fake_engine::Script script;
    // The default script assigns id 1, as the "ReleaseModel 1" event in
    // ClearWaitsForPredictionInTheEngine shows. With 7, the check on executed_model_ids proves
    // that the id handed out by the load is the one executed, and not a fixed number.
    script.assigned_model_id = 7;
    OpenAndLoad(repository, script);
    const PredictRequest request = TwoTensorRequest();
    PredictReply reply;
    StderrCapture capture;
    const Status status = Session::Instance().Predict(request, reply);
    const std::string log = capture.Finish();
    ASSERT_TRUE(status.ok()) << status.message();
    // The sizes must agree before the loop, which reads reply.result(i) for every index of the
    // request.
    ASSERT_EQ(reply.result_size(), request.data_size());
    for (int i = 0; i < request.data_size(); ++i) {
      // Comparing the serialized bytes covers type, shape and data at once, so a field lost in
      // either direction between message and engine shows.
      EXPECT_EQ(reply.result(i).SerializeAsString(),
                request.data(i).SerializeAsString())
          << "output " << i;
    }
    const fake_engine::Calls calls = fake_engine::RecordedCalls();
    EXPECT_EQ(calls.tensor_executions, 1);
    EXPECT_EQ(calls.images_executions, 0);
    EXPECT_EQ(calls.executed_model_ids, std::vector<uint32_t>{7});
    EXPECT_TRUE(AppearInOrder(
        log, {"run Predict", "ExecuteModel end", "run Predict finished"}));
  }));
}

// With nothing to run, the session answers by itself: no engine call on either path, an empty
// reply, and still the opening and the finishing line in the log.
TEST(SessionTest, EmptyRequestSucceedsWithoutCallingTheEngine) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    OpenAndLoad(repository);
    PredictReply reply;
    StderrCapture capture;
    const Status status = Session::Instance().Predict(PredictRequest(), reply);
    const std::string log = capture.Finish();
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(status.message(), "");
    EXPECT_EQ(reply.result_size(), 0);
    const fake_engine::Calls calls = fake_engine::RecordedCalls();
    EXPECT_EQ(calls.tensor_executions + calls.images_executions, 0);
    EXPECT_TRUE(AppearInOrder(log, {"run Predict", "run Predict finished"}));
  }));
}

TEST(SessionTest, ImagesTakeTheImagesPathWithBothAdapters) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    OpenAndLoad(repository);
    PredictRequest request;
    *request.add_data() =
        MakeTensor(qv_serving::QV_INT32, {1}, "\x01\x02\x03\x04");
    // The first batch is meant for input 1 and the second for input 0, the reverse of their order
    // in the request. Code that sorted the batches, or used their position as the index, would
    // give {0, 1} below.
    qv_serving::Images* first = request.add_images();
    first->add_images("jpeg-1");
    // The explicit length of 3 keeps the zero byte; built from the bare literal, the string would
    // end after its first byte.
    first->add_images(std::string("\xff\x00\xd8", 3));
    first->set_input_index(1);
    qv_serving::Images* second = request.add_images();
    second->add_images("png");
    second->set_input_index(0);
    PredictReply reply;
    const Status status = Session::Instance().Predict(request, reply);
    ASSERT_TRUE(status.ok()) << status.message();

    // Image batches send the whole request down the images path in a single call. The tensor
    // travels with them as last_tensor_inputs, instead of causing a tensor execution of its own.
    const fake_engine::Calls calls = fake_engine::RecordedCalls();
    EXPECT_EQ(calls.images_executions, 1);
    EXPECT_EQ(calls.tensor_executions, 0);
    EXPECT_EQ(calls.last_image_batches, 2u);
    EXPECT_EQ(calls.last_tensor_inputs, 1u);
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(calls.last_image_input_indexes, (std::vector<uint32_t>{1, 0}));
    // One output per batch, then the tensor's echo.
    ASSERT_EQ(reply.result_size(), 3);
    // The fake engine joins the images of a batch: 6 bytes of "jpeg-1" and the 3 binary ones make
    // 9. Outputs follow the order of the batches in the request, not their input index, so the
    // batch for input 1 comes first.
    EXPECT_EQ(reply.result(0).data(), std::string("jpeg-1\xff\x00\xd8", 9));
    EXPECT_EQ(reply.result(0).tensor_type(), qv_serving::QV_UINT8);
    EXPECT_EQ(reply.result(1).data(), "png");
    EXPECT_EQ(reply.result(2).SerializeAsString(),
              request.data(0).SerializeAsString());
  }));
}

// One way for the engine to refuse. with_images selects the path, and expected_line is the log
// line that names that path.
struct EngineFailureCase {
  const char* name;
  ExecuteBehaviour behaviour;
  std::string engine_message;
  bool with_images;
  StatusCode expected_code;
  const char* expected_line;
};

// The session hands on the engine's code and message as they are, so "device lost" is still
// present at this level; it is ToGrpcStatus that later withholds it from the client. In the
// kDefaultImages row the images call fails with FAILED and no text.
TEST(SessionTest, EngineFailuresArePassedOnUnchanged) {
  const std::vector<EngineFailureCase> cases = {
      {"tensors failed", ExecuteBehaviour::kFail, "device lost", false, FAILED,
       "execute model with datas return failed"},
      {"tensors invalid with message", ExecuteBehaviour::kInvalidInputs,
       "input 0 wants shape [1,3,224,224]", false, INVALID_INPUTS,
       "execute model with datas return failed"},
      {"images invalid without message", ExecuteBehaviour::kInvalidInputs, "",
       true, INVALID_INPUTS, "execute model with images return failed"},
      {"engine keeps the default images body", ExecuteBehaviour::kDefaultImages,
       "", true, FAILED, "execute model with images return failed"},
  };
  for (const EngineFailureCase& failure : cases) {
    SCOPED_TRACE(failure.name);
    EXPECT_TRUE(RunInForkedChild([&] {
      ModelRepository repository;
      fake_engine::Script script;
      script.execute = failure.behaviour;
      script.execute_message = failure.engine_message;
      OpenAndLoad(repository, script);
      PredictRequest request = TwoTensorRequest();
      // The two tensors stay in the request, so these rows also show that a single image batch is
      // enough to leave the tensor path.
      if (failure.with_images) request.add_images()->add_images("img");
      PredictReply reply;
      StderrCapture capture;
      const Status status = Session::Instance().Predict(request, reply);
      const std::string log = capture.Finish();
      EXPECT_EQ(status.code(), failure.expected_code);
      EXPECT_EQ(status.message(), failure.engine_message);
      EXPECT_TRUE(AppearInOrder(log, {"run Predict", failure.expected_line}));
      // The finishing line is kept for success; after an engine failure the log must end without
      // it.
      EXPECT_EQ(CountOccurrences(log, "run Predict finished"), 0u) << log;
    }));
  }
}

// The file name is the path, a slash and the model name, with no tidying up. A path ending in a
// slash therefore gives "models/resnet/3//resnet", which still opens because the system treats
// repeated slashes as one.
TEST(SessionTest, WarmupLoadsPathSlashNameAsGiven) {
  struct FileNameCase {
    const char* model_path;
    const char* expected_file;
  };
  for (const FileNameCase& file_case :
       {FileNameCase{"models/resnet/3", "models/resnet/3/resnet"},
        FileNameCase{"models/resnet/3/", "models/resnet/3//resnet"}}) {
    SCOPED_TRACE(file_case.model_path);
    EXPECT_TRUE(RunInForkedChild([&] {
      // The working directory belongs to the process, so the chdir below affects this child only
      // and the next row starts from the parent's directory again.
      ModelRepository repository;
      // Relative paths, as an operator may give them, from the repository.
      ASSERT_EQ(chdir(repository.root().c_str()), 0);
      fake_engine::SetScript({});
      Session& session = Session::Instance();
      // A device id other than 0, so that the check on calls.device_id cannot pass on a value that
      // was merely left at zero.
      ASSERT_TRUE(session.CreatDeviceSession("Oribex", 3).ok());
      StderrCapture capture;
      const Status status = session.Warmup(std::make_shared<QuarvelModel>(
          "resnet", file_case.model_path, "3", 0));
      const std::string log = capture.Finish();
      ASSERT_TRUE(status.ok()) << status.message();
      const fake_engine::Calls calls = fake_engine::RecordedCalls();
      EXPECT_EQ(calls.device_id, 3u);
      EXPECT_EQ(calls.loaded_files,
                std::vector<std::string>{file_case.expected_file});
      EXPECT_TRUE(AppearInOrder(
          log, {"LoadModelFromFile Time Cost # ", "Session Warmup finished"}));
      EXPECT_EQ(
          testutil::LoggedMilliseconds(log, "LoadModelFromFile Time Cost ")
              .size(),
          1u);
    }));
  }
}

// Here the capture has to start before OpenAndLoad, because the line under test is written by the
// Warmup inside it.
TEST(SessionTest, WarmupTimeLineMeasuresTheLoad) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    fake_engine::Script script;
    script.load_delay_ms = 50;
    StderrCapture capture;
    OpenAndLoad(repository, script);
    const std::vector<double> times = testutil::LoggedMilliseconds(
        capture.Finish(), "LoadModelFromFile Time Cost ");
    ASSERT_EQ(times.size(), 1u);
    // Only a lower bound is checked: the load cannot be quicker than its scripted delay of 50 ms,
    // but a busy machine may make it take much longer.
    EXPECT_GE(times[0], 50.0);
  }));
}

TEST(SessionTest, FailedWarmupLogsBothLinesAndLeavesNoModel) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    // With a relative path the logged file name is the same on every run, whereas the temporary
    // directory's own name is not.
    ASSERT_EQ(chdir(repository.root().c_str()), 0);
    fake_engine::Script script;
    script.load = LoadBehaviour::kInvalidInputs;
    script.load_message = "unsupported format";
    fake_engine::SetScript(script);
    Session& session = Session::Instance();
    ASSERT_TRUE(session.CreatDeviceSession("Oribex", 0).ok());
    // One capture spans both Warmup and Predict, so the expected order runs across the two calls:
    // load time, load failure, then Predict's refusal.
    StderrCapture capture;
    const Status status = session.Warmup(
        std::make_shared<QuarvelModel>("resnet", "models/resnet/3", "3", 0));
    PredictReply reply;
    const Status predict_status = session.Predict(TwoTensorRequest(), reply);
    const std::string log = capture.Finish();
    // The engine's code and text come back from Warmup unchanged, while the Predict after it gives
    // plain FAILED, since to Predict this is simply a session without a model.
    EXPECT_EQ(status.code(), INVALID_INPUTS);
    EXPECT_EQ(status.message(), "unsupported format");
    EXPECT_TRUE(AppearInOrder(
        log, {"LoadModelFromFile Time Cost # ",
              "Load graph model failed, file name is models/resnet/3/resnet",
              kNotLoaded}));
    EXPECT_EQ(CountOccurrences(log, "Session Warmup finished"), 0u);
    EXPECT_EQ(predict_status.code(), FAILED);
  }));
}

// Warmup has no engine session to load into and must notice that first. The missing time line and
// the empty event list show that it gives up before timing a load or reaching the engine, and
// Predict then finds no model.
TEST(SessionTest, WarmupBeforeCreatDeviceSessionFails) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    fake_engine::SetScript({});
    StderrCapture capture;
    const Status status = Session::Instance().Warmup(repository.Model());
    PredictReply reply;
    const Status predict_status =
        Session::Instance().Predict(TwoTensorRequest(), reply);
    const std::string log = capture.Finish();
    EXPECT_EQ(status.code(), FAILED);
    EXPECT_EQ(status.message(), "");
    EXPECT_TRUE(AppearInOrder(
        log, {"The CreatDeviceSession should be called, before warmup",
              kNotLoaded}));
    EXPECT_EQ(CountOccurrences(log, "LoadModelFromFile Time Cost"), 0u);
    EXPECT_TRUE(fake_engine::RecordedCalls().events.empty());
    EXPECT_EQ(predict_status.code(), FAILED);
  }));
}

// A failed creation must leave the session as if it had never been opened. Clear still succeeds,
// and the event list is compared as a whole, so a ReleaseDevice or "~InferSession" after the
// failed creation would break the test.
TEST(SessionTest, FailedCreatDeviceSessionLeavesNothingToClear) {
  EXPECT_TRUE(RunInForkedChild([] {
    fake_engine::Script script;
    script.create_fails = true;
    fake_engine::SetScript(script);
    StderrCapture capture;
    const Status status = Session::Instance().CreatDeviceSession("Oribex", 5);
    const std::string log = capture.Finish();
    EXPECT_EQ(status.code(), FAILED);
    EXPECT_EQ(status.message(), "");
    EXPECT_EQ(CountOccurrences(log, "Creat Session Failed"), 1u) << log;
    EXPECT_TRUE(Session::Instance().Clear().ok());
    EXPECT_EQ(fake_engine::RecordedCalls().events,
              std::vector<std::string>{"CreateSession Oribex 5"});
  }));
}

// Clear on a never-opened session counts as success, so a shutdown path can call it without
// knowing how far start-up got.
TEST(SessionTest, ClearWithoutSessionCallsNothing) {
  EXPECT_TRUE(RunInForkedChild([] {
    fake_engine::SetScript({});
    EXPECT_TRUE(Session::Instance().Clear().ok());
    EXPECT_TRUE(fake_engine::RecordedCalls().events.empty());
  }));
}

// Clear does not ask whether the load succeeded: with a device open, it releases whatever model id
// the session holds, here the 9 left by the failed load. The model goes before the device, and the
// engine object is destroyed last.
TEST(SessionTest, ClearAfterFailedWarmupReleasesCurrentIdThenDevice) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    fake_engine::Script script;
    script.load = LoadBehaviour::kFail;
    script.assigned_model_id = 9;  // what the engine left in the id
    fake_engine::SetScript(script);
    Session& session = Session::Instance();
    ASSERT_TRUE(session.CreatDeviceSession("Oribex", 0).ok());
    ASSERT_FALSE(session.Warmup(repository.Model()).ok());
    EXPECT_TRUE(session.Clear().ok());
    EXPECT_TRUE(session.Clear().ok());  // the second does nothing
    const std::vector<std::string> events = fake_engine::RecordedCalls().events;
    // Guards the end() - 3 below, which would be undefined with fewer than three events.
    ASSERT_GE(events.size(), 3u);
    // Only the tail is compared, as the events of opening and loading do not matter here. It is
    // read after both Clear calls, so anything the second one did in the engine would shift these
    // three entries.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"ReleaseModel 9", "ReleaseDevice",
                                        "~InferSession"}));
    EXPECT_EQ(fake_engine::RecordedCalls().released_models,
              std::vector<uint32_t>{9});
  }));
}

TEST(SessionTest, SecondWarmupDoesNotUnloadTheFirstModel) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    OpenAndLoad(repository);
    ASSERT_TRUE(Session::Instance().Warmup(repository.Model()).ok());
    const fake_engine::Calls calls = fake_engine::RecordedCalls();
    // Two loaded files show that the second Warmup really goes to the engine, even for the same
    // model, and does not return early.
    EXPECT_EQ(calls.loaded_files.size(), 2u);
    EXPECT_TRUE(calls.released_models.empty());
  }));
}

// A Clear at shutdown must wait for a prediction that is in the engine: the
// engine must never see the model released under a running execution.
TEST(SessionTest, ClearWaitsForPredictionInTheEngine) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    fake_engine::Script script;
    script.execute = ExecuteBehaviour::kBlockUntilReleased;
    OpenAndLoad(repository, script);
    Session& session = Session::Instance();

    std::future<Status> prediction = std::async(std::launch::async, [&] {
      PredictReply reply;
      return session.Predict(TwoTensorRequest(), reply);
    });
    // Clear may start only once the prediction is in the engine. Were it to get in first, Predict
    // would find the session gone and fail, and the wait under test would never take place.
    ASSERT_TRUE(fake_engine::WaitUntilExecuting(std::chrono::seconds(60)));
    std::future<Status> clearing =
        std::async(std::launch::async, [&] { return session.Clear(); });
    // Give an unguarded Clear ample time to reach the engine.
    EXPECT_EQ(clearing.wait_for(std::chrono::milliseconds(300)),
              std::future_status::timeout);
    EXPECT_TRUE(fake_engine::RecordedCalls().released_models.empty());
    // Lets the prediction finish, and with it the waiting Clear. It must precede both get() calls,
    // which could not return while the engine is held.
    fake_engine::ReleaseExecution();
    EXPECT_TRUE(prediction.get().ok());
    EXPECT_TRUE(clearing.get().ok());

    // Two checks on the same rule: the fake engine's own flag for a release during an execution,
    // and the order of the recorded events, where the execution must end before model 1 and then
    // the device are released.
    const fake_engine::Calls calls = fake_engine::RecordedCalls();
    EXPECT_FALSE(calls.released_while_executing);
    EXPECT_TRUE(
        AppearInOrder(Lines(calls.events),
                      {"ExecuteModel end", "ReleaseModel 1", "ReleaseDevice"}));

    // A prediction arriving after the shutdown is refused and not run. The model had been loaded
    // before Clear, so the line is kNoSession, as in the "cleared after a load" row of the state
    // table.
    PredictReply late_reply;
    StderrCapture capture;
    const Status late = session.Predict(TwoTensorRequest(), late_reply);
    EXPECT_EQ(late.code(), FAILED);
    EXPECT_EQ(CountOccurrences(capture.Finish(), kNoSession), 1u);
  }));
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
