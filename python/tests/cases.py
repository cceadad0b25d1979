"""Small fusion cases made in numpy, files of them written with nibabel, and the command line run on them."""

import os
import subprocess
from dataclasses import dataclass, field

import numpy as np

EXECUTABLE = os.environ.get("GRENVO_EXECUTABLE", "grenvo")


@dataclass
class Case:
    """A target, its true labels and atlas/label pairs on the target's grid, as float32 arrays indexed [i, j(, k)]."""

    target: np.ndarray
    truth: np.ndarray
    atlases: list
    labels: list
    affine: np.ndarray
    files: dict = field(default_factory=dict)

    @property
    def dimension(self):
        return self.target.ndim


def _subject(grid, shape, rng):
    """One subject: three nested structures seen through a smooth random warp, with noise and a gain."""
    dimension = len(shape)
    warped = []
    for axis in range(dimension):
        displacement = np.zeros(shape)
        for _ in range(2):
            frequency = rng.uniform(0.5, 1.5, dimension) * 2.0 * np.pi / np.array(shape)
            phase = rng.uniform(0.0, 2.0 * np.pi)
            displacement += rng.normal(0.0, 0.8) * np.sin(sum(f * g for f, g in zip(frequency, grid)) + phase)
        warped.append(grid[axis] + displacement)
    centre = [(n - 1) / 2.0 for n in shape]
    radius = [0.3 * n for n in shape]
    r = np.sqrt(sum(((w - c) / s) ** 2 for w, c, s in zip(warped, centre, radius)))
    blob = np.sqrt(sum(((w - c - 0.35 * s) / (0.3 * s)) ** 2 for w, c, s in zip(warped, centre, radius)))
    labels = np.zeros(shape, np.float32)
    labels[r < 1.0] = 1
    labels[r < 0.55] = 2
    labels[(blob < 1.0) & (r < 1.0)] = 3
    means = np.array([10.0, 60.0, 100.0, 140.0])
    intensity = means[labels.astype(int)] * rng.uniform(0.9, 1.1) + rng.normal(0.0, 4.0, shape)
    return intensity.astype(np.float32), labels


def make_case(shape, atlases, seed=1):
    """A reproducible case of the given grid shape (2-D or 3-D) with `atlases` atlases."""
    rng = np.random.default_rng(seed)
    grid = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij")
    target, truth = _subject(grid, shape, rng)
    pairs = [_subject(grid, shape, rng) for _ in range(atlases)]
    affine = np.diag([1.1, 0.9, 1.3, 1.0])
    affine[:3, 3] = [-12.0, 8.5, 3.0]
    # Fortran order, as nibabel reads arrays from files.
    as_read = lambda array: np.asfortranarray(array)
    return Case(
        target=as_read(target),
        truth=as_read(truth),
        atlases=[as_read(a) for a, _ in pairs],
        labels=[as_read(l) for _, l in pairs],
        affine=affine,
    )


def write_case(case, folder):
    """Writes the case as NIfTI files in `folder`; returns the case with its file names filled in."""
    import nibabel

    def save(array, name):
        path = os.path.join(str(folder), name)
        nibabel.save(nibabel.Nifti1Image(array, case.affine), path)
        return path

    case.files = {
        "target": save(case.target, "target.nii.gz"),
        "truth": save(case.truth, "truth.nii.gz"),
        "atlases": [save(a, "atlas%02d.nii.gz" % i) for i, a in enumerate(case.atlases)],
        "labels": [save(l, "label%02d.nii.gz" % i) for i, l in enumerate(case.labels)],
    }
    return case


def run_command_line(dimension, target, atlases, labels, options, output, cwd):
    """Runs the executable; returns the finished process (its exit status and both streams as text)."""
    command = [EXECUTABLE, str(dimension), "-tg", target, "-g", *atlases, "-l", *labels, *options, output]
    return subprocess.run(command, cwd=str(cwd), capture_output=True, text=True, timeout=600)


def file_voxels(path):
    """The voxels of a file written by the tool, exactly as stored (float32, no scaling)."""
    import nibabel

    image = nibabel.load(str(path))
    slope, inter = image.header.get_slope_inter()
    assert slope in (None, 1.0) and inter in (None, 0.0), "the tool wrote scaled voxels"
    assert image.header.get_data_dtype() == np.float32
    return np.asarray(image.dataobj.get_unscaled())


def assert_same_bits(expected, actual, what):
    expected = np.asarray(expected)
    actual = np.asarray(actual)
    assert actual.dtype == np.float32, "%s: dtype %s" % (what, actual.dtype)
    assert actual.shape == expected.shape, "%s: shape %s, expected %s" % (what, actual.shape, expected.shape)
    differ = expected.view(np.uint32) != actual.view(np.uint32)
    assert not differ.any(), "%s: %d voxels differ, the first at %s" % (
        what,
        int(differ.sum()),
        tuple(int(i) for i in np.argwhere(differ)[0]),
    )
