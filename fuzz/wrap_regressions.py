#!/usr/bin/python3
"""Turns the decoder_fuzzer inputs of a folder into DICOM files that the program imports, so that
each find can also go through the import, the store and the viewer: a code-stream input becomes a
one-frame file of its codec's transfer syntax with the pixel module its small header gives; a
whole-file input is written as it is.

usage: wrap_regressions.py REGRESSIONS_DIR OUT_DIR"""
import os
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import UID

SYNTAXES = ['1.2.840.10008.1.2.4.50', '1.2.840.10008.1.2.4.57', '1.2.840.10008.1.2.4.80',
            '1.2.840.10008.1.2.4.90', '1.2.840.10008.1.2.5']

source, target = sys.argv[1], sys.argv[2]
os.makedirs(target, exist_ok=True)
for n, name in enumerate(sorted(f for f in os.listdir(source) if f.endswith('.bin'))):
    with open(os.path.join(source, name), 'rb') as f:
        data = f.read()
    out = os.path.join(target, name[:-4] + '.dcm')
    path = data[0] % 6
    if path == 5:
        with open(out, 'wb') as f:
            f.write(data[1:])
        continue
    flags = data[3]
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = UID('1.2.840.10008.5.1.4.1.1.7')
    uid = f'1.2.826.0.1.3680043.10.9.{n + 1}'
    meta.MediaStorageSOPInstanceUID = UID(uid)
    meta.TransferSyntaxUID = UID(SYNTAXES[path])
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, uid
    ds.StudyInstanceUID = '1.2.826.0.1.3680043.10.9'
    ds.SeriesInstanceUID = f'{uid}.1'
    ds.Modality, ds.PatientName, ds.SeriesDescription = 'OT', 'FUZZ^FIND', name
    ds.Rows, ds.Columns = data[1] + 1, data[2] + 1
    ds.SamplesPerPixel = 3 if flags & 1 else 1
    ds.BitsAllocated = ds.BitsStored = 16 if flags & 2 else 8
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 1 if flags & 4 else 0
    ds.PhotometricInterpretation = ('YBR_FULL' if flags & 8 else 'RGB') if flags & 1 else 'MONOCHROME2'
    if flags & 1:
        ds.PlanarConfiguration = 0
    stream = data[4:]
    ds.PixelData = encapsulate([stream + (b'\0' if len(stream) % 2 else b'')])
    ds['PixelData'].VR = 'OB'
    ds['PixelData'].is_undefined_length = True
    ds.save_as(out, write_like_original=False)
