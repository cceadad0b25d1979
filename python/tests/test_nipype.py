"""grenvo.interfaces.LabelFusion: its command line from its traits, a run inside a real nipype Workflow, grenvo's own
reason when it fails, and which outputs nipype keeps when the node feeds another."""

import glob
import os
import subprocess

import numpy as np
import pytest

nipype = pytest.importorskip("nipype", reason="nipype is not installed (scripts/setup installs python3-nipype)")

from nipype import Node, Workflow  # noqa: E402
from nipype.interfaces.utility import Function  # noqa: E402

import grenvo  # noqa: E402
from cases import EXECUTABLE, assert_same_bits, file_voxels, make_case, run_command_line, write_case  # noqa: E402
from grenvo.interfaces import LabelFusion  # noqa: E402


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    return write_case(make_case((24, 26, 22), 3, seed=6), tmp_path_factory.mktemp("nipype"))


def test_command_line_of_every_trait(case, tmp_path):
    mask = case.files["truth"]
    fusion = LabelFusion(command=EXECUTABLE)
    fusion.inputs.dimension = 3
    fusion.inputs.target_image = case.files["target"]
    fusion.inputs.atlas_images = case.files["atlases"][:2]
    fusion.inputs.atlas_labels = case.files["labels"][:2]
    fusion.inputs.patch_radius = [1, 2, 1]
    fusion.inputs.search_radius = 2
    fusion.inputs.k = 5
    fusion.inputs.dims = 3
    fusion.inputs.posterior_pattern = "posterior%02d.nii.gz"
    fusion.inputs.mask_image = mask
    fusion.inputs.num_threads = 2
    fusion.inputs.qc_picture = "check.png"
    fusion.inputs.label_type = "ushort"
    fusion.inputs.output_image = "out.nii.gz"
    a, l = case.files["atlases"], case.files["labels"]
    assert fusion.cmdline == (
        "%s 3 -g %s %s -l %s %s -m '[5,3]' -type ushort -x %s -j 2 -rp 1x2x1 -p posterior%%02d.nii.gz -qc check.png "
        "-rs 2 -tg %s out.nii.gz" % (EXECUTABLE, a[0], a[1], l[0], l[1], mask, case.files["target"])
    )

    def isomap_option(**traits):
        interface = LabelFusion(command=EXECUTABLE, target_image=case.files["target"], atlas_images=a, atlas_labels=l)
        for name, value in traits.items():
            setattr(interface.inputs, name, value)
        return [word for word in interface.cmdline.split() if word.startswith("'[") or word == "-m"]

    assert isomap_option() == []
    assert isomap_option(dims=4) == ["-m", "'[7,4]'"]
    assert isomap_option(k=3) == ["-m", "'[3,2]'"]


def test_command_line_of_the_modality_traits(case, monkeypatch):
    a, l = case.files["atlases"], case.files["labels"]
    fusion = LabelFusion(command=EXECUTABLE, target_image=case.files["target"], atlas_images=a, atlas_labels=l)
    # Relative names are made absolute, as the other inputs' are.
    monkeypatch.chdir(os.path.dirname(a[0]))
    fusion.inputs.modalities = [(os.path.basename(l[0]), [a[1], a[2], os.path.basename(a[0])]), (a[0], l)]
    fusion.inputs.modality_weights = [1, 0.5, 2.25]
    fusion.inputs.intensity_image = "intensity%d.nii.gz"
    fusion.inputs.atlas_weight_pattern = "weight%02d.nii.gz"
    fusion.inputs.select = 2
    assert fusion.cmdline == (
        "%s 3 -g %s -l %s -aw weight%%02d.nii.gz -fi intensity%%d.nii.gz -mg %s %s -mg %s %s -mw 1.0x0.5x2.25 -sel 2 "
        "-tg %s fused.nii.gz" % (EXECUTABLE, " ".join(a), " ".join(l), l[0], " ".join([a[1], a[2], a[0]]), a[0],
                                 " ".join(l), case.files["target"])
    )
    with pytest.raises(Exception):
        fusion.inputs.select = 0


def dice_of(fused, truth):
    """Mean Dice of labels 1 to 3 of two label files (runs inside the workflow's node)."""
    import nibabel
    import numpy

    a = numpy.asarray(nibabel.load(fused).dataobj)
    b = numpy.asarray(nibabel.load(truth).dataobj)
    scores = [2.0 * ((a == v) & (b == v)).sum() / ((a == v).sum() + (b == v).sum()) for v in (1, 2, 3)]
    return float(numpy.mean(scores))


def posterior_sum_error(posteriors):
    """How far the posteriors' sum is from 1 where any label got a vote (runs inside the workflow's node)."""
    import nibabel
    import numpy

    total = sum(numpy.asarray(nibabel.load(p).dataobj, dtype=numpy.float64) for p in posteriors)
    return float(numpy.abs(total[total > 0] - 1.0).max())


def test_in_a_workflow(case, tmp_path, monkeypatch):
    # Names relative to the working folder, as a script gives them; the node runs in a folder of its own.
    monkeypatch.chdir(os.path.dirname(case.files["target"]))
    fusion = Node(LabelFusion(command=EXECUTABLE), name="fusion")
    fusion.inputs.target_image = os.path.basename(case.files["target"])
    fusion.inputs.atlas_images = [os.path.basename(p) for p in case.files["atlases"]]
    fusion.inputs.atlas_labels = [os.path.basename(p) for p in case.files["labels"]]
    fusion.inputs.posterior_pattern = "posterior%d.nii.gz"
    fusion.inputs.qc_picture = "check.png"
    fusion.inputs.num_threads = 2
    overlap = Node(Function(input_names=["fused", "truth"], output_names=["dice"], function=dice_of), name="overlap")
    overlap.inputs.truth = case.files["truth"]
    totals = Node(
        Function(input_names=["posteriors"], output_names=["largest_error"], function=posterior_sum_error),
        name="totals",
    )
    workflow = Workflow(name="grenvo_fusion", base_dir=str(tmp_path))
    # The picture is no node's input: keep it.
    workflow.config["execution"] = {"remove_unnecessary_outputs": False}
    workflow.connect(fusion, "output_image", overlap, "fused")
    workflow.connect(fusion, "posterior_images", totals, "posteriors")
    graph = workflow.run(plugin="Linear")

    nodes = {node.name: node for node in graph.nodes()}
    outputs = nodes["fusion"].result.outputs
    assert os.path.dirname(outputs.output_image) == os.path.join(str(tmp_path), "grenvo_fusion", "fusion")
    expected, expected_posteriors = grenvo.fuse(
        case.files["target"], case.files["atlases"], case.files["labels"], posteriors=True
    )
    assert_same_bits(expected.dataobj, file_voxels(outputs.output_image), "fused by the workflow")
    assert [os.path.basename(p) for p in outputs.posterior_images] == [
        "posterior%d.nii.gz" % label for label in sorted(expected_posteriors)
    ]
    for path, label in zip(outputs.posterior_images, sorted(expected_posteriors)):
        assert_same_bits(expected_posteriors[label].dataobj, file_voxels(path), "posterior %s" % path)
    with open(outputs.qc_picture, "rb") as picture:
        assert picture.read(8) == b"\x89PNG\r\n\x1a\n"
    assert nodes["overlap"].result.outputs.dice > 0.8
    assert nodes["totals"].result.outputs.largest_error < 1e-5


def test_label_type_in_a_run(case, tmp_path):
    probe = subprocess.run([EXECUTABLE, "3", "-type", "ushort", "-tg", "none", "out.nii.gz"], capture_output=True,
                           text=True, cwd=str(tmp_path))
    if "Unkown option -type" in probe.stderr:
        pytest.skip("this grenvo has no -type option")
    fusion = LabelFusion(command=EXECUTABLE, target_image=case.files["target"], atlas_images=case.files["atlases"],
                         atlas_labels=case.files["labels"], label_type="uchar")
    fusion.inputs.output_image = str(tmp_path / "fused.nii.gz")
    outputs = fusion.run().outputs
    import nibabel

    # The labels are small integers: any pixel type holds them exactly.
    written = nibabel.load(outputs.output_image)
    expected = grenvo.fuse(case.target, case.atlases, case.labels)
    assert np.array_equal(np.asarray(written.dataobj, dtype=np.float32), expected)


def test_a_failing_run_raises_with_grenvos_reason(case, tmp_path):
    import nibabel

    other_grid = str(tmp_path / "other-grid.nii.gz")
    nibabel.save(nibabel.Nifti1Image(np.zeros((24, 26, 21), np.float32), case.affine), other_grid)
    labels = case.files["labels"][:2] + [other_grid]
    process = run_command_line(3, case.files["target"], case.files["atlases"], labels, [], "fused.nii.gz", tmp_path)
    assert process.returncode != 0
    reason = process.stderr.strip().splitlines()[-1]
    expected = "grenvo failed with exit status %d: %s" % (process.returncode, reason)

    fusion = LabelFusion(command=EXECUTABLE, target_image=case.files["target"], atlas_images=case.files["atlases"],
                         atlas_labels=labels)
    node = Node(fusion, name="fusion", base_dir=str(tmp_path / "work"))
    with pytest.raises(RuntimeError) as raised:
        node.run()
    # The node reports the interface's exception among its own lines.
    assert "RuntimeError: " + expected in [line.strip() for line in str(raised.value).splitlines()], str(raised.value)
    # Without a node, and with the streams written to files in the working folder, apart or merged.
    for output in ("stream", "file_split", "file"):
        fusion.terminal_output = output
        with pytest.raises(RuntimeError) as raised:
            fusion.run(cwd=str(tmp_path))
        assert str(raised.value) == expected, output


def kept_outputs(case, tmp_path, keep):
    """Fuses in a workflow whose fusion node feeds another with the fused image only; the posterior maps and the
    picture that are left in the node's folder and in a DataSink's."""
    from nipype.interfaces.io import DataSink
    from nipype.interfaces.utility import IdentityInterface

    fusion = Node(LabelFusion(command=EXECUTABLE, target_image=case.files["target"],
                              atlas_images=case.files["atlases"], atlas_labels=case.files["labels"],
                              posterior_pattern="posterior%d.nii.gz", qc_picture="check.png", num_threads=2),
                  name="fusion")
    following = Node(IdentityInterface(fields=["fused"]), name="following")
    workflow = Workflow(name="kept", base_dir=str(tmp_path))
    workflow.connect(fusion, "output_image", following, "fused")
    if keep == "configuration":
        workflow.config["execution"] = {"remove_unnecessary_outputs": False}
    if keep == "DataSink":
        sink = Node(DataSink(base_directory=str(tmp_path / "results")), name="sink")
        workflow.connect(fusion, "posterior_images", sink, "posteriors")
        workflow.connect(fusion, "qc_picture", sink, "@picture")
    workflow.run(plugin="Linear")
    left = lambda folder: sorted(os.path.relpath(p, folder) for p in glob.glob(os.path.join(folder, "**", "*.*"),
                                                                              recursive=True)
                                 if p.endswith((".png", ".nii.gz")))
    return left(str(tmp_path / "kept" / "fusion")), left(str(tmp_path / "results"))


@pytest.mark.parametrize("keep", ["nothing", "configuration", "DataSink"])
def test_which_outputs_a_feeding_node_keeps(case, tmp_path, keep):
    # As the README says: nipype removes the outputs that no node takes, unless told to keep them or given a sink.
    in_node, in_sink = kept_outputs(case, tmp_path, keep)
    posteriors = ["posterior%d.nii.gz" % label for label in range(4)]
    everything = sorted(["check.png", "fused.nii.gz"] + posteriors)
    if keep == "nothing":
        assert (in_node, in_sink) == (["fused.nii.gz"], [])
    elif keep == "configuration":
        assert (in_node, in_sink) == (everything, [])
    else:
        assert in_node == everything
        assert in_sink == sorted(["check.png"] + [os.path.join("posteriors", p) for p in posteriors])


def test_label_table_and_confidence_in_a_run(case, tmp_path, monkeypatch):
    table = tmp_path / "labels.txt"
    table.write_text("1 Outer 255 0 0 0\n2 Middle 0 255 0 0\n3 Inner 0 0 255 0\n")
    fusion = LabelFusion(command=EXECUTABLE, target_image=case.files["target"], atlas_images=case.files["atlases"],
                         atlas_labels=case.files["labels"], label_table=str(table), qc_picture="check.png",
                         confidence_image="confidence.nii.gz", output_image=str(tmp_path / "out.nii.gz"))
    assert "-lt %s" % table in fusion.cmdline and "-cm confidence.nii.gz" in fusion.cmdline
    monkeypatch.chdir(str(tmp_path))
    outputs = fusion.run().outputs
    confidence = file_voxels(outputs.confidence_image)
    assert confidence.shape == file_voxels(outputs.output_image).shape
    assert 0.0 <= confidence.min() and confidence.max() <= 1.0


def test_modalities_intensities_atlas_weights_and_selection_in_a_run(case, tmp_path, monkeypatch):
    # The second modality: the atlases' images in another order, the target's labels as its target.
    a, l = case.files["atlases"], case.files["labels"]
    second = (case.files["truth"], [l[2], l[0], l[1]])
    fusion = LabelFusion(command=EXECUTABLE, target_image=case.files["target"], atlas_images=a, atlas_labels=l,
                         modalities=[second], modality_weights=[1.0, 0.5], intensity_image="intensity%d.nii.gz",
                         atlas_weight_pattern="weight%d.nii.gz", select=2)
    monkeypatch.chdir(str(tmp_path))
    outputs = fusion.run().outputs
    expected = grenvo.fuse(case.files["target"], a, l, modalities=[second], modality_weights=[1.0, 0.5],
                           intensities=True, atlas_weights=True, select=2)
    assert_same_bits(expected.labels.dataobj, file_voxels(outputs.output_image), "fused")
    assert outputs.intensity_images == [str(tmp_path / "intensity0.nii.gz"), str(tmp_path / "intensity1.nii.gz")]
    for path, image in zip(outputs.intensity_images, expected.intensities):
        assert_same_bits(image.dataobj, file_voxels(path), path)
    kept = [i for i, image in enumerate(expected.atlas_weights) if image is not None]
    assert outputs.atlas_weight_images == [str(tmp_path / ("weight%d.nii.gz" % i)) for i in kept] and len(kept) == 2
    for path, i in zip(outputs.atlas_weight_images, kept):
        assert_same_bits(expected.atlas_weights[i].dataobj, file_voxels(path), path)
