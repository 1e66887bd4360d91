#!/usr/bin/python3
"""The phantom's patient: by default "PHANTOM-" and the study UID, so that two studies made with
different `--study-uid` are two patients; `--patient-id` and `--patient-name` set it outright.
The same options give the same bytes.

usage: phantom_patient_test.py TAVORIN_PHANTOM
"""
import filecmp
import glob
import subprocess
import sys
import tempfile

import pydicom

PHANTOM = sys.argv[1]
SMALL = ['--ct-size', '8', '--ct-slices', '1', '--pt-size', '8', '--pt-slices', '1']
# (options, patient ID, patient name)
CASES = [
    ([], 'PHANTOM-14884', 'PHANTOM^WHOLE BODY'),
    (['--study-uid', '2.25.9'], 'PHANTOM-2.25.9', 'PHANTOM^WHOLE BODY'),
    (['--study-uid', '2.25.9', '--patient-id', 'P-7', '--patient-name', 'DOE^JANE'], 'P-7', 'DOE^JANE'),
    (['--study-uid', '2.25.9', '--patient-id', ''], '', 'PHANTOM^WHOLE BODY'),
    # A Patient ID holds at most 64 characters.
    (['--study-uid', '2.25.' + '1' * 59], ('PHANTOM-2.25.' + '1' * 59)[:64], 'PHANTOM^WHOLE BODY'),
]
failures = []
with tempfile.TemporaryDirectory() as work:
    for n, (options, patient_id, patient_name) in enumerate(CASES):
        for run in ('a', 'b'):
            subprocess.run([PHANTOM, '--out', f'{work}/{n}{run}', *SMALL, *options], check=True)
        files = sorted(glob.glob(f'{work}/{n}a/*.dcm'))
        for path in files:
            ds = pydicom.dcmread(path)
            if (ds.PatientID, str(ds.PatientName)) != (patient_id, patient_name):
                failures.append(f'{options}: {path} has patient {ds.PatientID!r} {str(ds.PatientName)!r}')
        names = [p.split('/')[-1] for p in files]
        _, differ, missing = filecmp.cmpfiles(f'{work}/{n}a', f'{work}/{n}b', names, shallow=False)
        if differ or missing or len(files) != 2:
            failures.append(f'{options}: two runs differ in {differ + missing} of {len(files)} files')
if failures:
    print('FAIL', *failures, sep='\n')
    sys.exit(1)
print(f'{len(CASES)} phantom patients as asked')
