#!/usr/bin/python3
"""The fusion MIP (fusion-2-2) rendered by `tavorin-cli render --mode fusion` against a projection
computed here in numpy from the PT files.

The phantom's PT is read back with pydicom and put in SUV (stored x slope + intercept, x the
body-weight factor worked out from the tags). The reference follows the viewer's rules for a
whole-volume maximum: bins as wide as the longest step a voxel axis makes along the canvas's right
and down, starting at the voxel-edge bounds; each voxel centre into the bin under it, the largest
value kept; each canvas pixel bilinear between bin centres, the nearest bin where one of the four
is empty, background outside the grid; then the SUV window 0..4, inverted, on white. The camera
starts sagittal (normal +x, up +z) on the middle slab with the scale fitted then, and turns about +z.

Every pixel must match within one grey level, except where a voxel centre lies so close to a bin
edge (1e-4 of a bin) that float rounding may put it into the neighbouring bin: those pixels are
counted and reported, and must be few.
usage: mip_reference_test.py TAVORIN_CLI TAVORIN_PHANTOM
"""
import datetime
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from PIL import Image

CLI, PHANTOM = sys.argv[1], sys.argv[2]
# Angle (degrees) and canvas (w, h): square-ish, wider than the volume, taller than it.
VIEWS = [(0, (150, 160)), (90, (200, 120)), (30, (128, 176))]
SUV_WINDOW = (0.0, 4.0)
EDGE = 1e-4  # bins: voxel centres this close to a bin edge may land on either side
MOST_UNSURE = 0.01  # of the canvas


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)


def instant(date, time):
    whole, _, fraction = time.partition('.')
    moment = datetime.datetime.strptime(date + whole.ljust(6, '0'), '%Y%m%d%H%M%S')
    return moment.timestamp() + (float('0.' + fraction) if fraction else 0.0)


def suv_bw(datasets):
    """Body-weight SUV per Bq/ml: weight (g) over the dose decayed to the scan start."""
    first = datasets[0]
    info = first.RadiopharmaceuticalInformationSequence[0]
    series = instant(first.SeriesDate, first.SeriesTime)
    acquisition = min(instant(d.AcquisitionDate, d.AcquisitionTime) for d in datasets)
    scan = min(series, acquisition)
    if 'RadiopharmaceuticalStartDateTime' in info:
        dt = info.RadiopharmaceuticalStartDateTime
        injection = instant(dt[:8], dt[8:])
    else:
        injection = instant(first.SeriesDate, info.RadiopharmaceuticalStartTime)
    dose = float(info.RadionuclideTotalDose) * 2 ** (-(scan - injection) / float(info.RadionuclideHalfLife))
    return float(first.PatientWeight) * 1000 / dose


def pt_volume(folder):
    """Voxel centres (n, 3) in patient mm, their SUV (n,), and the voxel axes (3, 3) with counts."""
    datasets = [pydicom.dcmread(os.path.join(folder, name)) for name in sorted(os.listdir(folder))
                if name.startswith('PT')]
    factor = suv_bw(datasets)
    orientation = np.array(datasets[0].ImageOrientationPatient, float)
    row, col = orientation[:3], orientation[3:]
    normal = np.cross(row, col)
    datasets.sort(key=lambda d: np.array(d.ImagePositionPatient, float) @ normal)
    positions = np.array([d.ImagePositionPatient for d in datasets], float)
    dr, dc = (float(v) for v in datasets[0].PixelSpacing)
    rows, columns = datasets[0].Rows, datasets[0].Columns
    suv = np.stack([d.pixel_array * float(d.RescaleSlope) + float(d.RescaleIntercept) for d in datasets]) * factor
    i, j = np.meshgrid(np.arange(columns), np.arange(rows))
    plane = i[..., None] * dc * row + j[..., None] * dr * col  # (rows, columns, 3)
    centres = positions[:, None, None, :] + plane[None]
    slice_step = (positions[-1] - positions[0]) / (len(positions) - 1)
    axes = np.array([row * dc, col * dr, slice_step])
    counts = np.array([columns, rows, len(positions)])
    return centres.reshape(-1, 3), suv.reshape(-1), axes, counts, positions[0]


def extent_along(axes, counts, u):
    return float((counts * np.abs(axes @ u)).sum())


def project(centres, suv, axes, counts, origin, right, down):
    """The bins (h, w; NaN where empty), their layout, and the bins a voxel near an edge may reach."""
    corners = np.array([origin + np.array([a, b, c]) @ axes
                        for a in (-0.5, counts[0] - 0.5) for b in (-0.5, counts[1] - 0.5)
                        for c in (-0.5, counts[2] - 0.5)])
    layout = {}
    for name, u in (('x', right), ('y', down)):
        along = corners @ u
        spacing = max(np.abs(axes @ u).max(), 1e-3)
        layout[name] = (along.min(), spacing, max(1, int(np.ceil((along.max() - along.min()) / spacing))))
    (x0, sx, w), (y0, sy, h) = layout['x'], layout['y']
    fx, fy = (centres @ right - x0) / sx, (centres @ down - y0) / sy
    bx, by = np.floor(fx).astype(int), np.floor(fy).astype(int)
    inside = (bx >= 0) & (bx < w) & (by >= 0) & (by < h)
    bins = np.full(h * w, -np.inf)
    np.maximum.at(bins, by[inside] * w + bx[inside], suv[inside])
    bins[np.isinf(bins)] = np.nan
    # A voxel this close to an edge: both bins on its sides are unsure.
    unsure = np.zeros((h + 2, w + 2), bool)
    for f, b, other, axis in ((fx, bx, by, 0), (fy, by, bx, 1)):
        near = np.abs(f - np.rint(f)) < EDGE
        edge = np.rint(f[near]).astype(int)
        for side in (edge - 1, edge):
            if axis == 0:
                unsure[np.clip(other[near], -1, h) + 1, np.clip(side, -1, w) + 1] = True
            else:
                unsure[np.clip(side, -1, h) + 1, np.clip(other[near], -1, w) + 1] = True
    return bins.reshape(h, w), (x0, sx, y0, sy), unsure[1:-1, 1:-1]


def sample(bins, layout, unsure, points, right, down):
    """Canvas values (NaN: background) and whether each pixel reads an unsure bin."""
    x0, sx, y0, sy = layout
    h, w = bins.shape
    x = (points @ right - x0) / sx - 0.5
    y = (points @ down - y0) / sy - 0.5
    xi, yi = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = x - xi, y - yi
    nx, ny = np.where(fx < 0.5, xi, xi + 1), np.where(fy < 0.5, yi, yi + 1)
    on_grid = (nx >= 0) & (ny >= 0) & (nx < w) & (ny < h)
    interior = (xi >= 0) & (yi >= 0) & (xi + 1 < w) & (yi + 1 < h)

    def at(grid, gx, gy, fill):
        ok = (gx >= 0) & (gy >= 0) & (gx < w) & (gy < h)
        return np.where(ok, grid[np.clip(gy, 0, h - 1), np.clip(gx, 0, w - 1)], fill)

    a, b = at(bins, xi, yi, np.nan), at(bins, xi + 1, yi, np.nan)
    c, d = at(bins, xi, yi + 1, np.nan), at(bins, xi + 1, yi + 1, np.nan)
    nearest = at(bins, nx, ny, np.nan)
    four = ~(np.isnan(a) | np.isnan(b) | np.isnan(c) | np.isnan(d))
    blend = (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy
    values = np.where(on_grid, np.where(interior & four, blend, nearest), np.nan)
    read = at(unsure, nx, ny, False)
    for gx, gy in ((xi, yi), (xi + 1, yi), (xi, yi + 1), (xi + 1, yi + 1)):
        read |= at(unsure, gx, gy, False)
    return values, read & on_grid


def grey(values):
    """The linear VOI of the window spanning SUV 0..4, inverted; background white."""
    lower, upper = SUV_WINDOW
    centre, width = (lower + upper + 1) / 2, upper - lower + 1
    c, w = centre - 0.5, width - 1
    level = np.clip(((values - c) / w + 0.5) * 255, 0, 255)
    level = np.where(values <= c - w / 2, 0, np.where(values > c + w / 2, 255, level))
    return np.where(np.isnan(values), 255.0, 255 - np.floor(level + 0.5))


def reference(volume, angle, size):
    centres, suv, axes, counts, origin = volume
    a = np.radians(angle)
    normal, up = np.array([np.cos(a), np.sin(a), 0.0]), np.array([0.0, 0.0, 1.0])
    right, down = np.cross(up, normal), -up
    # The scale is fitted to the sagittal view the camera starts from and kept while it turns.
    w, h = size
    scale = max(extent_along(axes, counts, np.array([0.0, 0.0, -1.0])),
                extent_along(axes, counts, np.array([0.0, 1.0, 0.0])) * h / w) / 2
    pixel = 2 * scale / h
    centre = origin + (counts - 1) / 2 @ axes
    # The start moves the focal point along the sagittal normal to the middle slab's centre, which
    # the turn brings into the canvas plane.
    start = np.array([1.0, 0.0, 0.0])
    closest = np.argmax(np.abs(axes @ start) / np.linalg.norm(axes, axis=1) - np.arange(3) * 1e-9)
    depth_extent = extent_along(axes, counts, start)
    slabs = max(1, int(np.floor(depth_extent / abs(axes[closest] @ start) + 0.5)))
    centre = centre - (-depth_extent / 2 + (slabs // 2 + 0.5) * depth_extent / slabs) * start
    px = (np.arange(w) - (w - 1) / 2) * pixel
    py = (np.arange(h) - (h - 1) / 2) * pixel
    points = centre + px[None, :, None] * right + py[:, None, None] * down
    bins, layout, unsure = project(centres, suv, axes, counts, origin, right, down)
    values, read_unsure = sample(bins, layout, unsure, points, right, down)
    return grey(values), read_unsure


def main():
    with tempfile.TemporaryDirectory() as tmp:
        phantom, profile = os.path.join(tmp, 'phantom'), os.path.join(tmp, 'profile')
        made = subprocess.run([PHANTOM, '--out', phantom, '--ct-size', '32', '--ct-slices', '4', '--pt-size', '40',
                               '--pt-slices', '130'], capture_output=True, text=True)
        if made.returncode != 0:
            print(f'FAIL phantom: {made.stderr.strip()}')
            return 1
        imported = run('--profile', profile, 'import', phantom)
        if imported.returncode != 0:
            print(f'FAIL import: {imported.stderr.strip()}')
            return 1
        uid = {}
        for name in os.listdir(phantom):
            if name.endswith('.dcm') and name[:2] in ('CT', 'PT'):
                uid[name[:2]] = pydicom.dcmread(os.path.join(phantom, name), stop_before_pixels=True).SeriesInstanceUID
        volume = pt_volume(phantom)
        failures = 0
        for angle, size in VIEWS:
            out = os.path.join(tmp, f'mip-{angle}.png')
            result = run('--profile', profile, 'render', '--mode', 'fusion', '--ct', uid['CT'], '--pt', uid['PT'],
                         '--viewport', 'fusion-2-2', '--angle', angle, '--size', f'{size[0]}x{size[1]}', '--out', out)
            where = f'{angle} degrees {size[0]}x{size[1]}'
            if result.returncode != 0:
                failures += 1
                print(f'FAIL {where}: exit {result.returncode}: {result.stderr.strip()}')
                continue
            rgb = np.asarray(Image.open(out).convert('RGB')).astype(float)
            got = rgb[..., 0]
            want, unsure = reference(volume, angle, size)
            diff = np.abs(got - want)
            bad = diff > 1
            sure_bad, unsure_bad = int((bad & ~unsure).sum()), int((bad & unsure).sum())
            faults = []
            if rgb.shape[:2] != (size[1], size[0]):
                faults.append(f'image is {rgb.shape[1]}x{rgb.shape[0]}')
            elif not (rgb[..., 0] == rgb[..., 1]).all() or not (rgb[..., 0] == rgb[..., 2]).all():
                faults.append('not grey')
            if sure_bad:
                y, x = np.unravel_index(np.argmax(np.where(unsure, 0, diff)), diff.shape)
                faults.append(f'{sure_bad} pixels differ by more than one grey level, up to {diff.max():g} '
                              f'(at x {x}, y {y}: {got[y, x]:g}, reference {want[y, x]:g})')
            if unsure_bad > MOST_UNSURE * diff.size:
                faults.append(f'{unsure_bad} pixels next to a voxel on a bin edge differ')
            if (want < 255).sum() < 0.2 * want.size:
                faults.append('the reference shows almost nothing: the fixture is wrong')
            if faults:
                failures += 1
                print(f'FAIL {where}:\n  ' + '\n  '.join(faults))
            else:
                print(f'ok {where}: {int((want < 255).sum())} pixels of body, max grey difference '
                      f'{float(diff[~unsure].max()) if (~unsure).any() else 0:g} away from bin edges; '
                      f'{unsure_bad} of {int(unsure.sum())} pixels next to a voxel on a bin edge differ by more')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
