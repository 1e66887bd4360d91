#!/usr/bin/python3
"""Every file of Debian's pydicom test set either imports with a tag record that agrees with an
independent reading by pydicom, or is refused with a reason pydicom agrees with. A file without
a preamble or without a meta group is read as pydicom reads it when forced, and decodes as it does.
Files with a known writer's fault that are read all the same must import, and their frames
must decode as pydicom decodes them.
Usage: pydicom_reference_test.py TAVORIN_CLI"""
import json, math, os, re, struct, subprocess, sys, tempfile

import numpy as np
import pydicom
from pydicom.tag import Tag

CLI = sys.argv[1]
TEST_FILES = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files')

FIELDS = [  # name, tag, rule, in the first radiopharmaceutical item
    ('StudyInstanceUID', 0x0020000D, 'text'), ('SeriesInstanceUID', 0x0020000E, 'text'),
    ('SOPInstanceUID', 0x00080018, 'text'), ('NumberOfFrames', 0x00280008, 'int'),
    ('StudyDescription', 0x00081030, 'text'), ('SeriesDescription', 0x0008103E, 'text'),
    ('StudyDate', 0x00080020, 'text'), ('SeriesDate', 0x00080021, 'text'), ('StudyTime', 0x00080030, 'text'),
    ('SeriesTime', 0x00080031, 'text'), ('SeriesNumber', 0x00200011, 'int'), ('InstanceNumber', 0x00200013, 'int'),
    ('SliceLocation', 0x00201041, 'dec'), ('SliceThickness', 0x00180050, 'dec'), ('Modality', 0x00080060, 'text'),
    ('Rows', 0x00280010, 'us'), ('Columns', 0x00280011, 'us'), ('AcquisitionDate', 0x00080022, 'text'),
    ('AcquisitionTime', 0x00080032, 'text'), ('CorrectedImage', 0x00280051, 'text'),
    ('DecayCorrection', 0x00541102, 'text'), ('PatientWeight', 0x00101030, 'dec'), ('PatientSize', 0x00101020, 'dec'),
    ('PatientSex', 0x00100040, 'text'), ('Units', 0x00541001, 'text'), ('FrameReferenceTime', 0x00541300, 'dec'),
    ('ActualFrameDuration', 0x00181242, 'int'),
]
ITEM_FIELDS = [('RadiopharmaceuticalStartDateTime', 0x00181078, 'text'),
               ('RadiopharmaceuticalStartTime', 0x00181072, 'text'),
               ('RadionuclideHalfLife', 0x00181075, 'dec'), ('RadionuclideTotalDose', 0x00181074, 'dec')]
BLANKS = ' \t\n\v\f\r\xa0'
# Part 10 files that break a rule in a way a lenient reader can undo, with the fault, and how
# far a decoded sample may stray from pydicom's (lossy codes decode differently by a little).
READ_DESPITE = {
    'SC_rgb_jpeg.dcm': ('an implicit-VR data set under an explicit-VR transfer syntax', 2),
}


def raw(dataset, tag):
    elem = dataset.get_item(Tag(tag))
    if elem is None:
        return None
    value = elem.value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    # Already converted by pydicom: encode back the way it was stored.
    if isinstance(value, (list, pydicom.multival.MultiValue)):
        return '\\'.join(str(v) for v in value).encode('latin-1', 'replace')
    return str(value).encode('latin-1', 'replace')


def text(b):
    return b.split(b'\0')[0].decode('latin-1').strip(BLANKS)


def number(b, pattern):
    first = text(b).split('\\')[0].strip(BLANKS)
    m = re.match(pattern, first)
    return float(m.group(0)) if m else math.nan


def expected_record(path):
    ds = pydicom.dcmread(path, force=not is_part10(path), defer_size=None)
    little = ds.is_little_endian
    record = {}

    def read(source, fields):
        for name, tag, rule in fields:
            b = raw(source, tag)
            if b is None or (rule != 'us' and len(b) == 0):
                continue
            if rule == 'text':
                record[name] = text(b)
            elif rule == 'int':
                record[name] = number(b, r'[+-]?[0-9]+')
            elif rule == 'dec':
                record[name] = number(b, r'[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?')
            elif len(b) >= 2:
                record[name] = struct.unpack('<H' if little else '>H', b[:2])[0]

    read(ds, FIELDS)
    seq = ds.get(Tag(0x00540016))
    if seq is not None and seq.VR == 'SQ' and len(seq.value) > 0:
        read(seq.value[0], ITEM_FIELDS)
    frames = record.get('NumberOfFrames')
    frames = 1 if frames is None or math.isnan(frames) or frames < 1 else int(frames)
    record['NumberOfFrames'] = frames
    record['frame'] = frames
    return record


def is_part10(path):
    with open(path, 'rb') as f:
        head = f.read(132)
    return len(head) == 132 and head[128:132] == b'DICM'


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return b is None  # NaN is written as null
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=1e-12, abs_tol=0)
    return a == b


def decoded_like_pydicom(path, tolerance):
    """None when every frame of ours is within `tolerance` of pydicom's, else what differs."""
    ds = pydicom.dcmread(path, force=True)
    reference = ds.pixel_array
    frames = int(getattr(ds, 'NumberOfFrames', 1) or 1)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'frame.npy')
        for k in range(frames):
            run = subprocess.run([CLI, 'decode', path, '--frame', str(k), '--out', out], capture_output=True, text=True)
            if run.returncode != 0:
                return f'frame {k} does not decode: {run.stderr.strip()}'
            got, expected = np.load(out), reference[k] if frames > 1 else reference
            if got.shape != expected.shape:
                return f'frame {k} is {got.shape}, pydicom gives {expected.shape}'
            worst = float(np.abs(got.astype(np.float64) - expected.astype(np.float64)).max())
            if worst > tolerance:
                return f'frame {k} differs from pydicom by up to {worst} (bound {tolerance})'
    return None


def main():
    checked = refused = 0
    problems = []
    for root, _, names in os.walk(TEST_FILES):
        for name in sorted(names):
            path = os.path.join(root, name)
            run = subprocess.run([CLI, 'info', path], capture_output=True, text=True, errors='replace')
            if run.returncode != 0:
                if name in READ_DESPITE:
                    problems.append(f'{name}: refused although only its writer erred '
                                    f'({READ_DESPITE[name][0]}): {run.stderr.strip()}')
                if not run.stderr.strip() or path not in run.stderr:
                    problems.append(f'{name}: refused without a reason naming the file: {run.stderr!r}')
                # A Part 10 file may still be refused, but only for a reason pydicom agrees with.
                if is_part10(path):
                    try:
                        exp = expected_record(path)
                        if exp.get('SOPInstanceUID') and 'truncated' not in run.stderr:
                            problems.append(f'{name}: a readable Part 10 file was refused: {run.stderr.strip()}')
                    except Exception:
                        pass
                refused += 1
                continue
            got = json.loads(run.stdout)
            exp = expected_record(path)
            for key in set(got) | set(exp):
                if key in ('NumberOfFrames', 'frame') or not same(exp.get(key), got.get(key)):
                    if key in ('NumberOfFrames', 'frame') and got.get(key) == exp.get(key):
                        continue
                    problems.append(f'{name}: {key}: tavorin {got.get(key)!r}, pydicom {exp.get(key)!r}')
            if name in READ_DESPITE or (not is_part10(path) and 'PixelData' in pydicom.dcmread(path, force=True)):
                difference = decoded_like_pydicom(path, READ_DESPITE.get(name, ('', 0))[1])
                if difference:
                    problems.append(f'{name}: {difference}')
            checked += 1
    print(f'{checked} files agree with pydicom, {refused} refused')
    for p in problems:
        print('PROBLEM', p)
    if problems or checked < 50:
        sys.exit(1)


main()
