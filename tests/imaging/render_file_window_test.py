#!/usr/bin/python3
"""The first window a file asks for, where it is not at the top level or not in the units shown:
images rendered by `tavorin-cli render` (the stack viewport, and the MPR view for volumes) against
the linear VOI function of DICOM PS3.3 C.11.2.1.2 computed here from pydicom's values, within one
grey level on 99 % of the pixels.

- An enhanced CT whose only window is in Shared Functional Groups > Frame VOI LUT Sequence (and a
  variant with a window per frame in its per-frame groups, which comes before the shared one).
- PET slices of the phantom with a window in Bq/ml at the top level, as scanners write it: the stack
  shows SUV, and the picture is still the one the window gives over the Bq/ml values.

usage: render_file_window_test.py TAVORIN_CLI TAVORIN_PHANTOM REAL_FILES_DIR
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from PIL import Image

CLI, PHANTOM, REAL_FILES = sys.argv[1:4]
failures = []


def voi(values, center, width):
    lo, hi = center - 0.5 - (width - 1) / 2, center - 0.5 + (width - 1) / 2
    return np.where(values <= lo, 0.0, np.where(values > hi, 255.0, ((values - (center - 0.5)) / (width - 1) + 0.5) * 255))


def imported(tmp, name, paths):
    profile = os.path.join(tmp, name)
    subprocess.run([CLI, '--profile', profile, 'import', *paths], check=True, capture_output=True)
    tree = json.loads(subprocess.run([CLI, '--profile', profile, 'tree'], check=True, capture_output=True, text=True).stdout)
    series = tree[0]['series'][0]
    return profile, series['SeriesInstanceUID'], series['imageIdList']


def render(profile, series, size, *options):
    out = os.path.join(profile, 'out.png')
    result = subprocess.run([CLI, '--profile', profile, 'render', '--series', series, '--size', f'{size[0]}x{size[1]}',
                             '--out', out, *map(str, options)], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return np.asarray(Image.open(out).convert('L')).astype(float)


def check(name, got, unrounded):
    diff = np.abs(got - np.round(unrounded))
    within = float((diff <= 1).mean())
    summary = f'mean {diff.mean():.2f}, max {diff.max():g} grey levels off; {within:.2%} within one'
    if within < 0.99:
        failures.append(f'{name}: {summary}')
    else:
        print(f'ok {name}: {summary}')


def enhanced_values(ds):
    """Modality values of every frame, with the rescale of the shared functional groups or else
    each frame's own."""
    shared = ds.SharedFunctionalGroupsSequence[0].get('PixelValueTransformationSequence')
    rescales = [shared[0] if shared else group.PixelValueTransformationSequence[0]
                for group in ds.PerFrameFunctionalGroupsSequence]
    return np.stack([frame.astype(float) * float(r.RescaleSlope) + float(r.RescaleIntercept)
                     for frame, r in zip(ds.pixel_array, rescales)])


def as_axial_canvas(ds, frame):
    """A frame as the axial MPR view shows it at one canvas pixel per voxel: patient left to the
    right, posterior down."""
    row = [float(v) for v in ds.SharedFunctionalGroupsSequence[0].PlaneOrientationSequence[0].ImageOrientationPatient]
    if row[0] < 0:
        frame = frame[:, ::-1]
    if row[4] < 0:
        frame = frame[::-1]
    return frame


def check_enhanced(tmp, name, ds, windows):
    """Stack images and MPR slices of an enhanced CT against the window each frame should get."""
    path = os.path.join(tmp, f'{name}.dcm')
    ds.save_as(path)
    profile, series, _ = imported(tmp, name, [path])
    values = enhanced_values(ds)
    size = (ds.Columns, ds.Rows)
    for k in range(int(ds.NumberOfFrames)):
        check(f'{name}, stack image {k}, window {windows[k]}', render(profile, series, size, '--image', k),
              voi(values[k], *windows[k]))
    # The volume takes the window of the series' first image; its frames lie foot to head.
    feet_first = np.argsort([float(f.PlanePositionSequence[0].ImagePositionPatient[2])
                             for f in ds.PerFrameFunctionalGroupsSequence])
    for k, frame in enumerate(feet_first):
        check(f'{name}, axial MPR slice {k}, window {windows[0]}',
              render(profile, series, size, '--mode', 'mpr', '--orientation', 'axial', '--slice', k),
              voi(as_axial_canvas(ds, values[frame]), *windows[0]))


def frame_voi(center, width):
    item = Dataset()
    item.WindowCenter = center
    item.WindowWidth = width
    return pydicom.Sequence([item])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ect = pydicom.dcmread(os.path.join(REAL_FILES, 'eCT_Supplemental.dcm'))
        shared = ect.SharedFunctionalGroupsSequence[0].FrameVOILUTSequence[0]
        assert 'WindowCenter' not in ect, 'the enhanced CT is meant to have no window at the top level'
        window = (float(shared.WindowCenter), float(shared.WindowWidth))
        check_enhanced(tmp, 'enhanced CT, shared window', ect, [window] * int(ect.NumberOfFrames))

        # A window of each frame's own: it comes before the shared one.
        per_frame = copy.deepcopy(ect)
        per_frame.SOPInstanceUID += '.1'
        per_frame.SeriesInstanceUID += '.1'
        windows = [(300.0, 1500.0), (-20.0, 300.0)]
        for group, (c, w) in zip(per_frame.PerFrameFunctionalGroupsSequence, windows):
            group.FrameVOILUTSequence = frame_voi(c, w)
        check_enhanced(tmp, 'enhanced CT, window per frame', per_frame, windows)

        # A rescale of each frame's own as well (enhanced MR and PET write them so): each frame
        # shows its window over its own modality values.
        rescaled = copy.deepcopy(per_frame)
        rescaled.SOPInstanceUID += '.2'
        rescaled.SeriesInstanceUID += '.2'
        del rescaled.SharedFunctionalGroupsSequence[0].PixelValueTransformationSequence
        for group, (slope, intercept) in zip(rescaled.PerFrameFunctionalGroupsSequence, [(1.0, -1024.0), (2.0, -2048.0)]):
            item = Dataset()
            item.RescaleSlope, item.RescaleIntercept, item.RescaleType = slope, intercept, 'HU'
            group.PixelValueTransformationSequence = pydicom.Sequence([item])
        check_enhanced(tmp, 'enhanced CT, window and rescale per frame', rescaled, windows)

        # PET slices through the trunk with a window in Bq/ml (the Modality LUT's output), as
        # scanners write it; each its own, narrower than the slice's values.
        folder = os.path.join(tmp, 'pt')
        subprocess.run([PHANTOM, '--out', folder, '--ct-slices', '0', '--pt-size', '64', '--pt-slices', '120'], check=True,
                       capture_output=True)
        kept = ['PT0071.dcm', 'PT0081.dcm', 'PT0101.dcm']
        by_uid = {}
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name not in kept:
                os.remove(path)
                continue
            ds = pydicom.dcmread(path)
            values = ds.pixel_array.astype(float) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
            center = int(values.max() * (0.2 + 0.1 * kept.index(name)))
            ds.WindowCenter, ds.WindowWidth = center, center
            ds.save_as(path)
            by_uid[ds.SOPInstanceUID] = (name, values, (center, center))
        factors = json.loads(subprocess.run([CLI, 'suv', os.path.join(folder, kept[0])],
                                            check=True, capture_output=True, text=True).stdout)
        if 'suvbw' not in json.dumps(factors):
            failures.append(f'the PET slices have no SUV factor, so the stack does not show SUV: {factors}')
        profile, series, image_ids = imported(tmp, 'pt', [folder])
        for k, image_id in enumerate(image_ids):
            uid = image_id.split('/')[-1].split('?')[0]
            name, values, window = by_uid[uid]
            check(f'PET {name} in SUV, file window {window} Bq/ml', render(profile, series, (64, 64), '--image', k),
                  voi(values, *window))
    for failure in failures:
        print('FAIL', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
