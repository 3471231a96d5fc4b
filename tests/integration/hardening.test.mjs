// Hostile clients and faulty upstreams, through the real binary: the process stays up, memory
// stays bounded, and every request gets a clear answer.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import {
  Gateway, MockCortex, rawExchange, parseResponse, textChunk, usageChunk,
} from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };

// The most memory the process has held so far, in MB.
function peakRssMB(gateway) {
  const status = fs.readFileSync(`/proc/${gateway.child.pid}/status`, 'utf8');
  return Number(status.match(/VmHWM:\s+(\d+) kB/)[1]) / 1024;
}

let mock;
let gateway;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({
    env: { CORTEX_BASE_URL: `${mock.base}/{account}`, NON_STREAM_TIMEOUT: '30', STREAM_TIMEOUT: '30' },
  });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});
beforeEach(() => mock.reset());

function post(path, body, headers = AUTH) {
  return fetch(`${gateway.base}${path}`, { method: 'POST', headers, body: JSON.stringify(body) });
}
const chatBody = (stream) => ({ model: 'gpt-5', stream, messages: [{ role: 'user', content: 'Hi' }] });
const responsesBody = (stream) => ({ model: 'gpt-5', stream, input: [{ type: 'message', role: 'user', content: 'Hi' }] });
const ROUTES = [
  { name: 'chat, streamed', path: '/v1/chat/completions', body: chatBody(true) },
  { name: 'chat, whole', path: '/v1/chat/completions', body: chatBody(false) },
  { name: 'responses, streamed', path: '/v1/responses', body: responsesBody(true) },
  { name: 'responses, whole', path: '/v1/responses', body: responsesBody(false) },
];

// The answer's text, whatever the route's shape.
function answerText(route, text) {
  if (!route.body.stream) {
    const reply = JSON.parse(text);
    return route.path.includes('chat') ? reply.choices[0].message.content : reply.output.find((item) => item.type === 'message').content[0].text;
  }
  let answer = '';
  for (const line of text.split('\n')) {
    if (!line.startsWith('data: {')) continue;
    const event = JSON.parse(line.slice(6));
    if (route.path.includes('chat')) answer += event.choices?.[0]?.delta?.content ?? '';
    else if (event.type === 'response.output_text.delta') answer += event.delta;
  }
  return answer;
}

describe('long answers', () => {
  test('2,000 chunks of 4 KiB on every route: the whole answer, the process alive', async () => {
    const piece = 'abcdefgh'.repeat(512);
    for (const route of ROUTES) {
      await mock.script({ events: [textChunk(piece)], repeat: 2000 });
      const reply = await post(route.path, route.body);
      assert.equal(reply.status, 200, route.name);
      const text = answerText(route, await reply.text());
      assert.equal(text.length, piece.length * 2000, route.name);
      assert.equal(text, piece.repeat(2000), route.name);
    }
    assert.equal(gateway.child.exitCode, null);
    assert.equal((await fetch(`${gateway.base}/healthz`)).status, 200);
  });
});

describe('request framing', () => {
  test('a transfer coding other than a lone chunked is refused, and the body never read as a request', async () => {
    const smuggled = 'GET /v1/models HTTP/1.1\r\nHost: gw\r\n\r\n';
    const heads = [
      'Transfer-Encoding: gzip',
      'Transfer-Encoding: chunked, gzip',
      'Transfer-Encoding: xchunked',
      'Transfer-Encoding: gzip, chunked',
      'Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked',
      `Transfer-Encoding: chunked\r\nContent-Length: ${smuggled.length}`,
    ];
    for (const head of heads) {
      const { text, closed } = await rawExchange(gateway.port,
        `POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\n${head}\r\n\r\n${smuggled}`);
      assert.equal(parseResponse(text).status, 400, head);
      assert.equal(text.match(/HTTP\/1\.1 /g).length, 1, `one answer only for ${head}`);
      assert.ok(closed, head);
    }
    // A lone chunked coding still works, in any letter case.
    const body = JSON.stringify(chatBody(false));
    const { text } = await rawExchange(gateway.port,
      `POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer a:t\r\nTransfer-Encoding: Chunked\r\n\r\n` +
      `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`);
    assert.equal(parseResponse(text).status, 200);
  });
});

describe('upstream error replies', () => {
  test('a 300 MB error body: a bounded prefix read, echoed and logged', async () => {
    await mock.script({ status: 500, bodyBytes: 300e6, headers: { 'Content-Type': 'text/plain' } });
    const mark = await gateway.mark();
    const reply = await post('/v1/chat/completions', chatBody(false));
    assert.equal(reply.status, 500);
    const body = await reply.text();
    assert.ok(body.length < 70 * 1024, `client got ${body.length} bytes`);
    assert.equal(JSON.parse(body).error.code, 'API_ERROR');
    const log = await gateway.waitForLog(/Upstream API error/, mark);
    const line = log.split('\n').find((l) => l.includes('Upstream API error'));
    assert.ok(line.length < 20 * 1024, `log line of ${line.length} bytes`);
    assert.match(line, /\[cut: \d+ bytes in all\]$/);
    assert.ok(peakRssMB(gateway) < 200, `peak RSS ${peakRssMB(gateway)} MB`);
  });

  test('a small gzip body that inflates to 200 MB stays bounded too', async () => {
    await mock.script({ status: 503, bodyBytes: 200e6, gzip: true });
    const reply = await post('/v1/responses', responsesBody(false));
    assert.equal(reply.status, 503);
    assert.ok((await reply.text()).length < 70 * 1024);
    assert.ok(peakRssMB(gateway) < 200, `peak RSS ${peakRssMB(gateway)} MB`);
  });

  test('204 and 304 are never passed through: 502, and the connection stays in step', async () => {
    for (const status of [204, 304]) {
      for (const path of ['/v1/chat/completions', '/v1/responses']) {
        await mock.script({ status, body: '' });
        const body = JSON.stringify(path.includes('chat') ? chatBody(false) : responsesBody(false));
        const request = `POST ${path} HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer a:t\r\n` +
          `Content-Length: ${body.length}\r\n\r\n${body}`;
        const { text } = await rawExchange(gateway.port, `${request}GET /healthz HTTP/1.1\r\nHost: gw\r\n\r\n`);
        const first = parseResponse(text);
        assert.equal(first.status, 502, `${status} on ${path}`);
        const length = Number(first.headers['content-length']);
        const envelope = JSON.parse(first.body.slice(0, length));
        assert.deepEqual(envelope.error.code, 'API_ERROR');
        // The next reply starts right after the first one's body: nothing stray between them.
        assert.match(first.body.slice(length), /^HTTP\/1\.1 200 OK\r\n[^]*\{"status":"ok"\}$/);
      }
    }
  });
});
