#include "serving/core/util/engine_library.h"

#include <dlfcn.h>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {
namespace {

constexpr char kEngineLibrary[] = "libquarvel_inference.so.1";
// inference::InferSession::CreateSession(const std::string&, uint32_t) as
// the C++ ABI names it.
constexpr char kCreateSessionSymbol[] =
    "_ZN7quarvel9inference12InferSession13CreateSessionERKNSt7__cxx1112basic_"
    "stringIcSt11char_traitsIcESaIcEEEj";

}  // namespace

inference::Status LoadEngineLibrary(CreateSessionFunction* create_session) {
  // Never closed: the session and the engine's threads live until exit.
  void* const library = dlopen(kEngineLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    SERVING_LOG_ERROR << "loading the engine library " << kEngineLibrary
                      << " failed: " << dlerror();
    return inference::Status(inference::FAILED);
  }
  void* const symbol = dlsym(library, kCreateSessionSymbol);
  if (symbol == nullptr) {
    SERVING_LOG_ERROR << "the engine library " << kEngineLibrary
                      << " has no InferSession::CreateSession: " << dlerror();
    return inference::Status(inference::FAILED);
  }
  *create_session = reinterpret_cast<CreateSessionFunction>(symbol);
  return inference::Status(inference::SUCCESS);
}

}  // namespace serving
}  // namespace quarvel
