#!/usr/bin/python3
"""MPR planes rendered by `tavorin-cli render --mode mpr` against planes computed here in numpy.

Small CT series written with pydicom (axial, shuffled, sagittal- and coronal-acquired, a gantry tilt,
unequal gaps, a missing slice, enhanced multi-frame) hold a smooth non-linear field of the patient
position. The reference reads the files back, builds the voxel-to-patient map from the sorted
positions (resampled to even steps where the gaps differ), places every canvas pixel by the camera
rules of VolumeViewport.h, samples trilinearly and applies the linear VOI. Each plane must match
within one grey level, but for a one-pixel rim along the volume's outline (at most 2 % of the
canvas). A bright blob placed patient-left, anterior and superior checks where the views put it.

usage: mpr_reference_test.py TAVORIN_CLI
"""
import os
import random
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from PIL import Image

CLI = sys.argv[1]
COLUMNS, ROWS = 24, 20
WINDOW = (300, 1000)
AXIAL, SAGITTAL, CORONAL = (1, 0, 0, 0, 1, 0), (0, 1, 0, 0, 0, -1), (1, 0, 0, 0, 0, -1)
CT, ENHANCED_CT = '1.2.840.10008.5.1.4.1.1.2', '1.2.840.10008.5.1.4.1.1.2.1'
# The viewer's planes: canvas right and canvas down in patient axes (x left, y posterior, z head).
PLANES = {'axial': ((1, 0, 0), (0, 1, 0)), 'coronal': ((1, 0, 0), (0, 0, -1)), 'sagittal': ((0, 1, 0), (0, 0, -1))}
# Where the blob (patient left, anterior, head) shows: +1 right or down of the centre, -1 left or up.
BLOB_ON_SCREEN = {'axial': (1, -1), 'coronal': (1, -1), 'sagittal': (-1, -1)}


def uniform(rescale):
    return lambda k: rescale


# name, orientation, Pixel Spacing (between rows, between columns), gaps along the slice line (mm),
# tilt of that line from the normal (degrees, y shifting with z), shuffled, (slope, intercept) of
# slice k, how the series is stored, the expected outcome (None: the planes match).
CASES = [
    ('axial', AXIAL, (0.6, 0.8), [2.0] * 15, 0, False, uniform((1, -1024)), 'classic', None),
    ('axial shuffled, intercept per slice', AXIAL, (0.8, 0.6), [1.5] * 17, 0, True, lambda k: (1, -1024 + 7 * k),
     'classic', None),
    ('sagittal-acquired', SAGITTAL, (0.7, 0.9), [1.5] * 13, 0, False, uniform((1, -1024)), 'classic', None),
    ('coronal-acquired, slope 2', CORONAL, (0.9, 0.7), [2.5] * 11, 0, False, uniform((2, -1024)), 'classic', None),
    ('gantry tilt 15 degrees', AXIAL, (0.6, 0.8), [2.0] * 15, 15, False, uniform((1, -1024)), 'classic', None),
    ('unequal gaps 2 then 3 mm', AXIAL, (0.8, 0.6), [2.0] * 8 + [3.0] * 5, 0, False, uniform((1, -1024)), 'classic',
     None),
    ('missing slice', AXIAL, (0.6, 0.8), [2.0] * 6 + [4.0] + [2.0] * 6, 0, False, uniform((1, -1024)), 'classic',
     'missing'),
    ('enhanced multi-frame, frames head first', AXIAL, (0.6, 0.8), [-2.0] * 13, 0, False, uniform((1, 0)),
     'enhanced', None),
    ('enhanced multi-frame, rescale in the functional groups', SAGITTAL, (0.7, 0.9), [1.5] * 13, 0, False,
     uniform((1, -1024)), 'enhanced', None),
]
# Cases the viewer gets wrong today: they must keep failing until it is fixed, then leave this list.
KNOWN_FAULTS = {}


def positions_of(orientation, gaps, tilt):
    row, col = np.array(orientation[:3], float), np.array(orientation[3:], float)
    normal = np.cross(row, col)
    # The tilted line leans from the normal toward the column direction (y for axial images).
    direction = np.cos(np.radians(tilt)) * normal + np.sin(np.radians(tilt)) * col
    offsets = np.concatenate([[0.0], np.cumsum(gaps)]) / np.cos(np.radians(tilt))
    return [np.array([-10.0, 20.0, 35.0]) + t * direction for t in offsets]


def field(points, box):
    """HU at patient points (..., 3): a gradient, a bright blob left-anterior-head and a dark one
    right-posterior-feet, their sizes following the series' box (centre, half extents)."""
    centre, half = box
    d = (points - centre) / half
    bright = np.exp(-0.5 * (((d - [0.35, -0.35, 0.35]) / 0.45) ** 2).sum(-1))
    dark = np.exp(-0.5 * (((d - [-0.4, 0.4, -0.4]) / 0.5) ** 2).sum(-1))
    return 150 + d @ [40.0, 30.0, -25.0] + 650 * bright - 350 * dark


def write_series(folder, case, study):
    name, orientation, spacing, gaps, tilt, shuffled, rescale, storage, _ = case
    os.makedirs(folder)
    row, col = np.array(orientation[:3], float), np.array(orientation[3:], float)
    positions = positions_of(orientation, gaps, tilt)
    grid = (np.arange(COLUMNS)[None, :, None] * spacing[1] * row + np.arange(ROWS)[:, None, None] * spacing[0] * col)
    corners = np.array([p + grid[j, i] for p in positions for j in (0, -1) for i in (0, -1)])
    box = ((corners.max(0) + corners.min(0)) / 2, (corners.max(0) - corners.min(0)) / 2)
    series, frame_of_reference = pydicom.uid.generate_uid(), pydicom.uid.generate_uid()
    signed = rescale(0)[1] == 0

    def base(sop_class):
        ds = Dataset()
        ds.file_meta = FileMetaDataset()
        ds.file_meta.MediaStorageSOPClassUID = sop_class
        ds.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
        ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.SOPClassUID, ds.SOPInstanceUID = sop_class, ds.file_meta.MediaStorageSOPInstanceUID
        ds.PatientName, ds.PatientID, ds.Modality = 'MPR^Reference', 'MPR-1', 'CT'
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame_of_reference
        ds.SeriesNumber, ds.SeriesDescription = CASES.index(case) + 1, name
        ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.PhotometricInterpretation = ROWS, COLUMNS, 1, 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, int(signed)
        return ds

    def stored(p, k):
        slope, intercept = rescale(k)
        values = np.rint((field(p + grid, box) - intercept) / slope)
        return values.astype(np.int16 if signed else np.uint16)

    if storage == 'enhanced':
        ds = base(ENHANCED_CT)
        ds.NumberOfFrames, ds.InstanceNumber = len(positions), 1
        shared = Dataset()
        shared.PlaneOrientationSequence = [Dataset()]
        shared.PlaneOrientationSequence[0].ImageOrientationPatient = list(orientation)
        shared.PixelMeasuresSequence = [Dataset()]
        shared.PixelMeasuresSequence[0].PixelSpacing = list(spacing)
        shared.PixelMeasuresSequence[0].SliceThickness = abs(gaps[0])
        shared.PixelValueTransformationSequence = [Dataset()]
        transform = shared.PixelValueTransformationSequence[0]
        transform.RescaleSlope, transform.RescaleIntercept, transform.RescaleType = rescale(0)[0], rescale(0)[1], 'HU'
        ds.SharedFunctionalGroupsSequence = [shared]
        ds.PerFrameFunctionalGroupsSequence = []
        for p in positions:
            frame = Dataset()
            frame.PlanePositionSequence = [Dataset()]
            frame.PlanePositionSequence[0].ImagePositionPatient = [round(float(v), 4) for v in p]
            ds.PerFrameFunctionalGroupsSequence.append(frame)
        ds.PixelData = np.stack([stored(p, 0) for p in positions]).tobytes()
        ds.save_as(os.path.join(folder, 'enhanced.dcm'), write_like_original=False)
        return series
    numbers = list(range(1, len(positions) + 1))
    order = list(range(len(positions)))
    if shuffled:
        random.Random(7).shuffle(numbers)
        random.Random(8).shuffle(order)
    for k in order:
        ds = base(CT)
        ds.InstanceNumber = numbers[k]
        ds.ImageOrientationPatient = list(orientation)
        ds.ImagePositionPatient = [round(float(v), 4) for v in positions[k]]
        ds.PixelSpacing, ds.SliceThickness = list(spacing), abs(gaps[0])
        ds.RescaleSlope, ds.RescaleIntercept = rescale(k)
        ds.PixelData = stored(positions[k], k).tobytes()
        ds.save_as(os.path.join(folder, f'{ds.SOPInstanceUID}.dcm'), write_like_original=False)
    return series


def read_slices(folder):
    """(position, HU pixels) of every image or frame in the folder, and the orientation and spacing."""
    slices = []
    for name in sorted(os.listdir(folder)):
        ds = pydicom.dcmread(os.path.join(folder, name))
        if 'PerFrameFunctionalGroupsSequence' in ds:
            shared = ds.SharedFunctionalGroupsSequence[0]
            orientation = shared.PlaneOrientationSequence[0].ImageOrientationPatient
            spacing = shared.PixelMeasuresSequence[0].PixelSpacing
            transform = shared.PixelValueTransformationSequence[0]
            pixels = ds.pixel_array.astype(float) * float(transform.RescaleSlope) + float(transform.RescaleIntercept)
            for frame, values in zip(ds.PerFrameFunctionalGroupsSequence, pixels):
                slices.append((np.array(frame.PlanePositionSequence[0].ImagePositionPatient, float), values))
        else:
            orientation, spacing = ds.ImageOrientationPatient, ds.PixelSpacing
            pixels = ds.pixel_array.astype(float) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
            slices.append((np.array(ds.ImagePositionPatient, float), pixels))
    return slices, np.array(orientation, float), np.array(spacing, float)


def reference_volume(folder):
    """The voxels (slice, row, column) in HU, the origin and the axes of columns, rows and slices."""
    slices, orientation, spacing = read_slices(folder)
    row, col = orientation[:3], orientation[3:]
    normal = np.cross(row, col)
    slices.sort(key=lambda s: s[0] @ normal)
    along = np.array([p @ normal for p, _ in slices])
    positions = np.array([p for p, _ in slices])
    values = np.array([v for _, v in slices])
    gaps = np.diff(along)
    if gaps.max() - gaps.min() > 0.01:
        # Even steps no larger than the smallest gap, each a linear blend of the slices around it.
        steps = int(np.ceil((along[-1] - along[0]) / gaps.min() - 1e-6))
        targets = np.linspace(along[0], along[-1], steps + 1)
        upper = np.clip(np.searchsorted(along, targets, side='right'), 1, len(along) - 1)
        weight = (targets - along[upper - 1]) / (along[upper] - along[upper - 1])
        values = (1 - weight)[:, None, None] * values[upper - 1] + weight[:, None, None] * values[upper]
        positions = (1 - weight)[:, None] * positions[upper - 1] + weight[:, None] * positions[upper]
    axes = np.array([row * spacing[1], col * spacing[0], (positions[-1] - positions[0]) / (len(positions) - 1)])
    return values, positions[0], axes


def trilinear(values, index):
    """values[k, j, i] at continuous indices (..., 3) = (i, j, k), all inside."""
    upper = np.array(values.shape[::-1]) - 1
    index = np.clip(index, 0, upper)
    low = np.minimum(np.floor(index).astype(int), np.maximum(upper - 1, 0))
    f = index - low
    out = 0
    for di in (0, 1):
        for dj in (0, 1):
            for dk in (0, 1):
                w = (f[..., 0] if di else 1 - f[..., 0]) * (f[..., 1] if dj else 1 - f[..., 1]) * \
                    (f[..., 2] if dk else 1 - f[..., 2])
                out = out + w * values[np.minimum(low[..., 2] + dk, upper[2]), np.minimum(low[..., 1] + dj, upper[1]),
                                       np.minimum(low[..., 0] + di, upper[0])]
    return out


def camera(shape, origin, axes, plane, size, slice_index):
    """Patient position of every canvas pixel's centre (h, w, 3) and the slice count, by the rules of
    VolumeViewport.h: the voxel-edge box fitted to the canvas, slabs along the view normal."""
    counts = np.array(shape[::-1], float)  # columns, rows, slices
    right, down = (np.array(v, float) for v in PLANES[plane])
    normal = np.cross(down, right)  # toward the viewer

    def extent(u):
        return float((counts * np.abs(axes @ u)).sum())

    w, h = size
    scale = max(extent(down), extent(right) * h / w) / 2
    pixel = 2 * scale / h
    lengths = np.linalg.norm(axes, axis=1)
    closest = np.argmax(np.abs(axes @ normal) / lengths - np.arange(3) * 1e-9)
    depth_extent = extent(normal)
    count = max(1, int(np.floor(depth_extent / abs(axes[closest] @ normal) + 0.5)))
    index = count // 2 if slice_index is None else slice_index
    depth = -depth_extent / 2 + (index + 0.5) * depth_extent / count
    centre = origin + (counts - 1) / 2 @ axes
    focal = centre - depth * normal
    x = (np.arange(w) + 0.5 - w / 2) * pixel
    y = (np.arange(h) + 0.5 - h / 2) * pixel
    return focal + x[None, :, None] * right + y[:, None, None] * down, count


def reference_plane(volume, plane, size, slice_index):
    values, origin, axes = volume
    points, count = camera(values.shape, origin, axes, plane, size, slice_index)
    index = np.linalg.solve(axes.T, (points - origin).reshape(-1, 3).T).T.reshape(points.shape)
    upper = np.array(values.shape[::-1]) - 1
    inside = ((index >= -1e-6) & (index <= upper + 1e-6)).all(-1)
    hu = trilinear(values, index)
    c, w = WINDOW
    grey = np.clip(((hu - (c - 0.5)) / (w - 1) + 0.5) * 255, 0, 255)
    return np.where(inside, np.floor(grey + 0.5), 0), inside, count


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)


def render(profile, series, plane, size, slice_index, out):
    extra = [] if slice_index is None else ['--slice', slice_index]
    result = run('--profile', profile, 'render', '--series', series, '--mode', 'mpr', '--orientation', plane,
                 '--window', f'{WINDOW[0]},{WINDOW[1]}', '--size', f'{size[0]}x{size[1]}', '--out', out, *extra)
    if result.returncode != 0:
        return None, result
    return np.asarray(Image.open(out).convert('RGB'))[..., 0].astype(float), result


def compare(got, want, inside):
    """Faults: pixels off by more than one grey level away from the outline, and how many on it."""
    padded = np.pad(inside, 1, mode='edge')
    h, w = inside.shape
    around = [padded[1 + dy:1 + dy + h, 1 + dx:1 + dx + w] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
    rim = np.any(around, axis=0) & ~np.all(around, axis=0)
    diff = np.abs(got - want)
    worst = float(diff[~rim].max()) if (~rim).any() else 0.0
    off_rim = int((diff[rim] > 1).sum())
    faults = []
    if worst > 1:
        y, x = np.unravel_index(np.argmax(np.where(rim, 0, diff)), diff.shape)
        faults.append(f'differs by up to {worst:g} grey levels (at x {x}, y {y}: {got[y, x]:g}, '
                      f'reference {want[y, x]:g})')
    if off_rim > 0.02 * diff.size:
        faults.append(f'{off_rim} pixels on the outline differ by more than 1')
    return faults, worst, off_rim


def blob_side(got):
    """The side of the canvas centre (x, y signs) where the brightest 3 % of pixels gather."""
    ys, xs = np.nonzero(got >= np.percentile(got, 97))
    h, w = got.shape
    return int(np.sign(round(xs.mean() + 0.5 - w / 2))), int(np.sign(round(ys.mean() + 0.5 - h / 2)))


def check_case(tmp, profile, case, series, folder):
    """Faults of one case, and a summary of the grey differences."""
    name, expected = case[0], case[-1]
    out = os.path.join(tmp, 'plane.png')
    if expected == 'missing':
        got, result = render(profile, series, 'axial', (64, 64), None, out)
        if got is not None or result.returncode != 1 or 'missing' not in result.stderr:
            return [f'renders (exit {result.returncode}, "{result.stderr.strip()}"); expected exit 1 naming the '
                    'missing slice'], 'refused'
        return [], f'refused: {result.stderr.strip()}'
    volume = reference_volume(folder)
    faults, worst, rim = [], 0.0, 0
    # Middle slice and an outer one per plane, on square and non-square canvases.
    for plane, sizes, other in (('axial', ((64, 64), (64, 48)), -1), ('coronal', ((48, 64), (64, 64)), 0),
                                ('sagittal', ((64, 48), (40, 72)), 1)):
        for size, slice_index in zip(sizes, (None, other)):
            want, inside, count = reference_plane(volume, plane, size, None)
            if slice_index is not None:
                slice_index %= count
                want, inside, count = reference_plane(volume, plane, size, slice_index)
            where = f'{plane} slice {count // 2 if slice_index is None else slice_index}/{count} {size[0]}x{size[1]}'
            got, result = render(profile, series, plane, size, slice_index, out)
            if got is None:
                faults.append(f'{where}: exit {result.returncode}: {result.stderr.strip()}')
                continue
            plane_faults, plane_worst, plane_rim = compare(got, want, inside)
            faults += [f'{where}: {f}' for f in plane_faults]
            worst, rim = max(worst, plane_worst), max(rim, plane_rim)
            if slice_index is None and blob_side(got) != BLOB_ON_SCREEN[plane]:
                faults.append(f'{where}: the left-anterior-head blob shows at {blob_side(got)} of the centre '
                              f'(x, y signs), expected {BLOB_ON_SCREEN[plane]}')
    return faults, f'max grey difference {worst:g}, at most {rim} outline pixels off by more than 1'


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        study, profile = pydicom.uid.generate_uid(), os.path.join(tmp, 'profile')
        folders = [os.path.join(tmp, f'series-{n}') for n in range(len(CASES))]
        uids = [write_series(folder, case, study) for folder, case in zip(folders, CASES)]
        imported = run('--profile', profile, 'import', *folders)
        if imported.returncode != 0:
            print(f'FAIL import: {imported.stderr.strip()}')
            return 1
        for case, series, folder in zip(CASES, uids, folders):
            faults, summary = check_case(tmp, profile, case, series, folder)
            if case[0] in KNOWN_FAULTS:
                if faults:
                    print(f'expected failure {case[0]} ({KNOWN_FAULTS[case[0]]}): {faults[0]}')
                else:
                    failures += 1
                    print(f'FAIL {case[0]}: passes now, drop it from KNOWN_FAULTS ({summary})')
            elif faults:
                failures += 1
                print(f'FAIL {case[0]}:\n  ' + '\n  '.join(faults))
            else:
                print(f'ok {case[0]}: {summary}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
