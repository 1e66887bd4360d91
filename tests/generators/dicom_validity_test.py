#!/usr/bin/env python3
"""Every DICOM file the program writes passes dciodvfy (dicom3tools).

The phantom's CT and PT files in each transfer syntax it offers, and the measurement report
exported as a structured report, must give no error. The one error accepted is the demo's fixed
UID root "14884", which the demo data set keeps on purpose. dciodvfy cannot read deflated files,
so the deflated phantom is checked after DCMTK inflates it (the deflated bytes themselves are
checked by the import tests).
usage: dicom_validity_test.py TAVORIN-PHANTOM [SR-FILE...]
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

phantom = sys.argv[1]
reports = sys.argv[2:]
DEMO_ROOT = re.compile(r'^Error - Illegal root for UID - "14884(\.[0-9.]*)?"')
failures = []


def validate(path, label):
    out = subprocess.run(["dciodvfy", str(path)], capture_output=True, text=True)
    lines = (out.stdout + out.stderr).splitlines()
    errors = [l for l in lines if "Error" in l and not DEMO_ROOT.match(l)]
    if errors:
        failures.append(f"{label}:\n  " + "\n  ".join(errors))
    return [l for l in lines if l.startswith("Warning")]


if not shutil.which("dciodvfy"):
    print("dciodvfy is missing: install the dicom3tools package")
    sys.exit(1)

warnings = set()
with tempfile.TemporaryDirectory() as tmp:
    for syntax in ["implicit", "explicit", "big-endian", "deflated", "jpeg-ls", "rle"]:
        out = pathlib.Path(tmp) / syntax
        subprocess.run([phantom, "--out", str(out), "--ct-slices", "2", "--pt-slices", "2", "--ct-size", "64",
                        "--pt-size", "32", "--ct-syntax", syntax, "--pt-syntax", syntax],
                       check=True, capture_output=True)
        for f in sorted(out.glob("*.dcm")):
            target = f
            if syntax == "deflated":
                target = f.with_suffix(".inflated")
                subprocess.run(["dcmconv", "+te", str(f), str(target)], check=True)
            warnings.update(validate(target, f"phantom {syntax} {f.name}"))
    for report in reports:
        warnings.update(validate(report, f"report {report}"))

for w in sorted(warnings):
    print("left:", w)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all files valid")
