// The engine library, loaded when the daemon opens its session instead of
// with the executable.
//
// The real engine brings libtorch and hundreds of libraries with it, which
// the system's loader takes a large part of a second to map and relocate
// before any code of the daemon can run: a SIGINT or SIGTERM in that time
// would end the process by its default action. Loaded here, after the
// shutdown signals are held back (see serving/process_start.cc), it costs
// the same time but no signal is lost. Programs that link an engine
// library themselves (the tests) get that one: it carries the same soname.
#ifndef QUARVEL_SERVING_CORE_UTIL_ENGINE_LIBRARY_H_
#define QUARVEL_SERVING_CORE_UTIL_ENGINE_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "qv_inference.h"

namespace quarvel {
namespace serving {

// inference::InferSession::CreateSession, as the engine library exports it.
using CreateSessionFunction = std::shared_ptr<inference::InferSession> (*)(
    const std::string& device_type, uint32_t device_id);

// Loads the engine library by its soname (found through LD_LIBRARY_PATH and
// the executable's run path, as a linked library would be) and gives its
// session factory. The library stays loaded for the life of the process.
// On failure logs why, as an error, and gives FAILED. Main thread.
inference::Status LoadEngineLibrary(CreateSessionFunction* create_session);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_ENGINE_LIBRARY_H_
