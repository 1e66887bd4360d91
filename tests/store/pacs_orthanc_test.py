#!/usr/bin/python3
"""Search and retrieve against a real Orthanc (Debian's orthanc and orthanc-dicomweb), started
here on loopback with its own configuration and storage, once for a table of cases: each search
field over DICOMweb and C-FIND, non-Latin patient names over C-FIND, retrieves over DICOMweb,
C-GET and C-MOVE compared byte for byte with what was uploaded, and the failures (wrong password,
wrong AE title, a server that is down, one that never answers, a port that is not DICOM, a partly
failed retrieve, a cancel half-way).
When it may, the test runs in a network namespace of its own, so nothing it opens is reachable
from outside this machine's loopback (Orthanc 1.10 binds its DICOM port to every interface).
Usage: pacs_orthanc_test.py TAVORIN_CLI TAVORIN_PHANTOM"""
import base64, io, json, os, re, shutil, socket, sqlite3, stat, subprocess, sys, tempfile, threading, time

CLI, PHANTOM = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from orthanc import Orthanc, free_port, installed  # noqa: E402

PASSWORD = 'pw-' + base64.b32encode(os.urandom(10)).decode()

if not installed():
    print('Orthanc or its DICOMweb plugin is not installed (scripts/debian-packages.txt)')
    sys.exit(1)

if os.environ.get('TAVORIN_PACS_NETNS') is None and shutil.which('unshare') and shutil.which('ip'):
    probe = subprocess.run(['unshare', '-rn', 'ip', 'link', 'set', 'lo', 'up'], capture_output=True)
    if probe.returncode == 0:
        os.environ['TAVORIN_PACS_NETNS'] = '1'
        os.execvp('unshare', ['unshare', '-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
                              sys.executable] + sys.argv)

import pydicom  # noqa: E402  (after the re-exec)

work = tempfile.mkdtemp(prefix='tavorin-pacs-')
failures = []


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        failures.append(what)


OURS, DOWN = free_port(), free_port()
# It answers C-FIND in ISO 8859-5 (Cyrillic), so an answer's text has to be converted to be read.
orthanc = Orthanc(work, auth=('alice', PASSWORD), DefaultEncoding='Cyrillic',
                  DicomCheckCalledAet=True, DicomCheckModalityHost=True, DicomAlwaysAllowEcho=False,
                  DicomAlwaysAllowFind=False, DicomAlwaysAllowGet=False, DicomAlwaysAllowMove=False,
                  DicomAlwaysAllowStore=False, DicomModalities={'tavorin': ['TAVORIN', '127.0.0.1', OURS]})
HTTP, DICOM, rest = orthanc.http, orthanc.dicom, orthanc.rest


def cli(profile, *args, stdin=None, env=None):
    return subprocess.run([CLI, '--profile', profile, *args], capture_output=True, text=True, timeout=60,
                          input=stdin, env=dict(os.environ, **(env or {})))


def stored(profile):
    db = sqlite3.connect(f'{profile}/DicomDB')
    try:
        return dict(db.execute('SELECT SOPInstanceUID, binary FROM dicomBinary'))
    finally:
        db.close()


def data_set(blob):
    """The bytes after the file meta information, and its transfer syntax. A DIMSE transfer
    carries the data set alone, and DCMTK on the sending side drops a trailing padding element."""
    ds = pydicom.dcmread(io.BytesIO(blob), stop_before_pixels=True)
    end = 132 + 12 + ds.file_meta.FileMetaInformationGroupLength
    body = blob[end:]
    if (0xFFFC, 0xFFFC) in pydicom.dcmread(io.BytesIO(blob)):
        body = body[:body.rfind(b'\xfc\xff\xfc\xff')]
    return body, str(ds.file_meta.TransferSyntaxUID)


try:
    # The uploads: the phantom study, three of pydicom's files, and a study of two made here
    # whose second instance is of a class our C-GET does not offer to receive.
    subprocess.run([PHANTOM, '--out', f'{work}/phantom', '--ct-size', '64', '--ct-slices', '10',
                    '--pt-size', '32', '--pt-slices', '10'], check=True, capture_output=True)
    pyfiles = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files')
    paths = sorted(os.path.join(f'{work}/phantom', n) for n in os.listdir(f'{work}/phantom'))
    paths += [os.path.join(pyfiles, n) for n in ('CT_small.dcm', 'MR_small.dcm', 'rtdose.dcm')]
    mixed = pydicom.dcmread(os.path.join(pyfiles, 'CT_small.dcm'))
    mixed.StudyInstanceUID, mixed.SeriesInstanceUID = '1.2.826.0.1.3680043.10.511.1', '1.2.826.0.1.3680043.10.511.2'
    mixed.AccessionNumber, mixed.PatientID = 'ACC-MIXED', 'MIXED-1'
    for i, sop_class in enumerate(['1.2.840.10008.5.1.4.1.1.2', '1.2.840.10008.5.1.4.1.1.77.1.6']):
        mixed.SOPClassUID = mixed.file_meta.MediaStorageSOPClassUID = sop_class
        mixed.SOPInstanceUID = mixed.file_meta.MediaStorageSOPInstanceUID = f'1.2.826.0.1.3680043.10.511.3.{i}'
        mixed.save_as(f'{work}/mixed{i}.dcm', write_like_original=True)
        paths.append(f'{work}/mixed{i}.dcm')
    # Patients whose names Latin-1 cannot hold; the first two are alike letter for letter.
    named = {}  # patient name -> Study Instance UID
    for i, name in enumerate(['Иванов^Пётр', 'Петров^Иван', '山田^太郎']):
        ds = pydicom.dcmread(os.path.join(pyfiles, 'CT_small.dcm'))
        ds.SpecificCharacterSet, ds.PatientName, ds.PatientID = 'ISO_IR 192', name, f'NAMED-{i}'
        ds.StudyInstanceUID = named[name] = f'1.2.826.0.1.3680043.10.511.10.{i}'
        ds.SeriesInstanceUID = f'{ds.StudyInstanceUID}.1'
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f'{ds.StudyInstanceUID}.1.1'
        ds.save_as(f'{work}/named{i}.dcm', write_like_original=True)
        paths.append(f'{work}/named{i}.dcm')
    uploaded = {}  # SOP Instance UID -> bytes
    studies = {}   # Study Instance UID -> (dataset, [SOP UIDs])
    for p in paths:
        blob = open(p, 'rb').read()
        rest('POST', '/instances', blob)
        ds = pydicom.dcmread(p, stop_before_pixels=True)
        uploaded[ds.SOPInstanceUID] = blob
        studies.setdefault(ds.StudyInstanceUID, (ds, []))[1].append(ds.SOPInstanceUID)
    phantom_study = pydicom.dcmread(paths[0]).StudyInstanceUID
    phantom_sops = studies[phantom_study][1]
    mixed_study = mixed.StudyInstanceUID

    # A peer that takes the connection and never answers, and one whose backlog is full so that
    # the connection itself never completes.
    silent = socket.create_server(('127.0.0.1', 0))
    held = []

    def hold():
        while True:
            held.append(silent.accept()[0])
    threading.Thread(target=hold, daemon=True).start()
    full = socket.create_server(('127.0.0.1', 0), backlog=0)
    for _ in range(3):
        held.append(socket.socket())
        held[-1].setblocking(False)
        held[-1].connect_ex(full.getsockname())

    profile = f'{work}/profile'
    base = f'http://127.0.0.1:{HTTP}/dicom-web'
    setup = [
        ('web', '--url', base, '--user', 'alice', '--password-env', 'PACS_PW'),
        ('web-bearer-wrong', '--url', base, '--token-env', 'PACS_PW'),
        ('web-wrong', '--url', base, '--user', 'alice', '--password-stdin'),
        ('web-down', '--url', f'http://127.0.0.1:{DOWN}/dicom-web'),
        ('web-query', '--url', f'{base}?access_token={PASSWORD}#{PASSWORD}'),
        ('dimse', '--dimse', f'ORTHANC@127.0.0.1:{DICOM}', '--local-aet', 'TAVORIN', '--local-port', str(OURS)),
        ('dimse-move', '--dimse', f'ORTHANC@127.0.0.1:{DICOM}', '--local-aet', 'TAVORIN', '--local-port', str(OURS),
         '--move'),
        ('dimse-wrong-aet', '--dimse', f'NOBODY@127.0.0.1:{DICOM}', '--local-aet', 'TAVORIN'),
        ('dimse-down', '--dimse', f'ORTHANC@127.0.0.1:{DOWN}', '--local-aet', 'TAVORIN'),
        ('dimse-nowhere', '--dimse', 'ORTHANC@no-such-host.invalid:104', '--local-aet', 'TAVORIN'),
        ('dimse-silent', '--dimse', f'ORTHANC@127.0.0.1:{silent.getsockname()[1]}', '--local-aet', 'TAVORIN'),
        ('dimse-full', '--dimse', f'ORTHANC@127.0.0.1:{full.getsockname()[1]}', '--local-aet', 'TAVORIN'),
        ('dimse-http', '--dimse', f'ORTHANC@127.0.0.1:{HTTP}', '--local-aet', 'TAVORIN'),
    ]
    for args in setup:
        r = cli(profile, 'pacs', 'add', *args, stdin='not-the-password\n', env={'PACS_PW': PASSWORD})
        check(r.returncode == 0 and PASSWORD not in r.stdout + r.stderr, f'pacs add {args[0]}')
    settings = f'{profile}/settings.ini'
    check(stat.S_IMODE(os.stat(settings).st_mode) == 0o600, 'the settings file holding secrets is owner-only')
    # A URL with user-info is refused by pacs add, but a settings file edited by hand may hold one.
    with open(settings) as f:
        text = f.read()
    with open(settings, 'w') as f:
        f.write(text.replace('[pacs]\n', f'[pacs]\nweb-userinfo\\kind=dicomweb\n'
                             f'web-userinfo\\url="http://bob:{PASSWORD}@127.0.0.1:{HTTP}/dicom-web"\n', 1))
    listing = cli(profile, 'pacs', 'list')
    urls = {s['name']: s.get('url') for s in json.loads(listing.stdout or '[]')}
    check(listing.returncode == 0 and PASSWORD not in listing.stdout and len(urls) == len(setup) + 1,
          'pacs list shows every server and no secret')
    check(urls.get('web-query') == base and urls.get('web-userinfo') == base,
          'pacs list shows URLs without user-info, query or fragment: ' +
          ', '.join(str(urls.get(n)).replace(PASSWORD, '<secret>') for n in ('web-query', 'web-userinfo')))

    for name in ('web', 'dimse'):
        r = cli(profile, 'pacs', 'echo', name)
        check(r.returncode == 0 and 'answers' in r.stdout, f'echo {name}')

    # Searches: the expected studies come from the uploaded files themselves.
    def want(pred):
        return sorted(uid for uid, (ds, _) in studies.items() if pred(ds))
    searches = [
        (['--patient-name', 'PHANTOM*'], want(lambda d: str(d.PatientName).startswith('PHANTOM'))),
        (['--patient-name', 'Compressed*'], want(lambda d: str(d.PatientName).startswith('Compressed'))),
        (['--patient-id', '1CT1'], want(lambda d: d.PatientID == '1CT1')),
        (['--date', '20040101-20041231'], want(lambda d: '20040101' <= d.StudyDate <= '20041231')),
        (['--date', '20040801-'], want(lambda d: d.StudyDate >= '20040801')),
        (['--modality', 'PT'], want(lambda d: d.Modality == 'PT' or d.StudyInstanceUID == phantom_study)),
        (['--accession', 'ACC-MIXED'], [mixed_study]),
    ]
    for name in ('web', 'dimse'):
        for args, expected in searches:
            r = cli(profile, 'pacs', 'find', name, *args)
            got = sorted(m['StudyInstanceUID'] for m in json.loads(r.stdout or '[]'))
            check(r.returncode == 0 and got == expected, f'find {name} {" ".join(args)}: {got}')
        r = cli(profile, 'pacs', 'find', name, '--patient-name', 'PHANTOM*')
        m = json.loads(r.stdout)[0]
        check((m['Series'], m['Instances'], m['Modality'].split('\\'), m['StudyDate']) ==
              (2, 20, ['CT', 'PT'], '20240101'), f'find {name}: the study row has its counts and modalities: {m}')
        r = cli(profile, 'pacs', 'find', name, '--level', 'series', '--study', phantom_study)
        rows = sorted((s['Modality'], s['Instances']) for s in json.loads(r.stdout))
        check(rows == [('CT', 10), ('PT', 10)], f'find {name} series of the phantom: {rows}')
        r = cli(profile, 'pacs', 'find', name, '--level', 'series', '--study', phantom_study, '--modality', 'PT')
        check([s['Modality'] for s in json.loads(r.stdout)] == ['PT'], f'find {name} series by modality')

    # Non-Latin names go out as UTF-8 and come back converted from the answer's character set:
    # exactly the patient asked for, the name intact where the answer's set can hold it.
    for query, who, shown in [('Иванов^Пётр', 'Иванов^Пётр', 'Иванов^Пётр'), ('Петров*', 'Петров^Иван', 'Петров^Иван'),
                              ('山田*', '山田^太郎', None)]:
        r = cli(profile, 'pacs', 'find', 'dimse', '--patient-name', query)
        rows = [(m['StudyInstanceUID'], m['PatientName']) for m in json.loads(r.stdout or '[]')]
        check(r.returncode == 0 and [uid for uid, _ in rows] == [named[who]] and shown in (None, rows[0][1]),
              f'find dimse --patient-name {query}: {rows}')

    pt_series = json.loads(cli(profile, 'pacs', 'find', 'web', '--level', 'series', '--study', phantom_study,
                               '--modality', 'PT').stdout)[0]['SeriesInstanceUID']
    pt_sops = [s for s in phantom_sops if pydicom.dcmread(io.BytesIO(uploaded[s]), stop_before_pixels=True).Modality == 'PT']

    # Retrieves, each into a fresh profile holding the same settings.
    def retrieve_profile(tag):
        p = f'{work}/get-{tag}'
        os.makedirs(p)
        shutil.copy2(settings, f'{p}/settings.ini')
        return p

    def same_files(got, sops, whole):
        if sorted(got) != sorted(sops):
            return f'stored {len(got)} files, wanted {len(sops)}'
        for sop in sops:
            if whole and got[sop] != uploaded[sop]:
                return f'{sop} differs from the uploaded file'
            if not whole and data_set(got[sop]) != data_set(uploaded[sop]):
                return f"{sop}'s data set or transfer syntax differs from the uploaded file's"
        return ''

    all_files = [s for uid in studies if uid != mixed_study for s in studies[uid][1]]
    every_study = [a for uid in studies if uid != mixed_study for a in ('--study', uid)]
    retrieves = [  # server, arguments, wanted SOP UIDs, whole files (DICOMweb) or data sets (DIMSE)
        ('web', every_study, all_files, True),
        ('web', ['--study', phantom_study, '--series', pt_series], pt_sops, True),
        ('web', ['--study', mixed_study], studies[mixed_study][1], True),
        ('dimse', every_study, all_files, False),
        ('dimse', ['--study', phantom_study, '--series', pt_series], pt_sops, False),
        ('dimse-move', every_study, all_files, False),
        ('dimse', ['--study', phantom_study, '--move'], phantom_sops, False),
    ]
    for i, (name, args, sops, whole) in enumerate(retrieves):
        p = retrieve_profile(i)
        rc = cli(p, 'pacs', 'get', name, *args).returncode
        problem = same_files(stored(p), sops, whole)
        check(rc == 0 and not problem, f'get {name} {" ".join(args)[:60]}: {problem or "all equal"}')
        check(not [d for d in os.listdir(p) if d.startswith('pacs-')], f'get {name}: no temporary files stay behind')

    # Failures: each names the server and the reason, exits 1 and leaves the store consistent.
    # Orthanc ends a C-GET at the first instance it cannot send, so which one comes first
    # decides how many arrive: whatever arrived is kept, the rest is counted as failed.
    p = retrieve_profile('mixed')
    r = cli(p, 'pacs', 'get', 'dimse', '--study', mixed_study)
    got = stored(p)
    counts = re.search(r'received (\d+), stored (\d+), failed (\d+)', r.stdout)
    received, kept, failed = map(int, counts.groups()) if counts else (-1, -1, -1)
    check(r.returncode == 1 and 'sub-operations failed' in r.stdout and received == kept == len(got) and
          failed >= 1 and set(got) <= {'1.2.826.0.1.3680043.10.511.3.0'} and
          all(data_set(got[s]) == data_set(uploaded[s]) for s in got),
          f'a partly failed C-GET keeps what arrived and reports the count: {r.stdout.strip()[-200:]}')
    errors = [
        ('web-wrong', ['get', 'web-wrong', '--study', phantom_study], 'refused our credentials (HTTP 401)'),
        ('web-wrong', ['find', 'web-wrong'], 'refused our credentials (HTTP 401)'),
        ('web-bearer-wrong', ['echo', 'web-bearer-wrong'], 'refused our credentials'),
        ('web-down', ['get', 'web-down', '--study', phantom_study], 'cannot reach the server'),
        ('dimse-down', ['echo', 'dimse-down'], 'cannot reach the server'),
        ('dimse-down', ['get', 'dimse-down', '--study', phantom_study], 'cannot reach the server'),
        ('dimse-nowhere', ['echo', 'dimse-nowhere'], 'cannot reach the server'),
        ('dimse-silent', ['echo', 'dimse-silent'], 'the server did not answer in time'),
        ('dimse-full', ['find', 'dimse-full'], 'the server did not answer in time'),
        ('dimse-http', ['echo', 'dimse-http'], 'did not answer as a DICOM service'),
        ('dimse-wrong-aet', ['find', 'dimse-wrong-aet'], 'refused the association'),
        ('dimse', ['get', 'dimse', '--study', '1.2.3<x>'], 'not digits and dots'),
    ]
    # A study the server does not hold is named in the summary; --move is refused for DICOMweb.
    for name in ('web', 'dimse', 'dimse-move'):
        r = cli(retrieve_profile(f'unknown-{name}'), 'pacs', 'get', name, '--study', '1.2.826.0.1.3680043.10.511.404')
        check(r.returncode == 1 and f'study 1.2.826.0.1.3680043.10.511.404 not found on PACS {name} (' in r.stdout,
              f'get {name} of a study it does not hold names it: {r.stdout.strip()[-200:]!r} {r.stderr.strip()[-200:]!r}')
    p = retrieve_profile('web-move')
    r = cli(p, 'pacs', 'get', 'web', '--study', phantom_study, '--move')
    check(r.returncode == 2 and '--move is for a DIMSE peer' in r.stderr and 'web (' in r.stderr and
          not os.path.exists(f'{p}/DicomDB'),
          f'get --move from a DICOMweb service is refused: {r.returncode} {r.stderr.strip()[-200:]!r}')
    for name, args, reason in errors:
        p = retrieve_profile(f'err-{len(failures)}-{args[0]}-{name}')
        start = time.time()
        r = cli(p, 'pacs', *args)
        text = r.stdout + r.stderr
        check(r.returncode == 1 and reason in text and f'{name} (' in text and PASSWORD not in text and
              time.time() - start < 15, f'{" ".join(args[:2])}: "{reason}" naming the server')

    # A cancel once three files have arrived: the transfer stops at a file boundary (a DIMSE
    # worker may be a file or two ahead of the cancel), and only whole files are stored.
    for name in ('web', 'dimse', 'dimse-move'):
        p = retrieve_profile(f'cancel-{name}')
        r = cli(p, 'pacs', 'get', name, '--study', phantom_study, '--stop-after', '3')
        got = stored(p)
        problem = [s for s in got if (got[s] != uploaded[s] if name == 'web' else data_set(got[s]) != data_set(uploaded[s]))]
        check(r.returncode == 1 and 'cancelled' in r.stdout and 3 <= len(got) < 15 and not problem,
              f'a cancelled {name} retrieve keeps only whole files: {len(got)} stored, {len(problem)} damaged')
        check(json.loads(cli(p, 'check').stdout)['integrity'] == 'ok', f'the store is intact after a cancelled {name} retrieve')
        check(not [d for d in os.listdir(p) if d.startswith('pacs-')], f'cancelled {name}: no temporary files stay behind')

    logs = ''.join(open(os.path.join(dp, f), errors='replace').read()
                   for dp, _, fs in os.walk(work) for f in fs if f.endswith('.log') and 'orthanc' not in f)
    check(PASSWORD not in logs, 'no log holds the password')
finally:
    orthanc.stop()
    if not failures and not os.environ.get('TAVORIN_KEEP'):
        shutil.rmtree(work, ignore_errors=True)

print(f'{len(failures)} failed' if failures else 'all PACS cases passed')
sys.exit(1 if failures else 0)
