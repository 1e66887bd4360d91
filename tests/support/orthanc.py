"""A real Orthanc (Debian's orthanc and orthanc-dicomweb) for tests and benchmarks: loopback
only, free ports, its own configuration and storage folder, stopped by stop()."""
import json, os, shutil, socket, subprocess, time, urllib.request

ORTHANC = shutil.which('Orthanc') or '/usr/sbin/Orthanc'
PLUGIN = '/usr/share/orthanc/plugins/libOrthancDicomWeb.so'


def installed():
    return os.path.exists(ORTHANC) and os.path.exists(PLUGIN)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Orthanc:
    def __init__(self, work, auth=None, **config):
        """`auth` is (user, password) or None; `config` adds to or replaces the settings."""
        self.http, self.dicom = free_port(), free_port()
        settings = {
            'Name': 'tavorin-test', 'StorageDirectory': f'{work}/orthanc', 'IndexDirectory': f'{work}/orthanc',
            'HttpPort': self.http, 'DicomPort': self.dicom, 'DicomAet': 'ORTHANC', 'RemoteAccessAllowed': False,
            'AuthenticationEnabled': auth is not None, 'RegisteredUsers': dict([auth]) if auth else {},
            'Plugins': [PLUGIN], 'DicomWeb': {'Enable': True, 'Root': '/dicom-web/'},
            'HttpCompressionEnabled': False, 'StorageCompression': False,
        }
        settings.update(config)
        # How a C++ test that starts orthanc_serve.py adds settings of its own.
        settings.update(json.loads(os.environ.get('TAVORIN_ORTHANC_CONFIG', '{}')))
        with open(f'{work}/orthanc.json', 'w') as f:
            json.dump(settings, f)
        self.log = f'{work}/orthanc.log'
        self.headers = {}
        if auth:
            import base64
            self.headers['Authorization'] = 'Basic ' + base64.b64encode(f'{auth[0]}:{auth[1]}'.encode()).decode()
        # Orthanc's DICOM side waits 40 ms on delayed acknowledgements per file without this.
        self.process = subprocess.Popen([ORTHANC, f'{work}/orthanc.json'], stdout=open(self.log, 'w'),
                                        stderr=subprocess.STDOUT, env=dict(os.environ, TCP_NODELAY='1'))
        deadline = time.time() + 20
        while True:
            try:
                self.rest('GET', '/system')
                return
            except OSError:
                if time.time() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise SystemExit('Orthanc did not start:\n' + open(self.log).read()[-2000:])
                time.sleep(0.1)

    def rest(self, method, path, body=None, headers=None):
        req = urllib.request.Request(f'http://127.0.0.1:{self.http}{path}', data=body, method=method,
                                     headers=dict(self.headers, **(headers or {})))
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
