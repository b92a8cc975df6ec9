// Fake inference engine: a test double with the product engine's soname and
// interface, scripted by the tests (see fake_engine_control.h). It runs no
// model; it echoes inputs, fails on demand and records what it was asked.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fake_engine_control.h"
#include "qv_inference.h"
#include "qv_log.h"

namespace quarvel {
namespace fake_engine {
namespace {

using inference::ImagesRequestBase;
using inference::InferSession;
using inference::InferTensorBase;
using inference::ReplyBase;
using inference::RequestBase;
using inference::Status;

// Splits "kind:argument" into its two parts; argument is empty without ':'.
void SplitSetting(const char* text, std::string* kind, std::string* argument) {
  // Only the first colon splits, so a message may hold colons itself: "failed:bad op:3" gives kind
  // "failed" and argument "bad op:3". Without a colon, find returns npos and substr(0, npos) takes
  // the whole text as the kind.
  const std::string setting(text);
  const size_t colon = setting.find(':');
  *kind = setting.substr(0, colon);
  *argument = colon == std::string::npos ? "" : setting.substr(colon + 1);
}

// Text that does not start with a number gives 0, which SleepMilliseconds treats as no delay;
// "slow" without an argument therefore behaves like "ok".
int ToMilliseconds(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// The script a daemon process gets from its environment; an unknown
// setting is reported once and otherwise ignored.
Script ScriptFromEnvironment() {
  Script script;
  // Shared by the settings below; each SplitSetting call overwrites both, so nothing carries over
  // from one variable to the next.
  std::string kind;
  std::string argument;
  if (const char* create = std::getenv("QUARVEL_FAKE_CREATE")) {
    // Only the exact value "fail" makes creation fail; with another value sessions are still
    // created.
    script.create_fails = std::strcmp(create, "fail") == 0;
  }
  if (const char* load = std::getenv("QUARVEL_FAKE_LOAD")) {
    SplitSetting(load, &kind, &argument);
    if (kind == "failed") {
      script.load = LoadBehaviour::kFail;
      script.load_message = argument;
    } else if (kind == "invalid") {
      script.load = LoadBehaviour::kInvalidInputs;
      script.load_message = argument;
    } else if (kind == "slow") {
      // Only the delay changes here: load stays kSucceed, so after the wait the file must still be
      // readable for the load to succeed.
      script.load_delay_ms = ToMilliseconds(argument);
    } else if (kind != "ok") {
      std::fprintf(stderr, "fake engine: unknown QUARVEL_FAKE_LOAD %s\n", load);
    }
  }
  if (const char* id = std::getenv("QUARVEL_FAKE_MODEL_ID")) {
    script.assigned_model_id =
        static_cast<uint32_t>(std::strtoul(id, nullptr, 10));
  }
  if (const char* execute = std::getenv("QUARVEL_FAKE_EXECUTE")) {
    SplitSetting(execute, &kind, &argument);
    if (kind == "invalid") {
      script.execute = ExecuteBehaviour::kInvalidInputs;
      script.execute_message = argument;
    } else if (kind == "failed") {
      script.execute = ExecuteBehaviour::kFail;
      script.execute_message = argument;
    } else if (kind == "sleep") {
      // The behaviour stays kEcho, so "sleep:200" waits 200 ms and then echoes the inputs.
      script.execute_delay_ms = ToMilliseconds(argument);
    } else if (kind == "default-images") {
      script.execute = ExecuteBehaviour::kDefaultImages;
    } else if (kind != "echo") {
      std::fprintf(stderr, "fake engine: unknown QUARVEL_FAKE_EXECUTE %s\n",
                   execute);
    }
  }
  if (const char* release = std::getenv("QUARVEL_FAKE_RELEASE_MODEL")) {
    SplitSetting(release, &kind, &argument);
    if (kind == "slow")
      script.release_model_delay_ms = ToMilliseconds(argument);
  }
  if (const char* inputs = std::getenv("QUARVEL_FAKE_INPUTS")) {
    script.described_inputs = inputs;
  }
  return script;
}

// The engine type a QUARVEL_FAKE_INPUTS type name stands for.
inference::DataType DescribedType(const std::string& name) {
  // The position in this table is the numeric DataType value, so the order must match that enum:
  // "int8" is at index 2 and becomes the value 2. The empty name at index 0 serves an input whose
  // type is left blank, as in "a::2x-1".
  static const char* const kNames[] = {
      "",       "bool",   "int8",   "int16",   "int32",   "int64",  "uint8",
      "uint16", "uint32", "uint64", "float16", "float32", "float64"};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (name == kNames[i]) return static_cast<inference::DataType>(i);
  }
  std::fprintf(stderr, "fake engine: unknown input type %s\n", name.c_str());
  return inference::kTypeUnknown;
}

// The description QUARVEL_FAKE_INPUTS asks for (see fake_engine_control.h).
inference::ModelDescription DescriptionFor(const std::string& inputs) {
  inference::ModelDescription description;
  description.platform = "fake";
  size_t start = 0;
  // For "a:float32:2x-1,b", 16 characters long, the first pass ends at the comma at 14 and moves
  // start to 15. The second finds no comma, takes "b" up to 16 and sets start to 17, which ends
  // the loop.
  while (start <= inputs.size()) {
    size_t end = inputs.find(',', start);
    if (end == std::string::npos) end = inputs.size();
    const std::string item = inputs.substr(start, end - start);
    start = end + 1;
    inference::TensorDescription input;
    const size_t type_start = item.find(':');
    // With no colon type_start is npos, so the whole item is the name, and the type and shape keep
    // the defaults of TensorDescription.
    input.name = item.substr(0, type_start);
    if (type_start != std::string::npos) {
      const size_t dims_start = item.find(':', type_start + 1);
      input.data_type = DescribedType(
          item.substr(type_start + 1, dims_start == std::string::npos
                                          ? std::string::npos
                                          : dims_start - type_start - 1));
      if (dims_start != std::string::npos) {
        // Set as soon as the second colon is present, even with nothing after it: "a:int8:"
        // declares a known shape without dimensions, whereas "a:int8" leaves the shape as it was
        // by default.
        input.shape_known = true;
        const std::string dims = item.substr(dims_start + 1);
        // For "2x-1" the first pass reads "2" and moves d to 2; the second finds no further x,
        // reads "-1" and moves d past the end. The shape becomes [2, -1], as strtoll keeps the
        // sign.
        for (size_t d = 0; d < dims.size();) {
          size_t x = dims.find('x', d);
          if (x == std::string::npos) x = dims.size();
          input.shape.push_back(
              std::strtoll(dims.substr(d, x - d).c_str(), nullptr, 10));
          d = x + 1;
        }
      }
    }
    // Copied before input is moved into the list below; taking the copy after that move would read
    // a moved-from description.
    inference::TensorDescription output = input;
    output.name = "echo_" + input.name;
    description.inputs.push_back(std::move(input));
    description.outputs.push_back(std::move(output));
  }
  return description;
}

// The fake's whole state. mutex guards every field; the engine calls copy
// what they need and never sleep or wait while holding it, except on
// gate_opened, which releases it.
struct State {
  std::mutex mutex;
  // Signals two different events, an execution that began and a gate that opened. Because waiters
  // for both share it, it is notified with notify_all, and each waiter checks its own condition
  // again.
  std::condition_variable changed;
  // The environment is read once, when the first GetState call builds the state; later changes to
  // the variables have no effect. SetScript replaces this script as a whole and does not merge
  // with it.
  Script script = ScriptFromEnvironment();
  Calls calls;
  // A count rather than a flag, because executions may overlap on several threads and sessions.
  int executions_in_progress = 0;
  bool gate_open = false;
};

// Never destroyed: an engine session that a static outlives may still
// report its destruction at process exit.
State& GetState() {
  // The language makes the first initialisation of a local static thread-safe, so callers on
  // several threads need no lock to obtain the state.
  static State* const state = new State;
  return *state;
}

// One line per engine call on standard error, written with a single write so
// that it never interleaves with the daemon's own records, and after the
// records the logging library still holds, so that it keeps its place among
// them.
void Trace(const std::string& event) {
  quarvel::LogWriter::Flush();
  const std::string line = "fake engine: " + event + "\n";
  // The trace is best effort: a failed or short write is dropped and does not change the answer of
  // the engine call.
  const ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

// Records event under the state lock and traces it.
void RecordEvent(State& state, const std::string& event) {
  // The caller must already hold state.mutex, which is not recursive, so this function must not
  // lock it. Recording and writing under one lock keeps the events list and the lines on standard
  // error in the same order.
  state.calls.events.push_back(event);
  Trace(event);
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

// Copies one input tensor into a new output through the interfaces alone.
bool EchoTensor(const InferTensorBase& input, ReplyBase& reply) {
  InferTensorBase* output = reply.add();
  if (output == nullptr) return false;
  output->set_data_type(input.data_type());
  output->set_shape(input.shape());
  if (!output->resize_data(input.data_size())) return false;
  // An empty tensor may have null data pointers, which memcpy must not be given even for a size of
  // zero.
  if (input.data_size() > 0) {
    std::memcpy(output->mutable_data(), input.data(), input.data_size());
  }
  return true;
}

// Outputs are appended in input order. On a failure midway, the outputs already added stay in
// reply, so callers must go by the status and not by the reply's size.
Status EchoTensors(const RequestBase& request, ReplyBase& reply) {
  for (size_t i = 0; i < request.size(); ++i) {
    const InferTensorBase* input = request[i];
    if (input == nullptr || !EchoTensor(*input, reply)) {
      return Status(inference::FAILED, "fake engine: tensor echo failed");
    }
  }
  return Status(inference::SUCCESS);
}

Status EchoImages(const ImagesRequestBase& images_request, ReplyBase& reply) {
  for (size_t i = 0; i < images_request.size(); ++i) {
    const inference::InferImagesBase* batch = images_request[i];
    if (batch == nullptr) {
      return Status(inference::FAILED, "fake engine: no image batch");
    }
    // Image boundaries are lost in the output: a batch with images of 3 and 5 bytes becomes one
    // tensor of shape [8]. A test that needs the boundaries must know the sizes itself.
    std::string bytes;
    for (size_t image = 0; image < batch->batch_size(); ++image) {
      const void* data = nullptr;
      uint32_t size = 0;
      if (!batch->get(image, data, size)) {
        return Status(inference::FAILED, "fake engine: image read failed");
      }
      bytes.append(static_cast<const char*>(data), size);
    }
    InferTensorBase* output = reply.add();
    if (output == nullptr || !output->resize_data(bytes.size())) {
      return Status(inference::FAILED, "fake engine: image echo failed");
    }
    output->set_data_type(inference::kTypeUint8);
    // A batch without bytes still yields a uint8 output, so that the number of outputs matches the
    // number of batches, but its shape stays as reply.add() left it.
    if (!bytes.empty()) {
      output->set_shape({static_cast<int64_t>(bytes.size())});
      std::memcpy(output->mutable_data(), bytes.data(), bytes.size());
    }
  }
  return Status(inference::SUCCESS);
}

// Holds no state of its own: all sessions share the one State, so the record and the script cover
// every session in the process together.
class FakeInferSession : public InferSession {
 public:
  ~FakeInferSession() override {
    State& state = GetState();
    // The destructor takes the state lock, so the last reference to a session must not be dropped
    // by code that already holds it; that would deadlock.
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.calls.sessions_destroyed;
    RecordEvent(state, "~InferSession");
  }

  Status ReleaseDevice() override {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.calls.release_device;
    NoteReleaseDuringExecution(state);
    RecordEvent(state, "ReleaseDevice");
    return Status(inference::SUCCESS);
  }

  Status LoadModelFromFile(const std::string& file_name,
                           uint32_t& model_id) override {
    State& state = GetState();
    Script script;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      // A copy, so the lock can be dropped before the delay and a SetScript call during the delay
      // does not change how this load ends.
      script = state.script;
      state.calls.loaded_files.push_back(file_name);
      RecordEvent(state, "LoadModelFromFile " + file_name);
    }
    SleepMilliseconds(script.load_delay_ms);
    // Each load writes the same scripted id, so two loaded models cannot be told apart by id
    // unless the script changes between them.
    model_id = script.assigned_model_id;
    switch (script.load) {
      case LoadBehaviour::kFail:
        return Status(inference::FAILED, script.load_message);
      case LoadBehaviour::kInvalidInputs:
        return Status(inference::INVALID_INPUTS, script.load_message);
      case LoadBehaviour::kSucceed:
        break;
    }
    // Like a real engine, it cannot load a file it cannot read.
    if (access(file_name.c_str(), R_OK) != 0) {
      return Status(inference::FAILED,
                    "fake engine: cannot read model file " + file_name);
    }
    return Status(inference::SUCCESS);
  }

  Status ReleaseModel(uint32_t model_id) override {
    State& state = GetState();
    int delay_ms = 0;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.calls.released_models.push_back(model_id);
      NoteReleaseDuringExecution(state);
      RecordEvent(state, "ReleaseModel " + std::to_string(model_id));
      // Recorded and checked before the delay, so a test sees the release as soon as it starts,
      // and other engine calls can proceed while it sleeps.
      delay_ms = state.script.release_model_delay_ms;
    }
    SleepMilliseconds(delay_ms);
    return Status(inference::SUCCESS);
  }

  Status DescribeModel(uint32_t model_id,
                       inference::ModelDescription& description) override {
    std::string inputs;
    {
      State& state = GetState();
      std::lock_guard<std::mutex> lock(state.mutex);
      // Copied out so that neither the parsing nor the interface's own body runs under the lock.
      // The model id is not checked against earlier loads; the scripted description serves any id.
      inputs = state.script.described_inputs;
    }
    if (inputs.empty()) {
      return InferSession::DescribeModel(model_id, description);
    }
    description = DescriptionFor(inputs);
    return Status(inference::SUCCESS);
  }

  Status ExecuteModel(uint32_t model_id, const RequestBase& request,
                      ReplyBase& reply) override {
    // Every path after this must reach EndExecution. An early return in between would leave the
    // count raised, so later releases would be noted as overlapping and WaitUntilExecuting would
    // return true at once.
    const Script script = BeginExecution(model_id, request, nullptr);
    Status status = AnswerFor(script);
    if (status.ok()) status = EchoTensors(request, reply);
    EndExecution();
    return status;
  }

  Status ExecuteModel(uint32_t model_id,
                      const ImagesRequestBase& images_request,
                      const RequestBase& request, ReplyBase& reply) override {
    const Script script = BeginExecution(model_id, request, &images_request);
    Status status = AnswerFor(script);
    if (status.ok()) {
      if (script.execute == ExecuteBehaviour::kDefaultImages) {
        // The qualified name calls the interface's body directly; an unqualified call would
        // dispatch to this override again and recurse.
        status = InferSession::ExecuteModel(model_id, images_request, request,
                                            reply);
      } else {
        status = EchoImages(images_request, reply);
        if (status.ok()) status = EchoTensors(request, reply);
      }
    }
    EndExecution();
    return status;
  }

 private:
  // The caller must hold state.mutex. The count covers all sessions and models, so releasing one
  // model while another executes also sets the flag, which stays set until the next SetScript.
  static void NoteReleaseDuringExecution(State& state) {
    if (state.executions_in_progress > 0) {
      state.calls.released_while_executing = true;
    }
  }

  // Records the call and gives the script it runs under.
  static Script BeginExecution(uint32_t model_id, const RequestBase& request,
                               const ImagesRequestBase* images_request) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.executions_in_progress;
    Calls& calls = state.calls;
    calls.executed_model_ids.push_back(model_id);
    calls.last_tensor_inputs = request.size();
    // Cleared first so that a tensor-only call does not show the image data of an earlier images
    // call.
    calls.last_image_batches = 0;
    calls.last_image_input_indexes.clear();
    if (images_request == nullptr) {
      ++calls.tensor_executions;
    } else {
      ++calls.images_executions;
      calls.last_image_batches = images_request->size();
      for (size_t i = 0; i < images_request->size(); ++i) {
        // A null batch is counted in last_image_batches but adds no index, so the index list can
        // be shorter than that count. EchoImages later answers FAILED for such a batch.
        if (const auto* batch = (*images_request)[i]) {
          calls.last_image_input_indexes.push_back(batch->input_index());
        }
      }
    }
    RecordEvent(state, "ExecuteModel begin");
    // Wakes WaitUntilExecuting. The count was raised under this same lock, so a waiter cannot miss
    // the change between its check and its sleep.
    state.changed.notify_all();
    return state.script;
  }

  static void EndExecution() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.executions_in_progress;
    RecordEvent(state, "ExecuteModel end");
  }

  // Spends the scripted time in the engine and gives the scripted failure,
  // or SUCCESS when the call is to produce outputs.
  static Status AnswerFor(const Script& script) {
    // The delay comes before the choice of answer, so scripted failures are delayed too, and a
    // blocked execution first sleeps and then waits at the gate.
    SleepMilliseconds(script.execute_delay_ms);
    switch (script.execute) {
      case ExecuteBehaviour::kInvalidInputs:
        return Status(inference::INVALID_INPUTS, script.execute_message);
      case ExecuteBehaviour::kFail:
        return Status(inference::FAILED, script.execute_message);
      case ExecuteBehaviour::kBlockUntilReleased: {
        State& state = GetState();
        std::unique_lock<std::mutex> lock(state.mutex);
        // Waiting releases the mutex, which lets ReleaseExecution and other engine calls in
        // meanwhile. The gate is read from the live state, not from the copied script, and if it
        // is already open the call passes straight through.
        state.changed.wait(lock, [&state] { return state.gate_open; });
        break;
      }
      case ExecuteBehaviour::kEcho:
      case ExecuteBehaviour::kDefaultImages:
        break;
    }
    return Status(inference::SUCCESS);
  }
};

}  // namespace

void SetScript(const Script& script) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.script = script;
  // executions_in_progress is deliberately left out of the reset: a call still running will
  // decrement it, and from zero it would go negative. Such a call also adds its "ExecuteModel end"
  // to the new record.
  state.calls = Calls();
  // A blocked execution that has not yet woken after ReleaseExecution finds the gate closed again
  // and keeps waiting, so let blocked calls return before setting a new script.
  state.gate_open = false;
}

Calls RecordedCalls() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Returns a snapshot copied under the lock; calls made afterwards do not appear in it.
  return state.calls;
}

bool WaitUntilExecuting(std::chrono::milliseconds timeout) {
  State& state = GetState();
  std::unique_lock<std::mutex> lock(state.mutex);
  // Tests the current count, not the history, so it returns at once if an execution is already
  // running. Script kBlockUntilReleased or a delay to keep the execution inside long enough to be
  // seen.
  return state.changed.wait_for(
      lock, timeout, [&state] { return state.executions_in_progress > 0; });
}

void ReleaseExecution() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The gate stays open until the next SetScript, so releasing before an execution arrives is not
  // lost.
  state.gate_open = true;
  state.changed.notify_all();
}

}  // namespace fake_engine

namespace inference {

std::shared_ptr<InferSession> InferSession::CreateSession(
    const std::string& device_type, uint32_t device_id) {
  fake_engine::State& state = fake_engine::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The attempt and its device are recorded before the scripted failure is considered, so a failed
  // creation shows up in the record as well.
  ++state.calls.create_session;
  state.calls.device_type = device_type;
  state.calls.device_id = device_id;
  fake_engine::RecordEvent(
      state, "CreateSession " + device_type + " " + std::to_string(device_id));
  if (state.script.create_fails) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "fake engine: no session on device " << device_type << " "
        << device_id;
    return nullptr;
  }
  return std::make_shared<fake_engine::FakeInferSession>();
}

}  // namespace inference
}  // namespace quarvel
