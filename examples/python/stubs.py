"""The Python stubs of one of the daemon's protocol definitions, for the
example clients beside this file.

The stubs are generated with protoc and /usr/bin/grpc_python_plugin
(Debian's protobuf-compiler and protobuf-compiler-grpc) into a temporary
directory removed at exit, or taken from $QV_STUBS_DIR when that is set.
"""
import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                         "serving")
# The largest message the daemon takes (2 GiB - 1), for both directions.
MAX_MESSAGE_BYTES = 2147483647


def load(proto_file):
    """Imports the message and service modules of PROTO_DIR/proto_file
    (e.g. "qv_service.proto"), generating them first."""
    stubs_dir = os.environ.get("QV_STUBS_DIR")
    if not stubs_dir:
        stubs_dir = tempfile.mkdtemp(prefix="qv-stubs-")
        atexit.register(shutil.rmtree, stubs_dir, ignore_errors=True)
        proto_dir = os.path.abspath(PROTO_DIR)
        subprocess.run(
            ["protoc", f"-I{proto_dir}", f"--python_out={stubs_dir}",
             f"--grpc_out={stubs_dir}",
             "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin",
             os.path.join(proto_dir, proto_file)],
            check=True)
    sys.path.insert(0, stubs_dir)
    name = os.path.splitext(proto_file)[0]
    return (importlib.import_module(name + "_pb2"),
            importlib.import_module(name + "_pb2_grpc"))
