// Health probes and graceful shutdown through the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Gateway, MockCortex, parseResponse, readToEnd, textChunk, until } from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };
const streamBody = JSON.stringify({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] });

test('health probes answer without credentials and are not logged', async () => {
  const gateway = await Gateway.start();
  try {
    const mark = await gateway.mark();
    for (const path of ['/healthz', '/readyz']) {
      const reply = await fetch(`${gateway.base}${path}`);
      assert.equal(reply.status, 200);
      assert.equal(await reply.text(), '{"status":"ok"}');
    }
    await fetch(`${gateway.base}/v1/models`);
    const log = await gateway.waitForLog(/GET \/v1\/models - 200/, mark);
    assert.doesNotMatch(log, /healthz|readyz/);
  } finally {
    await gateway.stop();
  }
});

test('SIGTERM: streams in flight finish, new connections are refused, a kept-alive probe sees 503 (both count as drained)', async () => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
  try {
    await mock.script({ events: Array.from({ length: 8 }, (_, i) => textChunk(`p${i} `)), delayMs: 100 });
    const streaming = fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: streamBody })
      .then((reply) => reply.text());
    // A kept-alive connection that already served one probe.
    const net = await import('node:net');
    const socket = net.connect(gateway.port, '127.0.0.1');
    await new Promise((resolve) => socket.on('connect', resolve));
    let received = '';
    socket.on('data', (chunk) => (received += chunk));
    socket.write('GET /readyz HTTP/1.1\r\nHost: gw\r\n\r\n');
    await until(() => received.endsWith('{"status":"ok"}'), { what: 'the first probe' });
    assert.match(received, /^HTTP\/1\.1 200/);

    gateway.terminate();
    // A bare connection, not a request: the drain counts requests.
    const refused = () => new Promise((resolve) => {
      const probe = net.connect(gateway.port, '127.0.0.1');
      probe.once('connect', () => {
        probe.destroy();
        resolve(false);
      });
      probe.once('error', () => resolve(true));
    });
    await until(refused, { what: 'the listener to close' });
    received = '';
    socket.write('GET /readyz HTTP/1.1\r\nHost: gw\r\n\r\n');
    await until(() => received.endsWith('{"status":"draining"}'), { what: 'the draining probe' });
    const probe = parseResponse(received);
    assert.equal(probe.status, 503);
    assert.equal(probe.headers.connection, 'close');
    assert.equal(probe.body, '{"status":"draining"}');

    const text = await streaming;
    assert.match(text, /p0 .*p7 /s);
    assert.ok(text.endsWith('data: [DONE]\n\n'));
    assert.doesNotMatch(text, /"error"/);
    const code = await gateway.exited;
    assert.equal(code, 0);
    assert.match(gateway.stderr, /Shutdown after \S+: 2 requests drained, 0 cut\n/);
    socket.destroy();
  } finally {
    await gateway.stop();
    await mock.stop();
  }
});

test('SIGTERM: a stream that outlives the grace period ends with the error frame that says why', async () => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, SHUTDOWN_GRACE_SECONDS: '1' } });
  try {
    await mock.script({ events: Array.from({ length: 50 }, () => textChunk('x')), delayMs: 200 });
    const reply = await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: streamBody });
    const reader = reply.body.getReader();
    await reader.read();
    gateway.terminate();
    const text = await readToEnd(reader);
    assert.ok(text.endsWith('data: {"error":{"message":"Server shutting down: retry the request","type":"server_error","code":"SHUTTING_DOWN"}}\n\ndata: [DONE]\n\n'), text.slice(-300));
    assert.equal(await gateway.exited, 0);
    assert.match(gateway.stderr, /0 requests drained, 1 cut\n/);
  } finally {
    await gateway.stop();
    await mock.stop();
  }
});

test('SIGTERM: a request cut before the upstream answered gets 503 with Retry-After, on every route', async () => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, SHUTDOWN_GRACE_SECONDS: '1' } });
  try {
    const bodies = {
      'chat/completions': { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] },
      responses: { model: 'gpt-5', input: 'hi' },
      embeddings: { model: 'e5-base-v2', input: ['hi'] },
    };
    for (let i = 0; i < 3; i += 1) await mock.script({ stallMs: 10_000, body: '{}' });
    const replies = Object.entries(bodies).map(([route, body]) =>
      fetch(`${gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) }));
    await until(async () => (await mock.requests()).length === 3, { what: 'the three upstream calls' });
    gateway.terminate();
    for (const reply of await Promise.all(replies)) {
      assert.equal(reply.status, 503, gateway.stderr);
      assert.equal(reply.headers.get('retry-after'), '1');
      assert.deepEqual(await reply.json(), { error: { message: 'Server shutting down: retry the request', type: 'server_error', code: 'SHUTTING_DOWN' } });
    }
    assert.equal(await gateway.exited, 0);
    assert.match(gateway.stderr, /\[acme\] Non-stream request cut by shutdown after/);
    assert.match(gateway.stderr, /0 requests drained, 3 cut\n/);
  } finally {
    await gateway.stop();
    await mock.stop();
  }
});

test('SIGTERM with a client that does not read: the process still ends, with status 0, soon after the grace', async () => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, SHUTDOWN_GRACE_SECONDS: '1' } });
  const net = await import('node:net');
  const socket = net.connect(gateway.port, '127.0.0.1');
  const connected = new Promise((resolve) => socket.on('connect', resolve));
  try {
    // A stream far larger than the socket buffers, to a client that never reads.
    await mock.script({ events: [textChunk('x'.repeat(16000))], repeat: 4000 });
    await connected;
    socket.pause();
    socket.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer acme:tok\r\nContent-Length: ${Buffer.byteLength(streamBody)}\r\n\r\n${streamBody}`);
    await until(async () => (await mock.requests()).length === 1, { what: 'the upstream call' });
    const started = Date.now();
    gateway.terminate();
    assert.equal(await gateway.exited, 0);
    assert.ok(Date.now() - started < 1000 + 8000, `exit took ${Date.now() - started} ms`);
    assert.match(gateway.stderr, /0 requests drained, 1 cut\n/);
  } finally {
    socket.destroy();
    await gateway.stop();
    await mock.stop();
  }
});
