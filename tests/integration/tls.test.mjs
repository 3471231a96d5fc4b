// The upstream as it really is: HTTPS with HTTP/2. The mock serves TLS from a certificate made for
// this run by a private CA, which the gateway trusts through CORTEX_CA_FILE.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { makeCertificates } from './lib/certificates.mjs';
import { Gateway, MockCortex, runToExit, textChunk, usageChunk } from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };

let certs;
let mock;
let gateway;
before(async () => {
  certs = makeCertificates();
  mock = await MockCortex.start({ tls: { key: certs.file('server.key'), cert: certs.file('server.pem') } });
  gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, CORTEX_CA_FILE: certs.file('ca.pem') } });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
  if (certs) fs.rmSync(certs.dir, { recursive: true, force: true });
});
beforeEach(() => mock.reset());

function post(base, route, body) {
  return fetch(`${base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
}

test('chat and responses, streamed and not, over HTTP/2 with TLS', async () => {
  for (const stream of [false, true]) {
    await mock.script({ events: [textChunk('Over '), textChunk('TLS'), usageChunk()] });
    const chat = await post(gateway.base, 'chat/completions', { model: 'gpt-5', stream, messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(chat.status, 200);
    assert.match(await chat.text(), stream ? /"content":"TLS"/ : /"content":"Over TLS"/);
    await mock.script({ events: [textChunk('Over '), textChunk('TLS'), usageChunk()] });
    const responses = await post(gateway.base, 'responses', { model: 'gpt-5', stream, input: 'hi' });
    assert.equal(responses.status, 200);
    assert.match(await responses.text(), /Over TLS/);
  }
  const state = await mock.state();
  assert.deepEqual(state.protocols, { h2: 4 });
});

test('a CA that did not sign the upstream: the usual failure and a log line naming the problem', async () => {
  const distrusting = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, CORTEX_CA_FILE: certs.file('other-ca.pem') } });
  try {
    const mark = await distrusting.mark();
    const reply = await post(distrusting.base, 'chat/completions', { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(reply.status, 500);
    assert.equal(await reply.text(), JSON.stringify({ error: { message: 'Error, please contact admin', type: 'server_error', code: 'REQUEST_FAILED' } }));
    await distrusting.waitForLog(/request failed after .*certificate/i, mark);
  } finally {
    await distrusting.stop();
  }
  assert.deepEqual(await mock.requests(), []);
});

test('an unusable CORTEX_CA_FILE stops the start', async () => {
  for (const [file, problem] of [[path.join(certs.dir, 'missing.pem'), /cannot read/], [certs.file('ext'), /no PEM certificate/]]) {
    const { code, stderr } = await runToExit({ env: { CORTEX_CA_FILE: file } });
    assert.notEqual(code, 0);
    assert.match(stderr, /Failed to start server: CORTEX_CA_FILE: /);
    assert.match(stderr, problem);
  }
});

// Transfers that arrive while a connection's handshake runs, or when all connections are full,
// wait for the connection being set up instead of each opening one (and paying a handshake) of
// their own; a fresh gateway, so that nothing is warm.
test('a cold burst of streams shares few connections', async () => {
  const cold = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, CORTEX_CA_FILE: certs.file('ca.pem') } });
  try {
    // More streams than one HTTP/2 connection carries, each open for about a second.
    const streams = 600;
    await fetch(`${mock.control}/__mock/default`, { method: 'POST', body: JSON.stringify({ events: [textChunk('a'), textChunk('b'), textChunk('c')], delayMs: 300 }) });
    // All requests on their own client connections at once (fetch would open them in turn).
    const agent = new http.Agent({ keepAlive: true, maxSockets: streams });
    const body = JSON.stringify({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] });
    const replies = await Promise.all(Array.from({ length: streams }, () => new Promise((resolve, reject) => {
      const request = http.request(`${cold.base}/v1/chat/completions`, { method: 'POST', agent, headers: AUTH }, (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => resolve(text));
      });
      request.on('error', reject);
      request.end(body);
    })));
    agent.destroy();
    assert.ok(replies.every((text) => text.endsWith('data: [DONE]\n\n')));
    const { sessions } = await mock.state();
    console.log(`# ${streams} streams over ${sessions} TLS sessions`);
    assert.ok(sessions <= streams / 50 + 4, `${sessions} sessions`);
  } finally {
    await cold.stop();
  }
});

// A forward proxy that tunnels CONNECT requests and remembers their targets.
async function startTunnelProxy() {
  const targets = [];
  const server = http.createServer((request, response) => response.writeHead(405).end());
  server.on('connect', (request, client, head) => {
    targets.push(request.url);
    const [host, port] = request.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, targets, stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }) };
}

test('CORTEX_PROXY tunnels upstream calls; the environment\'s proxy variables are ignored', async () => {
  const proxy = await startTunnelProxy();
  const mockAuthority = new URL(mock.base).host;
  const ask = async (env) => {
    const through = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, CORTEX_CA_FILE: certs.file('ca.pem'), ...env } });
    try {
      await mock.script({ events: [textChunk('proxied')] });
      const reply = await post(through.base, 'chat/completions', { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] });
      return { status: reply.status, text: await reply.text() };
    } finally {
      await through.stop();
    }
  };
  try {
    const proxied = await ask({ CORTEX_PROXY: proxy.url });
    assert.equal(proxied.status, 200);
    assert.match(proxied.text, /proxied/);
    assert.deepEqual(proxy.targets, [mockAuthority]);
    // Pointing the usual variables at the proxy changes nothing: the call goes direct.
    const direct = await ask({ HTTPS_PROXY: proxy.url, https_proxy: proxy.url, ALL_PROXY: proxy.url });
    assert.equal(direct.status, 200);
    assert.deepEqual(proxy.targets, [mockAuthority]);
  } finally {
    await proxy.stop();
  }
});
