"""examples/python/fuse_phantom.py runs as documented: it prints the Dice table and saves its picture."""

import os
import re
import subprocess
import sys

import pytest


def test_example_script(tmp_path):
    folder = os.environ.get("GRENVO_EXAMPLES_DIR")
    if not folder:
        pytest.skip("GRENVO_EXAMPLES_DIR is not set")
    picture = tmp_path / "fusion.png"
    process = subprocess.run(
        [sys.executable, os.path.join(folder, "fuse_phantom.py"), "--atlases", "5", "--output", str(picture)],
        capture_output=True, text=True, timeout=240,
    )
    assert process.returncode == 0, process.stderr
    rows = {int(m.group(1)): (float(m.group(2)), float(m.group(3)))
            for m in re.finditer(r"^\s*(\d)\s+([0-9.]+)\s+([0-9.]+)\s*$", process.stdout, re.M)}
    assert sorted(rows) == [1, 2], process.stdout
    for fused, voted in rows.values():
        assert fused > 0.7 and fused >= voted - 0.05, process.stdout
    with open(picture, "rb") as png:
        header = png.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
    assert width > 2 * height * 0.8 and height >= 200
