// Certificates made at run time for TLS upstreams in tests and benchmarks: a CA, a server
// certificate for 127.0.0.1 and localhost signed by it, and another CA that signed nothing.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Returns the folder and a function naming its files: ca.pem, server.key, server.pem (the
// server's), other-ca.pem, and ext (a file that is not PEM).
export function makeCertificates(dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-tls-'))) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  for (const ca of ['ca', 'other-ca']) {
    openssl('req', '-x509', ...ec, '-days', '2', '-subj', `/CN=gateway test ${ca}`,
      '-keyout', file(`${ca}.key`), '-out', file(`${ca}.pem`));
  }
  openssl('req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', file('server.key'), '-out', file('server.csr'));
  fs.writeFileSync(file('ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('ext'), '-out', file('server.pem'));
  return { dir, file };
}
