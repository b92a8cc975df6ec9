#!/usr/bin/python3
"""Sends a numpy array to quarvel-serving's Predict and prints the outputs.

    /usr/bin/python3 examples/python/predict_client.py --address 127.0.0.1:5500
    /usr/bin/python3 examples/python/predict_client.py --npy input.npy

Needs Debian's python3-grpcio and python3-numpy, plus protoc
(protobuf-compiler) and /usr/bin/grpc_python_plugin (protobuf-compiler-grpc):
the Python stubs for serving/qv_service.proto are generated into a temporary
directory at start-up, or taken from $QV_STUBS_DIR when that is set.
"""
import argparse
import sys

import numpy as np

from stubs import MAX_MESSAGE_BYTES, load

pb, pb_grpc = load("qv_service.proto")
import grpc  # noqa: E402  (after the stubs, which import it too)

# numpy dtype <-> protocol element type. Data travels as little-endian bytes.
DTYPES = {
    np.dtype(np.bool_): pb.QV_BOOL,
    np.dtype(np.int8): pb.QV_INT8,
    np.dtype(np.uint8): pb.QV_UINT8,
    np.dtype("<i2"): pb.QV_INT16,
    np.dtype("<u2"): pb.QV_UINT16,
    np.dtype("<i4"): pb.QV_INT32,
    np.dtype("<u4"): pb.QV_UINT32,
    np.dtype("<i8"): pb.QV_INT64,
    np.dtype("<u8"): pb.QV_UINT64,
    np.dtype("<f2"): pb.QV_FLOAT16,
    np.dtype("<f4"): pb.QV_FLOAT32,
    np.dtype("<f8"): pb.QV_FLOAT64,
}
NUMPY_TYPES = {value: key for key, value in DTYPES.items()}


def to_tensor(array):
    array = np.ascontiguousarray(array)
    little = array.dtype.newbyteorder("<") if array.dtype.itemsize > 1 else array.dtype
    array = array.astype(little, copy=False)
    if array.dtype not in DTYPES:
        raise ValueError(f"unsupported dtype {array.dtype}; expected one of "
                         + ", ".join(str(t) for t in DTYPES))
    return pb.Tensor(tensor_shape=pb.TensorShape(dims=array.shape),
                     tensor_type=DTYPES[array.dtype], data=array.tobytes())


def from_tensor(tensor):
    dtype = NUMPY_TYPES.get(tensor.tensor_type)
    if dtype is None:
        raise ValueError(f"the reply has an unknown element type {tensor.tensor_type}")
    return np.frombuffer(tensor.data, dtype=dtype).reshape(tuple(tensor.tensor_shape.dims))


def predict(address, arrays, timeout=None):
    """Sends the arrays as the model's inputs; returns its outputs as arrays."""
    options = [("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
               ("grpc.max_send_message_length", MAX_MESSAGE_BYTES)]
    with grpc.insecure_channel(address, options=options) as channel:
        stub = pb_grpc.QVServiceStub(channel)
        reply = stub.Predict(pb.PredictRequest(data=[to_tensor(a) for a in arrays]),
                             timeout=timeout)
    return [from_tensor(t) for t in reply.result]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:5500")
    parser.add_argument("--npy", help="input array file (default: a 1x16 float32 ramp)")
    parser.add_argument("--timeout", type=float, help="deadline in seconds")
    args = parser.parse_args()
    array = (np.load(args.npy) if args.npy
             else (np.arange(16, dtype=np.float32) / 4).reshape(1, 16))
    try:
        outputs = predict(args.address, [array], args.timeout)
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        return 1
    np.set_printoptions(threshold=20, edgeitems=5)
    for index, output in enumerate(outputs):
        print(f"output {index}: {output.dtype} {list(output.shape)}")
        print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
