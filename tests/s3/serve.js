// An S3 bucket on loopback for the demo import tests.
//   node --openssl-legacy-provider serve.js DATA_DIR BUCKET SOURCE_DIR [--fail OBJECT_NAME]...
// Starts the server on 127.0.0.1 (a free port), puts every file of SOURCE_DIR into BUCKET as
// "output_files/<file name>", prints "port N" and serves until its standard input closes.
// GETs of the named objects fail with HTTP 500. The server checks signature version 4
// (access key "S3RVER", secret "S3RVER"); unsigned requests pass as anonymous. s3rver makes
// the continuation token of a cut-off listing with DES, hence the legacy provider.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const S3rver = require('@20minutes/s3rver');

async function main() {
  const [dataDir, bucket, sourceDir, ...rest] = process.argv.slice(2);
  const failing = new Set();
  for (let i = 0; i < rest.length; i += 2) {
    if (rest[i] !== '--fail' || rest[i + 1] === undefined) throw new Error('usage: serve.js DATA_DIR BUCKET SOURCE_DIR [--fail NAME]...');
    failing.add(`/${bucket}/${rest[i + 1]}`);
  }

  const s3 = new S3rver({ directory: dataDir, silent: true, configureBuckets: [{ name: bucket }] });
  await s3.configureBuckets();
  const handle = s3.callback();
  const server = http.createServer((req, res) => {
    const target = decodeURIComponent(req.url.split('?')[0]);
    if (req.method === 'GET' && failing.has(target)) {
      res.statusCode = 500;
      res.setHeader('Content-Type', 'application/xml');
      res.end('<?xml version="1.0" encoding="UTF-8"?><Error><Code>InternalError</Code><Message>injected failure</Message></Error>');
      return;
    }
    handle(req, res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  const names = fs.readdirSync(sourceDir).sort();
  for (const name of names) {
    const body = fs.readFileSync(path.join(sourceDir, name));
    await new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port, method: 'PUT', path: `/${bucket}/output_files/${encodeURIComponent(name)}`,
          headers: { 'Content-Length': body.length, 'Content-Type': 'application/dicom' } },
        (res) => {
          res.resume();
          res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`PUT ${name}: HTTP ${res.statusCode}`))));
        });
      req.on('error', reject);
      req.end(body);
    });
  }
  process.stdout.write(`port ${port}\n`);
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}

main().catch((error) => {
  process.stderr.write(`serve.js: ${error.message}\n`);
  process.exit(1);
});
