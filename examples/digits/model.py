"""The digits classifier: image preprocessing and a small network in one module.

The preprocessing lives inside the saved model so that a client can send the
images exactly as the serving daemon decodes them - uint8 [N, H, W, 3], RGB -
and get digits back, with nothing to reproduce on its side.
"""

from typing import Final, Tuple

import torch
import torch.nn.functional as F

# The network sees what scikit-learn's load_digits holds: 8x8 pictures with
# values 0..16 where high means ink.
SIDE = 8
INK_MAX = 16.0
# ITU-R BT.601 luma weights for turning RGB into gray.
LUMA = (0.299, 0.587, 0.114)


def _type_name(dtype: torch.dtype) -> str:
    """Names an element type in an error message; str() of a dtype in script
    code gives only its internal number."""
    names = [(torch.bool, "bool"), (torch.int8, "int8"), (torch.int16, "int16"),
             (torch.int32, "int32"), (torch.int64, "int64"), (torch.float16, "float16"),
             (torch.float32, "float32"), (torch.float64, "float64")]
    for known, name in names:
        if dtype == known:
            return name
    return "another element type"


class DigitNet(torch.nn.Module):
    """A tiny convolutional network over an 8x8 digit on the 0..16 scale: two
    3x3 convolutions, one 2x2 max-pool, one linear layer."""

    # Script code cannot read module globals; these become constants of the model.
    side: Final[int] = SIDE
    ink_max: Final[float] = INK_MAX

    def __init__(self, channels1: int = 8, channels2: int = 16):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(1, channels1, kernel_size=3, padding=1)
        self.conv2 = torch.nn.Conv2d(channels1, channels2, kernel_size=3, padding=1)
        self.out = torch.nn.Linear(channels2 * (SIDE // 2) * (SIDE // 2), 10)

    def forward(self, digits: torch.Tensor) -> torch.Tensor:
        """Takes float [N, 8, 8] on the 0..16 scale, returns logits [N, 10]."""
        x = digits.reshape(digits.shape[0], 1, self.side, self.side) / self.ink_max
        x = torch.relu(self.conv1(x))
        x = F.max_pool2d(torch.relu(self.conv2(x)), 2)
        return self.out(x.flatten(1))


class DigitClassifier(torch.nn.Module):
    """Classifies RGB pictures of single digits of any size and either polarity."""

    side: Final[int] = SIDE
    ink_max: Final[float] = INK_MAX

    def __init__(self, net: DigitNet):
        super().__init__()
        self.net = net
        self.register_buffer("luma", torch.tensor(LUMA).reshape(1, 3, 1, 1))

    def to_digits(self, images: torch.Tensor) -> torch.Tensor:
        """Turns uint8 [N, H, W, 3] RGB into float [N, 8, 8] on the 0..16 ink scale."""
        if images.dim() != 4 or images.shape[3] != 3:
            raise ValueError(
                "images: expected a uint8 tensor [N, H, W, 3] (RGB), got shape "
                + str(list(images.shape)))
        if images.dtype != torch.uint8:
            raise ValueError("images: expected element type uint8, got "
                             + _type_name(images.dtype))
        if images.shape[1] == 0 or images.shape[2] == 0:
            raise ValueError("images: height and width must be at least 1, got shape "
                             + str(list(images.shape)))
        rgb = images.permute(0, 3, 1, 2).to(torch.float32)
        gray = (rgb * self.luma).sum(dim=1, keepdim=True)  # [N, 1, H, W], 0..255
        # The training data is light ink on a dark ground. A picture whose
        # border - the background of a centred digit - is mostly light is the
        # other way round and gets inverted.
        border = torch.cat([gray[:, :, 0, :], gray[:, :, -1, :],
                            gray[:, :, :, 0], gray[:, :, :, -1]], dim=2)
        light_ground = border.mean(dim=2, keepdim=True).unsqueeze(3) > 127.5
        gray = torch.where(light_ground, 255.0 - gray, gray)
        # Area averaging is a box filter: downscaling a picture that was
        # enlarged by a whole factor gives back the original pixels.
        small = F.interpolate(gray, size=[self.side, self.side], mode="area")
        return small.squeeze(1) * (self.ink_max / 255.0)

    def forward(self, images: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """Returns (probabilities float32 [N, 10], predicted digit int64 [N])."""
        probabilities = torch.softmax(self.net(self.to_digits(images)), dim=1)
        return probabilities, probabilities.argmax(dim=1)
