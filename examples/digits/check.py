#!/usr/bin/python3
"""Checks that the saved digits model reads every sample picture correctly.

    /usr/bin/python3 examples/digits/check.py [MODEL_FILE [SAMPLES_DIR]]

Each samples/digit-<d>.png is decoded to uint8 [1, H, W, 3] RGB - the tensor
the serving daemon hands the model for one image - and must come back as
digit d. The same pictures are then sent as one batch, and once more with
their colours inverted (light ink on dark), which the model must read alike.
The model must carry its signature (scripts/sign-model).
Exits with status 1 and names the failures if anything is off.
"""

import glob
import os
import re
import sys

import torch

import png_io

HERE = os.path.dirname(os.path.abspath(__file__))


def check_outputs(outputs, count):
    """Returns what is wrong with the shape or types of a model reply, or None."""
    if not isinstance(outputs, tuple) or len(outputs) != 2:
        return "expected a tuple (probabilities, digits), got %r" % type(outputs)
    probabilities, digits = outputs
    if probabilities.dtype != torch.float32 or list(probabilities.shape) != [count, 10]:
        return "probabilities: expected float32 [%d, 10], got %s %s" % (
            count, probabilities.dtype, list(probabilities.shape))
    if digits.dtype != torch.int64 or list(digits.shape) != [count]:
        return "digits: expected int64 [%d], got %s %s" % (count, digits.dtype, list(digits.shape))
    if not torch.allclose(probabilities.sum(dim=1), torch.ones(count), atol=1e-5):
        return "probabilities do not sum to 1"
    return None


def main():
    model_file = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "1", "digits")
    samples_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "samples")
    extra_files = {"quarvel_signature.json": ""}
    model = torch.jit.load(model_file, _extra_files=extra_files)
    if not extra_files["quarvel_signature.json"]:
        sys.exit("%s carries no signature; sign it with scripts/sign-model" % model_file)

    samples = []
    for path in sorted(glob.glob(os.path.join(samples_dir, "digit-*.png"))):
        match = re.fullmatch(r"digit-(\d)\.png", os.path.basename(path))
        if match:
            samples.append((path, int(match.group(1)), torch.from_numpy(png_io.read_rgb(path))))
    if not samples:
        sys.exit("no digit-<d>.png samples in %s" % samples_dir)

    failures = []
    with torch.no_grad():
        for path, expected, pixels in samples:
            outputs = model(pixels.unsqueeze(0))
            problem = check_outputs(outputs, 1)
            if problem:
                failures.append("%s: %s" % (path, problem))
            elif outputs[1].item() != expected:
                failures.append("%s: read as %d" % (path, outputs[1].item()))

        # Batches need pictures of one size, as in a request.
        size = samples[0][2].shape
        same_size = [(path, d, p) for path, d, p in samples if p.shape == size]
        batch = torch.stack([p for _, _, p in same_size])
        expected = torch.tensor([d for _, d, _ in same_size])
        for label, images in (("batch", batch), ("inverted batch", 255 - batch)):
            outputs = model(images)
            problem = check_outputs(outputs, len(same_size))
            if problem:
                failures.append("%s: %s" % (label, problem))
                continue
            for (path, d, _), got in zip(same_size, outputs[1].tolist()):
                if got != d:
                    failures.append("%s: %s read as %d" % (label, path, got))

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("%s reads all %d samples correctly" % (model_file, len(samples)))


if __name__ == "__main__":
    main()
