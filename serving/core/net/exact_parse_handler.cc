#include "serving/core/net/exact_parse_handler.h"

#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>

namespace quarvel {
namespace serving {

bool ParsesContiguously(grpc_byte_buffer* payload) {
  return payload != nullptr &&
         grpc_byte_buffer_length(payload) > kLargestChunkedParse;
}

grpc::Status ParseContiguously(grpc_byte_buffer* payload,
                               grpc::protobuf::MessageLite* message) {
  grpc_byte_buffer_reader reader;
  if (grpc_byte_buffer_reader_init(&reader, payload) == 0) {
    grpc_byte_buffer_destroy(payload);
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "the request's payload could not be read");
  }
  // One slice holding the whole payload; the payload's own go at once.
  grpc_slice contiguous = grpc_byte_buffer_reader_readall(&reader);
  grpc_byte_buffer_reader_destroy(&reader);
  grpc_byte_buffer_destroy(payload);
  // The server's receive limit keeps a payload within what an int counts.
  const bool parsed = message->ParseFromArray(
      GRPC_SLICE_START_PTR(contiguous),
      static_cast<int>(GRPC_SLICE_LENGTH(contiguous)));
  grpc_slice_unref(contiguous);
  if (!parsed) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        message->InitializationErrorString());
  }
  return grpc::Status::OK;
}

}  // namespace serving
}  // namespace quarvel
