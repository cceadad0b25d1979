"""grenvo.fuse against the command line: the same voxels for every kind of input, 2-D and 3-D, with posteriors and
a mask; the kinds of result; the geometry and voxel values that the toolkit would read from the same files."""

import glob
import os
import pydoc
import subprocess
import sys

import nibabel
import numpy as np
import pytest

import grenvo
from cases import assert_same_bits, file_voxels, make_case, run_command_line, write_case

THREADS = 4


def as_kind(case, kind):
    """The case's target, atlases and labels as file names, nibabel images or arrays."""
    if kind == "files":
        return case.files["target"], case.files["atlases"], case.files["labels"]
    if kind == "nibabel":
        load = lambda path: nibabel.load(path)
        return load(case.files["target"]), [load(p) for p in case.files["atlases"]], [
            load(p) for p in case.files["labels"]
        ]
    return case.target, case.atlases, case.labels


def voxels_of(result):
    return np.asarray(result.dataobj) if hasattr(result, "dataobj") else result


# Each case: grid, atlases, the module's parameters and the same as command-line options.
CASES = {
    "2-D, per-axis radii": ((44, 40), 4, dict(patch_radius=(1, 2), search_radius=2, k=5, dims=3)),
    "3-D, defaults": ((26, 24, 25), 4, dict()),
}


def cli_options(parameters):
    options = []
    for name, flag in (("patch_radius", "-rp"), ("search_radius", "-rs")):
        if name in parameters:
            value = parameters[name]
            options += [flag, "x".join(str(v) for v in np.atleast_1d(value))]
    if "k" in parameters or "dims" in parameters:
        options += ["-m", "[%d,%d]" % (parameters.get("k", 7), parameters.get("dims", 2))]
    return options


@pytest.fixture(scope="module", params=sorted(CASES))
def fused_by_command_line(request, tmp_path_factory):
    """A written case and what the command line made of it: (case, parameters, fused, {label: posterior})."""
    shape, atlases, parameters = CASES[request.param]
    folder = tmp_path_factory.mktemp("case")
    case = write_case(make_case(shape, atlases, seed=len(shape)), folder)
    process = run_command_line(
        case.dimension,
        case.files["target"],
        case.files["atlases"],
        case.files["labels"],
        cli_options(parameters) + ["-j", str(THREADS), "-p", "posterior%03d.nii.gz"],
        "fused.nii.gz",
        folder,
    )
    assert process.returncode == 0, process.stderr
    posteriors = {
        float(os.path.basename(p)[len("posterior") : -len(".nii.gz")]): file_voxels(p)
        for p in glob.glob(str(folder / "posterior*.nii.gz"))
    }
    assert len(posteriors) >= 3
    return case, parameters, file_voxels(folder / "fused.nii.gz"), posteriors


@pytest.mark.parametrize("kind", ["files", "nibabel", "arrays"])
def test_same_bytes_as_the_command_line(fused_by_command_line, kind):
    case, parameters, expected, expected_posteriors = fused_by_command_line
    target, atlases, labels = as_kind(case, kind)
    fused, posteriors = grenvo.fuse(target, atlases, labels, posteriors=True, threads=THREADS, **parameters)
    assert_same_bits(expected, voxels_of(fused), "fused")
    assert len(np.unique(expected)) == 4  # background and the three structures
    assert sorted(posteriors) == sorted(expected_posteriors)
    for label, posterior in posteriors.items():
        assert_same_bits(expected_posteriors[label], voxels_of(posterior), "posterior of %g" % label)


def test_same_bytes_with_a_mask_and_one_thread(tmp_path):
    case = write_case(make_case((40, 36), 3, seed=5), tmp_path)
    mask = np.zeros(case.target.shape, np.uint8)
    mask[10:30, 5:25] = 1
    nibabel.save(nibabel.Nifti1Image(mask, case.affine), str(tmp_path / "mask.nii.gz"))
    process = run_command_line(
        2,
        case.files["target"],
        case.files["atlases"],
        case.files["labels"],
        ["-x", "mask.nii.gz", "-j", "1", "-p", "posterior%d.nii.gz"],
        "fused.nii.gz",
        tmp_path,
    )
    assert process.returncode == 0, process.stderr
    target = nibabel.load(case.files["target"])
    for given_mask in (mask, nibabel.load(str(tmp_path / "mask.nii.gz")), str(tmp_path / "mask.nii.gz")):
        fused, posteriors = grenvo.fuse(target, case.atlases, case.labels, mask=given_mask, posteriors=True, threads=1)
        fused = np.asarray(fused.dataobj)
        posteriors = {label: np.asarray(p.dataobj) for label, p in posteriors.items()}
        assert_same_bits(file_voxels(tmp_path / "fused.nii.gz"), fused, "fused with a mask")
        assert not fused[mask == 0].any()
        for label, posterior in posteriors.items():
            assert_same_bits(file_voxels(tmp_path / ("posterior%d.nii.gz" % label)), posterior, "posterior")
            assert not posterior[mask == 0].any()


@pytest.mark.parametrize("posteriors", [False, True])
def test_confidence_as_the_command_lines_map_and_mean(tmp_path, posteriors):
    case = write_case(make_case((30, 28, 26), 4, seed=8), tmp_path)
    process = run_command_line(3, case.files["target"], case.files["atlases"], case.files["labels"],
                               ["-cm", "confidence.nii.gz", "-p", "posterior%d.nii.gz"], "fused.nii.gz", tmp_path)
    assert process.returncode == 0, process.stderr
    mean_line = [line for line in process.stdout.splitlines() if line.startswith("mean confidence: ")]
    result = grenvo.fuse(case.target, case.atlases, case.labels, confidence=True, posteriors=posteriors)
    assert isinstance(result, grenvo.FusionResult)
    assert_same_bits(file_voxels(tmp_path / "fused.nii.gz"), result.labels, "fused")
    assert_same_bits(file_voxels(tmp_path / "confidence.nii.gz"), result.confidence, "confidence")
    assert mean_line == ["mean confidence: %.3f" % result.mean_confidence]
    assert 0.0 < result.mean_confidence <= 1.0
    if posteriors:
        assert sorted(result.posteriors) == sorted(float(l) for l in np.unique(np.stack(case.labels)))
        for label, posterior in result.posteriors.items():
            assert_same_bits(file_voxels(tmp_path / ("posterior%d.nii.gz" % label)), posterior, "posterior")
    else:
        assert result.posteriors is None
    with pytest.raises(TypeError):
        grenvo.fuse(case.target, case.atlases, case.labels, confidence="yes")


def test_same_bytes_on_the_example_generator(tmp_path):
    generator = os.environ.get("GRENVO_MAKE_EXAMPLE")
    if not generator:
        pytest.skip("GRENVO_MAKE_EXAMPLE is not set (the example tools are not built)")
    subprocess.run([generator, "--output", str(tmp_path), "--size", "24", "--atlases", "3"], check=True,
                   capture_output=True)
    atlases = sorted(glob.glob(str(tmp_path / "atlas??.nii.gz")))
    labels = sorted(glob.glob(str(tmp_path / "label??.nii.gz")))
    process = run_command_line(3, "target.nii.gz", atlases, labels, ["-p", "p%02d.nii.gz"], "fused.nii.gz", tmp_path)
    assert process.returncode == 0, process.stderr
    fused, posteriors = grenvo.fuse(
        nibabel.load(str(tmp_path / "target.nii.gz")),
        [nibabel.load(p) for p in atlases],
        [nibabel.load(p) for p in labels],
        posteriors=True,
    )
    assert_same_bits(file_voxels(tmp_path / "fused.nii.gz"), fused.dataobj, "fused")
    for label, posterior in posteriors.items():
        assert_same_bits(file_voxels(tmp_path / ("p%02d.nii.gz" % label)), posterior.dataobj, "posterior")


def test_same_bytes_on_a_real_case(tmp_path):
    folder = os.path.join(os.environ.get("GRENVO_BENCH_DIR", ""), "hippo-loo", "t01")
    if not os.path.isdir(folder):
        pytest.skip("the MRI case %s is not there (as on CI)" % folder)
    atlases = sorted(glob.glob(os.path.join(folder, "atlas??.nii.gz")))
    labels = sorted(glob.glob(os.path.join(folder, "label??.nii.gz")))
    target = os.path.join(folder, "target.nii.gz")
    process = run_command_line(
        3, target, atlases, labels, ["-rp", "2", "-rs", "3", "-m", "[7,2]", "-p", "p%04d.nii.gz"], "fused.nii.gz",
        tmp_path,
    )
    assert process.returncode == 0, process.stderr
    fused, posteriors = grenvo.fuse(
        nibabel.load(target),
        [nibabel.load(p) for p in atlases],
        [nibabel.load(p) for p in labels],
        patch_radius=2,
        search_radius=3,
        k=7,
        dims=2,
        posteriors=True,
    )
    assert_same_bits(file_voxels(tmp_path / "fused.nii.gz"), fused.dataobj, "fused")
    written = sorted(float(os.path.basename(p)[1:5]) for p in glob.glob(str(tmp_path / "p????.nii.gz")))
    assert sorted(posteriors) == written and len(written) >= 2
    for label, posterior in posteriors.items():
        assert_same_bits(file_voxels(tmp_path / ("p%04d.nii.gz" % label)), posterior.dataobj, "posterior")


def unaligned(array):
    """The same voxels in Fortran order, one byte off the alignment of float32."""
    storage = np.empty(array.size * 4 + 1, np.uint8)
    moved = np.ndarray(array.shape, dtype=np.float32, buffer=storage, offset=1, order="F")
    moved[...] = array
    assert not moved.flags.aligned
    return moved


# Ways of holding the same voxels: the result must not depend on them.
LAYOUTS = {
    "unaligned": unaligned,
    "C order": lambda a: np.ascontiguousarray(a),
    "float64": lambda a: a.astype(np.float64),
    "int16 (labels) / float64": lambda a: a.astype(np.int16) if np.all(a == np.round(a)) else a.astype(np.float64),
    "a strided view": lambda a: np.repeat(a, 2, axis=0)[::2],
    "reversed twice": lambda a: np.flip(np.flip(a, 1).copy(), 1),
    "transposed copy seen transposed": lambda a: np.asfortranarray(a.T).T,
    "nested lists": lambda a: a.tolist(),
}


@pytest.fixture(scope="module")
def reference_3d():
    case = make_case((22, 21, 23), 3, seed=7)
    return case, grenvo.fuse(case.target, case.atlases, case.labels, posteriors=True, threads=THREADS)


def test_the_inputs_are_left_unchanged(reference_3d):
    # Arrays in Fortran order lend their buffers to the fusion, which only reads them.
    case, _ = reference_3d
    fresh = make_case((22, 21, 23), 3, seed=7)
    for given, made in zip([case.target] + case.atlases + case.labels, [fresh.target] + fresh.atlases + fresh.labels):
        assert_same_bits(made, given, "input after the fusion")


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_memory_order_and_dtype_do_not_matter(reference_3d, layout):
    case, (expected, expected_posteriors) = reference_3d
    change = LAYOUTS[layout]
    fused, posteriors = grenvo.fuse(
        change(case.target), [change(a) for a in case.atlases], [change(l) for l in case.labels],
        posteriors=True, threads=THREADS,
    )
    assert_same_bits(expected, fused, "fused")
    assert list(posteriors) == list(expected_posteriors)
    for label in posteriors:
        assert_same_bits(expected_posteriors[label], posteriors[label], "posterior")


def test_result_kinds(tmp_path):
    case = write_case(make_case((30, 28), 3, seed=3), tmp_path)
    target_image = nibabel.load(case.files["target"])
    array_result = grenvo.fuse(case.target, case.atlases, case.labels)
    assert type(array_result) is np.ndarray and array_result.dtype == np.float32
    assert array_result.shape == case.target.shape

    for target in (target_image, case.files["target"]):
        image, posteriors = grenvo.fuse(target, case.atlases, case.labels, posteriors=True)
        assert isinstance(image, nibabel.Nifti1Image)
        assert np.array_equal(image.affine, target_image.affine)
        assert image.header.get_data_dtype() == np.float32
        assert image.shape == case.target.shape
        assert_same_bits(array_result, image.dataobj, "fused as an image")
        assert list(posteriors) == sorted(posteriors) and all(type(label) is float for label in posteriors)
        assert all(isinstance(p, nibabel.Nifti1Image) for p in posteriors.values())
        # Saved and read back, the result keeps its voxels and the target's place in space.
        nibabel.save(image, str(tmp_path / "saved.nii.gz"))
        saved = nibabel.load(str(tmp_path / "saved.nii.gz"))
        assert_same_bits(array_result, file_voxels(tmp_path / "saved.nii.gz"), "saved")
        assert np.allclose(saved.affine, target_image.affine)

    total = sum(np.asarray(p.dataobj, dtype=np.float64) for p in posteriors.values())
    voted = total > 0
    assert np.allclose(total[voted], 1.0, atol=1e-5)


def test_another_place_in_space_gives_a_warning(tmp_path):
    # As on the command line: the images are used voxel by voxel, with a warning.
    case = write_case(make_case((24, 24), 3, seed=8), tmp_path)
    shifted = nibabel.Nifti1Image(case.atlases[1], case.affine + np.array([[0, 0, 0, 5.0]] * 3 + [[0, 0, 0, 0]]))
    atlases = [nibabel.load(p) for p in case.files["atlases"]]
    with pytest.warns(UserWarning) as warned:
        moved = grenvo.fuse(case.files["target"], [atlases[0], shifted, atlases[2]], case.files["labels"])
    assert [str(w.message) for w in warned] == [
        "image 'atlases[1]' has another spacing, origin or direction than the target '%s'; it is used on the "
        "target's voxel grid" % case.files["target"]
    ]
    assert_same_bits(grenvo.fuse(case.target, case.atlases, case.labels), moved.dataobj, "moved")


def test_non_finite_intensities_in_a_file_give_the_command_lines_warning(tmp_path):
    case = write_case(make_case((24, 24), 3, seed=9), tmp_path)
    atlas = case.atlases[0].copy()
    atlas[3, 4:7] = [np.nan, np.inf, -np.inf]
    path = str(tmp_path / "non-finite.nii.gz")
    nibabel.save(nibabel.Nifti1Image(atlas, case.affine), path)
    with pytest.warns(UserWarning) as warned:
        grenvo.fuse(case.files["target"], [path] + case.files["atlases"][1:], case.files["labels"])
    assert [str(w.message) for w in warned] == [
        "image '%s' holds 3 non-finite values, which its NIfTI reader turns into 0" % path
    ]


ARRAY_NOTE = ("image '%s' holds 3 non-finite values: a patch that holds one is not compared (an atlas's gets no "
              "weight, the target's weighs every atlas the same)")


@pytest.mark.parametrize("kind", ["array target", "array atlas", "nibabel image in memory", "nibabel image of a file"])
def test_non_finite_intensities_of_arrays_and_nibabel_images_warn(tmp_path, kind):
    case = write_case(make_case((24, 24), 3, seed=9), tmp_path)
    spoilt = (case.target if kind == "array target" else case.atlases[0]).copy()
    spoilt[3, 4:7] = [np.nan, np.inf, -np.inf]
    path = str(tmp_path / "non-finite.nii.gz")
    nibabel.save(nibabel.Nifti1Image(spoilt, case.affine), path)
    target, atlases = case.target, list(case.atlases)
    if kind == "array target":
        target, expected = spoilt, ARRAY_NOTE % "target"
    elif kind == "array atlas":
        atlases[0], expected = spoilt, ARRAY_NOTE % "atlases[0]"
    elif kind == "nibabel image in memory":
        target = nibabel.load(case.files["target"])
        atlases[0], expected = nibabel.Nifti1Image(spoilt, case.affine), ARRAY_NOTE % "atlases[0]"
    else:
        target = nibabel.load(case.files["target"])
        atlases[0] = nibabel.load(path)
        expected = "image '%s' holds 3 non-finite values, which its NIfTI reader turns into 0" % path
    with pytest.warns(UserWarning) as warned:
        fused = grenvo.fuse(target, atlases, case.labels)
    assert [str(w.message) for w in warned] == [expected]
    if kind == "nibabel image of a file":
        # The file's voxels as the command line reads them.
        with pytest.warns(UserWarning):
            by_name = grenvo.fuse(case.files["target"], [path] + case.files["atlases"][1:], case.files["labels"])
        assert_same_bits(by_name.dataobj, fused.dataobj, "fused from the nibabel image")


def test_type_hints_of_the_public_function():
    import typing

    # nibabel's image class, named only for type checkers: the package imports nibabel when it needs it.
    hints = typing.get_type_hints(grenvo.fuse, localns={"SpatialImage": nibabel.spatialimages.SpatialImage})
    parameters = ["target", "atlases", "labels", "patch_radius", "search_radius", "k", "dims", "mask", "posteriors",
                  "threads", "confidence", "modalities", "modality_weights", "intensities", "atlas_weights", "select",
                  "return"]
    assert sorted(hints) == sorted(parameters)
    assert all(hints[flag] is bool for flag in ("posteriors", "confidence", "intensities", "atlas_weights"))
    assert hints["k"] is int and hints["dims"] is int and hints["select"] == typing.Optional[int]
    # One return form per kind of output asked for, and one for flags known only when running.
    returns = [typing.get_type_hints(form, localns={"SpatialImage": nibabel.spatialimages.SpatialImage})["return"]
               for form in typing.get_overloads(grenvo.fuse)]
    assert returns.count(grenvo.FusionResult) == 3 and len(returns) == 6
    assert os.path.isfile(os.path.join(os.path.dirname(grenvo.__file__), "py.typed"))


# Another interpreter: one whose extension modules have another suffix, or one without numpy.
OTHER_INTERPRETER = {
    "another version": "import importlib.machinery as m; m.EXTENSION_SUFFIXES[:] = ['.cpython-399-x86_64-linux-gnu.so']",
    "no numpy elsewhere": "import sys; sys.modules['numpy'] = None; sys.executable = '/opt/elsewhere/python3'",
}


@pytest.mark.parametrize("name", sorted(OTHER_INTERPRETER))
def test_another_interpreter_is_told_which_one_it_needs(name):
    process = subprocess.run(
        [sys.executable, "-c", OTHER_INTERPRETER[name] + "\nimport grenvo"], capture_output=True, text=True,
        timeout=60, env=dict(os.environ),
    )
    assert process.returncode != 0
    last = process.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: grenvo was built for Python %d.%d (" % sys.version_info[:2]), last
    assert last.split(": run it with ")[-1].split(" ")[0] == grenvo._BUILT_FOR_EXECUTABLE, last
    assert os.path.realpath(grenvo._BUILT_FOR_EXECUTABLE) == os.path.realpath(sys.executable)


def test_threads_do_not_change_the_result():
    case = make_case((20, 22, 21), 4, seed=11)
    one = grenvo.fuse(case.target, case.atlases, case.labels, threads=1)
    many = grenvo.fuse(case.target, case.atlases, case.labels, threads=7)
    default = grenvo.fuse(case.target, case.atlases, case.labels)
    assert_same_bits(one, many, "7 threads")
    assert_same_bits(one, default, "default threads")


def test_version_and_documentation():
    assert grenvo.__version__ == os.environ.get("GRENVO_VERSION", grenvo.__version__)
    assert grenvo.__version__.count(".") == 2
    text = pydoc.render_doc(grenvo.fuse, renderer=pydoc.plaintext)
    words = ("patch_radius", "search_radius", "posteriors", "threads", "modalities", "modality_weights", "intensities",
             "atlas_weights", "select", "ValueError", "OSError", "KeyboardInterrupt")
    for word in words:
        assert word in text
    assert "fuse" in pydoc.render_doc(grenvo, renderer=pydoc.plaintext)


# Affines of NIfTI files, and what the toolkit reads from them: spacing, origin and direction. Each is a rotation
# about the third axis (and, in 3-D, the first) times the spacing, so that the file's qform and sform agree.
def rotation(angle, axis):
    c, s = np.cos(angle), np.sin(angle)
    m = np.eye(3)
    i, j = [a for a in range(3) if a != axis]
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


AFFINES = {
    "scaled and shifted": (0.0, 0.0, [0.8, 1.2, 2.5], [10.0, -20.0, 5.0]),
    "oblique": (0.3, -0.2, [1.0, 0.9, 1.4], [-3.5, 7.25, 12.0]),
    "mirrored": (0.0, 0.0, [-0.7, 0.7, 3.0], [1.0, 2.0, 3.0]),
}


@pytest.mark.parametrize("dimension", [2, 3])
@pytest.mark.parametrize("name", sorted(AFFINES))
def test_geometry_and_voxels_as_the_toolkit_reads_them(tmp_path, name, dimension):
    about_third, about_first, spacing, offset = AFFINES[name]
    affine = np.eye(4)
    tilt = rotation(about_first, 0) if dimension == 3 else np.eye(3)
    affine[:3, :3] = rotation(about_third, 2) @ tilt @ np.diag(spacing)
    affine[:3, 3] = offset
    shape = (7, 6, 5)[:dimension]
    stored = np.random.default_rng(1).uniform(-300.0, 300.0, size=shape).astype(np.float32)
    image = nibabel.Nifti1Image(stored, affine)
    # Scaled voxels, rounded as the toolkit rounds them. (The command line's reader refuses integer voxels with
    # a scale as cut short, so the scale is tried on float voxels.)
    image.header.set_slope_inter(0.37, 1.7)
    path = str(tmp_path / "image.nii.gz")
    nibabel.save(image, path)

    read = grenvo._grenvo.read_image_3 if dimension == 3 else grenvo._grenvo.read_image_2
    toolkit_voxels, (toolkit_spacing, origin, direction) = read(path)
    loaded = nibabel.load(path)
    ours = grenvo._toolkit_geometry(loaded.affine, dimension)
    assert np.allclose(ours[0], toolkit_spacing, atol=1e-5)
    assert np.allclose(ours[1], origin, atol=1e-5)
    assert np.allclose(np.reshape(ours[2], (dimension, dimension)), direction, atol=1e-5)
    assert_same_bits(toolkit_voxels, grenvo._voxels_of(loaded, "image"), "scaled voxels")
    back = grenvo._affine_of_geometry(toolkit_spacing, origin, direction)
    assert np.allclose(back[:dimension, :dimension], loaded.affine[:dimension, :dimension], atol=1e-5)
    assert np.allclose(back[:dimension, 3], loaded.affine[:dimension, 3], atol=1e-5)
    assert grenvo._grenvo.file_dimension(path) == dimension
