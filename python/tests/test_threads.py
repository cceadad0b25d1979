"""The interpreter's lock while fusing: other Python threads run, fusions on several threads give their own results
and warnings and leave the process sound to its end, and Ctrl-C stops a fusion within a second, leaving the module
usable and no thread behind."""

import json
import os
import subprocess
import sys
import threading
import time


import pytest

import grenvo
from cases import assert_same_bits, make_case

TESTS = os.path.dirname(os.path.abspath(__file__))
BENCH_CASE = os.path.join(os.environ.get("GRENVO_BENCH_DIR", ""), "hippo-loo", "t01")


def test_other_threads_run_while_fusing():
    case = make_case((52, 52, 52), 6, seed=3)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        # Fusions one after another for long enough to tell, however fast one of them is.
        start = time.monotonic()
        while time.monotonic() - start < 0.5:
            grenvo.fuse(case.target, case.atlases, case.labels, threads=1)
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    during = [t for t in ticks if start + 0.05 < t < end - 0.05]
    # A ticker that could not take the lock would not tick at all while the fusion runs.
    expected = (end - start - 0.1) / 0.005
    assert len(during) > 0.2 * expected, "%d ticks in %.2f s of fusion" % (len(during), end - start)


def test_fusions_on_several_threads_give_their_own_results():
    cases = [make_case((30, 28, 26), 3, seed=seed) for seed in (21, 22, 23)]
    expected = [grenvo.fuse(c.target, c.atlases, c.labels, posteriors=True, threads=3) for c in cases]
    results = [None] * len(cases)

    def fuse(index):
        c = cases[index]
        results[index] = grenvo.fuse(c.target, c.atlases, c.labels, posteriors=True, threads=1 + index)

    workers = [threading.Thread(target=fuse, args=(i,)) for i in range(len(cases))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for (fused, posteriors), (expected_fused, expected_posteriors) in zip(results, expected):
        assert_same_bits(expected_fused, fused, "fused")
        assert list(posteriors) == list(expected_posteriors)
        for label in posteriors:
            assert_same_bits(expected_posteriors[label], posteriors[label], "posterior")


# Runs in a process of its own, so that a signal arriving late cannot stop the test run.
INTERRUPTED_RUN = r"""
import json, os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from cases import make_case
import grenvo

small = make_case((24, 22), 3, seed=1)
reference = grenvo.fuse(small.target, small.atlases, small.labels)
threads_before = len(os.listdir("/proc/self/task"))
large = make_case((80, 80, 80), 8, seed=4)
sent = []

def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

timer = threading.Timer(0.5, interrupt)
start = time.monotonic()
timer.start()
try:
    grenvo.fuse(large.target, large.atlases, large.labels, posteriors=True, threads=1)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
stopped = time.monotonic()
timer.join()
after = grenvo.fuse(small.target, small.atlases, small.labels)
# A joined thread can still be listed for a moment while the system ends it; a thread left behind stays.
deadline = time.monotonic() + 2.0
while len(os.listdir("/proc/self/task")) > threads_before and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({
    "outcome": outcome,
    "delay": stopped - sent[0] if sent else None,
    "elapsed": stopped - start,
    "same_after": bool(np.array_equal(after.view(np.uint32), reference.view(np.uint32))),
    "threads_before": threads_before,
    "threads_after": len(os.listdir("/proc/self/task")),
}))
"""


def test_ctrl_c_stops_a_fusion_within_a_second():
    tests = os.path.dirname(os.path.abspath(__file__))
    process = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_RUN, tests], capture_output=True, text=True, timeout=240,
        env=dict(os.environ),
    )
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", report
    assert report["delay"] < 1.0, report
    assert report["same_after"], report
    assert report["threads_after"] <= report["threads_before"], report


# Runs in a process of its own, whose exit status tells whether the standard streams outlived the calls. Every thread
# fuses its own copy of the files several times, by name (whose reading catches the libraries' messages) and as
# nibabel images; one copy in two has an atlas elsewhere in space, which warns. Each thread records the warnings it is given.
CONCURRENT_RUN = r"""
import json, os, shutil, sys, threading, warnings
import nibabel, numpy as np
sys.path.insert(0, sys.argv[1])
import grenvo

source, folder, threads, calls = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
names = sorted(os.listdir(source))
atlas_names = [n for n in names if n.startswith("atlas")]
label_names = [n for n in names if n.startswith("label")]

def copy_case(index):
    case = os.path.join(folder, "copy%d" % index)
    os.makedirs(case)
    for name in ["target.nii.gz"] + atlas_names + label_names:
        shutil.copy(os.path.join(source, name), case)
    if index % 2 == 1:
        moved = nibabel.load(os.path.join(case, atlas_names[0]))
        affine = moved.affine.copy()
        affine[0, 3] += 5.0
        nibabel.save(nibabel.Nifti1Image(np.asanyarray(moved.dataobj), affine, moved.header), os.path.join(case, atlas_names[0]))
    return case

def inputs(case):
    return (os.path.join(case, "target.nii.gz"), [os.path.join(case, n) for n in atlas_names],
            [os.path.join(case, n) for n in label_names])

def fuse(case, call):
    target, atlases, labels = inputs(case)
    if call % 2 == 1:
        target, atlases, labels = nibabel.load(target), [nibabel.load(a) for a in atlases], [nibabel.load(l) for l in labels]
    return np.asarray(grenvo.fuse(target, atlases, labels, threads=2).dataobj)

cases = [copy_case(i) for i in range(threads)]
given = {}
original_show = warnings.showwarning
warnings.showwarning = lambda message, *rest: given.setdefault(threading.get_ident(), []).append(str(message))
warnings.simplefilter("always")
serial = [[fuse(case, call).tobytes() for call in range(2)] for case in cases]
serial_warnings = given.pop(threading.get_ident(), [])
results = {}

def work(index):
    results[index] = [fuse(cases[index], call).tobytes() for call in range(calls)]
    results[index] = (results[index], given.get(threading.get_ident(), []))

workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
warnings.showwarning = original_show
report = {"same": [], "warnings": []}
for index in range(threads):
    fused, notes = results[index]
    report["same"].append(all(fused[call] == serial[index][call % 2] for call in range(calls)))
    report["warnings"].append(notes)
report["serial_warnings"] = serial_warnings
print(json.dumps(report))
sys.stdout.flush()
# The standard error descriptor is the process's own again.
print("stderr still here", file=sys.stderr)
"""


def write_generated_case(folder):
    import nibabel

    case = make_case((24, 22, 20), 4, seed=31)
    os.makedirs(folder)
    for name, voxels in [("target.nii.gz", case.target)] + [
        ("%s%02d.nii.gz" % (kind, i), voxels)
        for kind, images in (("atlas", case.atlases), ("label", case.labels))
        for i, voxels in enumerate(images)
    ]:
        nibabel.save(nibabel.Nifti1Image(voxels, case.affine), os.path.join(folder, name))
    return folder


@pytest.mark.parametrize("source", ["generated", "hippo-loo t01"])
def test_concurrent_calls_keep_their_warnings_and_the_process_exits_cleanly(source, tmp_path):
    if source == "generated":
        folder = write_generated_case(str(tmp_path / "source"))
    elif os.path.isfile(os.path.join(BENCH_CASE, "target.nii.gz")):
        folder = BENCH_CASE
    else:
        pytest.skip("no bench case at %s" % BENCH_CASE)
    threads, calls = 4, 3
    process = subprocess.run(
        [sys.executable, "-c", CONCURRENT_RUN, TESTS, folder, str(tmp_path), str(threads), str(calls)],
        capture_output=True, text=True, timeout=240, env=dict(os.environ),
    )
    assert process.returncode == 0, "exit status %d: %s" % (process.returncode, process.stderr[-2000:])
    assert process.stderr.strip().splitlines()[-1:] == ["stderr still here"], process.stderr
    report = json.loads(process.stdout.strip().splitlines()[-1])
    assert report["same"] == [True] * threads, report["same"]
    # A moved atlas warns in every call on its copy, naming that copy's file; the others' calls are quiet.
    assert len(report["serial_warnings"]) == 2 * (threads // 2), report["serial_warnings"]
    for index, notes in enumerate(report["warnings"]):
        if index % 2 == 0:
            assert notes == [], (index, notes)
        else:
            assert len(notes) == calls, (index, notes)
            assert all("copy%d%satlas" % (index, os.sep) in note and "spacing, origin or direction" in note
                       for note in notes), (index, notes)
