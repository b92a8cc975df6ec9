#!/usr/bin/python3
"""Calls a model through the standard inference protocol's gRPC service.

    /usr/bin/python3 examples/python/infer_client.py --model digits \\
        --input images=picture.npy

The daemon serves it with QUARVEL_OPEN_INFERENCE=on; any other server of
the protocol works too. Inputs go by name, in raw contents; the outputs come
back by name. Needs what predict_client.py needs: the Python stubs for
serving/inference.proto are generated into a temporary directory at
start-up, or taken from $QV_STUBS_DIR when that is set.
"""
import argparse
import sys

import numpy as np

from stubs import MAX_MESSAGE_BYTES, load

pb, pb_grpc = load("inference.proto")
import grpc  # noqa: E402  (after the stubs, which import it too)

# numpy dtype <-> the protocol's datatype names; raw contents are
# little-endian.
DATATYPES = {
    np.dtype(np.bool_): "BOOL",
    np.dtype(np.int8): "INT8",
    np.dtype(np.uint8): "UINT8",
    np.dtype("<i2"): "INT16",
    np.dtype("<u2"): "UINT16",
    np.dtype("<i4"): "INT32",
    np.dtype("<u4"): "UINT32",
    np.dtype("<i8"): "INT64",
    np.dtype("<u8"): "UINT64",
    np.dtype("<f2"): "FP16",
    np.dtype("<f4"): "FP32",
    np.dtype("<f8"): "FP64",
}
NUMPY_TYPES = {value: key for key, value in DATATYPES.items()}


def channel(address):
    return grpc.insecure_channel(
        address, options=[("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
                          ("grpc.max_send_message_length", MAX_MESSAGE_BYTES)])


def model_metadata(address, model, timeout=None):
    with channel(address) as open_channel:
        stub = pb_grpc.GRPCInferenceServiceStub(open_channel)
        return stub.ModelMetadata(pb.ModelMetadataRequest(name=model), timeout=timeout)


def infer(address, model, inputs, outputs=(), timeout=None):
    """Runs `model` on `inputs`, a dict of name to array; returns a dict of
    output name to array, limited to and ordered by `outputs` when given."""
    request = pb.ModelInferRequest(model_name=model)
    for name, array in inputs.items():
        array = np.ascontiguousarray(array)
        if array.dtype.itemsize > 1:
            array = array.astype(array.dtype.newbyteorder("<"), copy=False)
        if array.dtype not in DATATYPES:
            raise ValueError(f"unsupported dtype {array.dtype} for input {name}")
        request.inputs.add(name=name, datatype=DATATYPES[array.dtype],
                           shape=array.shape)
        request.raw_input_contents.append(array.tobytes())
    for name in outputs:
        request.outputs.add(name=name)
    with channel(address) as open_channel:
        stub = pb_grpc.GRPCInferenceServiceStub(open_channel)
        response = stub.ModelInfer(request, timeout=timeout)
    if len(response.raw_output_contents) != len(response.outputs):
        raise ValueError("the reply does not carry its outputs as raw contents")
    return {output.name: np.frombuffer(raw, dtype=NUMPY_TYPES[output.datatype])
            .reshape(tuple(output.shape))
            for output, raw in zip(response.outputs, response.raw_output_contents)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:5500")
    parser.add_argument("--model", required=True)
    parser.add_argument("--input", action="append", default=[], metavar="NAME=FILE.npy",
                        help="an input by name (repeatable); default: the model's "
                             "first input, a 1x16 float32 ramp")
    parser.add_argument("--timeout", type=float, help="deadline in seconds")
    args = parser.parse_args()
    try:
        if args.input:
            inputs = {}
            for item in args.input:
                name, _, path = item.partition("=")
                inputs[name] = np.load(path)
        else:
            first = model_metadata(args.address, args.model, args.timeout).inputs[0].name
            inputs = {first: (np.arange(16, dtype=np.float32) / 4).reshape(1, 16)}
        outputs = infer(args.address, args.model, inputs, timeout=args.timeout)
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        return 1
    np.set_printoptions(threshold=20, edgeitems=5)
    for name, output in outputs.items():
        print(f"{name}: {output.dtype} {list(output.shape)}")
        print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
