#!/usr/bin/env python3
"""tavorin-cli measurements export, end to end, on a saved report of real measurements.

A fresh profile holds the phantom (a CT and a PT series) and pydicom's CT_small (another
patient). Every tool measures with `tavorin-cli measure`; its statistics become a saved report
(written into the store's table as the viewer saves it). Then:
- the CSV has one row per listed measurement, the statistics as the panel writes them (two
  decimals) with their units, and the remark quoted;
- the SR passes dsrdump, holds each value at full precision with its UCUM unit and the image it
  is measured on; dciodvfy finds no error in an SR on CT_small's valid UIDs;
- measurements on two patients are refused, and no file is left behind;
- the SR imported back into the profile is kept as a non-image object: the tree still lists the
  image series as before, the store checks clean, and the export still works;
- a file whose UIDs and description start formulas exports them as values;
- outlines at the point limit and beyond it (an old report, thinned) make an SR whose GraphicData
  keeps its explicit length, which dsrdump and dciodvfy read.
usage: measurement_export_cli_test.py TAVORIN-CLI TAVORIN-PHANTOM
"""
import csv
import io
import json
import math
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import pydicom

cli, phantom = sys.argv[1], sys.argv[2]
CT_SMALL = pathlib.Path("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    return subprocess.run([cli, *map(str, args), "--profile", profile], capture_output=True, text=True)


def measure(series, tool, points, image=1):
    out = run("measure", "--series", series, "--image", image, "--tool", tool, "--points", points)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def save_report(measurements):
    with sqlite3.connect(pathlib.Path(profile) / "DicomDB") as db:
        db.execute("DELETE FROM measurementReport")
        db.execute("INSERT INTO measurementReport (saveTime, measurements) VALUES (?, ?)",
                   ("2026-01-01 10:00:00", json.dumps(measurements)))


def entry(number, result, remark=None, visible=True):
    return {"uid": f"6f1c0a52-8d3e-4f7a-9b21-{number:012d}",
            "annotationData": {"referencedImageId": result["imageId"], "referencedImageIdEscaped": True,
                               "FrameOfReferenceUID": "", "toolName": result["tool"],
                               "imagePoints": result["points"], "cachedStat": result["statistics"]},
            "instanceData": {"SeriesNumber": 1, "InstanceNumber": 1},
            "visible": visible, "locked": False, "remark": remark}


def series_list():
    out = run("tree")
    assert out.returncode == 0, out.stderr
    return [(study["StudyInstanceUID"], s["SeriesInstanceUID"], s["Modality"], s["imageCount"])
            for study in json.loads(out.stdout) for s in study["series"]]


work = pathlib.Path(tempfile.mkdtemp())
try:
    profile = str(work / "profile")
    subprocess.run([phantom, "--out", work / "phantom", "--ct-size", "64", "--ct-slices", "2", "--pt-size", "32",
                    "--pt-slices", "2"], check=True, capture_output=True)
    shutil.copy(CT_SMALL, work / "phantom")
    out = run("import", work / "phantom")
    assert out.returncode == 0, out.stdout + out.stderr
    series = series_list()
    ct = next(s[1] for s in series if s[2] == "CT" and s[0] == "14884")
    pt = next(s[1] for s in series if s[2] == "PT")
    small = pydicom.dcmread(CT_SMALL).SeriesInstanceUID

    tools = [("Length", ct, "10.5,10.5 40.5,30.5"), ("Bidirectional", ct, "10,20 40,20 25,10 25,30"),
             ("EllipticalROI", ct, "10,10 40,30"), ("RectangleROI", ct, "5,5 30,40"),
             ("CircleROI", ct, "32,32 40,36"), ("PlanarFreehandROI", ct, "5,5 40,5 40,40 5,40"),
             ("Probe", pt, "16.5,16.5"), ("Angle", ct, "0,0 20,0 20,20"), ("CobbAngle", ct, "0,0 20,0 0,10 20,25"),
             ("ArrowAnnotate", ct, "30,30 50,50")]
    results = [measure(s, tool, points) for tool, s, points in tools]
    remark = '右肺, "结节"\nsecond line'
    report = [entry(i, r, remark if i == 0 else f"note {i}") for i, r in enumerate(results)]
    report.append(entry(99, results[0], "not listed", visible=False))
    save_report(report)

    # CSV: a row per listed measurement, numbers as the panel writes them.
    out = run("measurements", "export", "--format", "csv", "--out", work / "m.csv")
    check(out.returncode == 0 and "exported 10 measurements" in out.stdout, f"csv export: {out.stdout}{out.stderr}")
    raw = (work / "m.csv").read_bytes()
    check(raw.startswith(b"\xef\xbb\xbf"), "the CSV starts with a byte order mark")
    rows = list(csv.DictReader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
    check(len(rows) == 10, f"{len(rows)} CSV rows")
    units = {"length": "unit", "width": "unit", "radius": "radiusUnit", "area": "areaUnit", "mean": "modalityUnit",
             "stdDev": "modalityUnit", "min": "modalityUnit", "max": "modalityUnit", "value": "modalityUnit"}
    for row, result in zip(rows, results):
        stats = result["statistics"]
        check(row["tool"] == result["tool"], f"row of {result['tool']}")
        check(row["SOPInstanceUID"] in result["imageId"] and row["frame"] == "1", f"{row['tool']}: image {row}")
        for key, unit_key in units.items():
            want = f"{stats[key]:.2f}" if key in stats else ""
            check(row[key] == want, f"{row['tool']} {key}: {row[key]!r}, want {want!r}")
            column = {"unit": "lengthUnit", "radiusUnit": "lengthUnit"}.get(unit_key, unit_key)
            if want:
                check(row[column] == stats[unit_key], f"{row['tool']} {key} unit {row[column]!r}")
        want = f"{stats['angle']:.2f}" if "angle" in stats else ""
        check(row["angle"] == want and row["angleUnit"] == ("deg" if want else ""), f"{row['tool']} angle {row}")
    check(rows[0]["remark"] == remark, f"remark read back as {rows[0]['remark']!r}")

    # SR: readable, every value at full precision with its unit, on its image.
    sr = work / "m.dcm"
    out = run("measurements", "export", "--format", "sr", "--out", sr)
    check(out.returncode == 0, f"sr export: {out.stdout}{out.stderr}")
    dump = subprocess.run(["dsrdump", "-Ee", "-Ec", sr], capture_output=True, text=True)
    check(dump.returncode == 0 and "E: " not in dump.stdout + dump.stderr, f"dsrdump: {dump.stderr}")
    d = pydicom.dcmread(sr)
    check(d.SOPClassUID == "1.2.840.10008.5.1.4.1.1.88.34", f"SOP class {d.SOPClassUID}")
    check(d.PatientID == "PHANTOM-14884" and d.StudyInstanceUID == "14884", "patient and study of the images")
    groups = [g for c in d.ContentSequence if c.ConceptNameCodeSequence[0].CodeValue == "126010"
              for g in c.ContentSequence]
    check(len(groups) == 10, f"{len(groups)} measurement groups")

    def nums(group):
        for item in group.ContentSequence:
            if item.ValueType == "NUM":
                mv = item.MeasuredValueSequence[0]
                refs = [img.ReferencedSOPSequence[0].ReferencedSOPInstanceUID
                        for sc in item.ContentSequence for img in sc.ContentSequence]
                yield float(mv.FloatingPointValue), mv.MeasurementUnitsCodeSequence[0].CodeValue, refs

    ucum = {"mm": "mm", "mm²": "mm2", "HU": "[hnsf'U]", "SUV": "{SUVbw}g/ml", "raw": "1"}
    for group, result in zip(groups, results):
        stats = result["statistics"]
        sop = result["imageId"].split("/")[-1].split("?")[0]
        found = list(nums(group))
        wanted = [(stats[k], ucum[stats[u]]) for k, u in units.items() if k in stats]
        if "angle" in stats:
            wanted.append((stats["angle"], "deg"))
        check([(v, unit) for v, unit, _ in found] == wanted, f"{result['tool']}: SR values {found}, want {wanted}")
        check(all(refs and set(refs) == {sop} for _, _, refs in found), f"{result['tool']}: regions on {sop}")

    # dciodvfy finds no error: in the phantom's SR but for the phantom's own UID root "14884", in
    # an SR of CT_small (whose UIDs are valid) none at all.
    save_report([entry(1, measure(small, "Length", "10,10 50,40")), entry(2, measure(small, "EllipticalROI", "20,20 60,50"))])
    out = run("measurements", "export", "--format", "sr", "--out", work / "small.dcm")
    check(out.returncode == 0, f"CT_small sr export: {out.stderr}")
    if shutil.which("dciodvfy"):
        for path in (sr, work / "small.dcm"):
            v = subprocess.run(["dciodvfy", path], capture_output=True, text=True)
            lines = (v.stdout + v.stderr).splitlines()
            errors = [line for line in lines if line.startswith("Error") and 'UID - "14884' not in line]
            check(not errors, f"dciodvfy {path.name}: {errors}")
            print(f"dciodvfy {path.name} warnings:", sorted({line for line in lines if line.startswith("Warning")}))
    else:
        check(False, "dciodvfy is missing: install the dicom3tools package")

    # Two patients: refused, nothing written.
    save_report([entry(1, results[0]), entry(2, measure(small, "Length", "10,10 50,40"))])
    out = run("measurements", "export", "--format", "sr", "--out", work / "two.dcm")
    check(out.returncode == 1 and "different patients" in out.stderr, f"two patients: {out.stderr}")
    check(not (work / "two.dcm").exists(), "a refused export leaves no file")

    # The SR imported back: kept as an object without images; the tree lists the images as before.
    before = [s for s in series_list() if s[3] > 0]
    out = run("import", sr)
    print("re-import:", out.stdout.strip().splitlines()[-1])
    check(out.returncode == 0 and "stored 1 of 1 files, 0 failed" in out.stdout, f"SR import: {out.stdout}")
    after = series_list()
    check([s for s in after if s[3] > 0] == before, f"image series after the import: {after}")
    check(all(s[3] == 0 for s in after if s not in before), f"the SR shows no images: {after}")
    out = run("check")
    check(out.returncode == 0, f"store check after the import: {out.stdout}")
    save_report(report)
    out = run("measurements", "export", "--format", "csv", "--out", work / "again.csv")
    check(out.returncode == 0 and (work / "again.csv").read_bytes() == raw, "the export after the import is the same")

    # Text of an imported file that a spreadsheet would run: a series description and UIDs that
    # start a formula, a remark too; each lands as a value, and a negative mean stays a number.
    d = pydicom.dcmread(CT_SMALL)
    d.SeriesDescription = "=cmd|' /C calc'!A0"
    d.StudyInstanceUID, d.SeriesInstanceUID, d.SOPInstanceUID = "=1+2", "+7.8", "@SUM(A1)"
    d.save_as(work / "formula.dcm")
    out = run("import", work / "formula.dcm")
    check(out.returncode == 0, f"formula import: {out.stdout}{out.stderr}")
    probe = measure("+7.8", "EllipticalROI", "20,20 60,50")
    probe["statistics"]["mean"] = -12.5
    save_report([entry(1, probe, "-x\t=HYPERLINK(1)\x01")])
    out = run("measurements", "export", "--format", "csv", "--out", work / "formula.csv")
    check(out.returncode == 0, f"formula csv export: {out.stdout}{out.stderr}")
    rows = list(csv.DictReader(io.StringIO((work / "formula.csv").read_bytes().decode("utf-8-sig"), newline="")))
    check(len(rows) == 1, f"{len(rows)} formula rows")
    if rows:
        row = rows[0]
        check((row["StudyInstanceUID"], row["SeriesInstanceUID"], row["SOPInstanceUID"]) == ("'=1+2", "'+7.8", "'@SUM(A1)"),
              f"UIDs of the formula file: {row}")
        check(row["remark"] == "'-x=HYPERLINK(1)", f"formula remark {row['remark']!r}")
        check(row["mean"] == "-12.50", f"negative mean {row['mean']!r}")
        starts = [v for v in row.values() if v and v[0] in "=+-@" and not re.fullmatch(r"-[0-9]+\.[0-9]+", v)]
        check(not starts and not any(ord(c) < 0x20 for v in row.values() for c in v), f"a field starts a formula: {starts}")

    # Outlines of a report saved before drawing was bounded: one at the most points an annotation
    # holds (8,000) and one of 20,000, thinned to it. The SR holds each closed outline in one
    # GraphicData that keeps its FL length field (64 KiB at most), and the validators read it.
    limit = 8000
    traced = measure(small, "PlanarFreehandROI", "20,20 100,20 100,100")

    def wavy(n):
        return [[64 + (45 + 15 * math.sin(60 * a)) * math.cos(a), 64 + (45 + 15 * math.sin(60 * a)) * math.sin(a)]
                for a in (2 * math.pi * i / n for i in range(n))]

    save_report([entry(i, dict(traced, points=wavy(n))) for i, n in enumerate((limit, 20000))])
    out = run("measurements", "export", "--format", "sr", "--out", work / "outline.dcm")
    check(out.returncode == 0 and "exported 2 measurements" in out.stdout, f"outline sr export: {out.stdout}{out.stderr}")
    d = pydicom.dcmread(work / "outline.dcm")
    outlines = [region for c in d.ContentSequence if c.ConceptNameCodeSequence[0].CodeValue == "126010"
                for g in c.ContentSequence for item in g.ContentSequence if item.ValueType == "NUM"
                for region in item.ContentSequence if region.ValueType == "SCOORD"]
    vrs = {item["GraphicData"].VR for item in outlines}
    counts = sorted({len(item.GraphicData) // 2 for item in outlines})
    print("outline GraphicData:", vrs, counts)
    check(vrs == {"FL"} and counts == [limit + 1], f"outline GraphicData {vrs} of {counts} points")
    dump = subprocess.run(["dsrdump", "-Ee", "-Ec", work / "outline.dcm"], capture_output=True, text=True)
    check(dump.returncode == 0 and "E: " not in dump.stdout + dump.stderr, f"dsrdump of the outlines: {dump.stderr[:500]}")
    if shutil.which("dciodvfy"):
        v = subprocess.run(["dciodvfy", work / "outline.dcm"], capture_output=True, text=True)
        errors = [line for line in (v.stdout + v.stderr).splitlines() if line.startswith("Error")]
        check(not errors, f"dciodvfy of the outlines: {errors}")
finally:
    shutil.rmtree(work, ignore_errors=True)

sys.exit(1 if failures else 0)
