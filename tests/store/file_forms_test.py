#!/usr/bin/python3
"""Files that other readers open without a preamble or without a meta group: `tavorin-cli import`
stores a bare data set as a Part 10 file whose meta group pydicom and dcmdump read, with the data
set's values as pydicom reads them from the original; a file without a SOP Instance UID decodes
but is refused by the store, and random bytes are refused, each with a reason naming the file,
and the store keeps what it held.
Usage: file_forms_test.py TAVORIN_CLI"""
import os, sqlite3, subprocess, sys, tempfile

import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_color_lut

CLI = sys.argv[1]
REAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'real-files')
work = tempfile.mkdtemp(prefix='tavorin-part10-forms-')
env = dict(os.environ, TAVORIN_PROFILE_DIR=os.path.join(work, 'profile'))
results = []


def check(ok, what, output=''):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        print(output)
    results.append(ok)


def cli(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True, env=env)


def decoded(path):
    out = os.path.join(work, 'frame.npy')
    run = cli('decode', path, '--out', out)
    return (np.load(out) if run.returncode == 0 else None), run.stderr


bare = os.path.join(REAL, 'OT-PAL-8-face.dcm')
run = cli('import', bare)
check(run.returncode == 0 and 'stored 1 of 1' in run.stdout, 'the bare data set is imported', run.stdout + run.stderr)

original = pydicom.dcmread(bare, force=True)
# pydicom tells the encoding from the data set itself; its pixel reading wants that as a syntax.
check(original.is_implicit_VR and original.is_little_endian, 'pydicom reads the original as implicit VR little endian')
original.file_meta.TransferSyntaxUID = pydicom.uid.ImplicitVRLittleEndian
with sqlite3.connect(os.path.join(work, 'profile', 'DicomDB')) as db:
    row = db.execute('SELECT binary FROM dicomBinary WHERE SOPInstanceUID = ?', (original.SOPInstanceUID,)).fetchone()
check(row is not None, 'it is stored under its SOP Instance UID')
stored_path = os.path.join(work, 'stored.dcm')
with open(stored_path, 'wb') as f:
    f.write(row[0] if row else b'')

# pydicom reads the stored file as Part 10 (not forced), with a meta group built from the data set.
stored = pydicom.dcmread(stored_path)
meta = stored.file_meta
check(meta.MediaStorageSOPInstanceUID == original.SOPInstanceUID and meta.MediaStorageSOPClassUID == original.SOPClassUID,
      'the meta group names the SOP class and instance', str(meta))
check(meta.TransferSyntaxUID == pydicom.uid.ImplicitVRLittleEndian, 'the meta group names implicit VR little endian', str(meta))
check(all(stored[t].value == original[t].value for t in original.keys() if t != 0x7FE00010)
      and stored.PixelData == original.PixelData, 'every element of the data set is as pydicom reads it from the original')

dump = subprocess.run(['dcmdump', '-q', stored_path], capture_output=True, text=True)
check(dump.returncode == 0 and '# Dicom-Meta-Information-Header' in dump.stdout and not dump.stderr.strip()
      and 'MediaStorageSOPInstanceUID' in dump.stdout, 'dcmdump reads it as Part 10 without a complaint', dump.stdout + dump.stderr)

# Stored values: the decoded frame (palette applied) equals pydicom's.
got, error = decoded(stored_path)
expected = apply_color_lut(original.pixel_array, original)
check(got is not None and got.shape == expected.shape and np.array_equal(got.astype(np.int64), expected.astype(np.int64)),
      'the stored frame decodes as pydicom decodes the original', error)

# The files with a meta group but no preamble carry no SOP Instance UID: the store has no key for
# them, so they are refused for that, no longer for the missing preamble; decode reads them.
for name in ('JLSL_RGB_ILV0.dcm', 'JLSN_RGB_ILV0.dcm'):
    path = os.path.join(REAL, name)
    run = cli('import', path)
    check(run.returncode != 0 and path in run.stdout + run.stderr and 'has no SOP Instance UID' in run.stdout + run.stderr
          and 'DICM' not in run.stdout + run.stderr, f'{name} is refused for its missing SOP Instance UID', run.stdout + run.stderr)
    # pydicom has no JPEG-LS decoder here: GDCM decodes, pydicom reads its output.
    raw = os.path.join(work, 'raw-' + name)
    subprocess.run(['gdcmconv', '--raw', path, raw], check=True, capture_output=True)
    expected = pydicom.dcmread(raw, force=True).pixel_array
    got, error = decoded(path)
    check(got is not None and got.shape == expected.shape and np.array_equal(got.astype(np.int64), expected.astype(np.int64)),
          f'{name} decodes without its preamble as GDCM and pydicom decode it', error)

# Random bytes, also after a start that looks like a data set or a meta group: refused, naming the file.
rng = np.random.default_rng(39)
starts = [b'', b'\x08\x00\x05\x00', b'\x08\x00\x05\x00CS\x0a\x00', b'\x02\x00\x10\x00UI\x14\x00', b'\x00\x08\x00\x05CS']
for k, start in enumerate(starts):
    path = os.path.join(work, f'random-{k}.dcm')
    with open(path, 'wb') as f:
        f.write(start + rng.integers(0, 256, 3000, dtype=np.uint8).tobytes())
    run = cli('import', path)
    check(run.returncode != 0 and f'failed {path}: ' in run.stdout + run.stderr, f'random bytes after {start!r} are refused', run.stdout + run.stderr)
tree = cli('tree')
check(tree.returncode == 0 and tree.stdout.count('imageIdList') == 1, 'the store still holds the one stored file', tree.stdout)

sys.exit(0 if all(results) else 1)
