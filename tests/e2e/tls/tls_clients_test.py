"""TLS and mutual TLS on the daemon, from the Python and the grpc-js client,
from quarvel-client and quarvel-bench, and on the HTTP listener's REST
routes from Python's http.client.

The daemon runs over the fake engine on a free port of 127.0.0.1 with
certificates made at test time by make_test_certs.sh. Environment:
QUARVEL_DAEMON (the daemon binary), QUARVEL_FAKE_ENGINE_DIR, QUARVEL_CLIENT
and QUARVEL_BENCH (the tools, in builds that have them), and for the
grpc-js client QUARVEL_NODE, QUARVEL_NPM and QUARVEL_GRPCJS_DIR.
"""

import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
# HealthCheckResponse{status: SERVING}, and ServerReadyResponse{ready: true}
SERVING = b"\x08\x01"
HEALTH_CHECK = "/grpc.health.v1.Health/Check"
SERVER_READY = "/inference.GRPCInferenceService/ServerReady"
CALL_TIMEOUT_S = 10
START_TIMEOUT_S = 60
# The daemon reads its TLS files every 5 s; a rotation shows within this.
ROTATION_TIMEOUT_S = 30
REREAD_INTERVAL_S = 5
# The largest TLS file the daemon reads.
MAX_TLS_FILE_BYTES = 1024 * 1024


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Daemon:
    """The daemon binary with the given environment, stopped by stop()."""

    def __init__(self, model_dir, environment):
        self.port = free_port()
        self.open_inference = environment.get("QUARVEL_OPEN_INFERENCE") == "on"
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QUARVEL_TLS_", "QUARVEL_FAKE_"))}
        env["LD_LIBRARY_PATH"] = os.environ["QUARVEL_FAKE_ENGINE_DIR"]
        env["QUARVEL_LISTEN_ADDRESS"] = "127.0.0.1"
        env["QUARVEL_HTTP_ADDRESS"] = "127.0.0.1:0"
        env["QUARVEL_FAKE_INPUTS"] = "x:float32:2"
        env.update(environment)
        self.process = subprocess.Popen(
            [os.environ["QUARVEL_DAEMON"], "--port=%d" % self.port,
             "--model_name=model", "--model_path=" + model_dir],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.lines = []
        self.listening = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)
            if "QV Serving listening on" in line:
                self.listening.set()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def output(self):
        return "".join(self.lines)

    @property
    def http_port(self):
        """The HTTP listener's port, from the line that names it."""
        match = re.search(r"serving metrics at https?://127\.0\.0\.1:(\d+)/",
                          self.output())
        return int(match.group(1)) if match else None

    def wait_for_line(self, text, timeout):
        """True once a line holding text has been logged, within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            time.sleep(0.2)
        return text in self.output()

    def count_lines(self, text):
        return sum(text in line for line in list(self.lines))

    def exit_code(self):
        """The exit status once the daemon has ended by itself."""
        code = self.process.wait(timeout=START_TIMEOUT_S)
        self.reader.join()
        self.process.stderr.close()
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=START_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join()
        self.process.stderr.close()


def read(path):
    with open(path, "rb") as file:
        return file.read()


def python_check(address, ca=None, cert=None, key=None, method=HEALTH_CHECK):
    """'SERVING', or the name of the gRPC code the health check (or
    another call whose good answer has the same bytes) ended with."""
    if ca is None:
        channel = grpc.insecure_channel(address)
    else:
        credentials = grpc.ssl_channel_credentials(
            read(ca), read(key) if key else None, read(cert) if cert else None)
        # A fresh connection per check, so a rotation is seen.
        channel = grpc.secure_channel(
            address, credentials, options=[("grpc.use_local_subchannel_pool", 1)])
    with channel:
        check = channel.unary_unary(method)
        try:
            reply = check(b"", timeout=CALL_TIMEOUT_S)
        except grpc.RpcError as error:
            return error.code().name
        return "SERVING" if reply == SERVING else "reply " + reply.hex()


def rest_check(port, ca=None, cert=None, key=None):
    """The HTTP status of a REST inference call over TLS (or plaintext
    without ca) and, for 200, its output's values; or the name of the
    error that ended the connection."""
    body = json.dumps({"inputs": [{"name": "x", "datatype": "FP32",
                                   "shape": [2], "data": [1.5, -2]}]})
    if ca is None:
        connection = http.client.HTTPConnection("127.0.0.1", port,
                                                timeout=CALL_TIMEOUT_S)
    else:
        context = ssl.create_default_context(cafile=ca)
        if cert:
            context.load_cert_chain(cert, key)
        connection = http.client.HTTPSConnection(
            "127.0.0.1", port, timeout=CALL_TIMEOUT_S, context=context)
    try:
        connection.request("POST", "/v2/models/model/infer", body,
                           {"Content-Type": "application/json"})
        reply = connection.getresponse()
        data = reply.read()
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__
    finally:
        connection.close()
    if reply.status != 200:
        return reply.status
    return json.loads(data)["outputs"][0]["data"]


def metrics_check(port, ca):
    """The HTTP status of GET /metrics over TLS, or the name of the error
    that ended the connection."""
    connection = http.client.HTTPSConnection(
        "127.0.0.1", port, timeout=CALL_TIMEOUT_S,
        context=ssl.create_default_context(cafile=ca))
    try:
        connection.request("GET", "/metrics")
        return connection.getresponse().status
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__
    finally:
        connection.close()


def replace(target, data):
    """Swaps target's contents for data in one rename, as a renewal does."""
    with open(target + ".new", "wb") as file:
        file.write(data)
    os.replace(target + ".new", target)


def sparse_copy(source, target, size):
    """source's bytes followed by NULs up to size, in a sparse file."""
    shutil.copy(source, target)
    os.truncate(target, size)


def grpcjs_available():
    return all(os.environ.get(name) for name in
               ("QUARVEL_NODE", "QUARVEL_NPM", "QUARVEL_GRPCJS_DIR"))


def grpcjs_check(address, ca=None, cert=None, key=None):
    arguments = [os.environ["QUARVEL_NODE"],
                 os.path.join(os.environ["QUARVEL_GRPCJS_DIR"], "tls_client.js"),
                 address, ca or "-"]
    if cert:
        arguments += [cert, key]
    result = subprocess.run(arguments, capture_output=True, text=True,
                            timeout=CALL_TIMEOUT_S * 3, check=False)
    return result.stdout.strip() or result.stderr.strip()


CLIENTS = [("python", python_check)]
TOOLS_BUILT = all(os.environ.get(name)
                  for name in ("QUARVEL_CLIENT", "QUARVEL_BENCH"))


def setUpModule():
    if grpcjs_available():
        directory = os.environ["QUARVEL_GRPCJS_DIR"]
        if not os.path.isdir(os.path.join(directory, "node_modules")):
            subprocess.run([os.environ["QUARVEL_NPM"], "ci", "--no-audit",
                            "--no-fund"], cwd=directory, check=True,
                           capture_output=True)
        CLIENTS.append(("grpc-js", grpcjs_check))


class TlsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarvel-tls-")
        self.addCleanup(shutil.rmtree, self.dir)
        subprocess.run([os.path.join(HERE, "make_test_certs.sh"), self.dir],
                       check=True)
        self.model_dir = os.path.join(self.dir, "model", "1")
        os.makedirs(self.model_dir)
        with open(os.path.join(self.model_dir, "model"), "w") as model:
            model.write("model bytes")
        # The files the daemon serves, which the rotation replaces.
        self.cert = self.path("served.pem")
        self.key = self.path("served.key")
        shutil.copy(self.path("server.pem"), self.cert)
        shutil.copy(self.path("server.key"), self.key)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, **environment):
        daemon = Daemon(self.model_dir, environment)
        self.addCleanup(daemon.stop)
        if not daemon.listening.wait(START_TIMEOUT_S):
            self.fail("the daemon did not start:\n" + daemon.output())
        return daemon

    def expect(self, daemon, expected, **files):
        for name, check in CLIENTS:
            with self.subTest(client=name, files=files):
                self.assertEqual(check(daemon.address, **files), expected)
        # The standard inference service is served with the same
        # credentials, when it is on.
        with self.subTest(client="python ServerReady", files=files):
            self.assertEqual(
                python_check(daemon.address, method=SERVER_READY, **files),
                expected if daemon.open_inference else (
                    "UNIMPLEMENTED" if expected == "SERVING" else expected))

    def test_tls_serves_and_refuses_plaintext(self):
        daemon = self.start(QUARVEL_TLS_CERT_FILE=self.cert,
                            QUARVEL_TLS_KEY_FILE=self.key,
                            QUARVEL_OPEN_INFERENCE="on")
        self.expect(daemon, "SERVING", ca=self.path("ca.pem"))
        self.expect(daemon, "UNAVAILABLE")
        self.expect(daemon, "UNAVAILABLE", ca=self.path("other_ca.pem"))
        # REST speaks TLS with the same certificate, and nothing in the
        # clear.
        port = daemon.http_port
        self.assertIsNotNone(port, daemon.output())
        self.assertEqual(rest_check(port, ca=self.path("ca.pem")), [1.5, -2])
        self.assertEqual(rest_check(port, ca=self.path("other_ca.pem")),
                         "SSLCertVerificationError")
        self.assertNotIsInstance(rest_check(port), list)

    def test_mutual_tls_requires_a_client_certificate(self):
        daemon = self.start(QUARVEL_TLS_CERT_FILE=self.cert,
                            QUARVEL_TLS_KEY_FILE=self.key,
                            QUARVEL_TLS_CLIENT_CA_FILE=self.path("ca.pem"),
                            QUARVEL_OPEN_INFERENCE="on")
        self.expect(daemon, "SERVING", ca=self.path("ca.pem"),
                    cert=self.path("client.pem"), key=self.path("client.key"))
        self.expect(daemon, "UNAVAILABLE", ca=self.path("ca.pem"))
        # A certificate the daemon's authority did not sign is refused too.
        self.expect(daemon, "UNAVAILABLE", ca=self.path("ca.pem"),
                    cert=self.path("rotated.pem"), key=self.path("rotated.key"))
        self.expect(daemon, "UNAVAILABLE")
        # REST asks for the same client certificates: without one, with one
        # another authority signed, or with a server's, nothing is served.
        port = daemon.http_port
        self.assertIsNotNone(port, daemon.output())
        self.assertEqual(rest_check(port, ca=self.path("ca.pem"),
                                    cert=self.path("client.pem"),
                                    key=self.path("client.key")), [1.5, -2])
        for cert, key in ((None, None),
                          (self.path("rotated.pem"), self.path("rotated.key")),
                          (self.path("server.pem"), self.path("server.key"))):
            with self.subTest(rest_client_certificate=cert):
                self.assertNotIsInstance(
                    rest_check(port, ca=self.path("ca.pem"), cert=cert,
                               key=key), list)
        # A certificate made for a server only is no client certificate.
        self.expect(daemon, "UNAVAILABLE", ca=self.path("ca.pem"),
                    cert=self.path("server.pem"), key=self.path("server.key"))
        # Each refusal names the peer, beside gRPC's own record.
        peer = r"TLS handshake with 127\.0\.0\.1:\d+ refused: "
        for reason in ("certificate required", "unknown CA",
                       "unsupported certificate",
                       r"the client does not speak TLS"):
            with self.subTest(reason=reason):
                self.assertTrue(daemon.wait_for_line("Handshake failed", 5))
                self.assertRegex(daemon.output(), peer + reason)

    def test_rotated_certificate_is_served_without_a_restart(self):
        daemon = self.start(QUARVEL_TLS_CERT_FILE=self.cert,
                            QUARVEL_TLS_KEY_FILE=self.key)
        self.expect(daemon, "SERVING", ca=self.path("ca.pem"))
        self.assertEqual(metrics_check(daemon.http_port, self.path("ca.pem")),
                         200)
        # Replaced as a renewal does: each file swapped in whole.
        for source, target in (("rotated.key", self.key),
                               ("rotated.pem", self.cert)):
            shutil.copy(self.path(source), target + ".new")
            os.replace(target + ".new", target)
        deadline = time.monotonic() + ROTATION_TIMEOUT_S
        while (python_check(daemon.address, ca=self.path("other_ca.pem"))
               != "SERVING" and time.monotonic() < deadline):
            time.sleep(0.5)
        self.expect(daemon, "SERVING", ca=self.path("other_ca.pem"))
        self.expect(daemon, "UNAVAILABLE", ca=self.path("ca.pem"))
        # The HTTP listener serves the rotated pair to new connections too.
        self.assertEqual(metrics_check(daemon.http_port,
                                       self.path("other_ca.pem")), 200)
        self.assertEqual(metrics_check(daemon.http_port, self.path("ca.pem")),
                         "SSLCertVerificationError")
        self.assertIsNone(daemon.process.poll())

    def test_a_bad_set_on_disk_keeps_the_previous_pair_served(self):
        rotated_pem = read(self.path("rotated.pem"))
        rotated_key = read(self.path("rotated.key"))
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # Each puts on disk a state a rotation (or a mistake) can leave.
        states = {
            "a certificate with the previous key":
                lambda: replace(self.cert, rotated_pem),
            "a new key renamed in before its certificate":
                lambda: replace(self.key, rotated_key),
            "a half-written certificate": lambda: (
                replace(self.key, rotated_key),
                replace(self.cert, rotated_pem[:len(rotated_pem) // 2])),
            "a FIFO in place of the certificate":
                lambda: os.replace(fifo, self.cert),
            "a certificate padded with 2 GiB of NULs":
                lambda: sparse_copy(self.path("rotated.pem"), self.cert,
                                    2 << 30),
        }
        warning = "new connections keep the TLS certificate served before"
        for state, put_on_disk in states.items():
            with self.subTest(state=state):
                shutil.copy(self.path("server.pem"), self.cert)
                shutil.copy(self.path("server.key"), self.key)
                daemon = self.start(QUARVEL_TLS_CERT_FILE=self.cert,
                                    QUARVEL_TLS_KEY_FILE=self.key)
                put_on_disk()
                self.assertTrue(
                    daemon.wait_for_line(warning, ROTATION_TIMEOUT_S),
                    daemon.output())
                # New connections keep getting the previous pair, through
                # more than one reread of the same bad files...
                deadline = time.monotonic() + REREAD_INTERVAL_S + 1
                while time.monotonic() < deadline:
                    self.assertEqual(
                        python_check(daemon.address, ca=self.path("ca.pem")),
                        "SERVING")
                    time.sleep(0.5)
                # ...which is logged once.
                self.assertEqual(daemon.count_lines(warning), 1,
                                 daemon.output())
                # A valid new pair is then served.
                replace(self.key, rotated_key)
                replace(self.cert, rotated_pem)
                deadline = time.monotonic() + ROTATION_TIMEOUT_S
                while (python_check(daemon.address,
                                    ca=self.path("other_ca.pem")) != "SERVING"
                       and time.monotonic() < deadline):
                    time.sleep(0.5)
                self.expect(daemon, "SERVING", ca=self.path("other_ca.pem"))
                self.assertEqual(daemon.count_lines(
                    'CN=quarvel rotated server", valid until'), 1,
                    daemon.output())
                self.assertIn("picked up for new connections", daemon.output())
                self.assertNotIn("BEGIN", daemon.output())
                daemon.stop()
                # SIGTERM ended it, whatever the files were.
                self.assertNotEqual(daemon.process.returncode, -9)

    def run_tool(self, tool, arguments):
        result = subprocess.run([os.environ[tool]] + arguments,
                                capture_output=True, text=True,
                                timeout=CALL_TIMEOUT_S * 3, check=False)
        return result.returncode, result.stderr

    @unittest.skipUnless(TOOLS_BUILT, "the tools are not in this build")
    def test_tools_say_why_the_connection_failed(self):
        daemon = self.start(QUARVEL_TLS_CERT_FILE=self.cert,
                            QUARVEL_TLS_KEY_FILE=self.key,
                            QUARVEL_TLS_CLIENT_CA_FILE=self.path("ca.pem"))
        ca = "--tls-ca=" + self.path("ca.pem")
        cases = [
            ([], "the server may expect TLS: try --tls-ca"),
            ([ca], "the server may require a client certificate"),
            ([ca, "--tls-cert=" + self.path("rotated.pem"),
              "--tls-key=" + self.path("rotated.key")],
             "the server may have refused the client certificate"),
            (["--tls-ca=" + self.path("other_ca.pem"),
              "--tls-cert=" + self.path("client.pem"),
              "--tls-key=" + self.path("client.key")],
             "the server's certificate is not signed by an authority in "
             "--tls-ca"),
        ]
        for tls, hint in cases:
            with self.subTest(tool="client", hint=hint):
                code, stderr = self.run_tool("QUARVEL_CLIENT", [
                    "--address=" + daemon.address, "--timeout=%d"
                    % CALL_TIMEOUT_S] + tls + ["health"])
                self.assertEqual(code, 1, stderr)
                self.assertIn("UNAVAILABLE: ", stderr)
                self.assertIn(hint, stderr)
        # The bench waits 10 s for its connection: one case is enough.
        tls, hint = cases[2]
        code, stderr = self.run_tool("QUARVEL_BENCH", [
            "--address=" + daemon.address, "--duration=1", "--warmup=0"] + tls)
        self.assertEqual(code, 1, stderr)
        self.assertIn("cannot connect to " + daemon.address, stderr)
        self.assertIn(hint, stderr)

    @unittest.skipUnless(TOOLS_BUILT, "the tools are not in this build")
    def test_tools_refuse_a_client_key_that_does_not_fit_its_certificate(self):
        tls = ["--tls-ca=" + self.path("ca.pem"),
               "--tls-cert=" + self.path("client.pem"),
               "--tls-key=" + self.path("rotated.key")]
        expected = ('--tls-key "%s" does not belong to the certificate in '
                    '--tls-cert "%s"' % (self.path("rotated.key"),
                                         self.path("client.pem")))
        # No daemon: the tools must stop before they connect.
        address = "--address=127.0.0.1:%d" % free_port()
        for tool, arguments in (("QUARVEL_CLIENT", tls + ["health"]),
                                ("QUARVEL_BENCH", tls + ["--duration=1"])):
            with self.subTest(tool=tool):
                code, stderr = self.run_tool(tool, [address] + arguments)
                self.assertEqual(code, 2, stderr)
                self.assertIn(expected, stderr)
                self.assertNotIn("BEGIN", stderr)
                self.assertNotIn("address list", stderr)

    def test_unusable_tls_files_end_start_up_naming_the_file(self):
        missing = self.path("missing.pem")
        fifo = self.path("fifo.pem")
        os.mkfifo(fifo)
        padded = self.path("padded.pem")
        sparse_copy(self.path("ca.pem"), padded, 2 << 30)
        cases = [
            ({"QUARVEL_TLS_CERT_FILE": missing,
              "QUARVEL_TLS_KEY_FILE": self.key},
             '"%s" (QUARVEL_TLS_CERT_FILE) cannot be read' % missing),
            ({"QUARVEL_TLS_CERT_FILE": self.cert,
              "QUARVEL_TLS_KEY_FILE": self.path("ca.pem")},
             '"%s" (QUARVEL_TLS_KEY_FILE) holds no' % self.path("ca.pem")),
            ({"QUARVEL_TLS_CERT_FILE": self.cert,
              "QUARVEL_TLS_KEY_FILE": self.path("rotated.key")},
             '"%s" (QUARVEL_TLS_KEY_FILE) does not belong to the certificate'
             % self.path("rotated.key")),
            ({"QUARVEL_TLS_CERT_FILE": self.cert,
              "QUARVEL_TLS_KEY_FILE": self.key,
              "QUARVEL_TLS_CLIENT_CA_FILE": missing},
             '"%s" (QUARVEL_TLS_CLIENT_CA_FILE) cannot be read' % missing),
            ({"QUARVEL_TLS_CERT_FILE": self.cert},
             "TLS needs both QUARVEL_TLS_CERT_FILE and QUARVEL_TLS_KEY_FILE"),
            # Nothing that could block or flood the reader is read.
            ({"QUARVEL_TLS_CERT_FILE": fifo,
              "QUARVEL_TLS_KEY_FILE": self.key},
             '"%s" (QUARVEL_TLS_CERT_FILE) is a FIFO; expected a regular '
             'PEM file' % fifo),
            ({"QUARVEL_TLS_CERT_FILE": self.cert,
              "QUARVEL_TLS_KEY_FILE": self.dir},
             '"%s" (QUARVEL_TLS_KEY_FILE) is a directory' % self.dir),
            ({"QUARVEL_TLS_CERT_FILE": self.cert,
              "QUARVEL_TLS_KEY_FILE": self.key,
              "QUARVEL_TLS_CLIENT_CA_FILE": padded},
             '"%s" (QUARVEL_TLS_CLIENT_CA_FILE) is larger than %d bytes'
             % (padded, MAX_TLS_FILE_BYTES)),
            ({"QUARVEL_TLS_CERT_FILE": self.path("half.pem"),
              "QUARVEL_TLS_KEY_FILE": self.key},
             '"%s" (QUARVEL_TLS_CERT_FILE) holds a damaged or incomplete'
             % self.path("half.pem")),
        ]
        server_pem = read(self.path("server.pem"))
        replace(self.path("half.pem"), server_pem[:len(server_pem) // 2])
        for environment, line in cases:
            with self.subTest(line=line):
                daemon = Daemon(self.model_dir, environment)
                self.addCleanup(daemon.stop)
                self.assertEqual(daemon.exit_code(), 1)
                self.assertIn(line, daemon.output())
                self.assertNotIn("QV Serving listening on", daemon.output())
                self.assertNotIn("BEGIN", daemon.output())


if __name__ == "__main__":
    unittest.main()
