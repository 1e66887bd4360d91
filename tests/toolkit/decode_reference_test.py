#!/usr/bin/python3
"""Decoded frames against references nobody here wrote.

1. Every pixel-bearing file of pydicom's test set: pydicom's own decoding of native files, GDCM's
   (gdcmconv --raw) of compressed ones; colour compared as RGB, palettes through their lookup tables.
2. CT and MR frames (also 8-bit, 12-bit, multi-frame and colour variants) transcoded with DCMTK
   (dcmcjpeg, dcmcjpls, dcmcrle), GDCM (gdcmconv) and OpenJPH (ojph_compress): lossless results
   equal the source; lossy ones stay within the encoder's bound, or match the library's own decoder.
3. JPEG-LS streams with a fill byte before their end-of-image marker (older encoders write them;
   CharLS refuses them): read by DCMTK's decoder, which the log names.
4. PALETTE COLOR files with segmented palettes, both byte orders, against an expansion written here
   (and pydicom's for the palettes pydicom ships).

usage: decode_reference_test.py TAVORIN_CLI [--keep DIR]
"""
import io
import os
import struct
from fractions import Fraction
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_pixel_data_frame
from pydicom.pixel_data_handlers.util import apply_color_lut, convert_color_space
from pydicom.uid import UID

CLI = sys.argv[1]
PYDICOM_FILES = '/usr/lib/python3/dist-packages/pydicom/data/test_files'
JPEG_BASELINE, JPEG_EXTENDED = '1.2.840.10008.1.2.4.50', '1.2.840.10008.1.2.4.51'
JPEG_LS_NEAR, J2K, HTJ2K_LOSSY = '1.2.840.10008.1.2.4.81', '1.2.840.10008.1.2.4.91', '1.2.840.10008.1.2.4.203'

# Files of the set that are broken on purpose, with what makes them so: they must fail cleanly.
BROKEN = {
    'MR_truncated.dcm': 'pixel data shorter than the value length',
    'nested_priv_SQ.dcm': 'pixel data without an image pixel module',
    'meta_missing_tsyntax.dcm': 'pixel data without an image pixel module',
}
# Files that no reference decodes: ours must decode them or refuse them with a message, not crash.
NO_REFERENCE = {
    'badVR.dcm': 'Number of Frames "1A"',
    'JPEG2000-embedded-sequence-delimiter.dcm': 'a sequence delimiter inside the code stream',
}

failures = []
checked = 0


def run(*args, ok_codes=(0,)):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if result.returncode not in ok_codes:
        raise RuntimeError(f'{args[0]} failed: {result.stderr.strip() or result.stdout.strip()}')
    return result


def decode(path, frame, out):
    """Our decoding of one frame, or the error text."""
    result = subprocess.run([CLI, 'decode', path, '--frame', str(frame), '--out', out], capture_output=True, text=True)
    if result.returncode != 0:
        return None, result.stderr.strip()
    return np.load(out), None


def as_rgb(ds, arr):
    """pydicom's array of one frame in the form our decoder gives: RGB for colour."""
    photometric = ds.PhotometricInterpretation
    if photometric == 'PALETTE COLOR':
        return apply_color_lut(arr, ds)
    if photometric in ('YBR_FULL', 'YBR_FULL_422') and arr.ndim == 3:
        return convert_color_space(arr, photometric, 'RGB')
    return arr


def frames_of(ds):
    arr = ds.pixel_array
    count = int(getattr(ds, 'NumberOfFrames', 1) or 1)
    if count > 1:
        return [as_rgb(ds, arr[k]) for k in range(count)]
    return [as_rgb(ds, arr)]


def compare(name, path, reference_frames, tolerance, tmp):
    """Checks every frame of `path` against the reference; tolerance 0 means bit-exact and same type."""
    global checked
    for k, expected in enumerate(reference_frames):
        got, error = decode(path, k, os.path.join(tmp, 'frame.npy'))
        label = f'{name} frame {k}'
        checked += 1
        if error:
            failures.append(f'{label}: decoding failed: {error}')
            continue
        if got.shape != expected.shape:
            failures.append(f'{label}: shape {got.shape}, expected {expected.shape}')
            continue
        expected = expected.astype(expected.dtype.newbyteorder('='))
        diff = np.abs(got.astype(np.float64) - expected.astype(np.float64))
        worst = float(diff.max()) if diff.size else 0.0
        if tolerance == 0 and (worst != 0 or got.dtype != expected.dtype):
            failures.append(f'{label}: {got.dtype} differs from {expected.dtype} by up to {worst}')
        elif worst > tolerance:
            failures.append(f'{label}: differs by up to {worst} (bound {tolerance})')
        else:
            print(f'ok {label} ({got.dtype}, max diff {worst:g})')


def stored_values(ds, frame):
    """The frame's stored values: GDCM leaves the bits above High Bit as the code stream had them
    (an unsigned stream under Pixel Representation 1, say), where a stored value is sign-extended
    or masked from Bits Stored."""
    bits, allocated = int(ds.BitsStored), int(ds.BitsAllocated)
    if frame.dtype.kind not in 'iu' or bits >= allocated:
        return frame
    if ds.PixelRepresentation == 1:
        return ((frame.astype(np.int64) << (64 - bits)) >> (64 - bits)).astype(frame.dtype)
    return frame & frame.dtype.type((1 << bits) - 1)


def gdcm_raw(path, tmp):
    out = os.path.join(tmp, 'gdcm_raw.dcm')
    run('gdcmconv', '--raw', path, out)
    return pydicom.dcmread(out)


def check_pydicom_set(tmp):
    for name in sorted(os.listdir(PYDICOM_FILES)):
        path = os.path.join(PYDICOM_FILES, name)
        if os.path.isdir(path):
            continue
        try:
            ds = pydicom.dcmread(path)
        except Exception:
            continue  # not a DICOM file pydicom reads; the store's own tests cover refusals
        if 'PixelData' not in ds and 'FloatPixelData' not in ds:
            continue
        if name in BROKEN:
            got, error = decode(path, 0, os.path.join(tmp, 'frame.npy'))
            if error is None:
                failures.append(f'{name}: broken ({BROKEN[name]}) but decoded')
            else:
                print(f'ok {name} refused: {error}')
            continue
        if name in NO_REFERENCE:
            result = subprocess.run([CLI, 'decode', path, '--out', os.path.join(tmp, 'frame.npy')],
                                    capture_output=True, text=True)
            if result.returncode not in (0, 1) or (result.returncode == 1 and not result.stderr.strip()):
                failures.append(f'{name}: exit status {result.returncode} ({NO_REFERENCE[name]})')
            else:
                print(f'ok {name} without reference: {result.stderr.strip() or "decoded"}')
            continue
        if 'TransferSyntaxUID' not in ds.file_meta:
            ds.file_meta.TransferSyntaxUID = UID('1.2.840.10008.1.2')
        syntax = ds.file_meta.TransferSyntaxUID
        try:
            # pydicom's own handlers first (numpy, RLE, Pillow), GDCM where they give up.
            reference = frames_of(ds)
        except Exception:
            try:
                raw = gdcm_raw(path, tmp)
                reference = [stored_values(raw, f) for f in frames_of(raw)]
            except Exception as e:
                failures.append(f'{name}: no reference decoding ({e})')
                continue
        tolerance = 2 if syntax in (JPEG_BASELINE, JPEG_EXTENDED) else 0
        compare(name, path, reference, tolerance, tmp)


# ---- transcoded variants ----------------------------------------------------------------------

def write_variant(source, path, pixels, bits_stored=None, signed=None, frames=None, photometric=None):
    """A native explicit-little-endian copy of `source` holding `pixels` (frames x rows x cols [x 3])."""
    ds = pydicom.dcmread(source)
    ds.file_meta.TransferSyntaxUID = UID('1.2.840.10008.1.2.1')
    ds.is_little_endian, ds.is_implicit_VR = True, False
    if frames is not None:
        ds.NumberOfFrames = frames
    if signed is not None:
        ds.PixelRepresentation = 1 if signed else 0
    if bits_stored is not None:
        ds.BitsAllocated = 8 if bits_stored <= 8 else 16
        ds.BitsStored, ds.HighBit = bits_stored, bits_stored - 1
    if photometric is not None:
        ds.PhotometricInterpretation = photometric
    if 'PlanarConfiguration' in ds:
        ds.PlanarConfiguration = 0  # pixels are written interleaved
    ds.PixelData = np.ascontiguousarray(pixels).tobytes()
    ds['PixelData'].VR = 'OB' if ds.BitsAllocated == 8 else 'OW'
    ds.save_as(path, write_like_original=False)
    return path


def wrap_code_streams(source, path, streams, syntax):
    """A copy of `source` whose pixel data is the given code streams, one fragment per frame.
    pydicom 2.3 does not know the HTJ2K UIDs: those files are written under a known UID of the
    same length and the UID swapped in afterwards."""
    stand_in = '1.2.840.10008.1.2.4.100' if len(syntax) == 23 else syntax
    ds = pydicom.dcmread(source)
    ds.file_meta.TransferSyntaxUID = UID(stand_in)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    if len(streams) > 1:
        ds.NumberOfFrames = len(streams)
    ds.PixelData = encapsulate(streams)
    ds['PixelData'].VR = 'OB'
    ds.save_as(path + '.tmp', write_like_original=False)
    with open(path + '.tmp', 'rb') as f:
        data = f.read()
    os.remove(path + '.tmp')
    assert data.count(stand_in.encode()) >= 1
    with open(path, 'wb') as f:
        f.write(data.replace(stand_in.encode(), syntax.encode()))
    return path


def ojph_stream(frame, tmp, lossy=False, order='RPCL'):
    raw = os.path.join(tmp, 'ojph_in.yuv')
    out = os.path.join(tmp, 'ojph_out.j2c')
    rows, cols = frame.shape[:2]
    comps = frame.shape[2] if frame.ndim == 3 else 1
    planar = np.moveaxis(frame, -1, 0) if comps == 3 else frame
    signed = frame.dtype.kind == 'i'
    bits = frame.dtype.itemsize * 8
    if comps == 3:
        # ojph_compress takes colour only from PPM files (and then applies its colour transform).
        raw = os.path.join(tmp, 'ojph_in.ppm')
        with open(raw, 'wb') as f:
            f.write(f'P6 {cols} {rows} 255\n'.encode() + frame.astype(np.uint8).tobytes())
        args = ['ojph_compress', '-i', raw, '-o', out, '-prog_order', order]
    else:
        planar.astype(frame.dtype.newbyteorder('<')).tofile(raw)
        args = ['ojph_compress', '-i', raw, '-o', out, '-dims', f'{{{cols},{rows}}}', '-num_comps', '1',
                '-signed', 'true' if signed else 'false', '-bit_depth', str(bits), '-downsamp', '{1,1}',
                '-prog_order', order]
    args += ['-reversible', 'false', '-qstep', '0.001'] if lossy else ['-reversible', 'true']
    run(*args)
    with open(out, 'rb') as f:
        return f.read()


def ojph_expanded(stream, shape, dtype, tmp):
    """OpenJPH's own decoding of a code stream."""
    j2c = os.path.join(tmp, 'expand_in.j2c')
    raw = os.path.join(tmp, 'expand_out.ppm' if len(shape) == 3 else 'expand_out.yuv')
    with open(j2c, 'wb') as f:
        f.write(stream)
    run('ojph_expand', '-i', j2c, '-o', raw)
    if len(shape) == 3:
        with open(raw, 'rb') as f:
            data = f.read()
        return np.frombuffer(data[len(data) - shape[0] * shape[1] * 3:], dtype=np.uint8).reshape(shape)
    values = np.fromfile(raw, dtype=np.dtype(dtype).newbyteorder('<'))
    if len(shape) == 3:
        return np.moveaxis(values.reshape(shape[2], shape[0], shape[1]), 0, -1)
    return values.reshape(shape)


def check_transcoded(tmp):
    ct = os.path.join(PYDICOM_FILES, 'CT_small.dcm')
    mr = os.path.join(PYDICOM_FILES, 'MR_small.dcm')
    rgb = os.path.join(PYDICOM_FILES, 'SC_rgb_small_odd.dcm')
    mr_pixels = pydicom.dcmread(mr).pixel_array
    ct_pixels = pydicom.dcmread(ct).pixel_array
    mr12 = mr_pixels.astype(np.uint16)  # MR_small's values fit in 12 bits
    mr8 = (mr_pixels >> 4).astype(np.uint8)
    multi = np.stack([mr12, mr12[::-1], np.clip(mr12 + 700, 0, 4095).astype(np.uint16)])
    rgb_pixels = pydicom.dcmread(rgb).pixel_array
    # A second colour image of even size: GDCM's and OpenJPH's encoders break on 3 x 3.
    rgb60 = os.path.join(PYDICOM_FILES, 'ExplVR_BigEnd.dcm')
    rgb60_pixels = pydicom.dcmread(rgb60).pixel_array

    sources = {
        'CT': (ct, [ct_pixels]),
        'MR': (mr, [mr_pixels]),
        'MR12': (write_variant(mr, os.path.join(tmp, 'mr12.dcm'), mr12, bits_stored=12, signed=False), [mr12]),
        'MR8': (write_variant(mr, os.path.join(tmp, 'mr8.dcm'), mr8, bits_stored=8, signed=False), [mr8]),
        'MR12x3': (write_variant(mr, os.path.join(tmp, 'multi.dcm'), multi, bits_stored=12, signed=False, frames=3),
                   list(multi)),
        'RGB': (rgb, [rgb_pixels]),
        'RGB60': (write_variant(rgb60, os.path.join(tmp, 'rgb60.dcm'), rgb60_pixels), [rgb60_pixels]),
    }

    def transcoded(tool_args, source, name):
        out = os.path.join(tmp, name + '.dcm')
        run(*tool_args(sources[source][0], out))
        return out

    lossless = [
        # (name, sources, command)
        ('dcmcjpeg-lossless-14', ['CT', 'MR', 'MR12x3'], lambda i, o: ['dcmcjpeg', '+el', i, o]),
        ('dcmcjpeg-lossless-sv1', ['CT', 'MR', 'MR8', 'MR12x3', 'RGB'], lambda i, o: ['dcmcjpeg', '+e1', i, o]),
        ('dcmcjpeg-fragments-with-offset-table', ['MR12x3'], lambda i, o: ['dcmcjpeg', '+e1', '+fs', '1', '+ot', i, o]),
        ('dcmcjpeg-fragments-without-offset-table', ['MR12x3'], lambda i, o: ['dcmcjpeg', '+e1', '+fs', '1', '-ot', i, o]),
        ('dcmcjpls-lossless', ['CT', 'MR', 'MR8', 'MR12x3', 'RGB'], lambda i, o: ['dcmcjpls', '+el', i, o]),
        ('dcmcjpls-uninterleaved', ['RGB'], lambda i, o: ['dcmcjpls', '+el', '+in', i, o]),
        ('dcmcrle', ['CT', 'MR', 'MR8', 'MR12x3', 'RGB'], lambda i, o: ['dcmcrle', i, o]),
        ('gdcm-j2k', ['CT', 'MR', 'MR12x3', 'RGB60'], lambda i, o: ['gdcmconv', '--j2k', i, o]),
        ('gdcm-jpegls', ['CT', 'MR', 'MR12x3', 'RGB'], lambda i, o: ['gdcmconv', '--jpegls', i, o]),
        ('gdcm-rle', ['CT', 'MR', 'RGB60'], lambda i, o: ['gdcmconv', '--rle', i, o]),
    ]
    for name, names, command in lossless:
        for source in names:
            try:
                path = transcoded(command, source, f'{name}-{source}')
            except RuntimeError as e:
                failures.append(f'{name} {source}: {e}')
                continue
            compare(f'{name} {source}', path, sources[source][1], 0, tmp)

    # Near-lossless JPEG-LS: every sample within NEAR of the source.
    for source in ['MR12', 'MR12x3', 'RGB']:
        path = transcoded(lambda i, o: ['dcmcjpls', '+en', '+md', '3', i, o], source, f'jpls-near-{source}')
        compare(f'dcmcjpls-near-lossless-3 {source}', path, sources[source][1], 3, tmp)

    # Lossy DCT and wavelet codes: the same as the library's own decoder (DCMTK, GDCM/OpenJPEG),
    # within 1 where the IDCT implementations differ.
    for name, source, command in [
        ('dcmcjpeg-baseline', 'MR8', lambda i, o: ['dcmcjpeg', '+eb', i, o]),
        ('dcmcjpeg-baseline', 'RGB', lambda i, o: ['dcmcjpeg', '+eb', i, o]),
        ('dcmcjpeg-extended', 'MR12', lambda i, o: ['dcmcjpeg', '+ee', i, o]),
        ('dcmcjpeg-extended', 'MR12x3', lambda i, o: ['dcmcjpeg', '+ee', i, o]),
        ('gdcm-j2k-lossy', 'MR12x3', lambda i, o: ['gdcmconv', '--j2k', '--lossy', '-q', '40', i, o]),
        ('gdcm-j2k-lossy', 'RGB60', lambda i, o: ['gdcmconv', '--j2k', '--lossy', '-q', '40', i, o]),
    ]:
        path = transcoded(command, source, f'{name}-{source}')
        if name.startswith('dcmcjpeg'):
            reference = os.path.join(tmp, 'dcmdjpeg.dcm')
            run('dcmdjpeg', path, reference)
            expected = frames_of(pydicom.dcmread(reference))
        else:
            expected = frames_of(gdcm_raw(path, tmp))
        compare(f'{name} {source}', path, expected, 1, tmp)

    # HTJ2K: lossless (RPCL and LRCP progressions) equal the source, lossy within 1 of ojph_expand.
    for source in ['CT', 'MR', 'MR12', 'MR12x3', 'RGB60']:
        frames = sources[source][1]
        for syntax, order in [('1.2.840.10008.1.2.4.201', 'LRCP'), ('1.2.840.10008.1.2.4.202', 'RPCL')]:
            streams = [ojph_stream(f, tmp, order=order) for f in frames]
            path = wrap_code_streams(sources[source][0], os.path.join(tmp, f'htj2k-{order}-{source}.dcm'), streams, syntax)
            compare(f'ojph-{order}-lossless {source}', path, frames, 0, tmp)
        streams = [ojph_stream(f, tmp, lossy=True) for f in frames]
        path = wrap_code_streams(sources[source][0], os.path.join(tmp, f'htj2k-lossy-{source}.dcm'), streams, HTJ2K_LOSSY)
        expected = [ojph_expanded(s, f.shape, f.dtype, tmp) for s, f in zip(streams, frames)]
        # OpenJPEG and OpenJPH round the irreversible wavelet differently: within 1 of each other.
        compare(f'ojph-lossy {source}', path, expected, 1, tmp)


def check_broken_streams(tmp):
    """Truncated and bit-flipped code streams of every codec: a clear error naming the frame (or,
    for flipped bits that a code without checksums cannot notice, pixels), never a crash."""
    import random
    from pydicom.encaps import generate_pixel_data_frame
    global checked
    rng = random.Random(14884)
    samples = ['dcmcjpeg-baseline-MR8', 'dcmcjpeg-extended-MR12', 'dcmcjpeg-lossless-sv1-CT', 'dcmcjpls-lossless-MR',
               'gdcm-j2k-MR', 'htj2k-RPCL-MR', 'htj2k-lossy-MR', 'dcmcrle-MR']
    syntaxes = {'htj2k-RPCL-MR': '1.2.840.10008.1.2.4.202', 'htj2k-lossy-MR': HTJ2K_LOSSY}
    for sample in samples:
        path = os.path.join(tmp, sample + '.dcm')
        with open(path, 'rb') as f:
            original = f.read()
        if sample in syntaxes:  # pydicom 2.3 cannot read the HTJ2K files back: use its stand-in
            ds = pydicom.dcmread(io.BytesIO(original.replace(syntaxes[sample].encode(), b'1.2.840.10008.1.2.4.100')))
        else:
            ds = pydicom.dcmread(path)
        syntax = syntaxes.get(sample, str(ds.file_meta.TransferSyntaxUID))
        stream = next(generate_pixel_data_frame(ds.PixelData, 1))
        variants = {'truncated to half': stream[:len(stream) // 2], 'truncated to 20 bytes': stream[:20]}
        for n in range(3):
            flipped = bytearray(stream)
            for _ in range(8):
                at = rng.randrange(2, len(flipped))
                flipped[at] ^= 1 << rng.randrange(8)
            variants[f'bit flips {n}'] = bytes(flipped)
        for label, data in variants.items():
            broken = wrap_code_streams(path, os.path.join(tmp, 'broken.dcm'), [data], syntax)
            result = subprocess.run([CLI, 'decode', broken, '--out', os.path.join(tmp, 'frame.npy')],
                                    capture_output=True, text=True)
            checked += 1
            must_fail = label.startswith('truncated')
            if result.returncode == 1 and 'frame 0 (' in result.stderr:
                print(f'ok {sample} {label}: {result.stderr.strip().split(": ", 2)[-1]}')
            elif result.returncode == 0 and not must_fail:
                print(f'ok {sample} {label}: decoded')
            else:
                failures.append(f'{sample} {label}: exit status {result.returncode}: {result.stderr.strip()}')

    # A transfer syntax without a decoder is named in the error.
    j2k = os.path.join(tmp, 'gdcm-j2k-MR.dcm')
    with open(j2k, 'rb') as f:
        data = f.read().replace(b'1.2.840.10008.1.2.4.90', b'1.2.840.10008.1.2.4.92')
    unsupported = os.path.join(tmp, 'unsupported.dcm')
    with open(unsupported, 'wb') as f:
        f.write(data)
    result = subprocess.run([CLI, 'decode', unsupported, '--out', os.path.join(tmp, 'frame.npy')], capture_output=True, text=True)
    checked += 1
    if result.returncode != 1 or '1.2.840.10008.1.2.4.92' not in result.stderr:
        failures.append(f'unsupported syntax: exit status {result.returncode}: {result.stderr.strip()}')
    else:
        print(f'ok unsupported syntax: {result.stderr.strip()}')


def check_jpegls_fill_byte(tmp):
    """A 0x00 between the scan data and EOI, as some older encoders pad a stream to even length:
    CharLS 2.4 refuses it ("the leading start byte (0xFF) for a JPEG marker was not found"),
    DCMTK's decoder reads it."""
    global checked
    # Not every scan lets the byte through: after a final 0xFF it reads as scan data, and DCMTK then
    # finds data after the image too (dcmcjpls's line-interleaved RGB here).
    for name in ['dcmcjpls-lossless-CT', 'dcmcjpls-lossless-MR12x3', 'dcmcjpls-uninterleaved-RGB', 'jpls-near-MR12x3',
                 'jpls-near-RGB', 'gdcm-jpegls-MR']:
        path = os.path.join(tmp, name + '.dcm')
        ds = pydicom.dcmread(path)
        frames = int(getattr(ds, 'NumberOfFrames', 1) or 1)
        streams = []
        for stream in generate_pixel_data_frame(ds.PixelData, frames):
            end = stream.rindex(b'\xff\xd9')
            streams.append(stream[:end] + b'\x00' + stream[end:])
        padded = wrap_code_streams(path, os.path.join(tmp, f'fill-byte-{name}.dcm'), streams,
                                   str(ds.file_meta.TransferSyntaxUID))
        reference = os.path.join(tmp, 'fill-byte-dcmdjpls.dcm')
        run('dcmdjpls', padded, reference)
        expected = frames_of(pydicom.dcmread(reference))
        for k, want in enumerate(expected):
            out = os.path.join(tmp, 'frame.npy')
            result = subprocess.run([CLI, 'decode', padded, '--frame', str(k), '--out', out], capture_output=True,
                                    text=True, env=dict(os.environ, TAVORIN_VERBOSE='1'))
            label = f'fill byte {name} frame {k}'
            checked += 1
            if result.returncode != 0:
                failures.append(f'{label}: {result.stderr.strip()}')
            elif f"JPEG-LS frame {k} decoded by DCMTK's JPEG-LS decoder" not in result.stderr:
                failures.append(f'{label}: the log does not name the decoder: {result.stderr.strip()!r}')
            elif not np.array_equal(np.load(out), want):
                failures.append(f'{label}: differs from dcmdjpls')
            else:
                print(f'ok {label}')


# ---- segmented palettes -----------------------------------------------------------------------

def expand_segmented(units, bits):
    """The palette a segmented palette's units (16-bit words, or bytes for 8-bit entries) stand for."""
    segments, starts, at = [], [], 0
    while at < len(units):
        if len(units) - at == 1 and units[at] == 0:
            break  # pad byte
        opcode, length = units[at], units[at + 1]
        starts.append(at)
        if opcode == 0:
            segments.append(('discrete', list(units[at + 2:at + 2 + length])))
            at += 2 + length
        elif opcode == 1:
            segments.append(('linear', length, units[at + 2]))
            at += 3
        else:
            if bits == 8:
                offset = (units[at + 2] | units[at + 3] << 8) | (units[at + 4] | units[at + 5] << 8) << 16
                at += 6
            else:
                offset = units[at + 2] | units[at + 3] << 16
                at += 4
            segments.append(('indirect', length, starts.index(offset)))

    def expand(index, out):
        kind = segments[index]
        if kind[0] == 'discrete':
            out.extend(kind[1])
        elif kind[0] == 'linear':
            y0, n, y1 = out[-1], kind[1], kind[2]
            out.extend(int(Fraction(y0) + Fraction((y1 - y0) * k, n) + Fraction(1, 2)) for k in range(1, n + 1))
        else:
            for copied in range(kind[2], kind[2] + kind[1]):
                expand(copied, out)

    out = []
    for index in range(len(segments)):
        expand(index, out)
    return out


def palette_file(path, indices, palettes, descriptor, big_endian):
    """A PALETTE COLOR image whose red, green and blue palettes are segmented: `palettes` holds
    each one's units; 8-bit units are packed two per OW word, the first in the low byte."""
    order = '>' if big_endian else '<'
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = UID('1.2.840.10008.1.2.2' if big_endian else '1.2.840.10008.1.2.1')
    ds.file_meta.MediaStorageSOPClassUID = UID('1.2.840.10008.5.1.4.1.1.6.1')
    ds.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    ds.SOPClassUID, ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPClassUID, ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality, ds.PatientName, ds.PatientID = 'US', 'Palette^Segmented', 'PAL'
    ds.StudyInstanceUID, ds.SeriesInstanceUID = pydicom.uid.generate_uid(), pydicom.uid.generate_uid()
    ds.Rows, ds.Columns = indices.shape
    ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PixelRepresentation = 1, 'PALETTE COLOR', 0
    bits_allocated = indices.dtype.itemsize * 8
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits_allocated, bits_allocated, bits_allocated - 1
    for colour, group in zip(('Red', 'Green', 'Blue'), (0x1101, 0x1102, 0x1103)):
        ds.add_new(0x00280000 | group, 'US', list(descriptor))
        units = list(palettes[colour])
        if descriptor[2] == 8:
            units += [0] * (len(units) % 2)
            units = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)]
        ds.add_new(0x00280000 | (group + 0x120), 'OW', struct.pack(f'{order}{len(units)}H', *units))
    data = indices.astype(indices.dtype.newbyteorder(order)).tobytes()
    ds.add_new(0x7FE00010, 'OB' if bits_allocated == 8 else 'OW', data)
    ds.is_little_endian, ds.is_implicit_VR = not big_endian, False
    ds.save_as(path, write_like_original=False)
    return path


def check_segmented_palettes(tmp):
    global checked
    order = lambda big_endian: 'big endian' if big_endian else 'little endian'
    # 65536 entries (descriptor 0) of 16 bits: a linear segment copied by an indirect one, which
    # interpolates from the entry before the copy; an offset above 65535 (low word first).
    red = [0, 2, 0, 1000, 1, 30000, 40000, 0, 1, 7, 2, 1, 4, 0, 1, 5533, 65535]
    green = [0, 1, 65535, 1, 65535, 0]
    blue = [0, 65534] + [(i * 37) % 65536 for i in range(65534)] + [0, 1, 5, 2, 1, 0, 1]
    wide = {'Red': red, 'Green': green, 'Blue': blue}
    # 8-bit entries from index 16 on, an odd count of bytes (padded), an indirect segment.
    small = {'Red': [0, 3, 0, 9, 200, 1, 47, 255, 2, 2, 0, 0, 0, 0, 1, 100, 0],
             'Green': [0, 1, 255, 1, 199, 0],
             'Blue': [0, 200] + list(range(200))}
    cases = [('16-bit', wide, (0, 0, 16), np.arange(65536, dtype=np.uint16).reshape(256, 256), 0),
             ('8-bit', small, (200, 16, 8), np.arange(256, dtype=np.uint8).reshape(16, 16), 16)]
    shipped = os.path.join(os.path.dirname(PYDICOM_FILES), 'palettes')
    for name in ['fall.dcm', 'spring.dcm', 'summer.dcm', 'winter.dcm']:
        ds = pydicom.dcmread(os.path.join(shipped, name))
        units = {c: list(ds[f'Segmented{c}PaletteColorLookupTableData'].value) for c in ('Red', 'Green', 'Blue')}
        cases.append((name, units, tuple(ds.RedPaletteColorLookupTableDescriptor),
                      np.arange(256, dtype=np.uint8).reshape(16, 16), 0))
    for label, palettes, descriptor, indices, first in cases:
        entries = descriptor[0] or 65536
        luts = [np.array(expand_segmented(palettes[c], descriptor[2]), dtype=np.uint8 if descriptor[2] == 8 else np.uint16)
                for c in ('Red', 'Green', 'Blue')]
        assert all(len(lut) == entries for lut in luts), label
        expected = np.stack([lut[np.clip(indices.astype(np.int64) - first, 0, entries - 1)] for lut in luts], axis=-1)
        for big_endian in (False, True):
            path = palette_file(os.path.join(tmp, 'palette.dcm'), indices, palettes, descriptor, big_endian)
            if label.endswith('.dcm') and not big_endian:
                # pydicom's own expansion agrees (it rounds halves to even: within 1).
                theirs = apply_color_lut(pydicom.dcmread(path).pixel_array, pydicom.dcmread(path))
                if np.abs(theirs.astype(np.int64) - expected).max() > 1:
                    failures.append(f'segmented palette {label}: the expansion here differs from pydicom\'s')
            compare(f'segmented palette {label} {order(big_endian)}', path, [expected], 0, tmp)

    # Malformed palettes are refused with the fault named.
    for label, units, fault in [
        ('unknown segment type', [0, 1, 0, 3, 1, 0], 'unknown segment type 3'),
        ('linear first', [1, 2, 100], 'begins with a linear segment'),
        ('indirect at itself', [0, 1, 0, 2, 1, 3, 0], 'points forward, at itself'),
        ('past the end', [0, 5, 1, 2], 'runs past the end'),
        ('too short', [0, 2, 1, 2], 'expands to 2 entries, the descriptor says 4'),
    ]:
        bad = {'Red': units, 'Green': [0, 4, 1, 2, 3, 4], 'Blue': [0, 4, 1, 2, 3, 4]}
        for big_endian in (False, True):
            path = palette_file(os.path.join(tmp, 'bad-palette.dcm'), np.zeros((2, 2), np.uint16), bad, (4, 0, 16),
                                big_endian)
            result = subprocess.run([CLI, 'decode', path, '--out', os.path.join(tmp, 'frame.npy')],
                                    capture_output=True, text=True)
            checked += 1
            if result.returncode != 1 or 'red segmented palette' not in result.stderr or fault not in result.stderr:
                failures.append(f'malformed palette ({label}, {order(big_endian)}): exit status {result.returncode}: '
                                f'{result.stderr.strip()}')
            else:
                print(f'ok malformed palette ({label}, {order(big_endian)}) refused: {result.stderr.strip()}')


def main():
    keep = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == '--keep' else None
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        check_pydicom_set(work)
        check_transcoded(work)
        check_jpegls_fill_byte(work)
        check_segmented_palettes(work)
        check_broken_streams(work)
    for failure in failures:
        print('FAIL', failure)
    print(f'{checked} frames checked, {len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
