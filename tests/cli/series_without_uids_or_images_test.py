#!/usr/bin/python3
"""Instances without a Study or Series Instance UID form series and studies under grouping keys
made from the UIDs they have: the tree shows the keys, no image id has an empty part, a new
import gives the same keys, and render, measure and delete address the series by its key.
A series without images is named for what it is when asked for an image.
Usage: series_without_uids_or_images_test.py TAVORIN_CLI"""
import json, os, subprocess, sys, tempfile

import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

CLI = sys.argv[1]
HTJ2K = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'real-files', 'HTJ2K_08_RGB.dcm')
PYDICOM_SR = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files', 'test-SR.dcm')
work = tempfile.mkdtemp(prefix='tavorin-uidless-')
results = []


def check(ok, what, output=''):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        print(output)
    results.append(ok)


def cli(profile, *args):
    env = dict(os.environ, TAVORIN_PROFILE_DIR=os.path.join(work, profile), QT_QPA_PLATFORM='offscreen')
    return subprocess.run([CLI, *args], capture_output=True, text=True, env=env)


def write(name, sop, study=None, series=None, modality='CT', sop_class='1.2.840.10008.5.1.4.1.1.2', pixels=True):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = sop_class, sop
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    path = os.path.join(work, name)
    ds = FileDataset(path, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.SOPClassUID, ds.SOPInstanceUID, ds.Modality = sop_class, sop, modality
    if study:
        ds.StudyInstanceUID = study
    if series:
        ds.SeriesInstanceUID = series
    if pixels:
        ds.Rows = ds.Columns = 4
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
        ds.PixelData = bytes(range(32))
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)
    return path


files = [HTJ2K,
         write('series-only-1.dcm', '1.2.39.1', series='1.2.39.50'),
         write('series-only-2.dcm', '1.2.39.2', series='1.2.39.50'),
         write('study-only.dcm', '1.2.39.3', study='1.2.39.60')]
run = cli('p1', 'import', *files)
check(run.returncode == 0, 'the files import', run.stdout + run.stderr)
htj2k_sop = str(pydicom.dcmread(HTJ2K).SOPInstanceUID)


def tree(profile):
    run = cli(profile, 'tree')
    return json.loads(run.stdout) if run.returncode == 0 else []


studies = tree('p1')
series = {s['SeriesInstanceUID']: (study['StudyInstanceUID'], s) for study in studies for s in study['series']}
expected = {  # series key: (study key, image count)
    'series-of-instance-' + htj2k_sop: ('study-of-instance-' + htj2k_sop, 1),
    '1.2.39.50': ('study-of-series-1.2.39.50', 2),
    'series-of-instance-1.2.39.3': ('1.2.39.60', 1),
}
check({k: (v[0], v[1]['imageCount']) for k, v in series.items()} == expected, 'series and studies are grouped under their keys',
      json.dumps(studies, indent=1))
ids = [i for _, s in series.values() for i in s['imageIdList']]
parts = [i.split('indexedDB://', 1)[1].split('?')[0].split('/') for i in ids]
check(len(ids) == 4 and all(len(p) == 3 and all(p) for p in parts), 'no image id has an empty part', '\n'.join(ids))

cli('p2', 'import', *reversed(files))
check(tree('p2') == studies, 'a new import gives the same keys')

key = 'series-of-instance-' + htj2k_sop
out = os.path.join(work, 'htj2k.png')
run = cli('p1', 'render', '--series', key, '--size', '64x64', '--out', out)
check(run.returncode == 0 and os.path.getsize(out) > 0, 'render --series KEY draws the image', run.stderr)
run = cli('p1', 'measure', '--series', key, '--tool', 'Probe', '--points', '1,1')
check(run.returncode == 0 and 'statistics' in json.loads(run.stdout or '{}'), 'measure --series KEY measures', run.stderr)
for k in (key, 'series-of-instance-1.2.39.3'):
    run = cli('p1', 'delete', '--series', k)
    check(run.returncode == 0 and 'deleted 1 files' in run.stdout, f'delete --series {k} deletes its one file', run.stdout + run.stderr)
left = {s['SeriesInstanceUID'] for study in tree('p1') for s in study['series']}
check(left == {'1.2.39.50'}, 'only the deleted series are gone', str(left))

# Series without images: what they are, from the modality, else that they have no images.
no_images = [(PYDICOM_SR, 'is a structured report without images'),
             (write('ko.dcm', '1.2.39.4', '1.2.39.70', '1.2.39.71', 'KO', '1.2.840.10008.5.1.4.1.1.88.59', False),
              'is a key object selection without images'),
             (write('pr.dcm', '1.2.39.5', '1.2.39.70', '1.2.39.72', 'PR', '1.2.840.10008.5.1.4.1.1.11.1', False),
              'is a presentation state without images'),
             (write('ot.dcm', '1.2.39.6', '1.2.39.70', '1.2.39.73', 'OT', '1.2.840.10008.5.1.4.1.1.7', False), 'has no images')]
for path, text in no_images:
    uid = str(pydicom.dcmread(path).SeriesInstanceUID)
    cli('p3', 'import', path)
    run = cli('p3', 'render', '--series', uid, '--image', '0', '--size', '64x64', '--out', os.path.join(work, 'none.png'))
    check(run.returncode == 1 and f'series {uid} {text}' in run.stderr and 'between' not in run.stderr,
          f'render of {os.path.basename(path)} says the series {text}', run.stderr)
run = cli('p3', 'measure', '--series', '1.2.39.71', '--tool', 'Probe', '--points', '1,1')
check(run.returncode == 1 and 'is a key object selection without images' in run.stderr, 'measure says it too', run.stderr)

sys.exit(0 if all(results) else 1)
