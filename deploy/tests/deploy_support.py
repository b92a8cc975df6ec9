"""What the deployment tests share: free ports, daemons over the fake engine,
gRPC stubs generated from the project's protocol, and skipping.

Every process started here is stopped by the code that started it; Daemon is
a context manager so that a failing test still stops its daemons.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# ctest counts a test that exits with this status as skipped (the tests'
# SKIP_RETURN_CODE in deploy/CMakeLists.txt).
SKIP = 77

# Only a guard against a hang: a healthy start takes well under a second, and
# nothing is measured against it. ctest's own TIMEOUT stops a stuck test too.
START_GUARD_SECONDS = 120

LISTENING_LINE = "QV Serving listening on"
PREDICT_LINE = "Predict Time Cost #"


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


def need_tool(name, package):
    """The path of tool `name`, or a skip naming the Debian package."""
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if path is None:
        skip("%s is not installed (Debian package %s)" % (name, package))
    return path


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago. Another process
    may take it before the caller binds, so callers retry on a failed bind."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_model_dir(root, name="identity", version="1"):
    """A model version directory holding one model file. The fake engine
    never reads the file; the daemon only needs the directory to exist."""
    version_dir = os.path.join(root, "models", name, version)
    os.makedirs(version_dir, exist_ok=True)
    with open(os.path.join(version_dir, name), "wb") as f:
        f.write(b"fake model\n")
    return version_dir, name


class Daemon:
    """One quarvel-serving process with its standard error in a file."""

    def __init__(self, daemon_path, engine_lib_dir, work_dir, device_id=0,
                 extra_env=None, model=None):
        self.daemon_path = daemon_path
        self.engine_lib_dir = engine_lib_dir
        self.work_dir = work_dir
        os.makedirs(work_dir, exist_ok=True)
        self.device_id = device_id
        self.extra_env = dict(extra_env or {})
        self.model = model or make_model_dir(work_dir)
        self.port = None
        self.process = None
        self.stderr_path = None
        self._stderr_file = None

    def environment(self):
        env = dict(os.environ)
        # A test daemon never talks to the service manager running the tests.
        env.pop("NOTIFY_SOCKET", None)
        env["LD_LIBRARY_PATH"] = self.engine_lib_dir
        env.setdefault("QUARVEL_FAKE_EXECUTE", "echo")
        env["QUARVEL_LOG_LEVEL"] = "info"
        env["QUARVEL_LOG_FORMAT"] = "text"
        env.update(self.extra_env)
        return env

    def start(self, tries=3):
        """Starts the daemon on a free port and waits for its listening line.
        A lost race for the port shows as an early exit; then it tries again
        on another port."""
        for attempt in range(tries):
            self.port = free_port()
            self.stderr_path = os.path.join(
                self.work_dir, "daemon%d.%d.stderr" % (self.device_id, attempt))
            self._stderr_file = open(self.stderr_path, "wb")
            model_path, model_name = self.model
            self.process = subprocess.Popen(
                [self.daemon_path, "--model_path=" + model_path,
                 "--model_name=" + model_name, "--port=%d" % self.port,
                 "--device_id=%d" % self.device_id],
                stdin=subprocess.DEVNULL, stdout=self._stderr_file,
                stderr=subprocess.STDOUT, env=self.environment())
            if self._wait_for_listening():
                return self
            self.process.wait()
            self._stderr_file.close()
        raise RuntimeError("daemon %d did not start; its log:\n%s"
                           % (self.device_id, self.log()))

    def _wait_for_listening(self):
        deadline = time.monotonic() + START_GUARD_SECONDS
        while time.monotonic() < deadline:
            if LISTENING_LINE in self.log():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        self.process.kill()
        return False

    def log(self):
        if self.stderr_path is None or not os.path.exists(self.stderr_path):
            return ""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def predictions(self):
        """How many Predict calls this daemon has answered so far."""
        return self.log().count(PREDICT_LINE)

    def terminate(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)

    def wait(self):
        """Waits for the daemon to exit and gives its status."""
        try:
            return self.process.wait(timeout=START_GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("daemon %d did not stop after SIGTERM"
                               % self.device_id)

    def stop(self):
        """SIGTERM, then the exit status."""
        if self.process is None:
            return None
        self.terminate()
        status = self.wait()
        self._stderr_file.close()
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._stderr_file is not None:
            self._stderr_file.close()
        return False


# The health-checking protocol's Check, as the project's tools use it.
SOURCE_ROOT = os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEALTH_PROTO_PATH = os.path.join(SOURCE_ROOT, "tools", "proto",
                                 "health.proto")


def load_stubs(proto_path, out_dir):
    """Generates Python code for the project's protocol and for health into
    out_dir and imports it. Gives (qv_pb2, qv_pb2_grpc, health_pb2,
    health_pb2_grpc), or skips when the generators are not installed."""
    protoc = need_tool("protoc", "protobuf-compiler")
    plugin = need_tool("grpc_python_plugin", "protobuf-compiler-grpc")
    try:
        import grpc  # noqa: F401
    except ImportError:
        skip("Python gRPC is not installed (Debian package python3-grpcio)")
    os.makedirs(out_dir, exist_ok=True)
    shutil.copy(proto_path, os.path.join(out_dir, "qv_service.proto"))
    shutil.copy(HEALTH_PROTO_PATH, os.path.join(out_dir, "health.proto"))
    subprocess.run(
        [protoc, "--plugin=protoc-gen-grpc_python=" + plugin,
         "-I", out_dir, "--python_out=" + out_dir,
         "--grpc_python_out=" + out_dir, "qv_service.proto", "health.proto"],
        check=True)
    sys.path.insert(0, out_dir)
    import health_pb2
    import health_pb2_grpc
    import qv_service_pb2
    import qv_service_pb2_grpc
    return qv_service_pb2, qv_service_pb2_grpc, health_pb2, health_pb2_grpc


def scratch_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def clean_up(work, status):
    """Removes a test's scratch directory after a pass; after a failure it
    stays, with the daemons' and nginx's logs, and its path is printed."""
    if status == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("logs and files kept in " + work)
    return status


def run_checks(checks, stop_on_failure=False):
    """Runs (name, function) pairs in order and prints one line each and a
    closing count; gives the exit status. A check fails by raising. With
    stop_on_failure the checks after a failed one are not run, for checks
    that each build on the state the one before left."""
    passed = failed = 0
    for name, check in checks:
        try:
            check()
        except Exception as error:  # report every check, then fail
            failed += 1
            print("FAIL %s: %s" % (name, error))
            if stop_on_failure:
                print("(the checks after this one were not run)")
                break
        else:
            passed += 1
            print("ok   %s" % name)
    print("checks passed: %d, failed: %d" % (passed, failed))
    return 0 if failed == 0 else 1
