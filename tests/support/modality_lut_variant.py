"""Variants of pydicom's CT_small whose modality values come from a Modality LUT Sequence (a
non-linear table, no Rescale Slope or Intercept), for the render and measure tests. The values
to expect are pydicom's apply_modality_lut of the stored pixels."""
import copy

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.pixel_data_handlers.util import apply_modality_lut

CT_SMALL = '/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm'
# CT_small's stored values run 128..2191: some fall below the first mapped value and some
# beyond the last entry, so both ends of the table are reached.
FIRST_MAPPED, ENTRIES = 400, 1500


def with_modality_lut(ds, first=FIRST_MAPPED, entries=ENTRIES, bits=16, held=None):
    """ds with a quadratic table of `bits`-bit entries in place of its rescale; its LUT Data holds
    `held` entries (default: as many as the descriptor says)."""
    ds = copy.deepcopy(ds)
    for keyword in ('RescaleSlope', 'RescaleIntercept', 'RescaleType', 'WindowCenter', 'WindowWidth'):
        if keyword in ds:
            delattr(ds, keyword)
    item = Dataset()
    top = 40000 if bits == 16 else 2 ** bits - 11
    item.LUTData = [int(round(10 + top * (i / (entries - 1)) ** 2)) for i in range(entries)][:held]
    item.add_new(0x00283002, 'SS' if ds.PixelRepresentation == 1 else 'US', [entries, first, bits])
    item['LUTData'].VR = 'US'
    item.ModalityLUTType = 'HU'
    ds.ModalityLUTSequence = [item]
    return ds


def packed_two_to_a_word(ds):
    """ds, its 8-bit table now stored as 8 bits allocated: two entries to each OW word, the first
    in the low byte, as PS3.3 C.11.1.1.1 has it (and DCMTK reads it)."""
    item = ds.ModalityLUTSequence[0]
    entries = bytes(item.LUTData)
    item['LUTData'].VR = 'OW'
    item.LUTData = entries + b'\0' * (len(entries) % 2)
    return ds


def packed_values(ds):
    """The modality values of a table packed two to a word (pydicom reads OW as 16-bit entries)."""
    item = ds.ModalityLUTSequence[0]
    count, first = item.LUTDescriptor[0] or 65536, item.LUTDescriptor[1]
    table = np.frombuffer(item.LUTData, np.uint8)[:count].astype(np.float64)
    return table[np.clip(ds.pixel_array.astype(np.int64) - first, 0, count - 1)]


def modality_values(ds):
    return apply_modality_lut(ds.pixel_array, ds).astype(np.float64)


def fresh_uids(ds, study=None, series=None):
    ds.StudyInstanceUID = study or pydicom.uid.generate_uid()
    ds.SeriesInstanceUID = series or pydicom.uid.generate_uid()
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    return ds


def ct_small_with_modality_lut(**table):
    return fresh_uids(with_modality_lut(pydicom.dcmread(CT_SMALL), **table))
