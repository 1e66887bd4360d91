#!/usr/bin/python3
"""`tavorin-cli tree` after importing the phantom study and a multi-series set equals the tree the
rules predict, computed here from the files with pydicom.

The rules: rows in SOP Instance UID order; series grouped by Series Instance UID, studies by Study
Instance UID, groups whose key is a canonical integer below 4294967295 first in numeric order, the
others in order of first occurrence; PT instances by slice location descending (NaN, then absent,
then largest first), others by instance number ascending (then absent, then NaN); one image id per
frame, each UID in it percent-encoded but for ASCII letters, digits, ".", "-" and "_"; study time
"YYYY-MM-DD HH:mm:ss".

Two patients whose UIDs the old image ids ran together (instance "9.1" of one, "9.1/9.2" of the
other's series 8.1) keep their own images: `tavorin-cli measure` on series 8.1 probes that
series' own pixels.

usage: tree_test.py TAVORIN_CLI TAVORIN_PHANTOM
"""
import copy
import json
import math
import os
import re
import subprocess
import sys
import tempfile

import pydicom
from pydicom.uid import UID

CLI, PHANTOM = sys.argv[1], sys.argv[2]
TEMPLATE = '/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm'


def number(ds, keyword):
    """The record's reading of a decimal or integer string: absent, a number, or NaN. Read from
    the raw bytes, since pydicom refuses values that are not numbers."""
    element = ds.get_item(pydicom.datadict.tag_for_keyword(keyword))
    if element is None:
        return None
    raw = element.value
    value = raw.decode('latin-1') if isinstance(raw, bytes) else str(raw)
    text = value.split('\\')[0].strip(' \0')
    if text == '':
        return None
    match = re.match(r'[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?', text)
    return float(match.group(0)) if match else math.nan


def text(ds, keyword):
    value = ds.get(keyword)
    return None if value in (None, '') else str(value).strip()


def is_index(key):
    return re.fullmatch(r'0|[1-9]\d*', key) is not None and int(key) <= 4294967294


def group(items, key):
    groups = {}
    for item in items:
        groups.setdefault(key(item), []).append(item)
    index = sorted((k for k in groups if is_index(k)), key=int)
    return [groups[k] for k in index] + [groups[k] for k in groups if not is_index(k)]


def rank(value):
    if value is None:
        return (1, 0)
    return (2, 0) if math.isnan(value) else (0, value)


def study_time(date, time):
    if not date or not time:
        return None
    fields, rest = [], date + time
    for width in (4, 2, 2, 2, 2, 2):
        match = re.match(r'\D*(\d{1,%d})' % width, rest)
        if not match:
            break
        fields.append(int(match.group(1)))
        rest = rest[match.end():]
    fields += [0] * (6 - len(fields))
    import datetime
    try:
        return datetime.datetime(*fields).strftime('%Y-%m-%d %H:%M:%S')
    except ValueError:
        return 'Invalid date'


KEPT = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_')


def escaped(uid):
    return ''.join(c if c in KEPT else ''.join('%%%02X' % b for b in c.encode()) for c in uid)


def image_id(study, series, sop, frame):
    return f"wadouri:indexedDB://{escaped(study)}/{escaped(series)}/{escaped(sop)}?frame={frame}"


def expected_tree(folders):
    rows = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            ds = pydicom.dcmread(os.path.join(folder, name), stop_before_pixels=True)
            frames = number(ds, 'NumberOfFrames')
            rows.append({'study': str(ds.StudyInstanceUID), 'series': str(ds.SeriesInstanceUID), 'sop': str(ds.SOPInstanceUID),
                         'frames': 1 if frames is None or math.isnan(frames) or frames < 1 else int(frames),
                         'modality': text(ds, 'Modality'), 'instance': number(ds, 'InstanceNumber'),
                         'location': number(ds, 'SliceLocation'), 'seriesNumber': number(ds, 'SeriesNumber'),
                         'seriesDescription': text(ds, 'SeriesDescription'), 'studyDescription': text(ds, 'StudyDescription'),
                         'date': text(ds, 'StudyDate'), 'time': text(ds, 'StudyTime')})
    rows = list({r['sop']: r for r in rows}.values())  # one row per SOP Instance UID
    rows.sort(key=lambda r: r['sop'].encode())
    series_list = []
    for members in group(rows, lambda r: r['series']):
        first = members[0]
        if first['modality'] == 'PT':
            ordered = sorted(members, key=lambda r: rank(r['location']))[::-1]
        else:
            ordered = sorted(members, key=lambda r: rank(r['instance']))
        ids = [image_id(r['study'], r['series'], r['sop'], k) for r in ordered for k in range(r['frames'])]
        n = first['seriesNumber']
        series_list.append((first, ordered, {
            'SeriesInstanceUID': first['series'], 'SeriesNumber': None if n is None or math.isnan(n) else n,
            'Modality': first['modality'], 'description': first['seriesDescription'],
            'imageCount': len(ids), 'imageIdList': ids}))
    studies = []
    for members in group(series_list, lambda s: s[0]['study']):
        r = members[0][1][0]
        studies.append({'StudyInstanceUID': r['study'], 'description': r['studyDescription'] or None,
                        'time': study_time(r['date'], r['time']), 'series': [s[2] for s in members]})
    return studies


# pydicom writes only numbers into IS and DS: these stand-ins are turned into junk after writing.
JUNK_INSTANCE, JUNK_LOCATION = '8675309', '8675308'


def write_multi_series(folder):
    """Two studies (a dotted UID and the integer UID 77), four series, shuffled and missing instance
    numbers, a junk instance number, a three-frame instance, and a PT series with slice locations
    that include an absent and a junk value."""
    os.makedirs(folder)
    template = pydicom.dcmread(TEMPLATE)
    plan = [
        # study, series, sop, modality, instance, location, frames
        ('1.2.840.9', '1.2.840.9.1', '1.2.840.9.1.5', 'CT', '3', None, None),
        ('1.2.840.9', '1.2.840.9.1', '1.2.840.9.1.2', 'CT', '1', None, None),
        ('1.2.840.9', '1.2.840.9.1', '1.2.840.9.1.9', 'CT', None, None, None),
        ('1.2.840.9', '1.2.840.9.1', '1.2.840.9.1.1', 'CT', JUNK_INSTANCE, None, None),
        ('1.2.840.9', '1.2.840.9.1', '1.2.840.9.1.3', 'CT', '2', None, '3'),
        ('1.2.840.9', '1.2.840.9.2', '1.2.840.9.2.1', 'PT', '1', '10', None),
        ('1.2.840.9', '1.2.840.9.2', '1.2.840.9.2.2', 'PT', '2', '30', None),
        ('1.2.840.9', '1.2.840.9.2', '1.2.840.9.2.3', 'PT', '3', None, None),
        ('1.2.840.9', '1.2.840.9.2', '1.2.840.9.2.4', 'PT', '4', '20', None),
        ('1.2.840.9', '1.2.840.9.2', '1.2.840.9.2.0', 'PT', '5', JUNK_LOCATION, None),
        ('77', '78', '1.2.840.9.3.1', 'MR', '1', None, None),
        ('77', '1.2.840.9.4', '1.2.840.9.0.1', 'MR', '1', None, None),
    ]
    for i, (study, series, sop, modality, instance, location, frames) in enumerate(plan):
        ds = copy.deepcopy(template)
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID = study, series, sop
        ds.file_meta.MediaStorageSOPInstanceUID = sop
        ds.Modality = modality
        ds.StudyDate, ds.StudyTime = ('20240229', '235959.9') if study == '77' else ('20230115', '0830')
        ds.StudyDescription = 'Integer study' if study == '77' else 'Dotted study'
        ds.SeriesDescription = f'{modality} series'
        ds.SeriesNumber = str(i % 3 + 1)
        for keyword, value in (('InstanceNumber', instance), ('SliceLocation', location)):
            if value is None:
                if keyword in ds:
                    del ds[keyword]
            else:
                ds.add_new(pydicom.datadict.tag_for_keyword(keyword), 'IS' if keyword == 'InstanceNumber' else 'DS', value)
        if frames:
            ds.NumberOfFrames = frames
            ds.PixelData = ds.PixelData * int(frames)
        path = os.path.join(folder, f'{i:02d}.dcm')
        ds.save_as(path, write_like_original=False)
        with open(path, 'rb') as f:
            data = f.read()
        data = data.replace(JUNK_INSTANCE.encode(), b'x675309').replace(JUNK_LOCATION.encode(), b'a675308')
        with open(path, 'wb') as f:
            f.write(data)


# (patient, study, series, sop, instance number, stored value): the other patient's "9.1", and
# series 8.1 with UIDs holding "/", "?" and "#".
TWO_PATIENTS = [
    ('OTHER', '7', '7.1', '9.1', '1', 200),
    ('OWN', '8', '8.1', '9.1/9.2', '1', 1000),
    ('OWN', '8', '8.1', '9.1?frame=0', '2', 600),
    ('OWN', '8', '8.1', '9.1#2', '3', 400),
]


def write_two_patients(folder):
    os.makedirs(folder)
    template = pydicom.dcmread(TEMPLATE)
    for i, (patient, study, series, sop, instance, value) in enumerate(TWO_PATIENTS):
        ds = copy.deepcopy(template)
        ds.PatientID = ds.PatientName = patient
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID = study, series, sop
        ds.file_meta.MediaStorageSOPInstanceUID = sop
        ds.InstanceNumber = instance
        ds.PixelData = value.to_bytes(2, 'little', signed=True) * (ds.Rows * ds.Columns)
        ds.save_as(os.path.join(folder, f'{i:02d}.dcm'), write_like_original=False)


def probes_own_pixels(profile):
    """Each image of series 8.1 probes the value its own file stores."""
    failures = 0
    template = pydicom.dcmread(TEMPLATE, stop_before_pixels=True)
    own = [row for row in TWO_PATIENTS if row[2] == '8.1']
    for number, (_, _, _, sop, _, value) in enumerate(own, start=1):
        run = subprocess.run([CLI, '--profile', profile, 'measure', '--series', '8.1', '--image', str(number), '--tool',
                              'Probe', '--points', '0.5,0.5'], capture_output=True, text=True)
        want = value * float(template.RescaleSlope) + float(template.RescaleIntercept)
        got = json.loads(run.stdout)['statistics'].get('value') if run.returncode == 0 else run.stderr.strip()
        if got != want:
            failures += 1
            print(f'FAIL probe of image {number} ({sop!r}) of series 8.1: got {got}, want {want}')
        else:
            print(f'ok probe of image {number} ({sop!r}) of series 8.1: {got}')
    return failures


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        phantom = os.path.join(tmp, 'phantom')
        subprocess.run([PHANTOM, '--out', phantom, '--ct-size', '32', '--ct-slices', '12', '--pt-size', '16',
                        '--pt-slices', '7'], check=True, capture_output=True)
        multi = os.path.join(tmp, 'multi')
        write_multi_series(multi)
        two = os.path.join(tmp, 'two-patients')
        write_two_patients(two)
        sets = (('phantom', [phantom]), ('phantom and multi-series set', [phantom, multi]), ('two patients', [two]))
        for index, (name, folders) in enumerate(sets):
            profile = os.path.join(tmp, 'profile-' + str(index))
            for folder in folders:
                subprocess.run([CLI, '--profile', profile, 'import', folder], check=True, capture_output=True)
            got = json.loads(subprocess.run([CLI, '--profile', profile, 'tree'], check=True, capture_output=True,
                                            text=True).stdout)
            want = expected_tree(folders)
            if got != want:
                failures += 1
                print(f'FAIL {name}:\n got  {json.dumps(got)[:3000]}\n want {json.dumps(want)[:3000]}')
            else:
                print(f'ok {name}: {len(got)} studies, {sum(len(s["series"]) for s in got)} series, '
                      f'{sum(x["imageCount"] for s in got for x in s["series"])} images')
            if name == 'two patients':
                failures += probes_own_pixels(profile)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
