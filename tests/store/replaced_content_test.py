#!/usr/bin/python3
"""`tavorin-cli import` keeps the file imported last under a SOP Instance UID, and says so when it
held other content: a lossy copy imported after the lossless file is counted in the summary and
named; the same file imported again is no replacement, nor is the same image in another transfer
syntax (a lossless re-encoding decodes to the same pixels).
Usage: replaced_content_test.py TAVORIN_CLI"""
import os, subprocess, sys, tempfile

import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

CLI = sys.argv[1]
work = tempfile.mkdtemp(prefix='tavorin-replaced-')
env = dict(os.environ, TAVORIN_PROFILE_DIR=os.path.join(work, 'profile'))
SENTENCE = 'replaced a stored file of the same SOP Instance UID with other content'
results = []


def check(ok, what, output=''):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        print(output)
    results.append(ok)


def write(name, pixels, derivation=None, implicit=False):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = '1.2.3.693'
    meta.TransferSyntaxUID = ImplicitVRLittleEndian if implicit else ExplicitVRLittleEndian
    path = os.path.join(work, name)
    ds = FileDataset(path, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, '1.2.3.693'
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.Modality = '1.2.3', '1.2.3.4', 'CT'
    ds.Rows = ds.Columns = 2
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    if derivation:
        ds.DerivationDescription = derivation
    ds.PixelData = b''.join(v.to_bytes(2, 'little') for v in pixels)
    ds.is_little_endian, ds.is_implicit_VR = True, implicit
    ds.save_as(path, write_like_original=False)
    return path


def imported(*paths):
    run = subprocess.run([CLI, 'import', *paths], capture_output=True, text=True, env=env)
    return run.returncode, run.stdout + run.stderr


lossless = write('693_UNCI.dcm', range(4))
lossy = write('693_J2KI.dcm', [0, 1, 2, 9], 'Lossy compression')

code, out = imported(lossless)
check(code == 0 and 'stored 1 of 1 files, 0 failed' in out and SENTENCE not in out, 'a first import replaces nothing', out)
code, out = imported(lossless)
check(code == 0 and SENTENCE not in out and 'replaced' not in out, 'the same file again replaces nothing', out)
reencoded = write('693_UNCI_implicit.dcm', range(4), implicit=True)
code, out = imported(reencoded)
check(code == 0 and 'stored 1 of 1 files, 0 failed' in out and 'replaced' not in out,
      'the same pixels in another transfer syntax replace nothing', out)
code, out = imported(lossy)
check(code == 0 and 'stored 1 of 1 files, 0 failed, 1 ' + SENTENCE in out, 'the summary counts the replacement', out)
check('replaced ' + lossy + ' (SOP Instance UID 1.2.3.693)' in out, 'the replacing file is named', out)

sys.exit(0 if all(results) else 1)
