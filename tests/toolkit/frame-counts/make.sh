#!/usr/bin/env bash
# Remakes the encapsulated cases of this folder (DCMTK tools, python3-pydicom): multi-frame CT
# whose Number of Frames says 10 where the fragments hold fewer. nframes-2147483647.dcm is a
# find of its own and is not remade.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - <<'PY'
import numpy as np, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

def base(name, frames, rows, cols, seed):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = '1.2.826.0.1.3680043.8.498.77.%d' % seed
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = '1.2.826.0.1.3680043.8.498.77'
    ds.SeriesInstanceUID = '1.2.826.0.1.3680043.8.498.77.0.%d' % seed
    ds.Modality = 'CT'
    ds.PatientName = 'FRAMES^TEST'
    ds.PatientID = 'FRAMES'
    ds.InstanceNumber = 1
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.NumberOfFrames = frames
    ds.Rows, ds.Columns = rows, cols
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    rng = np.random.default_rng(seed)
    ds.PixelData = rng.integers(0, 4096, size=(frames, rows, cols), dtype=np.uint16).tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(name, write_like_original=False)

base('three.dcm', 3, 8, 8, 1)
base('one-large.dcm', 1, 64, 64, 2)
PY
dcmcjpls three.dcm jls-table.dcm                           # basic offset table, 3 entries
dcmcjpeg -ot three.dcm jpeg-no-table.dcm                   # no table, one fragment per frame
dcmcjpeg -ot +fs 1 one-large.dcm jpeg-one-frame-fragments.dcm # no table, one frame in 1 KB fragments
dcmcrle -ot three.dcm rle-no-table.dcm                     # no table, no start markers
# Number of Frames left at 3, an offset table naming only the first of the 3 one-fragment frames
/usr/bin/python3 - <<'PY'
import pydicom
ds = pydicom.dcmread('jls-table.dcm')
data = ds.PixelData
assert data[:4] == b'\xfe\xff\x00\xe0'
table = int.from_bytes(data[4:8], 'little')
ds.PixelData = b'\xfe\xff\x00\xe0' + (4).to_bytes(4, 'little') + data[8:12] + data[8 + table:]
ds.save_as('jls-short-table.dcm')
PY
cp jpeg-no-table.dcm jpeg-sound.dcm                        # Number of Frames left at 3
for f in jls-table jpeg-no-table jpeg-one-frame-fragments rle-no-table; do
  dcmodify -nb -m "(0028,0008)=10" "$f.dcm"
done
cp jls-table.dcm jls-short-table.dcm jpeg-no-table.dcm jpeg-one-frame-fragments.dcm rle-no-table.dcm jpeg-sound.dcm "$out/"
