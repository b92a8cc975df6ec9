#!/usr/bin/python3
"""Runs the example client against a real server on a free loopback port.

The server is $QUARVEL_TEST_SERVER (default: quarvel-baseline, which echoes
its inputs) started with "--port 0"; it must print "listening on HOST:PORT".
"""
import os
import re
import socket
import subprocess
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import predict_client  # noqa: E402
import infer_client  # noqa: E402


class PredictClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        server = os.environ["QUARVEL_TEST_SERVER"]
        cls.server = subprocess.Popen([server, "--port", "0"], stdout=subprocess.PIPE,
                                      text=True)
        line = cls.server.stdout.readline()
        match = re.search(r"listening on (\S+)", line)
        if not match:
            cls.server.kill()
            cls.server.wait()
            raise RuntimeError(f"the server did not report its address: {line!r}")
        cls.address = match.group(1)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)

    def test_every_dtype_comes_back_unchanged(self):
        rng = np.random.default_rng(3)
        arrays = [(rng.random((2, 3)) * 100).astype(t) for t in
                  ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32",
                   "int64", "uint64", "float16", "float32", "float64"]]
        arrays.append(np.zeros((0, 4), dtype=np.float32))
        arrays.append(np.array(7, dtype=np.int64))
        outputs = predict_client.predict(self.address, arrays, timeout=30)
        self.assertEqual(len(outputs), len(arrays))
        for sent, got in zip(arrays, outputs):
            self.assertEqual(got.dtype, sent.dtype)
            np.testing.assert_array_equal(got, sent)

    def test_big_endian_and_strided_inputs_are_sent_as_values(self):
        sent = np.arange(12, dtype=">i4").reshape(3, 4)[:, ::2]
        (got,) = predict_client.predict(self.address, [sent], timeout=30)
        np.testing.assert_array_equal(got, sent)

    def test_script_prints_each_output(self):
        result = subprocess.run(
            ["/usr/bin/python3", os.path.join(HERE, "predict_client.py"),
             "--address", self.address, "--timeout", "30"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("output 0: float32 [1, 16]", result.stdout)
        self.assertIn("3.75", result.stdout)

    def test_unreachable_server_prints_the_code(self):
        # Bound but not listening: connections to it are refused while held.
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            address = "127.0.0.1:%d" % refusing.getsockname()[1]
            result = subprocess.run(
                ["/usr/bin/python3", os.path.join(HERE, "predict_client.py"),
                 "--address", address, "--timeout", "5"],
                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^(UNAVAILABLE|DEADLINE_EXCEEDED): ")


@unittest.skipUnless(os.environ.get("QUARVEL_DAEMON"), "QUARVEL_DAEMON names no daemon")
class DigitsDaemonTest(unittest.TestCase):
    """The example clients against the daemon itself, serving the digits
    model over QVService and the standard inference protocol."""

    @classmethod
    def setUpClass(cls):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        cls.address = "127.0.0.1:%d" % port
        digits = os.path.join(HERE, "..", "digits")
        cls.daemon = subprocess.Popen(
            [os.environ["QUARVEL_DAEMON"], "--model_path=" + os.path.join(digits, "1"),
             "--model_name=digits", "--port=%d" % port],
            env=dict(os.environ, QUARVEL_OPEN_INFERENCE="on"),
            stderr=subprocess.PIPE, text=True)
        for line in cls.daemon.stderr:
            if "QV Serving listening on" in line:
                break
        else:
            cls.daemon.wait()
            raise RuntimeError("the daemon ended before it listened")
        sys.path.insert(0, digits)
        import png_io  # noqa: E402
        cls.png_io = png_io

    @classmethod
    def tearDownClass(cls):
        cls.daemon.terminate()
        cls.daemon.stderr.close()
        cls.daemon.wait(timeout=60)

    def test_a_sample_picture_is_read_as_its_digit(self):
        path = os.path.join(HERE, "..", "digits", "samples", "digit-5.png")
        picture = np.asarray(self.png_io.read_rgb(path), dtype=np.uint8)[np.newaxis]
        probabilities, digit = predict_client.predict(self.address, [picture], timeout=60)
        self.assertEqual(probabilities.shape, (1, 10))
        self.assertEqual(probabilities.dtype, np.float32)
        self.assertEqual(digit.tolist(), [5])

    def test_the_inference_client_names_inputs_and_outputs(self):
        path = os.path.join(HERE, "..", "digits", "samples", "digit-8.png")
        picture = np.asarray(self.png_io.read_rgb(path), dtype=np.uint8)[np.newaxis]
        metadata = infer_client.model_metadata(self.address, "digits", timeout=60)
        self.assertEqual([i.name for i in metadata.inputs], ["images"])
        outputs = infer_client.infer(self.address, "digits", {"images": picture},
                                     outputs=["digit", "probabilities"], timeout=60)
        self.assertEqual(list(outputs), ["digit", "probabilities"])
        self.assertEqual(outputs["digit"].tolist(), [8])
        # The same bytes as Predict's.
        probabilities, _ = predict_client.predict(self.address, [picture], timeout=60)
        self.assertEqual(outputs["probabilities"].tobytes(), probabilities.tobytes())


if __name__ == "__main__":
    unittest.main()
