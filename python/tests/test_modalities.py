"""grenvo.fuse with further modalities, fused intensities, atlas weights and an atlas selection: the command line's
bytes for the same inputs, a selection that fuses as the kept atlases alone, and what the new outputs hold."""

import itertools
import os

import nibabel
import numpy as np
import pytest

import grenvo
from cases import assert_same_bits, file_voxels, make_case, run_command_line, write_case

THREADS = 4
# The fused region's border: patch radius plus search radius, the defaults.
BORDER = 5


def second_modality(labels, seed):
    """Another contrast of the same structures: the labels' intensities in another order, with noise of its own."""
    rng = np.random.default_rng(seed)
    means = np.array([80.0, 20.0, 130.0, 45.0])
    voxels = means[labels.astype(int)] * rng.uniform(0.9, 1.1) + rng.normal(0.0, 5.0, labels.shape)
    return np.asfortranarray(voxels.astype(np.float32))


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    """A 3-D case on disk with a second modality of the target and of every atlas (case.t2, case.files["t2"])."""
    folder = tmp_path_factory.mktemp("modalities")
    case = write_case(make_case((26, 24, 22), 4, seed=12), folder)
    case.t2 = [second_modality(labels, 40 + i) for i, labels in enumerate([case.truth] + case.labels)]
    case.files["t2"] = []
    for i, voxels in enumerate(case.t2):
        path = str(folder / ("t2-%02d.nii.gz" % i))
        nibabel.save(nibabel.Nifti1Image(voxels, case.affine), path)
        case.files["t2"].append(path)
    case.folder = folder
    return case


def inputs_of(case, kind):
    """Target, atlases, labels and the second modality as one kind of image: file names, nibabel images, arrays."""
    if kind == "files":
        f = case.files
        return f["target"], f["atlases"], f["labels"], [(f["t2"][0], f["t2"][1:])]
    if kind == "nibabel":
        f = {name: [nibabel.load(p) for p in paths] for name, paths in case.files.items() if isinstance(paths, list)}
        return nibabel.load(case.files["target"]), f["atlases"], f["labels"], [(f["t2"][0], f["t2"][1:])]
    return case.target, case.atlases, case.labels, [(case.t2[0], case.t2[1:])]


def voxels_of(image):
    return np.asarray(image.dataobj) if hasattr(image, "dataobj") else image


# Each run: the module's arguments (modalities=True for the second modality) and the same as command-line options;
# "{t2}" stands for the second modality's -mg list.
RUNS = {
    "two modalities": (dict(modalities=True, intensities=True, atlas_weights=True),
                       ["{t2}", "-fi", "intensity%d.nii.gz", "-aw", "weight%d.nii.gz"]),
    "two modalities weighted 1x3": (dict(modalities=True, modality_weights=[1.0, 3.0], intensities=True),
                                    ["{t2}", "-mw", "1x3", "-fi", "intensity%d.nii.gz"]),
    "two of four atlases": (dict(select=2, intensities=True, atlas_weights=True, posteriors=True),
                            ["-sel", "2", "-fi", "intensity.nii.gz", "-aw", "weight%d.nii.gz", "-p", "p%d.nii.gz"]),
    "three of four atlases, two modalities": (dict(modalities=True, select=3, atlas_weights=True),
                                              ["{t2}", "-sel", "3", "-aw", "weight%d.nii.gz"]),
}


@pytest.fixture(scope="module", params=sorted(RUNS))
def command_line_run(request, case, tmp_path_factory):
    """One run of the command line on the case: (module arguments, {written file name: voxels})."""
    arguments, options = RUNS[request.param]
    folder = tmp_path_factory.mktemp("run")
    t2 = ["-mg", case.files["t2"][0], *case.files["t2"][1:]]
    options = [word for option in options for word in (t2 if option == "{t2}" else [option])]
    process = run_command_line(3, case.files["target"], case.files["atlases"], case.files["labels"],
                               options + ["-j", str(THREADS)], "fused.nii.gz", folder)
    assert process.returncode == 0, process.stderr
    return arguments, {name: file_voxels(folder / name) for name in os.listdir(str(folder))}


@pytest.mark.parametrize("kind", ["files", "nibabel", "arrays"])
def test_same_bytes_as_the_command_line(case, command_line_run, kind):
    arguments, written = command_line_run
    target, atlases, labels, modalities = inputs_of(case, kind)
    two = bool(arguments.get("modalities"))
    arguments = dict(arguments, modalities=modalities if two else None)
    result = grenvo.fuse(target, atlases, labels, threads=THREADS, **arguments)
    assert isinstance(result, grenvo.FusionResult)
    assert_same_bits(written["fused.nii.gz"], voxels_of(result.labels), "fused")
    kept = arguments.get("select", len(atlases))
    if arguments.get("intensities"):
        names = ["intensity0.nii.gz", "intensity1.nii.gz"] if two else ["intensity.nii.gz"]
        assert len(result.intensities) == len(names)
        for name, image in zip(names, result.intensities):
            assert_same_bits(written[name], voxels_of(image), name)
    else:
        assert result.intensities is None
    if arguments.get("atlas_weights"):
        assert len(result.atlas_weights) == len(atlases)
        assert [image is not None for image in result.atlas_weights].count(True) == kept
        for i, image in enumerate(result.atlas_weights):
            name = "weight%d.nii.gz" % i
            assert (image is None) == (name not in written), name
            if image is not None:
                assert_same_bits(written[name], voxels_of(image), name)
    else:
        assert result.atlas_weights is None
    if arguments.get("posteriors"):
        for label, image in result.posteriors.items():
            assert_same_bits(written["p%d.nii.gz" % label], voxels_of(image), "posterior %g" % label)
    assert result.confidence is None and result.mean_confidence is None


def test_two_dimensional_modalities_as_the_command_line(tmp_path):
    case = write_case(make_case((40, 36), 3, seed=4), tmp_path)
    t2 = [second_modality(labels, 60 + i) for i, labels in enumerate([case.truth] + case.labels)]
    t2_files = []
    for i, voxels in enumerate(t2):
        t2_files.append(str(tmp_path / ("t2-%d.nii.gz" % i)))
        nibabel.save(nibabel.Nifti1Image(voxels, case.affine), t2_files[-1])
    process = run_command_line(2, case.files["target"], case.files["atlases"], case.files["labels"],
                               ["-mg", *t2_files, "-fi", "intensity%d.nii.gz", "-aw", "weight%d.nii.gz", "-sel", "2"],
                               "fused.nii.gz", tmp_path)
    assert process.returncode == 0, process.stderr
    result = grenvo.fuse(case.target, case.atlases, case.labels, modalities=[(t2[0], t2[1:])], intensities=True,
                         atlas_weights=True, select=2)
    assert_same_bits(file_voxels(tmp_path / "fused.nii.gz"), result.labels, "fused")
    for m, image in enumerate(result.intensities):
        assert_same_bits(file_voxels(tmp_path / ("intensity%d.nii.gz" % m)), image, "intensities %d" % m)
    for i, image in enumerate(result.atlas_weights):
        written = tmp_path / ("weight%d.nii.gz" % i)
        assert (image is None) == (not written.exists())
        if image is not None:
            assert_same_bits(file_voxels(written), image, "weights %d" % i)


def normalised_cross_correlations(target, atlases):
    """Each atlas's normalised cross-correlation with the target over the fused region."""
    inner = tuple(slice(BORDER, n - BORDER) for n in target.shape)
    t = target[inner].astype(np.float64)
    t = t - t.mean()
    scores = []
    for atlas in atlases:
        a = atlas[inner].astype(np.float64)
        a = a - a.mean()
        scores.append(float((a * t).sum() / np.sqrt((a * a).sum() * (t * t).sum())))
    return scores


@pytest.mark.parametrize("kept", [1, 3])
def test_a_selection_fuses_as_the_kept_atlases_alone(kept):
    case = make_case((30, 28, 24), 5, seed=17)
    # Atlases of clearly different likeness to the target: more noise, less alike.
    rng = np.random.default_rng(3)
    noise = [24.0, 0.0, 12.0, 6.0, 18.0]
    atlases = [a + rng.normal(0.0, sigma, a.shape).astype(np.float32) for sigma, a in zip(noise, case.atlases)]
    scores = normalised_cross_correlations(case.target, atlases)
    order = sorted(range(len(atlases)), key=lambda i: -scores[i])
    assert scores[order[kept - 1]] - scores[order[kept]] > 1e-3, "the case does not tell the atlases apart"
    chosen = sorted(order[:kept])
    assert chosen != list(range(kept)), "the case keeps the first atlases, as a cut of the list would"

    selected = grenvo.fuse(case.target, atlases, case.labels, select=kept, posteriors=True, atlas_weights=True,
                           intensities=True)
    alone = grenvo.fuse(case.target, [atlases[i] for i in chosen], [case.labels[i] for i in chosen], posteriors=True,
                        atlas_weights=True, intensities=True)
    assert [i for i, image in enumerate(selected.atlas_weights) if image is not None] == chosen
    assert selected.kept_atlases == chosen
    np.testing.assert_allclose(selected.atlas_scores, scores, rtol=0, atol=1e-5)
    assert_same_bits(alone.labels, selected.labels, "fused")
    assert sorted(selected.posteriors) == sorted(alone.posteriors)
    for label in alone.posteriors:
        assert_same_bits(alone.posteriors[label], selected.posteriors[label], "posterior %g" % label)
    assert_same_bits(alone.intensities[0], selected.intensities[0], "intensities")
    for position, i in enumerate(chosen):
        assert_same_bits(alone.atlas_weights[position], selected.atlas_weights[i], "weights of atlas %d" % i)


def within_patch_reach(centres, radius=2):
    """The voxels that the patches of radius `radius` around the centres cover."""
    padded = np.pad(centres, radius)
    reached = np.zeros(centres.shape, bool)
    for offset in itertools.product(range(2 * radius + 1), repeat=centres.ndim):
        reached |= padded[tuple(slice(o, o + n) for o, n in zip(offset, centres.shape))]
    return reached


def test_fused_intensities_and_atlas_weights_hold_the_votes():
    # Atlases that are the target with a little noise each, and labels of their own: every atlas's best match is
    # where it lies, so each voxel's fused intensity is a weighted mean of the atlases' intensities there.
    case = make_case((28, 26, 24), 4, seed=21)
    rng = np.random.default_rng(5)
    noisy = lambda image: np.asfortranarray(image + rng.normal(0.0, 0.5, image.shape).astype(np.float32))
    atlases = [noisy(case.target) for _ in case.labels]
    t2 = second_modality(case.truth, 7)
    t2_atlases = [noisy(t2) for _ in case.labels]
    result = grenvo.fuse(case.target, atlases, case.labels, modalities=[(t2, t2_atlases)], intensities=True,
                         atlas_weights=True, confidence=True)
    assert isinstance(result.labels, np.ndarray) and 0.0 < result.mean_confidence <= 1.0
    # The weights of each fused voxel (one inside the fused region that some atlas labels) add up to 1.
    weights = np.stack(result.atlas_weights).astype(np.float64)
    inner = np.zeros(case.target.shape, bool)
    inner[tuple(slice(BORDER, n - BORDER) for n in case.target.shape)] = True
    fused = inner & np.any(np.stack(case.labels) != 0, axis=0)
    assert np.array_equal(weights.sum(axis=0) > 0, fused)
    assert np.allclose(weights.sum(axis=0)[fused], 1.0, atol=1e-5) and (weights >= 0).all()
    # Votes reach the voxels of the fused voxels' patches inside the fused region, and no others.
    voted = within_patch_reach(fused) & inner
    assert len(result.intensities) == 2
    for intensities, images in zip(result.intensities, (atlases, t2_atlases)):
        stack = np.stack(images)
        assert intensities.dtype == np.float32 and intensities.shape == case.target.shape
        assert not intensities[~voted].any()
        assert (intensities[voted] >= stack.min(axis=0)[voted] - 1e-3).all()
        assert (intensities[voted] <= stack.max(axis=0)[voted] + 1e-3).all()
    # The second modality's intensities are not the first's.
    assert np.abs(result.intensities[0] - result.intensities[1])[voted].mean() > 10.0


def test_return_forms_without_a_new_output(case):
    target, atlases, labels, modalities = inputs_of(case, "files")
    fused = grenvo.fuse(target, atlases, labels, modalities=modalities, select=3)
    assert isinstance(fused, nibabel.Nifti1Image)
    fused, posteriors = grenvo.fuse(target, atlases, labels, modalities=modalities, posteriors=True)
    assert isinstance(fused, nibabel.Nifti1Image) and isinstance(posteriors, dict)
    result = grenvo.fuse(target, atlases, labels, intensities=True)
    assert [type(image) for image in result.intensities] == [nibabel.Nifti1Image]
    assert result.atlas_weights is None and result.posteriors is None and result.confidence is None
    assert result.kept_atlases is None and result.atlas_scores is None
    assert "intensities=[1 images]" in repr(result)


def test_a_selection_of_every_atlas_warns_and_fuses_them_all(case):
    expected = grenvo.fuse(case.target, case.atlases, case.labels)
    with pytest.warns(UserWarning) as warned:
        fused = grenvo.fuse(case.target, case.atlases, case.labels, select=len(case.atlases) + 2)
    assert [str(w.message) for w in warned] == ["-sel 6 keeps every atlas: there are 4"]
    assert_same_bits(expected, fused, "fused")
