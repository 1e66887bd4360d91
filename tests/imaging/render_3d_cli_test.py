#!/usr/bin/python3
"""`tavorin-cli render --mode 3d` on the phantom CT: the default preset seen from the front, another
preset drawing another picture, a half turn mirroring the silhouette, and refusals (an unknown
preset, a one-image series) with a message and a non-zero status.
usage: render_3d_cli_test.py TAVORIN_CLI TAVORIN_PHANTOM
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

CLI, PHANTOM = sys.argv[1], sys.argv[2]


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        files, profile = os.path.join(work, "files"), os.path.join(work, "profile")
        subprocess.run([PHANTOM, "--out", files, "--ct-size", "64", "--ct-slices", "30", "--pt-slices", "0"],
                       check=True, capture_output=True)
        subprocess.run([CLI, "--profile", profile, "import", files], check=True, capture_output=True)
        single = os.path.join(work, "single")
        os.makedirs(single)
        os.link(os.path.join(files, sorted(os.listdir(files))[0]), os.path.join(single, "one.dcm"))

        def render(*options, profile=profile, series="14884.1"):
            out = os.path.join(work, "%d.png" % len(os.listdir(work)))
            done = run("--profile", profile, "render", "--mode", "3d", "--series", series, "--size", "160x160",
                       "--out", out, *options)
            if done.returncode != 0:
                failures.append("render %s: exit %d: %s" % (" ".join(options), done.returncode, done.stderr.strip()))
                return None
            return np.asarray(Image.open(out).convert("RGB")).astype(int)

        front, back, bone = render(), render("--azimuth", "180"), render("--preset", "CT-Bone")
        if front is not None and back is not None and bone is not None:
            lit = front.max(axis=2) > 8
            if lit.mean() < 0.02:
                failures.append("the front view draws almost nothing (%.3f lit)" % lit.mean())
            mirrored = back[:, ::-1].max(axis=2) > 8
            differ = (lit != mirrored).sum()
            if differ > lit.sum() / 25:
                failures.append("a half turn does not mirror the silhouette: %d of %d pixels differ" % (differ, lit.sum()))
            if (front[0, 0] != 0).any() or (front[-1, -1] != 0).any():
                failures.append("the corners are not black: %s %s" % (front[0, 0], front[-1, -1]))
            if np.abs(front - bone).max() < 30:
                failures.append("CT-Bone draws the same picture as CT-AAA")

        unknown = run("--profile", profile, "render", "--mode", "3d", "--series", "14884.1", "--preset", "CT-Nothing",
                      "--size", "64x64", "--out", os.path.join(work, "x.png"))
        if unknown.returncode != 2 or "CT-Nothing" not in unknown.stderr:
            failures.append("an unknown preset: exit %d, %r" % (unknown.returncode, unknown.stderr))
        one = os.path.join(work, "one-profile")
        subprocess.run([CLI, "--profile", one, "import", single], check=True, capture_output=True)
        refused = run("--profile", one, "render", "--mode", "3d", "--series", "14884.1", "--size", "64x64",
                      "--out", os.path.join(work, "y.png"))
        if refused.returncode == 0 or "too few images" not in refused.stderr:
            failures.append("a one-image series: exit %d, %r" % (refused.returncode, refused.stderr))

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
