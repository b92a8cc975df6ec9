#!/usr/bin/python3
"""Trains the sample digits model and writes it with its sample pictures.

Run from anywhere with Debian's interpreter (python3-torch, python3-sklearn):

    /usr/bin/python3 examples/digits/train.py

It trains on scikit-learn's bundled handwritten digits, saves the TorchScript
model as examples/digits/1/digits, signed by scripts/sign-model, and one PNG
per digit, taken from the held-out images, as
examples/digits/samples/digit-<d>.png. The run is
deterministic and takes a few seconds; it fails if the held-out accuracy drops
below 95% or if the saved model gets a sample wrong.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import png_io
from model import INK_MAX, DigitClassifier, DigitNet

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_FILE = os.path.join(HERE, "1", "digits")
SIGN_MODEL = os.path.join(HERE, "..", "..", "scripts", "sign-model")
SAMPLES_DIR = os.path.join(HERE, "samples")
SEED = 0
SAMPLE_SCALE = 8  # samples are 64x64: each data pixel becomes an 8x8 block
SAMPLE_SIDE = 8 * SAMPLE_SCALE
MIN_ACCURACY = 0.95


def to_picture(digit):
    """Turns one 8x8 data image (0..16, high = ink) into a 64x64 RGB picture,
    black ink on white, as a person would draw it."""
    ink = np.rint(digit * (255.0 / INK_MAX)).astype(np.uint8)
    paper = 255 - ink
    big = np.kron(paper, np.ones((SAMPLE_SCALE, SAMPLE_SCALE), dtype=np.uint8))
    return np.repeat(big[:, :, None], 3, axis=2)


def train(images, labels):
    net = DigitNet()
    optimiser = torch.optim.Adam(net.parameters(), lr=3e-3, weight_decay=1e-4)
    x = torch.tensor(images, dtype=torch.float32)
    y = torch.tensor(labels, dtype=torch.int64)
    order = torch.Generator().manual_seed(SEED)
    for _ in range(40):
        for batch in torch.randperm(len(x), generator=order).split(32):
            optimiser.zero_grad()
            loss = torch.nn.functional.cross_entropy(net(x[batch]), y[batch])
            loss.backward()
            optimiser.step()
    return net.eval()


def round_trip_accuracy(classifier, images, labels):
    """Accuracy on the held-out images sent the way a client would: as PNG
    files, decoded to uint8 [1, H, W, 3] RGB."""
    right = 0
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "digit.png")
        for digit, label in zip(images, labels):
            png_io.write_rgb(path, to_picture(digit))
            pixels = torch.from_numpy(png_io.read_rgb(path)).unsqueeze(0)
            right += int(classifier(pixels)[1].item() == label)
    return right / len(labels)


def main():
    # TorchScript writes some module constants in Python's set order, which
    # follows string hashing; a fixed hash seed makes the saved file the same
    # bytes on every run, so retraining leaves no spurious change behind.
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.execve(sys.executable, [sys.executable] + sys.argv,
                  dict(os.environ, PYTHONHASHSEED="0"))
    torch.manual_seed(SEED)
    torch.set_num_threads(1)  # the same sums in the same order on every machine
    torch.use_deterministic_algorithms(True)

    data = load_digits()
    train_x, test_x, train_y, test_y = train_test_split(
        data.images, data.target, test_size=0.25, random_state=SEED, stratify=data.target)
    net = train(train_x, train_y)

    with torch.no_grad():
        logits = net(torch.tensor(test_x, dtype=torch.float32))
    direct = float((logits.argmax(dim=1).numpy() == test_y).mean())

    os.makedirs(os.path.dirname(MODEL_FILE), exist_ok=True)
    # Saved without gradient tracking, so the outputs need no autograd
    # bookkeeping whoever runs the model.
    torch.jit.script(DigitClassifier(net.requires_grad_(False))).save(MODEL_FILE)
    # Pictures of any size in, any number of them; the engine warms the
    # model up on one sample-sized picture before it serves.
    subprocess.run(
        [sys.executable, SIGN_MODEL, MODEL_FILE,
         "--example", "uint8:1,%d,%d,3" % (SAMPLE_SIDE, SAMPLE_SIDE),
         "--input-names", "images", "--any", "images=0,1,2",
         "--output-names", "probabilities,digit",
         "--any", "probabilities=0", "--any", "digit=0"],
        check=True)
    saved = torch.jit.load(MODEL_FILE)
    with torch.no_grad():
        round_trip = round_trip_accuracy(saved, test_x, test_y)

    print("held-out images: %d (training images: %d)" % (len(test_y), len(train_y)))
    print("held-out accuracy, 8x8 data:       %.4f" % direct)
    print("held-out accuracy, PNG round trip: %.4f" % round_trip)
    print("model file: %s (%d bytes)" % (MODEL_FILE, os.path.getsize(MODEL_FILE)))
    if min(direct, round_trip) < MIN_ACCURACY:
        sys.exit("accuracy is below %.0f%%" % (MIN_ACCURACY * 100))

    # The first held-out image of each digit becomes its sample.
    os.makedirs(SAMPLES_DIR, exist_ok=True)
    for d in range(10):
        first = int(np.flatnonzero(test_y == d)[0])
        path = os.path.join(SAMPLES_DIR, "digit-%d.png" % d)
        png_io.write_rgb(path, to_picture(test_x[first]))
        pixels = torch.from_numpy(png_io.read_rgb(path)).unsqueeze(0)
        with torch.no_grad():
            predicted = int(saved(pixels)[1].item())
        if predicted != d:
            sys.exit("the saved model reads %s as %d" % (path, predicted))
    print("samples: %s/digit-0.png .. digit-9.png" % SAMPLES_DIR)


if __name__ == "__main__":
    main()
