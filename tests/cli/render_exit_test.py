#!/usr/bin/python3
"""`tavorin-cli render` of a series whose pixel data is shorter than its header says fails with
its normal status, and never crashes at the exit: it drains the decode workers before the
program is torn down, while the frames of the series still decode. Many runs at once, since the
crash that this guards against came about one run in tens; each run also says (verbose) that it
drained the workers.

usage: render_exit_test.py TAVORIN_CLI TAVORIN_PHANTOM
"""
import concurrent.futures
import glob
import os
import subprocess
import sys
import tempfile

import pydicom

CLI, PHANTOM = sys.argv[1], sys.argv[2]
RUNS = 60

with tempfile.TemporaryDirectory() as work:
    subprocess.run([PHANTOM, '--out', f'{work}/source', '--ct-size', '32', '--ct-slices', '200', '--pt-slices', '0'],
                   check=True, stdout=subprocess.DEVNULL)
    os.mkdir(f'{work}/short')
    for path in sorted(glob.glob(f'{work}/source/CT*.dcm')):
        ds = pydicom.dcmread(path)
        ds.PixelData = ds.PixelData[:len(ds.PixelData) // 2]
        series = ds.SeriesInstanceUID
        ds.save_as(f'{work}/short/{os.path.basename(path)}')
    profile = f'{work}/profile'
    imported = subprocess.run([CLI, '--profile', profile, 'import', f'{work}/short'], capture_output=True, text=True)
    assert 'stored 200 of 200 files' in imported.stdout, imported.stdout

    def render(run):
        # The volume of an MPR render asks for every slice at once.
        return subprocess.run([CLI, '--profile', profile, 'render', '--series', series, '--mode', 'mpr',
                               '--size', '32x32', '--out', f'{work}/out{run}.png'],
                              capture_output=True, text=True, env=dict(os.environ, TAVORIN_VERBOSE='1'))

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        runs = list(pool.map(render, range(RUNS)))
    failures = []
    for run, done in enumerate(runs):
        if done.returncode != 1:
            failures.append(f'run {run}: exit status {done.returncode}: {done.stderr[-300:]!r}')
        elif 'a frame needs' not in done.stderr:
            failures.append(f'run {run}: the frame error is not named: {done.stderr[-300:]!r}')
        elif 'decode workers drained at exit' not in done.stderr:
            failures.append(f'run {run}: the decode workers were not drained: {done.stderr[-300:]!r}')
    if failures:
        print(f'FAIL: {len(failures)} of {RUNS} runs', *failures, sep='\n')
        sys.exit(1)
    print(f'{RUNS} renders failed cleanly')
