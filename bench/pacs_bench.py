#!/usr/bin/python3
"""Retrieve of the 240-image phantom study over DICOMweb from Orthanc on loopback with
tavorin-cli (stream, parse, store), against two references in the same run: a plain HTTP download
of the same WADO-RS answer to a file, and a `tavorin-cli import` of the same 240 files from a
folder into a new profile (the store's own cost without the network). Prints the best time of each
and two ratios: download / retrieve (1.0 would mean storing costs nothing over fetching the bytes)
and import / retrieve (1.0 would mean the retrieve costs no more than storing the files).
Usage: pacs_bench.py BIN_DIR [ROUNDS]"""
import json, os, shutil, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
from orthanc import Orthanc, installed  # noqa: E402

bin_dir, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
if not installed():
    raise SystemExit('Orthanc or its DICOMweb plugin is not installed (scripts/debian-packages.txt)')
work = tempfile.mkdtemp(prefix='tavorin-pacs-bench-')
orthanc = Orthanc(work)
try:
    subprocess.run([f'{bin_dir}/tavorin-phantom', '--out', f'{work}/phantom'], check=True, capture_output=True)
    files = sorted(os.listdir(f'{work}/phantom'))
    for name in files:
        orthanc.rest('POST', '/instances', open(f'{work}/phantom/{name}', 'rb').read())
    study = json.loads(orthanc.rest('GET', '/studies'))[0]
    uid = json.loads(orthanc.rest('GET', f'/studies/{study}'))['MainDicomTags']['StudyInstanceUID']
    url = f'http://127.0.0.1:{orthanc.http}/dicom-web/studies/{uid}'
    accept = 'multipart/related; type="application/dicom"; transfer-syntax=*'
    best_get = best_download = best_import = None
    for r in range(rounds):
        profile = f'{work}/profile'
        shutil.rmtree(profile, ignore_errors=True)
        env = dict(os.environ, TAVORIN_PROFILE_DIR=profile)
        subprocess.run([f'{bin_dir}/tavorin-cli', 'pacs', 'add', 'bench', '--url', f'http://127.0.0.1:{orthanc.http}/dicom-web'],
                       check=True, capture_output=True, env=env)
        os.sync()  # each timed store starts with nothing of the last round left to write back
        t0 = time.perf_counter()
        out = subprocess.run([f'{bin_dir}/tavorin-cli', 'pacs', 'get', 'bench', '--study', uid],
                             check=True, capture_output=True, text=True, env=env).stdout
        t1 = time.perf_counter()
        assert f'stored {len(files)}, failed 0' in out, out[-300:]
        req = urllib.request.Request(url, headers={'Accept': accept})
        with urllib.request.urlopen(req, timeout=60) as answer, open(f'{work}/download', 'wb') as f:
            shutil.copyfileobj(answer, f, 1 << 20)
        t2 = time.perf_counter()
        shutil.rmtree(profile)
        os.sync()
        t3 = time.perf_counter()
        out = subprocess.run([f'{bin_dir}/tavorin-cli', 'import', f'{work}/phantom'],
                             check=True, capture_output=True, text=True, env=env).stdout
        t4 = time.perf_counter()
        assert f'stored {len(files)} of {len(files)} files' in out, out[-300:]
        tg, td, ti = t1 - t0, t2 - t1, t4 - t3
        print(f'round {r + 1}: retrieve {tg:.3f}s, download {td:.3f}s ({os.path.getsize(f"{work}/download") >> 20} MiB), '
              f'import from a folder {ti:.3f}s')
        best_get = tg if best_get is None else min(best_get, tg)
        best_download = td if best_download is None else min(best_download, td)
        best_import = ti if best_import is None else min(best_import, ti)
    print(f'retrieve of {len(files)} images over DICOMweb: {best_get:.3f}s, plain download {best_download:.3f}s, '
          f'ratio {best_download / best_get:.2f}; import of the same files from a folder {best_import:.3f}s, '
          f'ratio {best_import / best_get:.2f}')
finally:
    orthanc.stop()
    shutil.rmtree(work, ignore_errors=True)
