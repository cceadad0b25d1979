"""Bad inputs: each raises its exception, with the command line's message where the command line has the case."""

import os
import struct
import zlib

import nibabel
import numpy as np
import pytest

import grenvo
from cases import make_case, run_command_line, write_case


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    """A small 2-D case on disk, with a few bad files beside it."""
    folder = tmp_path_factory.mktemp("errors")
    case = write_case(make_case((30, 28), 3, seed=2), folder)

    def save(array, name):
        path = str(folder / name)
        nibabel.save(nibabel.Nifti1Image(np.asarray(array, np.float32), case.affine), path)
        return path

    case.files["other grid"] = save(np.zeros((30, 29)), "other-grid.nii.gz")
    case.files["3-D"] = save(np.zeros((30, 28, 2)), "three-d.nii.gz")
    case.files["small"] = save(np.zeros((10, 28)), "small.nii.gz")
    case.files["missing"] = str(folder / "missing.nii.gz")
    # The toolkit's NIfTI reader gives 0 for these values: the files themselves must be looked at.
    case.files["NaN label"] = save(np.where(case.labels[1] == 2, np.nan, case.labels[1]), "nan-label.nii.gz")
    case.files["infinite label"] = save(np.where(case.labels[2] == 1, np.inf, case.labels[2]), "inf-label.nii.gz")
    # Files that reading must refuse without crashing or waiting: a FIFO, a PNG whose header chunk is damaged.
    case.files["FIFO"] = str(folder / "fifo.nii.gz")
    os.mkfifo(case.files["FIFO"])
    case.files["damaged PNG"] = str(folder / "damaged.png")
    with open(case.files["damaged PNG"], "wb") as png:
        png.write(_png_with_bad_header_checksum(30, 28))
    case.folder = folder
    return case


def _png_with_bad_header_checksum(width, height):
    def chunk(kind, data, damaged=False):
        checksum = zlib.crc32(kind + data) ^ (0xFFFFFFFF if damaged else 0)
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", checksum)

    rows = b"".join(b"\0" + bytes(width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0), True)
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def files(case, target=None, atlases=None, labels=None):
    return (
        target or case.files["target"],
        atlases if atlases is not None else case.files["atlases"],
        labels if labels is not None else case.files["labels"],
    )


# Each case: what the module is given; the command line's options for the same files (or a function of the case that
# gives them), or None where the command line cannot be given the same (arrays; a NaN label, which it reads from
# NIfTI as 0; Python's own arguments); the exception; and for cases without a command line, the message.
CASES = {
    "negative patch radius": (lambda c: (files(c), dict(patch_radius=-1)), ["-rp", "-1"], ValueError, None),
    "negative search radius on one axis": (
        lambda c: (files(c), dict(search_radius=(2, -1))), ["-rs", "2x-1"], ValueError, None),
    "patch of one voxel": (lambda c: (files(c), dict(patch_radius=0)), ["-rp", "0"], ValueError, None),
    "negative K": (lambda c: (files(c), dict(k=-1)), ["-m", "[-1,2]"], ValueError, None),
    "dims above the atlases plus one": (lambda c: (files(c), dict(dims=5)), ["-m", "[7,5]"], ValueError, None),
    "no thread": (
        lambda c: (files(c), dict(threads=0)), None, ValueError,
        "Invalid thread count 0 (threads): it must be a whole number of at least 1"),
    "negative thread count": (
        lambda c: (files(c), dict(threads=-3)), None, ValueError,
        "Invalid thread count -3 (threads): it must be a whole number of at least 1"),
    "no atlases": (lambda c: (files(c, atlases=[], labels=[]), {}), [], ValueError, None),
    "no atlas arrays": (lambda c: ((c.target, [], []), {}), None, ValueError, "no atlas images given (-g)"),
    "folder as the target": (lambda c: (files(c, target=str(c.folder)), {}), [], OSError, None),
    "unequal lists": (
        lambda c: (files(c, labels=c.files["labels"][:2]), {}), [], ValueError, None),
    "missing target file": (lambda c: (files(c, target=c.files["missing"]), {}), [], OSError, None),
    "label image on another grid": (
        lambda c: (files(c, labels=c.files["labels"][:2] + [c.files["other grid"]]), {}), [], ValueError,
        None),
    "3-D atlas file in a 2-D fusion": (
        lambda c: (files(c, atlases=[c.files["3-D"]] + c.files["atlases"][1:]), {}), [], OSError, None),
    "target too small for the radii": (
        lambda c: (files(c, target=c.files["small"], atlases=[c.files["small"]] * 3, labels=[c.files["small"]] * 3),
                   {}), [], ValueError, None),
    "radius with three values in 2-D": (
        lambda c: (files(c), dict(patch_radius=(1, 2, 3))), None, ValueError, "Bad vector spec 1x2x3"),
    "4-D target array": (
        lambda c: ((np.zeros((30, 28, 2, 2)), c.atlases, c.labels), {}), None, ValueError,
        "Image 'target' is a 4-D image: grenvo fuses 2-D and 3-D images"),
    "3-D atlas array in a 2-D fusion": (
        lambda c: ((c.target, [np.zeros((30, 28, 2))] + c.atlases[1:], c.labels), {}), None, ValueError,
        "Image 'atlases[0]' is a 3-D image, the target is 2-D"),
    "atlas array of another shape": (
        lambda c: ((c.target, c.atlases[:2] + [np.zeros((30, 29), np.float32)], c.labels), {}), None, ValueError,
        "Image 'atlases[2]' is not on the target's voxel grid: its region is [0, 0], [30, 29], the target 'target' "
        "has [0, 0], [30, 28]"),
    "NaN label": (
        lambda c: ((c.target, c.atlases, c.labels[:1] + [np.where(c.labels[1] == 2, np.nan, c.labels[1])]
                    + c.labels[2:]), {}), None, ValueError, "Label image 'labels[1]' contains not-a-number values"),
    "K beyond an int": (
        lambda c: ((c.target, c.atlases, c.labels), dict(k=2**40)), None, ValueError,
        "Invalid Isomap parameter K = 1099511627776 (-m): it does not fit an int"),
    "NaN label file": (
        lambda c: (files(c, labels=c.files["labels"][:1] + [c.files["NaN label"]] + c.files["labels"][2:]), {}), [],
        ValueError, None),
    "infinite label file": (
        lambda c: (files(c, labels=c.files["labels"][:2] + [c.files["infinite label"]]), {}), [], ValueError, None),
    "FIFO as the target": (lambda c: (files(c, target=c.files["FIFO"]), {}), [], OSError, None),
    "damaged PNG target": (lambda c: (files(c, target=c.files["damaged PNG"]), {}), [], OSError, None),
    "nibabel target with an affine of 1e300": (
        lambda c: ((nibabel.Nifti1Image(c.target, np.diag([1e300, 1e300, 1.0, 1.0])), c.atlases, c.labels), {}), None,
        ValueError, "Image 'target' cannot be placed in space: its voxel spacing or origin is not finite"),
    "modality weight of 0": (
        lambda c: (files(c), dict(modalities=[t2(c)], modality_weights=[1, 0])),
        lambda c: ["-mg", *t2_words(c), "-mw", "1x0"], ValueError, None),
    "modality weight not a number": (
        lambda c: (files(c), dict(modalities=[t2(c)], modality_weights=[1, np.nan])),
        lambda c: ["-mg", *t2_words(c), "-mw", "1xnan"], ValueError, None),
    "one modality weight for two modalities": (
        lambda c: (files(c), dict(modalities=[t2(c)], modality_weights=[2])),
        lambda c: ["-mg", *t2_words(c), "-mw", "2"], ValueError, None),
    "no modality weights": (
        lambda c: (files(c), dict(modalities=[t2(c)], modality_weights=[])), None, ValueError,
        "Invalid modality weights [] (modality_weights): 0 weights for 2 modalities; give one per modality, the first "
        "included"),
    "modality target on another grid": (
        lambda c: (files(c), dict(modalities=[(c.files["other grid"], c.files["atlases"])])),
        lambda c: ["-mg", c.files["other grid"], *c.files["atlases"]], ValueError, None),
    "modality atlas file missing": (
        lambda c: (files(c), dict(modalities=[(c.files["target"], c.files["atlases"][:2] + [c.files["missing"]])])),
        lambda c: ["-mg", c.files["target"], *c.files["atlases"][:2], c.files["missing"]], OSError, None),
    "modality with an atlas too few": (
        lambda c: (files(c), dict(modalities=[(c.files["target"], c.files["atlases"][:2])])),
        lambda c: ["-mg", c.files["target"], *c.files["atlases"][:2]], ValueError, None),
    "modality array with an atlas too many": (
        lambda c: ((c.target, c.atlases, c.labels), dict(modalities=[(c.target, c.atlases * 2)])), None, ValueError,
        "-mg modalities[0][0]: 6 atlas images after the modality's target image, one per atlas needed (3)"),
    "modality atlas array of another shape": (
        lambda c: ((c.target, c.atlases, c.labels),
                   dict(modalities=[(c.target, c.atlases[:2] + [np.zeros((30, 29), np.float32)])])), None, ValueError,
        "Image 'modalities[0][1][2]' is not on the target's voxel grid: its region is [0, 0], [30, 29], the target "
        "'target' has [0, 0], [30, 28]"),
    "selection of no atlas": (
        lambda c: ((c.target, c.atlases, c.labels), dict(select=0)), None, ValueError,
        "Invalid atlas selection 0 (select): it must be a whole number of at least 1"),
    "unequal array lists": (
        lambda c: ((c.target, c.atlases, c.labels[:1]), {}), None, ValueError,
        "Unequal numbers of atlas and label images: 3 after -g, 1 after -l"),
}


def t2(case):
    """A second modality of the case's files: the target's and the atlases' own images once more."""
    return (case.files["target"], case.files["atlases"])


def t2_words(case):
    return [case.files["target"], *case.files["atlases"]]


def command_line_of(case, changed, options):
    """The command line that gives the tool the same images and options as the module got."""
    (target, atlases, labels), _ = changed
    options = options(case) if callable(options) else options
    return run_command_line(2, target, atlases, labels, options, str(case.folder / "fused.nii.gz"), case.folder)


@pytest.mark.parametrize("name", sorted(CASES))
def test_bad_input_raises_the_command_lines_error(case, name):
    make, options, exception, message = CASES[name]
    (target, atlases, labels), parameters = make(case)
    with pytest.raises(exception) as raised:
        grenvo.fuse(target, atlases, labels, **parameters)
    if options is not None:
        process = command_line_of(case, make(case), options)
        assert process.returncode != 0
        message = process.stderr.strip().splitlines()[-1]
    assert str(raised.value) == message


def test_unreadable_target_file_with_array_atlases(case):
    # The target is read first, as on the command line, whatever the atlases are.
    process = run_command_line(2, str(case.folder), case.files["atlases"], case.files["labels"], [],
                               str(case.folder / "fused.nii.gz"), case.folder)
    with pytest.raises(OSError) as raised:
        grenvo.fuse(str(case.folder), case.atlases, case.labels)
    assert str(raised.value) == process.stderr.strip().splitlines()[-1]
    assert str(raised.value).startswith("Cannot read image '%s': " % case.folder)


# Each case: the call, and how its message starts (the argument it names).
TYPE_ERRORS = {
    "no target": (lambda c: grenvo.fuse(None, c.atlases, c.labels), "target must be"),
    "one file name for the atlases": (
        lambda c: grenvo.fuse(c.files["target"], c.files["atlases"][0], c.files["labels"]), "atlases must be"),
    "complex voxels": (lambda c: grenvo.fuse(c.target.astype(np.complex64), c.atlases, c.labels), "Image 'target'"),
    "posteriors as text": (lambda c: grenvo.fuse(c.target, c.atlases, c.labels, posteriors="yes"), "posteriors must"),
    "posteriors as a number": (lambda c: grenvo.fuse(c.target, c.atlases, c.labels, posteriors=1), "posteriors must"),
    "radius as text": (lambda c: grenvo.fuse(c.target, c.atlases, c.labels, patch_radius="2"), "patch_radius must"),
    "threads as bool": (lambda c: grenvo.fuse(c.target, c.atlases, c.labels, threads=True), "threads must"),
    "one image as the modalities": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modalities=c.target), "modalities must"),
    "a modality that is one image": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modalities=[c.target]), "modalities[0] must"),
    "a modality of three parts": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modalities=[(c.target, c.atlases, c.labels)]),
        "modalities[0] must"),
    "a modality without target": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modalities=[(None, c.atlases)]), "modalities[0][0] must"),
    "a modality's atlases as one image": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modalities=[(c.target, c.atlases[0])]),
        "modalities[0][1] must"),
    "a modality's atlas of complex voxels": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels,
                              modalities=[(c.target, c.atlases[:2] + [c.atlases[2].astype(np.complex64)])]),
        "Image 'modalities[0][1][2]'"),
    "modality weights as text": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modality_weights="1x2"), "modality_weights must"),
    "a modality weight as text": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, modality_weights=["1"]), "modality_weights must"),
    "intensities as text": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, intensities="yes"), "intensities must"),
    "atlas weights as a number": (
        lambda c: grenvo.fuse(c.target, c.atlases, c.labels, atlas_weights=1), "atlas_weights must"),
    "select as a float": (lambda c: grenvo.fuse(c.target, c.atlases, c.labels, select=2.0), "select must"),
    "select as bool": (lambda c: grenvo.fuse(c.target, c.atlases, c.labels, select=True), "select must"),
}


@pytest.mark.parametrize("name", sorted(TYPE_ERRORS))
def test_argument_of_the_wrong_type_raises_type_error(case, name):
    call, start = TYPE_ERRORS[name]
    with pytest.raises(TypeError) as raised:
        call(case)
    assert str(raised.value).startswith(start), str(raised.value)


def test_the_module_works_after_errors(case):
    for name in sorted(CASES):
        make, _, exception, _ = CASES[name]
        (target, atlases, labels), parameters = make(case)
        with pytest.raises(exception):
            grenvo.fuse(target, atlases, labels, **parameters)
    fused = grenvo.fuse(case.target, case.atlases, case.labels)
    assert fused.shape == case.target.shape and np.count_nonzero(fused) > 0


# Values that the command line's -m would not read as written: the module takes K and dims only as ints.
NOT_WHOLE_NUMBERS = [3.5, 5.0, "5", True, np.float64(4.0), np.bool_(True), None]


@pytest.mark.parametrize("name", ["k", "dims"])
@pytest.mark.parametrize("value", NOT_WHOLE_NUMBERS, ids=repr)
def test_isomap_parameters_that_are_not_whole_numbers_raise_value_error(case, name, value):
    with pytest.raises(ValueError) as raised:
        grenvo.fuse(case.target, case.atlases, case.labels, **{name: value})
    assert str(raised.value) == "Invalid Isomap parameter %s = %r (-m): it must be a whole number given as an int, not %s" % (
        "K" if name == "k" else "dims", value, type(value).__name__)


def test_isomap_parameters_as_numpy_integers_are_taken(case):
    expected = grenvo.fuse(case.target, case.atlases, case.labels, k=2, dims=1)
    fused = grenvo.fuse(case.target, case.atlases, case.labels, k=np.int64(2), dims=np.uint8(1))
    assert np.array_equal(expected.view(np.uint32), fused.view(np.uint32))


def test_posteriors_as_a_numpy_bool_are_taken(case):
    fused, posteriors = grenvo.fuse(case.target, case.atlases, case.labels, posteriors=np.bool_(True))
    assert sorted(posteriors) == sorted(float(v) for v in np.unique(np.concatenate([l.ravel() for l in case.labels])))
    assert isinstance(grenvo.fuse(case.target, case.atlases, case.labels, posteriors=np.bool_(False)), np.ndarray)


def test_more_threads_than_the_toolkit_has_run_with_its_limit_and_say_so(case):
    expected = grenvo.fuse(case.target, case.atlases, case.labels, threads=grenvo.max_threads)
    with pytest.warns(UserWarning) as given:
        fused = grenvo.fuse(case.target, case.atlases, case.labels, threads=grenvo.max_threads * 1000 + 1)
    assert [str(w.message) for w in given] == [
        "threads=%d is more threads than the toolkit's limit; %d threads are used"
        % (grenvo.max_threads * 1000 + 1, grenvo.max_threads)
    ]
    assert np.array_equal(expected.view(np.uint32), fused.view(np.uint32))


def test_intensities_as_labels_beyond_memory_raise_memory_error():
    # A million distinct values: a posterior map for each would take terabytes, refused before any is allocated.
    intensities = np.arange(100**3, dtype=np.float32).reshape((100, 100, 100)) / 64
    with pytest.raises(MemoryError) as raised:
        grenvo.fuse(intensities, [intensities], [intensities], posteriors=True)
    message = str(raised.value)
    assert message.startswith("Not enough memory: the fusion needs about ")
    assert message.endswith("; label image 'labels[0]' has 1000000 distinct values, not all whole numbers: is it an "
                            "intensity image? check the order of -g and -l")


def test_label_values_that_are_not_whole_numbers_warn(case):
    labels = case.labels[:2] + [case.labels[2] + 0.5]
    with pytest.warns(UserWarning) as caught:
        grenvo.fuse(case.target, case.atlases, labels)
    assert [str(w.message) for w in caught] == [
        "label image 'labels[2]' has values that are not whole numbers (0.5): is it an intensity image? check the "
        "order of -g and -l"]
