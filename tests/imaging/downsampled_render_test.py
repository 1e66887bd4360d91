#!/usr/bin/python3
"""A large image drawn smaller than its pixels (`tavorin-cli render`, a stack viewport off screen)
against the area average computed here: a 3340 x 2670 zone plate, whose rings run from flat at the
centre to two pixels a cycle at the corners, written with pydicom and windowed by the linear VOI
function of DICOM PS3.3 C.11.2.1.2; each canvas pixel must be the mean of the grey levels under
it, as the fitted image covers it. Sampling without a prefilter turns the fine rings into moire
(58 grey levels off on average at 409 x 512); drawn at 1:1 the picture is the formula's, exactly.

usage: downsampled_render_test.py TAVORIN_CLI
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from PIL import Image
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CLI = sys.argv[1]
COLUMNS, ROWS = 3340, 2670
CENTER, WIDTH = 2048.0, 4096.0
# Mean grey-level difference allowed from the area average, and the worst pixel.
MEAN_BOUND, WORST_BOUND = 0.5, 1.0
failures = []


def voi(values, center, width):
    lo, hi = center - 0.5 - (width - 1) / 2, center - 0.5 + (width - 1) / 2
    return np.where(values <= lo, 0.0, np.where(values > hi, 255.0, ((values - (center - 0.5)) / (width - 1) + 0.5) * 255))


def zone_plate():
    y, x = np.mgrid[0:ROWS, 0:COLUMNS].astype(float)
    r2 = (x - COLUMNS / 2) ** 2 + (y - ROWS / 2) ** 2
    # Local frequency k r / pi cycles per pixel: half a cycle per pixel at the farthest corner.
    k = 0.5 * np.pi / np.sqrt(r2.max())
    return np.round(2048 + 2000 * np.cos(k * r2)).astype(np.uint16)


def write(path, pixels):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(path, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.PatientName, ds.PatientID, ds.Modality = 'Zone^Plate', 'ZP1', 'OT'
    ds.SeriesNumber, ds.InstanceNumber = 1, 1
    ds.Rows, ds.Columns = ROWS, COLUMNS
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.PixelSpacing = [0.1, 0.1]
    ds.WindowCenter, ds.WindowWidth = CENTER, WIDTH
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def box(values, edges):
    """The mean of `values` (last axis: unit-wide pixels from 0) between consecutive `edges`, from
    the integral of the piecewise-constant signal."""
    n = values.shape[-1]
    integral = np.concatenate([np.zeros(values.shape[:-1] + (1,)), np.cumsum(values, axis=-1)], axis=-1)
    x = np.clip(edges, 0, n)
    k = np.minimum(np.floor(x).astype(int), n - 1)
    at = integral[..., k] + (x - k) * values[..., k]
    return (at[..., 1:] - at[..., :-1]) / np.maximum(x[1:] - x[:-1], 1e-12)


def area_average(grey, size):
    """The grey image fitted into `size` (square pixels: the same scale on both axes, centred) as
    the viewport draws it, each canvas pixel the mean over its footprint; NaN where the footprint
    is not wholly inside the image."""
    width, height = size
    scale = min(width / COLUMNS, height / ROWS)
    ox, oy = (width - COLUMNS * scale) / 2, (height - ROWS * scale) / 2
    xs = (np.arange(width + 1) - ox) / scale
    ys = (np.arange(height + 1) - oy) / scale
    mean = box(box(grey, xs).T, ys).T
    inside = ((ys[:-1] >= 0) & (ys[1:] <= ROWS))[:, None] & ((xs[:-1] >= 0) & (xs[1:] <= COLUMNS))[None, :]
    return np.where(inside, mean, np.nan)


def render(profile, series, size):
    out = os.path.join(profile, 'out.png')
    result = subprocess.run([CLI, '--profile', profile, 'render', '--series', series, '--size', f'{size[0]}x{size[1]}',
                             '--out', out], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return np.asarray(Image.open(out).convert('RGB')).astype(float)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pixels = zone_plate()
        path = os.path.join(tmp, 'zone.dcm')
        write(path, pixels)
        if not np.array_equal(pydicom.dcmread(path).pixel_array, pixels):
            failures.append('pydicom does not read back the zone plate written')
        profile = os.path.join(tmp, 'profile')
        subprocess.run([CLI, '--profile', profile, 'import', path], check=True, capture_output=True)
        tree = json.loads(subprocess.run([CLI, '--profile', profile, 'tree'], check=True, capture_output=True, text=True).stdout)
        series = tree[0]['series'][0]['SeriesInstanceUID']
        unrounded = voi(pixels.astype(float), CENTER, WIDTH)
        grey = np.round(unrounded)

        for size in ((409, 512), (1000, 700), (3000, 2670)):
            got = render(profile, series, size)
            want = area_average(grey, size)
            inside = ~np.isnan(want)
            if not (got[..., 0] == got[..., 1]).all() or not (got[..., 0] == got[..., 2]).all():
                failures.append(f'{size}: a grey image drawn small is not grey')
            diff = np.abs(got[..., 0][inside] - want[inside])
            name = f'{COLUMNS}x{ROWS} drawn at {size[0]}x{size[1]}'
            if diff.mean() > MEAN_BOUND or diff.max() > WORST_BOUND:
                failures.append(f'{name}: {diff.mean():.2f} grey levels off the area average on average, '
                                f'{diff.max():g} at worst (bounds {MEAN_BOUND}, {WORST_BOUND})')
            else:
                print(f'ok {name}: mean {diff.mean():.3f}, worst {diff.max():g} grey levels off the area average')

        # Drawn at its own size the picture is the formula's, untouched by any filter.
        got = render(profile, series, (COLUMNS, ROWS))[..., 0]
        wrong = int((got != grey).sum())
        if wrong:
            failures.append(f'1:1: {wrong} pixels are not the VOI formula\'s grey level')
        else:
            print('ok 1:1 is the VOI formula exactly')
    for failure in failures:
        print('FAIL', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
