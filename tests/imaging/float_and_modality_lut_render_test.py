#!/usr/bin/python3
"""Float pixels and modality LUTs rendered by `tavorin-cli render` (stack and MPR) against grey
levels computed here from pydicom's values: the parametric maps of Float and Double Float Pixel
Data in the file's window, or over their own value range when they have none, by the exact linear
VOI function (their values are not whole numbers), and CT_small with non-linear Modality LUT Sequences (no rescale) through
apply_modality_lut, then the linear VOI function. Within one grey level on 99 % of pixels.

usage: float_and_modality_lut_render_test.py TAVORIN_CLI
"""
import copy
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import modality_lut_variant  # noqa: E402
from PIL import Image  # noqa: E402

CLI = sys.argv[1]
REAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'real-files')
failures = []


def voi_linear(values, center, width):
    lo, hi = center - 0.5 - (width - 1) / 2, center - 0.5 + (width - 1) / 2
    return np.where(values <= lo, 0.0, np.where(values > hi, 255.0, ((values - (center - 0.5)) / (width - 1) + 0.5) * 255))


def voi_exact(values, center, width):
    return np.where(values <= center - width / 2, 0.0,
                    np.where(values > center + width / 2, 255.0, ((values - center) / width + 0.5) * 255))


def own_range(values):
    return (values.max() + values.min()) / 2, values.max() - values.min()


def render(profile, series, size, *options):
    out = os.path.join(profile, 'out.png')
    result = subprocess.run([CLI, '--profile', profile, 'render', '--series', series, '--size', f'{size[0]}x{size[1]}',
                             '--out', out, *options], capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f'render {" ".join(options)}: status {result.returncode}: {result.stderr.strip()}')
        return None
    return np.asarray(Image.open(out).convert('L')).astype(float)


def check(name, got, unrounded):
    if got is None:
        return
    if got.shape != unrounded.shape:
        failures.append(f'{name}: picture {got.shape}, want {unrounded.shape}')
        return
    off = np.abs(got - np.round(unrounded))
    within = float((off <= 1).mean())
    if within < 0.99:
        failures.append(f'{name}: {within:.1%} of pixels within one grey level (mean {off.mean():.1f} off)')
    else:
        print(f'ok {name}: {within:.2%} within one level, max diff {off.max():g}')


def imported(tmp, name, paths):
    profile = os.path.join(tmp, name)
    done = subprocess.run([CLI, '--profile', profile, 'import', *paths], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f'import {name}: status {done.returncode}: {done.stdout}{done.stderr}')
    return profile


def without_window(ds):
    """The map with the window of its shared functional groups taken out, as a series of its own."""
    ds = copy.deepcopy(ds)
    del ds.SharedFunctionalGroupsSequence[0].FrameVOILUTSequence
    ds.SeriesInstanceUID = pydicom.uid.generate_uid()
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    return ds


def frames_of(ds, scales):
    """The one-frame parametric map as len(scales) frames 5 mm apart, frame k its values x scales[k]."""
    ds = copy.deepcopy(ds)
    values = ds.pixel_array
    position = [float(v) for v in ds.PerFrameFunctionalGroupsSequence[0].PlanePositionSequence[0].ImagePositionPatient]
    frames = []
    for k in range(len(scales)):
        item = copy.deepcopy(ds.PerFrameFunctionalGroupsSequence[0])
        item.PlanePositionSequence[0].ImagePositionPatient = [position[0], position[1], position[2] + 5 * k]
        item.FrameContentSequence[0].DimensionIndexValues = k + 1
        frames.append(item)
    ds.PerFrameFunctionalGroupsSequence = frames
    ds.NumberOfFrames = len(scales)
    data = np.stack([values * s for s in scales]).astype(values.dtype)
    if 'FloatPixelData' in ds:
        ds.FloatPixelData = data.tobytes()
    else:
        ds.DoubleFloatPixelData = data.tobytes()
    ds.SeriesInstanceUID = pydicom.uid.generate_uid()
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    return ds, data.astype(np.float64)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # Float and Double Float Pixel Data: the stack in the file's window (centre 0.5, width 1 in
        # the shared functional groups) and, with that window taken out, over the image's own range;
        # a window typed in; the middle plane of a three-frame volume, likewise.
        for name in ('parametric_map_float', 'parametric_map_double_float'):
            path = os.path.join(REAL, f'{name}.dcm')
            ds = pydicom.dcmread(path)
            values = ds.pixel_array.astype(np.float64)
            size = (ds.Columns, ds.Rows)
            window = float(ds.SharedFunctionalGroupsSequence[0].FrameVOILUTSequence[0].WindowCenter), \
                float(ds.SharedFunctionalGroupsSequence[0].FrameVOILUTSequence[0].WindowWidth)
            bare = without_window(ds)
            stacked, volume = frames_of(ds, [1.0, 1.25, 1.5])
            bare_stacked, _ = frames_of(bare, [1.0, 1.25, 1.5])
            paths = [path]
            for part, made in (('bare', bare), ('frames', stacked), ('bare-frames', bare_stacked)):
                paths.append(os.path.join(tmp, f'{name}-{part}.dcm'))
                made.save_as(paths[-1])
            profile = imported(tmp, name, paths)
            check(f'{name}, stack in the file\'s window', render(profile, ds.SeriesInstanceUID, size),
                  voi_exact(values, *window))
            check(f'{name}, stack without a window over its own range', render(profile, bare.SeriesInstanceUID, size),
                  voi_exact(values, *own_range(values)))
            check(f'{name}, stack at centre 0.6 width 0.5',
                  render(profile, ds.SeriesInstanceUID, size, '--window', '0.6,0.5'), voi_exact(values, 0.6, 0.5))
            check(f'{name}, axial MPR in the file\'s window',
                  render(profile, stacked.SeriesInstanceUID, size, '--mode', 'mpr', '--orientation', 'axial'),
                  voi_exact(volume[1], *window))
            check(f'{name}, axial MPR without a window over the volume range',
                  render(profile, bare_stacked.SeriesInstanceUID, size, '--mode', 'mpr', '--orientation', 'axial'),
                  voi_exact(volume[1], *own_range(volume)))

        # A Modality LUT Sequence in place of the rescale: one image, and three slices as a volume.
        lut = modality_lut_variant.ct_small_with_modality_lut()
        lut.save_as(os.path.join(tmp, 'lut.dcm'))
        values = modality_lut_variant.modality_values(pydicom.dcmread(os.path.join(tmp, 'lut.dcm')))
        series = pydicom.uid.generate_uid()
        size = (lut.Columns, lut.Rows)
        slices = []
        for k in range(3):
            s = modality_lut_variant.fresh_uids(pydicom.dcmread(os.path.join(tmp, 'lut.dcm')), lut.StudyInstanceUID, series)
            s.ImagePositionPatient = [float(v) for v in lut.ImagePositionPatient[:2]] + [float(lut.ImagePositionPatient[2]) + 5 * k]
            s.InstanceNumber = k + 1
            s.SliceLocation = float(s.ImagePositionPatient[2])
            s.save_as(os.path.join(tmp, f'lut-slice-{k}.dcm'))
            slices.append(s)
        # More tables, each in its own series: 8-bit entries from a negative first value, and one
        # whose data is shorter than its descriptor, which is ignored (the stored values show).
        # An 8-bit table packed two entries to a word, as the standard stores it, is read as
        # DCMTK reads it.
        tables = [('an 8-bit table from -100', dict(first=-100, entries=1200, bits=8), None),
                  ('a table shorter than its descriptor', dict(held=100), lambda ds: ds.pixel_array.astype(np.float64)),
                  ('an 8-bit table packed two to a word', dict(first=-100, entries=1201, bits=8),
                   modality_lut_variant.packed_values)]
        for k, (name, table, expected) in enumerate(tables):
            ds = modality_lut_variant.ct_small_with_modality_lut(**table)
            if expected is modality_lut_variant.packed_values:
                ds = modality_lut_variant.packed_two_to_a_word(ds)
                ds.save_as(os.path.join(tmp, 'packed.dcm'))
                pgm = os.path.join(tmp, 'packed.pgm')
                subprocess.run(['dcm2pnm', '--write-raw-pnm', os.path.join(tmp, 'packed.dcm'), pgm], check=True,
                               capture_output=True)
                # Without a window DCMTK shows an 8-bit table's output as it is.
                if not np.array_equal(np.asarray(Image.open(pgm)), modality_lut_variant.packed_values(ds)):
                    failures.append('DCMTK reads the packed 8-bit table otherwise than the test does')
            ds.save_as(os.path.join(tmp, f'table-{k}.dcm'))
            read = pydicom.dcmread(os.path.join(tmp, f'table-{k}.dcm'))
            tables[k] = (name, ds.SeriesInstanceUID, expected(read) if expected else modality_lut_variant.modality_values(read))
        profile = imported(tmp, 'lut', [os.path.join(tmp, 'lut.dcm')] + [os.path.join(tmp, f'lut-slice-{k}.dcm') for k in range(3)] +
                           [os.path.join(tmp, f'table-{k}.dcm') for k in range(len(tables))])
        for name, series_uid, wanted in tables:
            check(f'{name}, stack over its own range', render(profile, series_uid, size), voi_linear(wanted, *own_range(wanted)))
        check('modality LUT, stack over its own range', render(profile, lut.SeriesInstanceUID, size),
              voi_linear(values, *own_range(values)))
        check('modality LUT, stack at centre 9000 width 12000',
              render(profile, lut.SeriesInstanceUID, size, '--window', '9000,12000'), voi_linear(values, 9000, 12000))
        check('modality LUT, axial MPR at centre 9000 width 12000',
              render(profile, slices[0].SeriesInstanceUID, size, '--mode', 'mpr', '--orientation', 'axial', '--window',
                     '9000,12000'), voi_linear(values, 9000, 12000))
        check('modality LUT, axial MPR over the volume range',
              render(profile, slices[0].SeriesInstanceUID, size, '--mode', 'mpr', '--orientation', 'axial'),
              voi_linear(values, *own_range(values)))
    for failure in failures:
        print('FAIL', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
