#!/usr/bin/python3
"""Seeds for decoder_fuzzer from a folder of DICOM files (for instance the files that
tests/toolkit/decode_reference_test.py keeps with --keep DIR): every encapsulated frame under the
codec's small header, and every file whole.

usage: make_decoder_seeds.py DICOM_DIR SEED_DIR"""
import os
import sys

import pydicom
from pydicom.encaps import generate_pixel_data_frame

CODECS = {'1.2.840.10008.1.2.4.50': 0, '1.2.840.10008.1.2.4.51': 1, '1.2.840.10008.1.2.4.57': 1,
          '1.2.840.10008.1.2.4.70': 1, '1.2.840.10008.1.2.4.80': 2, '1.2.840.10008.1.2.4.81': 2,
          '1.2.840.10008.1.2.4.90': 3, '1.2.840.10008.1.2.4.91': 3, '1.2.840.10008.1.2.4.201': 3,
          '1.2.840.10008.1.2.4.202': 3, '1.2.840.10008.1.2.4.203': 3, '1.2.840.10008.1.2.5': 4}

source, target = sys.argv[1], sys.argv[2]
os.makedirs(target, exist_ok=True)
for name in sorted(os.listdir(source)):
    path = os.path.join(source, name)
    if not name.endswith('.dcm'):
        continue
    with open(path, 'rb') as f:
        whole = f.read()
    if len(whole) < 200_000:
        with open(os.path.join(target, name + '.file'), 'wb') as f:
            f.write(bytes([5]) + whole)
    try:
        ds = pydicom.dcmread(path)
        codec = CODECS.get(str(ds.file_meta.TransferSyntaxUID))
        if codec is None or ds.Rows > 256 or ds.Columns > 256:
            continue
        flags = (1 if ds.SamplesPerPixel == 3 else 0) | (2 if ds.BitsAllocated == 16 else 0) | \
                (4 if ds.PixelRepresentation else 0) | (8 if ds.PhotometricInterpretation.startswith('YBR') else 0)
        frames = int(getattr(ds, 'NumberOfFrames', 1) or 1)
        stream = next(generate_pixel_data_frame(ds.PixelData, frames))
        with open(os.path.join(target, name + '.frame'), 'wb') as f:
            f.write(bytes([codec, ds.Rows - 1, ds.Columns - 1, flags]) + stream)
    except Exception as e:
        print(f'{name}: skipped ({e})')
