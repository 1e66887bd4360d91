#!/usr/bin/env python3
"""tavorin-cli suv against factors computed by hand from the files' tags.

The phantom's PT series and variants of it made with pydicom (a female patient, acquisitions
earlier than the series time, no patient size, counts as units) are given to `suv` as files and,
once imported, as a stored series. Every factor must equal the hand computation to 1e-9
relative, absent factors must be absent, and a series without SUV must say why.
usage: suv_cli_test.py TAVORIN-CLI TAVORIN-PHANTOM
"""
import datetime
import json
import math
import pathlib
import subprocess
import sys
import tempfile

import pydicom

cli, phantom = sys.argv[1], sys.argv[2]
failures = []


def run(*args, check=True):
    done = subprocess.run([cli, *map(str, args)], capture_output=True, text=True)
    if check and done.returncode != 0:
        sys.exit(f"tavorin-cli {' '.join(map(str, args))}: status {done.returncode}: {done.stderr}")
    return done


def instant(date, time):
    time = time.split(".")
    whole = time[0].ljust(6, "0")
    fraction = float("0." + time[1]) if len(time) > 1 else 0.0
    moment = datetime.datetime.strptime(date + whole, "%Y%m%d%H%M%S")
    return moment.timestamp() + fraction


def by_hand(datasets):
    """The factors of one series' files, from the textbook formulas."""
    first = datasets[0]
    info = first.RadiopharmaceuticalInformationSequence[0]
    dose, half_life = float(info.RadionuclideTotalDose), float(info.RadionuclideHalfLife)
    series = instant(first.SeriesDate, first.SeriesTime)
    acquisition = min(instant(d.AcquisitionDate, d.AcquisitionTime) for d in datasets)
    scan = series if series <= acquisition else acquisition
    if "RadiopharmaceuticalStartDateTime" in info:
        dt = info.RadiopharmaceuticalStartDateTime
        injection = instant(dt[:8], dt[8:])
    else:
        injection = instant(first.SeriesDate, info.RadiopharmaceuticalStartTime)
    decay = 1 / (dose * 2 ** (-(scan - injection) / half_life))
    w = float(first.PatientWeight)
    factors = {"suvbw": decay * w * 1000}
    h = float(first.get("PatientSize") or 0)
    if h:
        factors["suvbsa"] = decay * w ** 0.425 * (100 * h) ** 0.725 * 71.84
        sex = first.get("PatientSex")
        if sex in ("F", "M"):
            r, b = (w / (100 * h)) ** 2, w / h ** 2
            james = (1.07 * w - 148 * r) if sex == "F" else (1.1 * w - 120 * r)
            janma = 9270 * w / (8780 + 244 * b) if sex == "F" else 9270 * w / (6680 + 216 * b)
            factors["suvlbm"] = decay * james * 1000
            factors["suvlbmJanma"] = decay * janma * 1000
    return factors


def compare(case, answer, datasets, expected):
    got = {e["SOPInstanceUID"]: e for e in answer}
    for d in datasets:
        entry = got.get(d.SOPInstanceUID)
        if entry is None:
            failures.append(f"{case}: no entry for {d.SOPInstanceUID}")
            continue
        if isinstance(expected, str):
            if expected not in entry.get("reason", ""):
                failures.append(f"{case}: wanted a reason with '{expected}', got {entry}")
            continue
        factors = {k: v for k, v in entry.items() if k.startswith("suv")}
        if set(factors) != set(expected):
            failures.append(f"{case}: factors {sorted(factors)}, by hand {sorted(expected)}")
        for name, value in expected.items():
            if name in factors and not math.isclose(factors[name], value, rel_tol=1e-9, abs_tol=0):
                failures.append(f"{case}: {name} {factors[name]!r}, by hand {value!r}")


with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    subprocess.run([phantom, "--out", work / "phantom", "--ct-size", "16", "--ct-slices", "1",
                    "--pt-size", "16", "--pt-slices", "4"], check=True, capture_output=True)
    originals = sorted((work / "phantom").glob("PT*.dcm"))

    def variant(name, change):
        folder = work / name
        folder.mkdir()
        series_uid = pydicom.uid.generate_uid()
        datasets = []
        for i, path in enumerate(originals):
            d = pydicom.dcmread(path)
            d.SeriesInstanceUID = series_uid
            d.SOPInstanceUID = d.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
            change(d, i)
            d.save_as(folder / path.name)
            datasets.append(d)
        return folder, datasets

    def female_early(d, i):
        d.PatientSex = "F"
        d.PatientWeight = "61.5"
        d.PatientSize = "1.62"
        d.AcquisitionTime = f"0958{10 + i:02d}.25"  # before the series time: the scan starts here
        del d.RadiopharmaceuticalInformationSequence[0].RadiopharmaceuticalStartDateTime

    def no_size(d, i):
        del d.PatientSize

    def counts(d, i):
        d.Units = "CNTS"

    cases = [("phantom", work / "phantom", [pydicom.dcmread(p) for p in originals], None)]
    for name, change, reason in [("female, early acquisitions", female_early, None),
                                 ("no patient size", no_size, None),
                                 ("counts", counts, "CNTS")]:
        folder, datasets = variant(name.replace(" ", "-").replace(",", ""), change)
        cases.append((name, folder, datasets, reason))

    profile = work / "profile"
    for name, folder, datasets, reason in cases:
        expected = reason or by_hand(datasets)
        files = sorted(folder.glob("PT*.dcm"))
        compare(name + " (files)", json.loads(run("suv", *files).stdout), datasets, expected)
        # The profile option after the command, as scripts write it.
        run("import", *files, "--profile", profile)
        stored = json.loads(run("suv", "--series", datasets[0].SeriesInstanceUID, "--profile", profile).stdout)
        compare(name + " (stored series)", stored, datasets, expected)
        if len(stored) != len(datasets):
            failures.append(f"{name}: {len(stored)} entries for {len(datasets)} instances")

    ct = json.loads(run("suv", *sorted((work / "phantom").glob("CT*.dcm"))).stdout)
    if not all("not a PT image" in e.get("reason", "") for e in ct):
        failures.append(f"CT files: {ct}")
    unknown = run("--profile", profile, "suv", "--series", "1.2.3.4", check=False)
    if unknown.returncode != 1 or "no series 1.2.3.4" not in unknown.stderr:
        failures.append(f"unknown series: status {unknown.returncode}: {unknown.stderr}")

for f in failures:
    print("FAIL", f)
print(f"{len(failures)} failures" if failures else "SUV factors match the hand computation")
sys.exit(1 if failures else 0)
