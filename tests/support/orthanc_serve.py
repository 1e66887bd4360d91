#!/usr/bin/python3
"""Starts the test Orthanc for a C++ test and keeps it up until standard input closes.
Usage: orthanc_serve.py WORK USER PASSWORD FOLDER: uploads every file of FOLDER, then prints
one JSON line {"http": port, "dicom": port}. Exits with 77 when Orthanc is not installed."""
import json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orthanc import Orthanc, installed  # noqa: E402

if not installed():
    print('Orthanc or its DICOMweb plugin is not installed', file=sys.stderr)
    sys.exit(77)
work, user, password, folder = sys.argv[1:5]
orthanc = Orthanc(work, auth=(user, password))
try:
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            orthanc.rest('POST', '/instances', f.read(), {'Content-Type': 'application/dicom'})
    print(json.dumps({'http': orthanc.http, 'dicom': orthanc.dicom}), flush=True)
    sys.stdin.read()
finally:
    orthanc.stop()
