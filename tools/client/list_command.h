// `quarvel-client list`: asks server reflection (v1alpha) which services the
// server offers, then describes services: their methods, and the messages
// and enums those methods use.
#ifndef QUARVEL_TOOLS_CLIENT_LIST_COMMAND_H_
#define QUARVEL_TOOLS_CLIENT_LIST_COMMAND_H_

#include <string>
#include <vector>

#include "tools/client/call_options.h"

namespace quarvel {
namespace tools {

inline constexpr char kServingServiceName[] = "qv_serving.QVService";

// Describes each service named; none named describes kServingServiceName.
int RunList(const CallOptions& call, const std::vector<std::string>& services);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_LIST_COMMAND_H_
