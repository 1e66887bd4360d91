#!/usr/bin/env python3
"""tavorin-cli measure against numpy over the same pixel centres.

Imported into a fresh profile: pydicom's CT_small (HU through its rescale), one slice of the
phantom's PT series (SUV through the PET scaling; the factor is computed here from the file's
tags), CT_small with non-square pixels (0.5 mm between rows, 0.8 mm between columns) and
CT_small without a pixel spacing, and CT_small whose values come from a non-linear Modality LUT
Sequence in place of its rescale (pydicom's apply_modality_lut). On each, an ellipse, a circle, a rectangle (given corner to
corner backwards and one over the image's edge) and three outlines (a concave one, a figure
eight and a ring: a loop wound against the outline is a hole) must give numpy's count, mean, population standard deviation, minimum and maximum over the
pixel centres inside the shape (masks computed here), and the geometric area in mm² (px² without
spacing). Lengths, an angle on non-square pixels, a probe and the text lines are checked too, and
every refusal must name its problem and exit non-zero.
usage: measure_cli_test.py TAVORIN-CLI TAVORIN-PHANTOM
"""
import datetime
import json
import math
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pydicom

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
import modality_lut_variant  # noqa: E402

cli, phantom = sys.argv[1], sys.argv[2]
CT_SMALL = pathlib.Path("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm")
REL = 1e-6
failures = []


def run(*args):
    return subprocess.run([cli, *map(str, args)], capture_output=True, text=True)


def close(a, b):
    return a is not None and math.isclose(a, b, rel_tol=REL, abs_tol=1e-9)


def instant(date, time):
    return datetime.datetime.strptime(date + time.split(".")[0].ljust(6, "0"), "%Y%m%d%H%M%S").timestamp()


def suv_factor(d):
    """Body-weight SUV per Bq/ml: weight over the dose decayed from injection to the scan."""
    info = d.RadiopharmaceuticalInformationSequence[0]
    start = info.RadiopharmaceuticalStartDateTime
    elapsed = min(instant(d.SeriesDate, d.SeriesTime), instant(d.AcquisitionDate, d.AcquisitionTime)) - \
        instant(start[:8], start[8:])
    decayed = float(info.RadionuclideTotalDose) * 2 ** (-elapsed / float(info.RadionuclideHalfLife))
    return float(d.PatientWeight) * 1000 / decayed


class Case:
    """One stored image: its values in modality units and millimetres per pixel along x and y."""

    def __init__(self, name, d, values, unit, size, image=1):
        self.name, self.series, self.values, self.unit, self.size = name, d.SeriesInstanceUID, values, unit, size
        self.image = image  # its number in the series, in the viewer's order
        rows, cols = values.shape
        self.x, self.y = np.meshgrid(np.arange(cols) + 0.5, np.arange(rows) + 0.5)  # pixel centres


def ct_values(d):
    return d.pixel_array.astype(np.float64) * float(d.RescaleSlope) + float(d.RescaleIntercept)


# Masks over pixel centres, each with the centres' distance to the boundary in its own measure,
# so that a fixture with a centre on an edge is caught instead of counted either way.
def ellipse_mask(case, box):
    (x0, y0), (x1, y1) = box
    cx, cy, rx, ry = (x0 + x1) / 2, (y0 + y1) / 2, abs(x1 - x0) / 2, abs(y1 - y0) / 2
    d = ((case.x - cx) / rx) ** 2 + ((case.y - cy) / ry) ** 2
    return d <= 1, np.min(np.abs(d - 1))


def rectangle_mask(case, box):
    (x0, y0), (x1, y1) = box
    xs, ys = sorted((x0, x1)), sorted((y0, y1))
    inside = (case.x >= xs[0]) & (case.x <= xs[1]) & (case.y >= ys[0]) & (case.y <= ys[1])
    margin = min(min(np.min(np.abs(case.x[0] - v)) for v in xs), min(np.min(np.abs(case.y[:, 0] - v)) for v in ys))
    return inside, margin


def winding_mask(case, outline):
    """Non-zero winding number of each pixel centre, and the centres' distance to the outline."""
    winding = np.zeros(case.x.shape, dtype=int)
    margin = math.inf
    for (ax, ay), (bx, by) in zip(outline, outline[1:] + outline[:1]):
        cross = (bx - ax) * (case.y - ay) - (case.x - ax) * (by - ay)
        up = (ay <= case.y) & (by > case.y) & (cross > 0)
        down = (ay > case.y) & (by <= case.y) & (cross < 0)
        winding += up.astype(int) - down.astype(int)
        t = np.clip(((case.x - ax) * (bx - ax) + (case.y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2), 0, 1)
        margin = min(margin, np.min(np.hypot(case.x - ax - t * (bx - ax), case.y - ay - t * (by - ay))))
    return winding != 0, margin


def shoelace(points):
    return abs(sum(ax * by - bx * ay for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]))) / 2


def shapes(case):
    """(label, tool, points, mask, area in mm² or px²) for one image, scaled to its size."""
    s = case.values.shape[1] / 128
    sx, sy = case.size

    def p(*xy):
        return [(x * s, y * s) for x, y in xy]

    ellipse = p((30.3, 40.7), (90.6, 75.2))
    circle = p((64.2, 60.3), (84.5, 67.4))
    r = math.hypot((circle[1][0] - circle[0][0]) * sx, (circle[1][1] - circle[0][1]) * sy)
    cx, cy = circle[0]
    circle_mask = ((case.x - cx) * sx) ** 2 + ((case.y - cy) * sy) ** 2
    backwards = p((70.6, 52.4), (20.25, 30.75))
    edge = p((-10.3, -5.6), (20.4, 15.2))
    concave = p((20.3, 20.6), (100.7, 25.2), (60.4, 50.3), (105.2, 95.8), (30.6, 110.1), (45.1, 60.9))
    # A figure eight whose diagonals cross at its centre: two triangles of opposite turn.
    (a, b), (c, e) = p((30.3, 30.6), (90.7, 100.2))
    eight = [(a, b), (c, e), (c, b), (a, e)]
    middle = ((a + c) / 2, (b + e) / 2)
    eight_area = shoelace([(a, b), middle, (a, e)]) + shoelace([middle, (c, e), (c, b)])
    # A square with a hole: in along y = 60.2, round the inner square the other way, out again.
    ring = p((15.3, 15.6), (110.2, 15.6), (110.2, 112.3), (15.3, 112.3), (15.3, 60.2),
             (45.7, 60.2), (45.7, 90.4), (85.1, 90.4), (85.1, 35.8), (45.7, 35.8), (45.7, 60.2), (15.3, 60.2))
    ring_area = shoelace(ring[:4]) - shoelace(ring[6:10])
    box_area = lambda q: abs(q[1][0] - q[0][0]) * abs(q[1][1] - q[0][1]) * sx * sy
    return [
        ("ellipse", "EllipticalROI", ellipse, ellipse_mask(case, ellipse),
         math.pi * abs(ellipse[1][0] - ellipse[0][0]) / 2 * sx * abs(ellipse[1][1] - ellipse[0][1]) / 2 * sy),
        ("circle", "CircleROI", circle, (circle_mask <= r * r, np.min(np.abs(circle_mask / (r * r) - 1))), math.pi * r * r),
        ("rectangle backwards", "RectangleROI", backwards, rectangle_mask(case, backwards), box_area(backwards)),
        ("rectangle over the edge", "RectangleROI", edge, rectangle_mask(case, edge), box_area(edge)),
        ("concave outline", "PlanarFreehandROI", concave, winding_mask(case, concave), shoelace(concave) * sx * sy),
        ("figure eight", "PlanarFreehandROI", eight, winding_mask(case, eight), eight_area * sx * sy),
        ("ring", "PlanarFreehandROI", ring, winding_mask(case, ring), ring_area * sx * sy),
    ]


def measure(case, tool, points):
    done = run("measure", "--series", case.series, "--image", case.image, "--tool", tool,
               "--points", " ".join(f"{x!r},{y!r}" for x, y in points), "--profile", profile)
    if done.returncode != 0:
        failures.append(f"{case.name}, {tool}: status {done.returncode}: {done.stderr.strip()}")
        return None
    return json.loads(done.stdout)


def check_shapes(case):
    for label, tool, points, (mask, margin), area in shapes(case):
        where = f"{case.name}, {label}"
        if margin < 1e-6:
            failures.append(f"{where}: the fixture has a pixel centre on the boundary ({margin})")
        got = measure(case, tool, points)
        if got is None:
            continue
        s = got["statistics"]
        inside = case.values[mask]
        want = {"count": inside.size, "mean": inside.mean(), "stdDev": inside.std(),
                "min": inside.min(), "max": inside.max(), "area": area}
        for key, value in want.items():
            if not close(s.get(key), float(value)):
                failures.append(f"{where}: {key} {s.get(key)!r}, numpy {value!r}")
        if s.get("modalityUnit") != case.unit:
            failures.append(f"{where}: unit {s.get('modalityUnit')!r}, want {case.unit}")


def line_case(case, tool, points, want_stats, want_lines):
    got = measure(case, tool, points)
    if got is None:
        return
    for key, value in want_stats.items():
        have = got["statistics"].get(key)
        if not (close(have, value) if isinstance(value, float) else have == value):
            failures.append(f"{case.name}, {tool}: {key} {have!r}, want {value!r}")
    if want_lines is not None and got["textLines"] != want_lines:
        failures.append(f"{case.name}, {tool}: lines {got['textLines']}, want {want_lines}")


with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    files = work / "files"
    files.mkdir()
    profile = work / "profile"

    ct = pydicom.dcmread(CT_SMALL)
    shutil.copy(CT_SMALL, files / "ct.dcm")

    def variant(name, change):
        d = pydicom.dcmread(CT_SMALL)
        d.StudyInstanceUID, d.SeriesInstanceUID = pydicom.uid.generate_uid(), pydicom.uid.generate_uid()
        d.SOPInstanceUID = d.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
        change(d)
        d.save_as(files / f"{name}.dcm")
        return d

    def non_square(d):
        d.PixelSpacing = [0.5, 0.8]  # between rows, between columns

    def no_spacing(d):
        for keyword in ("PixelSpacing", "ImagerPixelSpacing"):
            if keyword in d:
                delattr(d, keyword)

    skewed, unspaced = variant("non-square", non_square), variant("no-spacing", no_spacing)
    # Values from a non-linear Modality LUT Sequence in place of the rescale.
    lut = modality_lut_variant.ct_small_with_modality_lut()
    lut.save_as(files / "modality-lut.dcm")
    lut_values = modality_lut_variant.modality_values(pydicom.dcmread(files / "modality-lut.dcm"))

    # The phantom's PT series down to z = -440 (heart, lungs and lesions); the viewer orders PT
    # slices by slice location, from the top.
    subprocess.run([phantom, "--out", work / "phantom", "--ct-slices", "0", "--pt-size", "64", "--pt-slices", "86"],
                   check=True, capture_output=True)
    pt_slices = sorted((pydicom.dcmread(f) for f in (work / "phantom").glob("PT*.dcm")),
                       key=lambda d: -float(d.SliceLocation))
    pt_image = 85
    pt = pt_slices[pt_image - 1]
    stored = pt.pixel_array.astype(np.float64) * float(pt.RescaleSlope) + float(pt.RescaleIntercept)
    pt_values = (stored * suv_factor(pt)).astype(np.float32).astype(np.float64)  # loaded as float SUV

    done = run("import", files, work / "phantom", "--profile", profile)
    if done.returncode != 0:
        sys.exit(f"import: status {done.returncode}: {done.stdout}{done.stderr}")

    spacing = tuple(map(float, ct.PixelSpacing))
    cases = {
        "CT": Case("CT", ct, ct_values(ct), "HU", (spacing[1], spacing[0])),
        "PT": Case("PT", pt, pt_values, "SUV", (float(pt.PixelSpacing[1]), float(pt.PixelSpacing[0])), pt_image),
        "non-square": Case("non-square", skewed, ct_values(skewed), "HU", (0.8, 0.5)),
        "no spacing": Case("no spacing", unspaced, ct_values(unspaced), "HU", (1.0, 1.0)),
        "modality LUT": Case("modality LUT", lut, lut_values, "HU", (spacing[1], spacing[0])),
    }
    for case in cases.values():
        check_shapes(case)

    # Lengths by Pythagoras in millimetres (pixels without spacing); a probe reads column x, row y.
    for case in cases.values():
        sx, sy = case.size
        unit = "px" if case.name == "no spacing" else "mm"
        length = math.hypot(30.5 * sx, 41.25 * sy)
        line_case(case, "Length", [(10.25, 20.5), (40.75, 61.75)], {"length": length, "unit": unit},
                  [f"LDi:{length:.2f} {unit}"])
        line_case(case, "Probe", [(30.9, 33.2)], {"column": 30, "row": 33, "value": float(case.values[33, 30])}, None)

    # Angles in millimetres: 60° on non-square pixels is not 60° in pixels.
    sx, sy = cases["non-square"].size
    vertex = (60.3, 60.7)
    arm = (vertex[0] + 20 * math.cos(math.radians(60)) / sx, vertex[1] + 20 * math.sin(math.radians(60)) / sy)
    line_case(cases["non-square"], "Angle", [(vertex[0] + 10, vertex[1]), vertex, arm], {"angle": 60.0}, ["60.00°"])

    # The ellipse's lines: area, mean, max and standard deviation; a measured zero shows as 0.00.
    for name in ("CT", "no spacing"):
        case = cases[name]
        _, _, points, (mask, _), area = shapes(case)[0]
        v = case.values[mask]
        area_unit = "px²" if name == "no spacing" else "mm²"
        line_case(case, "EllipticalROI", points, {},
                  [f"Area: {area:.2f} {area_unit}", f"Mean: {v.mean():.2f} HU", f"Max: {v.max():.2f} HU",
                   f"Std Dev: {v.std():.2f} HU"])
    # The PT image's corner lies outside the body: SUV 0 throughout.
    if pt_values[1:6, 1:9].any():
        failures.append("the PT fixture's corner is not empty")
    area = math.pi * 3.7 * 2.6 * cases["PT"].size[0] * cases["PT"].size[1]
    line_case(cases["PT"], "EllipticalROI", [(1.3, 1.2), (8.7, 6.4)], {"mean": 0.0},
              [f"Area: {area:.2f} mm²", "Mean: 0.00 SUV", "Max: 0.00 SUV", "Std Dev: 0.00 SUV"])

    # Refusals: each names its problem on standard error, exits non-zero and prints nothing else.
    # The profile stands before the command here, after it in the measurements above.
    refusals = [
        (["--series", "1.2.3.4", "--tool", "Length", "--points", "1,2 3,4"], "no series 1.2.3.4 in the store"),
        (["--tool", "Ruler", "--points", "1,2 3,4"], "no tool Ruler"),
        (["--tool", "WindowLevel", "--points", "1,2 3,4"], "WindowLevel makes no annotations"),
        (["--tool", "Magnify", "--points", "1,2"], "Magnify makes no annotations"),
        (["--tool", "DragProbe", "--points", "1,2"], "DragProbe makes no annotations"),
        (["--tool", "Length", "--points", "1,2 3,4 5,6"], "Length takes 2 points, not 3"),
        (["--tool", "ArrowAnnotate", "--points", "1,2"], "ArrowAnnotate takes 2 points, not 1"),
        (["--tool", "Bidirectional", "--points", "1,2 3,4"], "Bidirectional takes 4 points, not 2"),
        (["--tool", "CircleROI", "--points", "1,2 3,4 5,6"], "CircleROI takes 2 points, not 3"),
        (["--tool", "PlanarFreehandROI", "--points", "1,2 3,4"], "PlanarFreehandROI takes at least 3 points, not 2"),
        (["--tool", "Angle", "--points", "1,2 3,4"], "Angle takes 3 points, not 2"),
        (["--tool", "CobbAngle", "--points", "1,2 3,4 5,6"], "CobbAngle takes 4 points, not 3"),
        (["--tool", "Probe", "--points", "1,2 3,4"], "Probe takes 1 point, not 2"),
        (["--tool", "Length", "--points", "1,2 3;4"], 'cannot read "3;4"'),
        (["--tool", "Length", "--points", "1,2,3 4,5"], 'cannot read "1,2,3"'),
        (["--tool", "Length", "--points", "nan,2 4,5"], 'cannot read "nan,2"'),
        # Finite but far beyond any image: lengths and areas would overflow to infinity, a probe's
        # column past an int.
        (["--tool", "Length", "--points", "1e308,0 -1e308,0"], '"1e308,0" lies too far from the image'),
        (["--tool", "Probe", "--points", "3e9,1"], '"3e9,1" lies too far from the image'),
        (["--tool", "Probe", "--points", " "], "--points needs at least one point"),
        (["--tool", "Length", "--points", "1,2 3,4", "--image", "0"], "--image must be between 1 and 1"),
        (["--tool", "Length", "--points", "1,2 3,4", "--image", "2"], "--image must be between 1 and 1"),
        (["--tool", "Length", "--points", "1,2 3,4", "--image", "one"], '--image needs a whole number, not "one"'),
        (["--tool", "Length"], "measure needs --series, --tool and --points"),
        (["--tool", "Length", "--points", "1,2 3,4", "--colour", "red"], "unknown option --colour"),
        (["--tool", "Length", "--points"], "--points needs a value"),
        (["--tool", "Length", "--points", "1,2", "3,4"], 'unexpected "3,4" (the points go in one argument'),
    ]
    for args, message in refusals:
        # A later --series stands in for the first.
        done = run("--profile", profile, "measure", "--series", ct.SeriesInstanceUID, *args)
        if done.returncode <= 0 or message not in done.stderr or done.stdout:
            failures.append(f"{args}: status {done.returncode}, stderr {done.stderr.strip()!r}, wanted {message!r}")

for f in failures:
    print("FAIL", f)
print(f"{len(failures)} failures" if failures else "measurements match numpy")
sys.exit(1 if failures else 0)
