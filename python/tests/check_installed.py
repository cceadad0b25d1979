"""Imports the installed package from FOLDER (given on the command line and on PYTHONPATH), checks that it is the
installed copy of the given version with its py.typed marker, and fuses a small case with it.

    check_installed.py FOLDER VERSION
"""

import os
import sys

import numpy as np

folder, version = os.path.realpath(sys.argv[1]), sys.argv[2]
# Only the installed tree: not this folder, nor the build's or the source's copy.
sys.path = [p for p in sys.path if p and os.path.realpath(p) != os.path.dirname(os.path.realpath(__file__))]
import grenvo  # noqa: E402

where = os.path.realpath(os.path.dirname(grenvo.__file__))
if where != os.path.join(folder, "grenvo"):
    sys.exit("check_installed: grenvo was imported from %s, not from %s" % (where, folder))
if not os.path.isfile(os.path.join(where, "py.typed")):
    sys.exit("check_installed: the installed package has no py.typed")
if grenvo.__version__ != version:
    sys.exit("check_installed: version %s, expected %s" % (grenvo.__version__, version))

rng = np.random.default_rng(1)
labels = [np.zeros((20, 20), np.float32) for _ in range(3)]
for l in labels:
    l[6:14, 5:15] = 1
target = rng.normal(0.0, 1.0, (20, 20)) + 5.0 * labels[0]
atlases = [rng.normal(0.0, 1.0, (20, 20)) + 5.0 * l for l in labels]
fused = grenvo.fuse(target, atlases, labels, patch_radius=1, search_radius=1)
if fused.shape != (20, 20) or not (fused[8:12, 7:13] == 1).all():
    sys.exit("check_installed: the installed module fused wrongly")
print("check_installed: grenvo %s from %s fuses" % (version, where))
