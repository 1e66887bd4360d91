#!/usr/bin/python3
"""Data for decode_bench.sh: phantom CT slices with scanner-like noise as 12-bit frames, one
multi-frame file per transfer syntax (made with DCMTK, GDCM and OpenJPH), and a 300-instance
JPEG-LS series for the prefetch.

usage: make_decode_bench_data.py PHANTOM_DIR OUT_DIR FRAMES"""
import glob
import os
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.uid import UID

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'toolkit'))
sys.argv, argv = sys.argv[:1] + ['unused'], sys.argv  # the test module reads its own arguments
import decode_reference_test as ref  # noqa: E402  (wrap_code_streams, the fixture writer)
sys.argv = argv

phantom, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(out, exist_ok=True)
slices = sorted(glob.glob(os.path.join(phantom, 'CT*.dcm')))
middle = slices[len(slices) // 4: len(slices) // 4 + count] or slices[:count]
rng = np.random.default_rng(14884)
frames = []
for path in middle:
    a = pydicom.dcmread(path).pixel_array.astype(np.int32)
    noisy = a + rng.normal(0, 12, a.shape)  # quantum noise: real CT never compresses like a drawing
    frames.append(np.clip(noisy, 0, 4095).astype(np.uint16))
while len(frames) < count:
    frames.append(frames[len(frames) % max(len(middle), 1)])
frames = np.stack(frames[:count])
source = middle[0]


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


ct12 = ref.write_variant(source, os.path.join(out, 'native-12.dcm'), frames, bits_stored=12, signed=False, frames=count)
ct8 = ref.write_variant(source, os.path.join(out, 'native-8.dcm'), (frames >> 4).astype(np.uint8), bits_stored=8,
                        signed=False, frames=count)
run('dcmcjpeg', '+eb', ct8, os.path.join(out, 'jpeg-baseline.dcm'))
run('dcmcjpeg', '+ee', ct12, os.path.join(out, 'jpeg-extended.dcm'))
run('dcmcjpeg', '+e1', ct12, os.path.join(out, 'jpeg-lossless.dcm'))
run('dcmcjpls', ct12, os.path.join(out, 'jpeg-ls.dcm'))
# Signed 16-bit CT in Hounsfield-like stored values, as most scanners write: the sign is restored
# after a codec that gives unsigned samples.
ct16s = ref.write_variant(source, os.path.join(out, 'native-16s.dcm'), (frames.astype(np.int32) - 1024).astype(np.int16),
                          bits_stored=16, signed=True, frames=count)
run('dcmcjpls', ct16s, os.path.join(out, 'jpeg-ls-signed.dcm'))
run('dcmcrle', ct12, os.path.join(out, 'rle.dcm'))
run('gdcmconv', '--j2k', ct12, os.path.join(out, 'jpeg2000.dcm'))

# HTJ2K, made with OpenJPH.
os.makedirs(os.path.join(out, 'htj2k'), exist_ok=True)
streams = []
for k, frame in enumerate(frames):
    raw = os.path.join(out, 'frame.raw')
    frame.astype('<u2').tofile(raw)
    j2c = os.path.join(out, 'htj2k', f'{k:04d}.j2c')
    run('ojph_compress', '-i', raw, '-o', j2c, '-dims', f'{{{frame.shape[1]},{frame.shape[0]}}}', '-num_comps', '1',
        '-signed', 'false', '-bit_depth', '12', '-downsamp', '{1,1}', '-reversible', 'true')
    with open(j2c, 'rb') as f:
        streams.append(f.read())
os.remove(raw)
ref.wrap_code_streams(ct12, os.path.join(out, 'htj2k.dcm'), streams, '1.2.840.10008.1.2.4.201')

# The prefetch series: 300 single-frame JPEG-LS instances of one series.
series = os.path.join(out, 'series')
os.makedirs(series, exist_ok=True)
for i in range(300):
    ds = pydicom.dcmread(source)
    ds.file_meta.TransferSyntaxUID = UID('1.2.840.10008.1.2.1')
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPInstanceUID = f'{ds.SeriesInstanceUID}.9{i}'
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.InstanceNumber = i + 1
    ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 12, 11, 0
    ds.PixelData = frames[i % count].tobytes()
    native = os.path.join(series, 'native.dcm')
    ds.save_as(native, write_like_original=False)
    run('dcmcjpls', native, os.path.join(series, f'{i:04d}.dcm'))
os.remove(native)
