#!/usr/bin/python3
"""Images rendered by `tavorin-cli render` (a stack viewport off screen, canvas the size of the
image) against references computed here from pydicom's pixels with the linear VOI function of
DICOM PS3.3 C.11.2.1.2: grey levels within one, and exact wherever the formula's value is well clear
of a rounding boundary (so that a shift of the centre by half a level is seen), MONOCHROME1 inverted, colour as stored, "X Ray"
showing air white, "Hot Iron" stretched over the window.

usage: render_reference_test.py TAVORIN_CLI
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from PIL import Image

CLI = sys.argv[1]
FILES = '/usr/lib/python3/dist-packages/pydicom/data/test_files'
# Hot Iron at i = 0, 32, ..., 224, 255 (8-bit red, green, blue).
HOT_IRON = [(1, 1, 4), (1, 1, 127), (1, 1, 254), (123, 1, 131), (250, 1, 4), (254, 123, 1), (254, 250, 1),
            (254, 254, 125), (254, 254, 245)]
failures = []


def voi(values, center, width):
    lo, hi = center - 0.5 - (width - 1) / 2, center - 0.5 + (width - 1) / 2
    return np.where(values <= lo, 0.0, np.where(values > hi, 255.0, ((values - (center - 0.5)) / (width - 1) + 0.5) * 255))


def modality(ds):
    return ds.pixel_array.astype(float) * float(ds.get('RescaleSlope', 1)) + float(ds.get('RescaleIntercept', 0))


def render(profile, series, size, *options):
    out = os.path.join(profile, 'out.png')
    result = subprocess.run([CLI, '--profile', profile, 'render', '--series', series, '--size', f'{size[0]}x{size[1]}',
                             '--out', out, *options], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return np.asarray(Image.open(out).convert('RGB')).astype(float)


def check(name, got, want, tolerance):
    worst = float(np.abs(got - want).max())
    if worst > tolerance:
        failures.append(f'{name}: differs by up to {worst} (bound {tolerance})')
    else:
        print(f'ok {name} (max diff {worst:g})')


def check_exact(name, got, unrounded):
    """Grey levels where the formula's value lies at least 0.2 from a rounding boundary: any sound
    rounding gives the nearest level there, so they must match exactly. At width 400 a shift of
    the centre by half a level moves the value by 0.32 and turns over some of them."""
    clear = np.abs(unrounded - np.floor(unrounded) - 0.5) >= 0.2
    wrong = int((got[clear] != np.round(unrounded[clear])).sum())
    if wrong:
        failures.append(f'{name}: {wrong} of {int(clear.sum())} pixels clear of a rounding boundary are not the nearest level')
    else:
        print(f'ok {name}: exact at {int(clear.sum())} pixels clear of a rounding boundary')


def imported(tmp, name, path):
    profile = os.path.join(tmp, name)
    subprocess.run([CLI, '--profile', profile, 'import', path], check=True, capture_output=True)
    tree = json.loads(subprocess.run([CLI, '--profile', profile, 'tree'], check=True, capture_output=True, text=True).stdout)
    return profile, tree[0]['series'][0]['SeriesInstanceUID']


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ct = pydicom.dcmread(os.path.join(FILES, 'CT_small.dcm'))
        values = modality(ct)
        size = (ct.Columns, ct.Rows)
        profile, series = imported(tmp, 'ct', os.path.join(FILES, 'CT_small.dcm'))

        # No window in the file: the image's own value range.
        low, high = values.min(), values.max()
        unrounded = voi(values, (low + high) / 2, high - low)
        got = render(profile, series, size)
        check('CT, its own range', got, np.repeat(np.round(unrounded)[..., None], 3, axis=2), 1)
        check_exact('CT, its own range', got[..., 0], unrounded)
        unrounded = voi(values, 40, 400)
        grey = np.repeat(np.round(unrounded)[..., None], 3, axis=2)
        got = render(profile, series, size, '--window', '40,400')
        check('CT, centre 40 width 400', got, grey, 1)
        check_exact('CT, centre 40 width 400', got[..., 0], unrounded)

        xray = render(profile, series, size, '--window', '40,400', '--colormap', 'X Ray')
        check('CT in X Ray is the grey image turned over', xray, 255 - grey, 1)
        air = values <= 40 - 0.5 - 399 / 2
        if not air.any() or not (xray[air] == 255).all():
            failures.append('X Ray: air is not white')

        # Hot Iron: the table's colour at the VOI output of each pixel.
        positions = [0, 32, 64, 96, 128, 160, 192, 224, 255]
        table = np.array([[np.interp(i, positions, [c[k] for c in HOT_IRON]) for k in range(3)] for i in range(256)])
        index = np.clip(np.round(voi(values, 40, 400)), 0, 255).astype(int)
        check('CT in Hot Iron over the window', render(profile, series, size, '--window', '40,400', '--colormap', 'hot_iron'),
              np.round(table[index]), 2)
        # The labels the viewer lists name the same maps, in any case; an unknown name is refused with the list.
        by_key = render(profile, series, size, '--window', '40,400', '--colormap', 'hot_iron')
        by_grey_key = render(profile, series, size, '--window', '40,400', '--colormap', 'Grayscale')
        for label in ('Hot Iron', 'hot iron', 'GRAYSCALE'):
            want = by_key if label != 'GRAYSCALE' else by_grey_key
            if not np.array_equal(render(profile, series, size, '--window', '40,400', '--colormap', label), want):
                failures.append(f'--colormap {label!r} does not draw its map')
        refused = subprocess.run([CLI, '--profile', profile, 'render', '--series', series, '--size', '8x8', '--out',
                                  os.path.join(profile, 'refused.png'), '--colormap', 'Magma'], capture_output=True, text=True)
        if refused.returncode != 2 or 'Hot Iron' not in refused.stderr:
            failures.append(f'an unknown colour map: status {refused.returncode}, {refused.stderr.strip()!r}')
        index = np.clip(np.round(voi(values, 600, 800)), 0, 255).astype(int)
        check('Hot Iron follows a new window', render(profile, series, size, '--window', '600,800', '--colormap', 'hot_iron'),
              np.round(table[index]), 2)

        # MONOCHROME1: low values bright.
        mr = pydicom.dcmread(os.path.join(FILES, 'MR_small.dcm'))
        mono1 = copy.deepcopy(mr)
        mono1.PhotometricInterpretation = 'MONOCHROME1'
        mono1.SOPInstanceUID = mono1.SOPInstanceUID + '.1'
        mono1.SeriesInstanceUID = mono1.SeriesInstanceUID + '.1'
        path = os.path.join(tmp, 'mono1.dcm')
        mono1.save_as(path)
        profile, series = imported(tmp, 'mono1', path)
        values = modality(mono1)
        c, w = float(mono1.WindowCenter), float(mono1.WindowWidth)
        unrounded = voi(values, c, w)
        want = 255 - np.repeat(np.round(unrounded)[..., None], 3, axis=2)
        got = render(profile, series, (mr.Columns, mr.Rows))
        check('MONOCHROME1 is shown inverted', got, want, 1)
        check_exact('MONOCHROME1 is shown inverted', 255 - got[..., 0], unrounded)

        # Colour as stored.
        rgb = pydicom.dcmread(os.path.join(FILES, 'ExplVR_BigEnd.dcm'))
        profile, series = imported(tmp, 'rgb', os.path.join(FILES, 'ExplVR_BigEnd.dcm'))
        check('RGB as stored', render(profile, series, (rgb.Columns, rgb.Rows)), rgb.pixel_array.astype(float), 0)
    for failure in failures:
        print('FAIL', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
