// Protocol messages built for tests.
#ifndef QUARVEL_TESTS_SUPPORT_PROTOCOL_BUILDERS_H_
#define QUARVEL_TESTS_SUPPORT_PROTOCOL_BUILDERS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv_service.pb.h"

namespace quarvel {
namespace testutil {

// A tensor of the given type and dims holding bytes as they are: nothing
// checks that they fit, so tests can build mismatches too.
inline qv_serving::Tensor MakeTensor(qv_serving::DataType type,
                                     const std::vector<int64_t>& dims,
                                     std::string bytes) {
  qv_serving::Tensor tensor;
  tensor.set_tensor_type(type);
  for (int64_t dim : dims) tensor.mutable_tensor_shape()->add_dims(dim);
  tensor.set_data(std::move(bytes));
  return tensor;
}

}  // namespace testutil
}  // namespace quarvel

#endif  // QUARVEL_TESTS_SUPPORT_PROTOCOL_BUILDERS_H_
