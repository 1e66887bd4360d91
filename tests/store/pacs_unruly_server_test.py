#!/usr/bin/python3
"""DICOMweb retrieves and searches against a server on loopback that misbehaves in the ways a
real one can: it sends fewer files than it counts (also counts past a million), answers an
error with a huge body, sends thousands of parts that are not DICOM, trickles a byte now and
then, never answers at all or answers searches slowly, sends files faster than the store takes
them, and sends a file larger than the disk has room for. Each case runs tavorin-cli against it and
checks the outcome, the message and the memory the command needed. Also: the received files of
a retrieve whose process was killed are swept by the next one.
Usage: pacs_unruly_server_test.py TAVORIN_CLI"""
import io, json, os, re, resource, shutil, socket, subprocess, sys, tempfile, threading, time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pydicom

CLI = sys.argv[1]
STUDY = '1.2.826.0.1.3680043.10.511.9'
BOUNDARY = 'tavorin-test-boundary'
failures = []


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what, flush=True)
    if not ok:
        failures.append(what)


def instance(i):
    ds = pydicom.dcmread(os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files', 'CT_small.dcm'))
    ds.StudyInstanceUID = STUDY
    ds.SeriesInstanceUID = STUDY + '.1'
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f'{STUDY}.1.{i}'
    out = io.BytesIO()
    ds.save_as(out, write_like_original=True)
    return out.getvalue()


FILES = [instance(i) for i in range(200)]

# mode -> (instances the search counts, what the retrieve answers)
COUNTS = {'short': 5, 'error': 1, 'refused': 20000, 'many': 200, 'trickle': 1, 'silent': 1, 'huge': 1234567,
          'slowsearch': 1, 'one': 1, 'cutmid': 1, 'cutflush': 1}
# The part sizes of the full-disk cases: one cut inside a single read, one that fails only when flushed.
CUT = {'cutmid': 40000, 'cutflush': 12000}
seen = []  # the paths the server was asked for


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def part(self, body, content_type='application/dicom'):
        return (f'--{BOUNDARY}\r\nContent-Type: {content_type}\r\n\r\n').encode() + body + b'\r\n'

    def multipart(self, parts):
        self.send_response(200)
        self.send_header('Content-Type', f'multipart/related; type="application/dicom"; boundary={BOUNDARY}')
        self.send_header('Transfer-Encoding', 'chunked')
        self.end_headers()
        for p in parts:
            self.chunk(p)
        self.chunk(f'--{BOUNDARY}--\r\n'.encode())
        self.wfile.write(b'0\r\n\r\n')

    def chunk(self, data):
        self.wfile.write(b'%x\r\n' % len(data) + data + b'\r\n')

    def do_GET(self):
        mode, path = self.path.split('/', 2)[1], '/' + self.path.split('/', 2)[2]
        seen.append(self.path)
        try:
            if mode == 'slowsearch':
                time.sleep(20)
            if mode == 'silent':
                time.sleep(90)
                return
            if path.startswith('/dicom-web/studies?') or path.startswith('/dicom-web/search/studies?'):
                if 'search' in path:
                    self.send_response(200)
                    self.send_header('Content-Type', 'application/dicom+json')
                    self.send_header('Content-Length', '100000')
                    self.end_headers()
                    for _ in range(90):
                        self.wfile.write(b' ')
                        self.wfile.flush()
                        time.sleep(1)
                    return
                body = json.dumps([{'0020000D': {'vr': 'UI', 'Value': [STUDY]},
                                    '00201208': {'vr': 'IS', 'Value': [COUNTS[mode]]}}]).encode()
                self.send_response(200)
                self.send_header('Content-Type', 'application/dicom+json')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if mode in ('short', 'huge'):
                self.multipart(self.part(f) for f in FILES[:3])
            elif mode == 'one':
                self.multipart([self.part(FILES[1])])
            elif mode in CUT:
                self.multipart([self.part((FILES[0] + b'\0' * 100000)[:CUT[mode]])])
            elif mode == 'many':
                self.multipart(self.part(f) for f in FILES)
            elif mode == 'refused':
                self.multipart(self.part(b'not a dicom file', 'text/plain') for _ in range(COUNTS[mode]))
            elif mode == 'error':
                self.send_response(500)
                self.send_header('Content-Type', 'text/plain')
                self.send_header('Transfer-Encoding', 'chunked')
                self.end_headers()
                self.chunk(b'the archive is on fire\n')
                block = b'x' * (1 << 20)
                for _ in range(300):
                    self.chunk(block)
                self.wfile.write(b'0\r\n\r\n')
            elif mode == 'trickle':
                self.send_response(200)
                self.send_header('Content-Type', f'multipart/related; type="application/dicom"; boundary={BOUNDARY}')
                self.end_headers()
                self.wfile.write(f'--{BOUNDARY}\r\nContent-Type: application/dicom\r\n\r\n'.encode())
                for _ in range(120):
                    self.wfile.write(b'\0')
                    self.wfile.flush()
                    time.sleep(0.5)
        except (BrokenPipeError, ConnectionResetError):
            pass


def run(profile, *args):
    """Runs the CLI; gives its exit status, output and peak memory in MiB."""
    p = subprocess.Popen([CLI, '--profile', profile, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = []
    reader = threading.Thread(target=lambda: out.append(p.stdout.read()))
    reader.start()
    _, status, usage = os.wait4(p.pid, 0)
    reader.join()
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, out[0], usage.ru_maxrss / 1024


server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
server.handle_error = lambda request, address: None  # clients that hang up mid-request
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]
work = tempfile.mkdtemp(prefix='tavorin-pacs-unruly-')
try:
    profiles = {}
    for mode in COUNTS:
        profiles[mode] = f'{work}/{mode}'
        # A key in the base URL's query, as some services ask for, on every request.
        code, out, _ = run(profiles[mode], 'pacs', 'add', mode, '--url', f'http://127.0.0.1:{port}/{mode}/dicom-web?key=k1')
        assert code == 0, out
    # The search trickles through its own base path.
    run(profiles['trickle'], 'pacs', 'add', 'trickle-search', '--url', f'http://127.0.0.1:{port}/trickle/dicom-web/search')

    # The slow cases first, side by side with the others.
    with ThreadPoolExecutor(3) as pool:
        silent = pool.submit(run, profiles['silent'], 'pacs', 'get', 'silent', '--study', STUDY)
        trickle = pool.submit(run, profiles['trickle'], 'pacs', 'get', 'trickle', '--study', STUDY)
        trickle_search = pool.submit(run, profiles['trickle'], 'pacs', 'find', 'trickle-search')

        code, out, _ = run(profiles['short'], 'pacs', 'get', 'short', '--study', STUDY)
        check(code == 1 and 'stored 3, failed 2' in out and 'the server sent 3 of the 5 files it counts' in out,
              f'fewer files than the server counts is a failure, not a success: {out[-300:]!r}')
        asked = [p for p in seen if p.startswith('/short/')]
        check(len(asked) == 2 and all('key=k1' in p for p in asked), f"the base URL's query goes with search and retrieve: {asked}")
        code, out, _ = run(profiles['huge'], 'pacs', 'get', 'huge', '--study', STUDY)
        check(code == 1 and 'the server sent 3 of the 1234567 files it counts' in out, f'a count past a million is read: {out[-200:]!r}')

        # A cancel while the counting searches run ends the retrieve at once.
        p = subprocess.Popen([CLI, '--profile', profiles['slowsearch'], 'pacs', 'get', 'slowsearch', '--study', STUDY,
                              '--study', STUDY + '.2'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Once the first counting search has arrived, the command is past its start and its Ctrl-C handler.
        while not any(q.startswith('/slowsearch/') for q in seen):
            time.sleep(0.05)
        time.sleep(0.5)
        started = time.monotonic()
        p.send_signal(2)
        out = p.communicate(timeout=60)[0]
        took = time.monotonic() - started
        check(p.returncode == 1 and 'cancelled' in out and took < 10, f'Ctrl-C during the counting searches: {took:.1f} s, {out[-150:]!r}')

        code, out, rss = run(profiles['error'], 'pacs', 'get', 'error', '--study', STUDY)
        check(code == 1 and 'HTTP 500 the archive is on fire' in out, f'an error answer is reported with its text: {out[-200:]!r}')
        check(rss < 150, f'a 300 MiB error answer is not read into memory: {rss:.0f} MiB')

        code, out, rss = run(profiles['refused'], 'pacs', 'get', 'refused', '--study', STUDY)
        lines = out[out.find('received '):].count('\nfailed ')
        check(code == 1 and 'failed 20000' in out and lines <= 102 and '19900 more' in out,
              f'20,000 refused parts are counted and a hundred of them named: {lines} lines, {out[-200:]!r}')
        check(rss < 150, f'20,000 refused parts keep memory bounded: {rss:.0f} MiB')

        # While 200 files arrive far faster than the store takes them, few wait on disk at once.
        most, done = 0, threading.Event()

        def watch_waiting():
            global most
            while not done.is_set():
                for folder in os.listdir(profiles['many']) if os.path.isdir(profiles['many']) else []:
                    if folder.startswith('pacs-'):
                        try:
                            most = max(most, len([n for n in os.listdir(f"{profiles['many']}/{folder}") if n.endswith('.dcm')]))
                        except FileNotFoundError:
                            pass
                time.sleep(0.002)
        watcher = threading.Thread(target=watch_waiting)
        watcher.start()
        code, out, _ = run(profiles['many'], 'pacs', 'get', 'many', '--study', STUDY)
        done.set()
        watcher.join()
        check(code == 0 and 'stored 200, failed 0' in out, f'200 files are stored: {out[-200:]!r}')
        check(0 < most <= 18, f'at most 16 received files wait for the store (and the few one read brings): {most}')

        code, out, _ = silent.result()
        check(code == 1 and 'PACS silent' in out and 'did not answer within 30 s' in out,
              f'a server that never answers is given up with that reason: {out[-200:]!r}')
        code, out, _ = trickle.result()
        check(code == 1 and 'sent less than 64 KiB in 30 s' in out and 'stored 0' in out,
              f'a retrieve that trickles is stopped: {out[-200:]!r}')
        code, out, _ = trickle_search.result()
        check(code == 1 and 'sent less than 64 KiB in 30 s' in out, f'a search that trickles is stopped: {out[-200:]!r}')
        for mode in ('trickle', 'silent', 'short', 'refused', 'error'):
            left = [n for n in os.listdir(profiles[mode]) if n.startswith('pacs-')]
            check(not left, f'{mode}: no received files stay behind: {left}')

    # A disk that fills up during a part: the cut part never reaches the store, and the reason
    # names the disk. One part is cut inside a single read, one fails only when it is flushed.
    if subprocess.run(['unshare', '-rm', 'true'], capture_output=True).returncode == 0:
        for mode, free in (('cutmid', 20000), ('cutflush', 4096)):
            small = f'{work}/small-disk-{mode}'
            os.makedirs(small)
            # A first retrieve gives the store its tables, so that what is left free stays so.
            script = '''set -e
mount -t tmpfs -o size=8m tmpfs "$0"
"$1" --profile "$0/p" pacs add one --url "$2/one/dicom-web" >/dev/null
"$1" --profile "$0/p" pacs add cut --url "$2/$4/dicom-web" >/dev/null
"$1" --profile "$0/p" pacs get one --study "$3" >/dev/null
avail=$(df -B1 --output=avail "$0" | tail -1)
head -c $((avail - $5)) /dev/zero > "$0/fill" 2>/dev/null || true
exec "$1" --profile "$0/p" pacs get cut --study "$3"'''
            r = subprocess.run(['unshare', '-rm', 'sh', '-c', script, small, CLI, f'http://127.0.0.1:{port}', STUDY, mode,
                                str(free)], capture_output=True, text=True, timeout=60)
            out = r.stdout + r.stderr
            check(r.returncode == 1 and 'received 0,' in out and 'the disk is full' in out,
                  f'{mode}: a part cut by a full disk is not handed to the store: {out[-300:]!r}')
    else:
        print('skip the full disk (no mount namespace here)')

    # A retrieve killed half-way leaves its folder; the next one removes it, but not a folder
    # that another retrieve has only just made.
    profile = profiles['many']
    stale, fresh = f'{profile}/pacs-Killed', f'{profile}/pacs-Fresh0'
    os.makedirs(stale)
    os.makedirs(fresh)
    with open(f'{stale}/.lock', 'w') as f:
        f.write(f'999999999\ntavorin-cli\n{socket.gethostname()}\n')
    open(f'{stale}/7.dcm', 'wb').write(FILES[0])
    old = time.time() - 3600
    for p in (f'{stale}/.lock', f'{stale}/7.dcm', stale):
        os.utime(p, (old, old))
    code, out, _ = run(profile, 'pacs', 'get', 'many', '--study', STUDY)
    check(not os.path.exists(stale), 'the folder of a killed retrieve is removed by the next one')
    check(os.path.isdir(fresh), 'a folder made a moment ago and not yet locked stays')
finally:
    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)

print(f'{len(failures)} failed' if failures else 'all passed')
sys.exit(1 if failures else 0)
