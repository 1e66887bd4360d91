#!/usr/bin/python3
"""A file that `tavorin-cli import` reports as stored is on disk for good: traced with strace, every
write to the store's files (database, journal or log) before the report has a completed sync of
that file after it and before the report, so a power loss right after the report loses nothing.
Cases: a new store, a store that already holds files, and one that another program reads at the
same time (in WAL mode, which lets both go on).
One file per import, so that no later file's writes run beside the report.
Usage: stored_after_sync_test.py TAVORIN_CLI TAVORIN_PHANTOM"""
import os, re, shutil, sqlite3, subprocess, sys, tempfile

CLI, PHANTOM = sys.argv[1], sys.argv[2]
if not shutil.which('strace'):
    print('strace is not installed (scripts/debian-packages.txt)')
    sys.exit(1)

work = tempfile.mkdtemp(prefix='tavorin-sync-')
results = []


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what)
    results.append(ok)


def journal_mode(path):
    db = sqlite3.connect(path)
    mode = db.execute('PRAGMA journal_mode').fetchone()[0]
    db.close()
    return mode

LINE = re.compile(r'^(\d+) +(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$')


def calls(trace):
    """(line number at the start, line number at the end, name, arguments, result) of each call."""
    started = {}  # pid -> (line, name, arguments) of a call not yet returned
    for n, line in enumerate(open(trace)):
        m = LINE.match(line.rstrip('\n'))
        if not m:
            continue
        pid, resumed, rest, name, args = m.groups()
        if name:
            if args.endswith('<unfinished ...>'):
                started[pid] = (n, name, args)
                continue
            start, rest = n, args
        elif pid in started:
            start, name, args = started.pop(pid)
        else:
            continue
        result = re.search(r'= (-?\d+)', rest)
        yield start, n, name, args, int(result.group(1)) if result else None


def unsynced_at_reports(trace, store):
    """For each progress report, the store files written since their last completed sync. The
    log's index (-shm) is left out: SQLite rebuilds it from the log after a crash."""
    fds, last_write, last_sync, found = {}, {}, {}, []
    for start, end, name, args, result in calls(trace):
        first = args.split(',')[0].split(')')[0].split(' ')[0]
        if name == 'openat' and result is not None and result >= 0:
            path = re.search(r'"([^"]*)"', args).group(1)
            if not path.endswith('-shm'):
                fds[result] = path
        elif name == 'close':
            fds.pop(int(first), None)
        elif name == 'write' and args.startswith('1, "progress'):
            found.append(sorted(p for p, w in last_write.items() if last_sync.get(p, -1) < w))
        elif name in ('write', 'pwrite64', 'ftruncate') and fds.get(int(first), '').startswith(store):
            last_write[fds[int(first)]] = start  # a sync must end after the write began
        elif name in ('fsync', 'fdatasync') and result == 0 and fds.get(int(first), '').startswith(store):
            last_sync[fds[int(first)]] = end
    return found


def import_traced(profile, path, what):
    trace = f'{work}/trace'
    run = subprocess.run(['strace', '-f', '-qq', '-o', trace, '-e',
                          'trace=openat,close,write,pwrite64,ftruncate,fsync,fdatasync', '-e', 'signal=none',
                          CLI, '--profile', profile, 'import', path], capture_output=True, text=True)
    if run.returncode != 0 or 'stored 1 of 1 files' not in run.stdout:
        check(False, f'{what}: {run.stdout[-300:]} {run.stderr[-300:]}')
        return
    reports = unsynced_at_reports(trace, f'{profile}/DicomDB')
    check(reports == [[]], what + ('' if reports == [[]] else f': unsynced at the reports: {reports}'))


try:
    subprocess.run([PHANTOM, '--out', f'{work}/files', '--ct-size', '64', '--ct-slices', '4', '--pt-slices', '0'],
                   check=True, capture_output=True)
    files = sorted(f'{work}/files/{name}' for name in os.listdir(f'{work}/files'))

    profile = f'{work}/profile'
    import_traced(profile, files[0], 'a new store')
    import_traced(profile, files[1], 'a store that holds files')

    check(journal_mode(f'{profile}/DicomDB') == 'wal', 'the store keeps a write-ahead log')

    # Another program in the middle of a read: the import neither waits for it nor fails.
    held = sqlite3.connect(f'{profile}/DicomDB')
    held.execute('BEGIN')
    held.execute('SELECT count(*) FROM dicomBinary').fetchone()
    import_traced(profile, files[2], 'a store that another program is reading')
    held.rollback()
    files_held = held.execute('SELECT count(*) FROM dicomBinary').fetchone()[0]
    held.close()
    check(files_held == 3, f'the reader then sees every file ({files_held})')
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f'{results.count(True)} passed, {results.count(False)} failed')
sys.exit(0 if results and all(results) else 1)
