#!/usr/bin/python3
"""Fuses a generated case like the hippocampus cases with grenvo.fuse, prints the Dice overlap of each label with the
truth (and, for comparison, of majority voting), and saves a picture of the target's middle slice with the truth and
the fused labels outlined side by side.

    examples/python/fuse_phantom.py [--atlases N] [--seed S] [--output fusion.png]

The case: a 3-D target of about 50 x 56 x 52 voxels of 1 mm holding a curved, tube-like structure whose front part
is label 1 and back part label 2, and N atlases, each the same anatomy under its own smooth warp, intensity scale and
noise, with its labels, all on the target's grid (as registration would leave them).
"""

import argparse
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import grenvo

SHAPE = (50, 56, 52)


def make_subject(rng):
    """Intensities and labels of one subject: the structure under a smooth random warp."""
    grid = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in SHAPE], indexing="ij")
    warped = []
    for axis in range(3):
        displacement = np.zeros(SHAPE)
        for _ in range(3):
            frequency = rng.uniform(0.5, 2.0, 3) * 2.0 * np.pi / np.array(SHAPE)
            phase = rng.uniform(0.0, 2.0 * np.pi)
            displacement += rng.normal(0.0, 0.9) * np.sin(sum(f * g for f, g in zip(frequency, grid)) + phase)
        warped.append(grid[axis] + displacement)
    x, y, z = warped
    # A tube along a bent centre line in the y direction, thicker at the front.
    along = (y - 10.0) / 36.0
    centre_x = 25.0 + 6.0 * np.sin(np.pi * along)
    centre_z = 26.0 + 3.0 * along
    radius = 6.5 - 2.5 * along
    inside = ((x - centre_x) ** 2 + (z - centre_z) ** 2 < radius**2) & (along >= 0.0) & (along <= 1.0)
    labels = np.zeros(SHAPE, np.float32)
    labels[inside & (along < 0.45)] = 1
    labels[inside & (along >= 0.45)] = 2
    # Grey surroundings with a darker rim around the structure, as in an MRI crop.
    near = (x - centre_x) ** 2 + (z - centre_z) ** 2 < (radius + 3.0) ** 2
    intensity = np.full(SHAPE, 60.0)
    intensity[near & ~inside] = 35.0
    intensity[inside] = 90.0
    intensity += 8.0 * np.sin(x / 7.0) * np.cos(z / 9.0)
    scale = rng.uniform(0.5, 8.0)
    intensity = scale * (intensity + rng.normal(0.0, 5.0, SHAPE))
    return intensity.astype(np.float32), labels


def dice(a, b, label):
    a, b = a == label, b == label
    total = a.sum() + b.sum()
    return 2.0 * np.logical_and(a, b).sum() / total if total else 1.0


def majority_vote(labels):
    values = np.unique(np.stack(labels))
    votes = np.stack([sum((l == v).astype(np.int32) for l in labels) for v in values])
    return values[np.argmax(votes, axis=0)]


def outline(labels):
    """The voxels of each label that touch another label, in the slice."""
    edge = np.zeros(labels.shape, bool)
    edge[1:, :] |= labels[1:, :] != labels[:-1, :]
    edge[:-1, :] |= labels[:-1, :] != labels[1:, :]
    edge[:, 1:] |= labels[:, 1:] != labels[:, :-1]
    edge[:, :-1] |= labels[:, :-1] != labels[:, 1:]
    return np.where(edge & (labels > 0), labels, 0)


def save_picture(target, truth, fused, filename):
    slice_index = int(np.argmax([(truth[:, :, k] > 0).sum() for k in range(truth.shape[2])]))
    figure, panels = plt.subplots(1, 2, figsize=(8, 4.4))
    colours = matplotlib.colors.ListedColormap(["none", "tab:orange", "tab:cyan"])
    for panel, labels, title in ((panels[0], truth, "truth"), (panels[1], fused, "grenvo.fuse")):
        # Rows of the picture are axis 1, columns axis 0.
        panel.imshow(target[:, :, slice_index].T, cmap="gray", origin="lower")
        lines = outline(labels[:, :, slice_index]).T
        panel.imshow(np.ma.masked_equal(lines, 0), cmap=colours, vmin=0, vmax=2, origin="lower",
                     interpolation="nearest")
        panel.set_title("%s, slice %d" % (title, slice_index))
        panel.axis("off")
    figure.tight_layout()
    figure.savefig(filename, dpi=100)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--atlases", type=int, default=10, help="number of atlases (default 10)")
    parser.add_argument("--seed", type=int, default=1, help="random seed of the case (default 1)")
    parser.add_argument("--threads", type=int, default=None, help="worker threads (default all cores)")
    parser.add_argument("--output", default="fusion.png", help="picture to write (default fusion.png)")
    arguments = parser.parse_args()

    rng = np.random.default_rng(arguments.seed)
    target, truth = make_subject(rng)
    pairs = [make_subject(rng) for _ in range(arguments.atlases)]
    atlases = [a for a, _ in pairs]
    labels = [l for _, l in pairs]

    start = time.monotonic()
    fused = grenvo.fuse(target, atlases, labels, patch_radius=2, search_radius=3, threads=arguments.threads)
    seconds = time.monotonic() - start
    voted = majority_vote(labels)

    grid = "x".join(str(n) for n in SHAPE)
    print("grenvo %s fused %d atlases on %s voxels in %.1f s" % (grenvo.__version__, len(atlases), grid, seconds))
    print("label  Dice (grenvo.fuse)  Dice (majority vote)")
    for label in (1, 2):
        print("%5d  %18.4f  %20.4f" % (label, dice(fused, truth, label), dice(voted, truth, label)))
    save_picture(target, truth, fused, arguments.output)
    print("picture: %s" % arguments.output)


if __name__ == "__main__":
    main()
