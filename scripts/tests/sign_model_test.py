"""scripts/sign-model runs the model as the engine will, under inference mode,
so that a model which works only in a plain Python call fails when signed."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

import numpy
import torch

SIGN_MODEL = os.environ.get("QUARVEL_SIGN_MODEL", os.path.join(
    os.path.dirname(__file__), "..", "sign-model"))
# Scripting and running a small encoder takes seconds; this bounds a hang.
RUN_GUARD_SECONDS = 120


class MaskedEncoder(torch.nn.Module):
    """An encoder whose output is added back to its input, as a residual
    block does: under the nested-tensor fast path a padded sequence comes
    back shorter, and the sum fails."""

    def __init__(self, nested):
        super().__init__()
        layer = torch.nn.TransformerEncoderLayer(8, 2, 16, batch_first=True)
        self.encoder = torch.nn.TransformerEncoder(
            layer, 1, enable_nested_tensor=nested)

    def forward(self, x, mask):
        return self.encoder(x, src_key_padding_mask=mask) + x


class SignModelTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="quarvel-sign-")
        self.addCleanup(self.scratch.cleanup)

    def path(self, name):
        return os.path.join(self.scratch.name, name)

    def save_encoder(self, nested):
        path = self.path("encoder-%s.pt" % nested)
        torch.jit.script(MaskedEncoder(nested).eval()).save(path)
        return path

    def sign(self, model, *arguments):
        return subprocess.run(
            [sys.executable, SIGN_MODEL, model] + list(arguments),
            capture_output=True, text=True, timeout=RUN_GUARD_SECONDS)

    def assert_unsigned(self, model):
        with zipfile.ZipFile(model) as archive:
            self.assertFalse(
                [n for n in archive.namelist() if n.endswith("/extra/"
                                                             "quarvel_signature.json")],
                "the refused model was signed all the same")

    def test_nested_tensor_encoder_with_a_padding_mask(self):
        padded_mask = self.path("mask.npy")
        mask = numpy.zeros((1, 6), dtype=bool)
        mask[0, 4:] = True
        numpy.save(padded_mask, mask)
        cases = [
            # Zeros pad nothing: the check marks a position padded itself.
            ("zero examples", True, ["bool:1,6"], 1,
             "marked as padding, it fails: "),
            ("a padded example", True, [padded_mask], 1,
             "a call on the examples fails: "),
            ("the fast path off", False, ["bool:1,6"], 0, "signed "),
        ]
        for name, nested, mask_example, status, said in cases:
            with self.subTest(name):
                model = self.save_encoder(nested)
                done = self.sign(model, "--example", "float32:1,6,8",
                                 "--example", mask_example[0])
                self.assertEqual(done.returncode, status,
                                 done.stdout + done.stderr)
                self.assertIn(said, done.stdout + done.stderr)
                if status != 0:
                    self.assertIn("enable_nested_tensor=False", done.stderr)
                    self.assertIn("encoder", done.stderr)
                    self.assert_unsigned(model)

    def test_an_unfit_output_is_refused_under_inference_mode(self):
        # Inference mode changes nothing here: the ordinary check still
        # reads the outputs it gives.
        model = self.path("identity.pt")

        class Identity(torch.nn.Module):
            def forward(self, x):
                return x

        torch.jit.script(Identity()).save(model)
        signature = self.path("signature.json")
        with open(signature, "w", encoding="utf-8") as f:
            f.write('{"format_version": 1, '
                    '"inputs": [{"name": "x", "type": "QV_FLOAT32", '
                    '"shape": [-1]}], '
                    '"outputs": [{"name": "y", "type": "QV_INT64", '
                    '"shape": [-1]}]}')
        done = self.sign(model, "--signature", signature)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("output 'y' should be QV_INT64 [-1], but the model "
                      "gives QV_FLOAT32 [1]", done.stderr)
        self.assert_unsigned(model)

    def test_a_dict_output_is_named_by_its_keys(self):
        # Keys out of alphabetical order, so that a sorted list would show.
        class Heads(torch.nn.Module):
            def forward(self, x):
                return {"zeta": x + 1, "alpha": x.argmax(1)}

        cases = [
            ("the keys", [], ["zeta", "alpha"]),
            ("names given", ["--output-names", "z,a"], ["z", "a"]),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                model = self.path("heads-%d.pt" % len(arguments))
                torch.jit.script(Heads()).save(model)
                done = self.sign(model, "--example", "float32:2,3", *arguments)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                extra = {"quarvel_signature.json": ""}
                torch.jit.load(model, _extra_files=extra)
                signature = json.loads(extra["quarvel_signature.json"])
                self.assertEqual(
                    [(o["name"], o["type"]) for o in signature["outputs"]],
                    list(zip(expected, ["QV_FLOAT32", "QV_INT64"])))


if __name__ == "__main__":
    unittest.main()
