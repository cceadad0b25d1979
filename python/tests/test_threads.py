"""The interpreter's lock while fusing: other Python threads run, fusions on several threads give their own results,
and Ctrl-C stops a fusion within a second, leaving the module usable and no thread behind."""

import json
import os
import subprocess
import sys
import threading
import time


import grenvo
from cases import assert_same_bits, make_case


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
        start = time.monotonic()
        grenvo.fuse(case.target, case.atlases, case.labels, threads=1)
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    assert end - start > 0.3, "the fusion was too short to tell (%.2f s)" % (end - start)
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
