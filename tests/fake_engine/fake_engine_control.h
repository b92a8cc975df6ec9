// Control of the fake inference engine, a test double that stands in for the
// product's engine library (same soname, same interface) so that tests can
// force every answer the daemon must handle. It runs no model.
//
// In-process tests script it with SetScript() and read what the daemon
// called through RecordedCalls(). A separate daemon process is scripted
// through environment variables, read when the library is loaded:
//
//   QUARVEL_FAKE_CREATE=fail                  CreateSession gives null
//   QUARVEL_FAKE_LOAD=ok | failed[:message] | invalid[:message] | slow:<ms>
//   QUARVEL_FAKE_MODEL_ID=<n>                 the id LoadModelFromFile writes
//   QUARVEL_FAKE_EXECUTE=echo | invalid[:message] | failed[:message]
//                        | sleep:<ms> | default-images
//   QUARVEL_FAKE_RELEASE_MODEL=slow:<ms>      ReleaseModel takes that long
//   QUARVEL_FAKE_INPUTS=<input>[,<input>...]  DescribeModel declares these
//       inputs, each "name[:type[:dims]]" with type one of bool, int8, ...,
//       uint64, float16, float32, float64 and dims such as "2x-1"; and one
//       output "echo_<name>" per input, of its type and dims. Unset,
//       DescribeModel keeps the interface's own body.
//
// Every engine call also writes one line to standard error, such as
// "fake engine: ReleaseModel 1", so that a test reading a daemon's output can
// see what the daemon asked of its engine and in which order.
//
// All functions are thread-safe.
#ifndef QUARVEL_TESTS_FAKE_ENGINE_FAKE_ENGINE_CONTROL_H_
#define QUARVEL_TESTS_FAKE_ENGINE_FAKE_ENGINE_CONTROL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {
namespace fake_engine {

enum class LoadBehaviour {
  kSucceed,        // when the model file is readable, else FAILED
  kFail,           // FAILED with load_message
  kInvalidInputs,  // INVALID_INPUTS with load_message
};

enum class ExecuteBehaviour {
  // Each input tensor becomes an output with the same type, shape and bytes.
  // Each image batch becomes a uint8 output, shape [total bytes], holding the
  // batch's images concatenated; the batches' outputs come before the
  // tensors' outputs.
  kEcho,
  kInvalidInputs,  // INVALID_INPUTS with execute_message
  kFail,           // FAILED with execute_message
  // Waits until ReleaseExecution() is called, then echoes.
  kBlockUntilReleased,
  // The images overload keeps the interface's own body; tensors echo.
  kDefaultImages,
};

struct Script {
  bool create_fails = false;
  LoadBehaviour load = LoadBehaviour::kSucceed;
  std::string load_message;
  int load_delay_ms = 0;
  // Written into the caller's model id by every LoadModelFromFile, also by
  // one that fails, as an engine may leave a value there.
  uint32_t assigned_model_id = 1;
  ExecuteBehaviour execute = ExecuteBehaviour::kEcho;
  std::string execute_message;
  int execute_delay_ms = 0;  // spent in the engine before answering
  int release_model_delay_ms = 0;
  // QUARVEL_FAKE_INPUTS, as written; empty: no description.
  std::string described_inputs;
};

// What the daemon asked of the engine since the last SetScript().
struct Calls {
  int create_session = 0;
  std::string device_type;  // of the last CreateSession
  uint32_t device_id = 0;
  std::vector<std::string> loaded_files;
  int tensor_executions = 0;
  int images_executions = 0;
  std::vector<uint32_t> executed_model_ids;
  // What the last execution was handed.
  size_t last_tensor_inputs = 0;
  size_t last_image_batches = 0;
  std::vector<uint32_t> last_image_input_indexes;
  std::vector<uint32_t> released_models;
  int release_device = 0;
  int sessions_destroyed = 0;
  // Set when ReleaseModel or ReleaseDevice came while ExecuteModel ran.
  bool released_while_executing = false;
  // Every call in order, as traced: "CreateSession <type> <id>",
  // "LoadModelFromFile <file>", "ExecuteModel begin", "ExecuteModel end",
  // "ReleaseModel <id>" (traced when the call starts), "ReleaseDevice",
  // "~InferSession".
  std::vector<std::string> events;
};

// Replaces the script, clears the record and closes the gate that
// kBlockUntilReleased waits on.
void SetScript(const Script& script);

Calls RecordedCalls();

// Waits until an execution is inside the engine; false after the timeout.
bool WaitUntilExecuting(std::chrono::milliseconds timeout);

// Opens the gate: blocked executions, and later ones, go on.
void ReleaseExecution();

}  // namespace fake_engine
}  // namespace quarvel

#endif  // QUARVEL_TESTS_FAKE_ENGINE_FAKE_ENGINE_CONTROL_H_
