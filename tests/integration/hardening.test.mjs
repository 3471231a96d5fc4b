// Hostile clients and faulty upstreams, through the real binary: the process stays up, memory
// stays bounded, and every request gets a clear answer.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import {
  Gateway, MockCortex, SANITIZED, finishChunk, rawExchange, parseResponse, textChunk, usageChunk, until,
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

// A gateway of its own, with settings for one test; stopped afterwards.
async function withGateway(env, body) {
  const own = await Gateway.start({ env: { CORTEX_BASE_URL: `${mock.base}/{account}`, ...env } });
  try {
    await body(own);
  } finally {
    await own.stop();
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Opens a connection and sends `text`; the socket stays open for the test to use.
function openWith(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write(text);
      resolve(socket);
    });
    socket.received = '';
    socket.on('data', (chunk) => (socket.received += chunk.toString('latin1')));
    socket.on('error', reject);
  });
}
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
    if (!SANITIZED) assert.ok(peakRssMB(gateway) < 200, `peak RSS ${peakRssMB(gateway)} MB`);
  });

  test('a small gzip body that inflates to 200 MB stays bounded too', async () => {
    await mock.script({ status: 503, bodyBytes: 200e6, gzip: true });
    const reply = await post('/v1/responses', responsesBody(false));
    assert.equal(reply.status, 503);
    assert.ok((await reply.text()).length < 70 * 1024);
    if (!SANITIZED) assert.ok(peakRssMB(gateway) < 200, `peak RSS ${peakRssMB(gateway)} MB`);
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

describe('errors sent as answers', () => {
  test('a 200 holding only an error document is the error it is, on every route', async () => {
    const document = '{"code":"390114","message":"Authentication token has expired."}';
    for (const route of ROUTES) {
      await mock.script({ status: 200, body: document, headers: { 'Content-Type': route.body.stream ? 'text/event-stream' : 'application/json' } });
      const reply = await post(route.path, route.body);
      const text = await reply.text();
      if (!route.body.stream) {
        assert.equal(reply.status, 500, route.name);
        assert.deepEqual(JSON.parse(text).error,
          { message: 'Authentication token has expired.', type: 'server_error', code: 'API_ERROR' }, route.name);
      } else if (route.path.includes('chat')) {
        assert.match(text, /data: \{"error":\{"message":"Authentication token has expired\.","type":"server_error","code":"API_ERROR"\}\}\n\ndata: \[DONE\]\n\n$/, route.name);
      } else {
        assert.match(text, /event: response\.failed\n/, route.name);
        assert.match(text, /"message":"Authentication token has expired\."/, route.name);
        assert.doesNotMatch(text, /response\.completed/, route.name);
      }
    }
  });

  test('a stream that ends without [DONE] is still a normal end', async () => {
    await mock.script({ events: [textChunk('Hi'), usageChunk()], done: false });
    const reply = await post('/v1/chat/completions', chatBody(false));
    assert.equal(reply.status, 200);
    assert.equal((await reply.json()).choices[0].message.content, 'Hi');
  });
});

describe('clients that leave', () => {
  test('a non-streamed client leaving after the upstream head is a 499', async () => {
    await mock.script({ events: [textChunk('late')], headOnlyMs: 3000 });
    const mark = await gateway.mark();
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 300);
    await fetch(`${gateway.base}/v1/chat/completions`, {
      method: 'POST', headers: AUTH, body: JSON.stringify(chatBody(false)), signal: controller.signal,
    }).then((reply) => reply.text()).catch(() => null);
    const log = await gateway.waitForLog(/POST \/v1\/chat\/completions - 499/, mark);
    assert.match(log, /Non-stream request canceled by client after/);
    assert.doesNotMatch(log, /processing error: canceled/);
  });
});

describe('clients that leave streams', () => {
  test('a client leaving a responses stream cuts the upstream call', async () => {
    await mock.script({ events: Array.from({ length: 40 }, (_, i) => textChunk(`w${i} `)), delayMs: 50 });
    const mark = await gateway.mark();
    const controller = new AbortController();
    const reply = await fetch(`${gateway.base}/v1/responses`, {
      method: 'POST', headers: AUTH, body: JSON.stringify(responsesBody(true)), signal: controller.signal,
    });
    const reader = reply.body.getReader();
    await reader.read();
    controller.abort();
    await reader.read().catch(() => null);
    await gateway.waitForLog(/\[acme\] Responses stream request canceled by client after/, mark);
    const deadline = Date.now() + 2000;
    while ((await mock.state()).closedEarly < 1 && Date.now() < deadline) await sleep(20);
    assert.equal((await mock.state()).closedEarly, 1);
  });

  test('a request pipelined behind a stream, then the client leaves: the call is cut, nothing else breaks', async () => {
    await mock.script({ events: Array.from({ length: 40 }, (_, i) => textChunk(`w${i} `)), delayMs: 50 });
    const body = JSON.stringify(chatBody(true));
    const socket = await openWith(gateway.port,
      `POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer a:t\r\nContent-Length: ${body.length}\r\n\r\n${body}` +
      'GET /v1/models HTTP/1.1\r\nHost: gw\r\n\r\n');
    const deadline = Date.now() + 2000;
    while (!socket.received.includes('w1 ') && Date.now() < deadline) await sleep(10);
    assert.match(socket.received, /^HTTP\/1\.1 200 OK\r\n/);
    socket.destroy();
    while ((await mock.state()).closedEarly < 1 && Date.now() < deadline + 2000) await sleep(20);
    assert.equal((await mock.state()).closedEarly, 1);
    assert.equal(socket.received.match(/HTTP\/1\.1 /g).length, 1, 'the pipelined request waits behind the stream');
    assert.equal((await fetch(`${gateway.base}/healthz`)).status, 200);
  });
});

describe('clients that stop reading', () => {
  test('a write that makes no progress for CLIENT_SEND_TIMEOUT closes the connection and ends the upstream call', async () => {
    const own = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, CLIENT_SEND_TIMEOUT: '1' } });
    try {
      // A stream far larger than the socket buffers, to a client that never reads.
      await mock.script({ events: [textChunk('x'.repeat(16000))], repeat: 4000, delayMs: 1 });
      const mark = await own.mark();
      const body = JSON.stringify(chatBody(true));
      const socket = net.connect(own.port, '127.0.0.1');
      await new Promise((resolve) => socket.on('connect', resolve));
      socket.pause();
      socket.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer acme:tok\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
      await own.waitForLog(/Client stopped reading: nothing taken for 1(\.0+)?s, connection closed/, mark, 8000);
      await own.waitForLog(/\[acme\] Stream request canceled by client after/, mark);
      const deadline = Date.now() + 3000;
      while ((await mock.state()).closedEarly < 1 && Date.now() < deadline) await sleep(20);
      assert.equal((await mock.state()).closedEarly, 1, 'the upstream call was ended');
      socket.destroy();
      assert.equal((await fetch(`${own.base}/healthz`)).status, 200);
    } finally {
      await own.stop();
    }
  });
});

describe('HEAD', () => {
  test('a GET route answers HEAD with its head and no body', async () => {
    for (const path of ['/v1/models', '/healthz']) {
      const { text } = await rawExchange(gateway.port, `HEAD ${path} HTTP/1.1\r\nHost: gw\r\n\r\n`);
      const reply = parseResponse(text);
      assert.equal(reply.status, 200, path);
      assert.ok(Number(reply.headers['content-length']) > 0, path);
      assert.equal(reply.body, '', path);
    }
  });
});

describe('request bodies', () => {
  test('a body trickled a byte at a time ends at the body deadline', async () => {
    await withGateway({ CLIENT_BODY_TIMEOUT: '1', CLIENT_HEADER_TIMEOUT: '5' }, async (own) => {
      const socket = await openWith(own.port,
        'POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nContent-Length: 100\r\n\r\n');
      const closed = new Promise((resolve) => socket.on('close', resolve));
      const started = Date.now();
      const trickle = setInterval(() => socket.writable && socket.write('x'), 200);
      await closed;
      clearInterval(trickle);
      // Disconnected, as for a header that comes too late.
      assert.ok(Date.now() - started < 2500, `closed after ${Date.now() - started} ms`);
      assert.equal(socket.received, '');
    });
  });

  test('bodies held at once share one budget: past it 503, and the budget comes back', async () => {
    await withGateway({ REQUEST_BODIES_MAX_BYTES: '1000000' }, async (own) => {
      // 800 kB announced and partly sent: counted whole while it arrives.
      const holder = await openWith(own.port,
        'POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nContent-Length: 800000\r\n\r\n{"model":');
      const body = JSON.stringify({ model: 'gpt-5', messages: [{ role: 'user', content: 'x'.repeat(300000) }] });
      const post = () => fetch(`${own.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body });
      // Served until the gateway has read the holder's head and counts its body.
      let refused;
      await until(async () => {
        refused = await post();
        if (refused.status === 503) return true;
        await refused.text();
        return false;
      }, { what: 'the budget to refuse' });
      assert.equal(refused.headers.get('retry-after'), '1');
      assert.deepEqual((await refused.json()).error.code, 'SERVER_BUSY');
      holder.destroy();
      // The holder's share comes back once the gateway sees it gone.
      await until(async () => {
        const served = await post();
        await served.text();
        return served.status === 200;
      }, { what: 'the budget to come back' });
    });
  });

  test('a request stays counted until the upstream has it, and its images with it', async () => {
    await withGateway({ REQUEST_BODIES_MAX_BYTES: '700000', IMAGE_FETCH_ALLOW_PRIVATE: 'true' }, async (own) => {
      // Held twice over (the body and the upstream's copy): 400 kB of the 700 kB.
      const body = JSON.stringify({ model: 'gpt-5', messages: [{ role: 'user', content: 'x'.repeat(200000) }] });
      const post = () => fetch(`${own.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body });
      // The first request waits for the upstream's head: its body, parsed and converted, is held.
      await mock.script({ stallMs: 1500, events: [textChunk('late')] });
      const waiting = post();
      await until(async () => (await mock.requests()).length === 1, { what: 'the first upstream call' });
      const refused = await post();
      assert.equal(refused.status, 503);
      assert.equal((await refused.json()).error.code, 'SERVER_BUSY');
      assert.equal((await waiting).status, 200);
      // The upstream has it now, though the reply is still to be read: the memory is free again.
      const served = await post();
      assert.equal(served.status, 200);
      await served.text();

      // Images are held in the same budget: one that would pass it is left out, as past a limit.
      const mark = await own.mark();
      const image = { type: 'image_url', image_url: { url: `${mock.base}/__mock/image?bytes=800000` } };
      const withImage = await fetch(`${own.base}/v1/chat/completions`, {
        method: 'POST', headers: AUTH,
        body: JSON.stringify({ model: 'gpt-5', messages: [{ role: 'user', content: [{ type: 'text', text: 'look' }, image] }] }),
      });
      assert.equal(withImage.status, 200);
      await withImage.text();
      await own.waitForLog(/Failed to process image URL: .*holds as many request bytes and images/, mark);
      const sent = JSON.parse((await mock.requests()).at(-1).body);
      assert.deepEqual(sent.messages.at(-1).content, 'look');
    });
  });
});

describe('bounded input', () => {
  const MESSAGES = { ...AUTH, 'anthropic-version': '2023-06-01' };
  const messagesBody = (extra) => ({ model: 'claude-sonnet-4-5', max_tokens: 100, messages: [{ role: 'user', content: 'Hi' }], ...extra });
  const stops = (count, length = 3) => Array.from({ length: count }, (_, i) => `${i}`.padEnd(length, 's'));

  test('model names and stop sequences past their bounds: 400 in the route\'s envelope, nothing sent upstream', async () => {
    const cases = [
      { path: '/v1/chat/completions', body: { ...chatBody(false), model: 'm'.repeat(257) }, message: /model: a name of at most 256 bytes/ },
      { path: '/v1/responses', body: { ...responsesBody(false), model: 'm'.repeat(4 << 20) }, message: /model: a name of at most 256 bytes/ },
      { path: '/v1/messages', body: messagesBody({ model: 'm'.repeat(300) }), message: /model: a name of at most 256 bytes/, anthropic: true },
      { path: '/v1/embeddings', body: { model: 'm'.repeat(300), input: 'x' }, message: /model: a name of at most 256 bytes/ },
      { path: '/v1/chat/completions', body: { ...chatBody(true), stop: stops(17) }, message: /stop sequences: at most 16 \(17 given\)/ },
      { path: '/v1/chat/completions', body: { ...chatBody(false), stop: stops(100000) }, message: /stop sequences: at most 16/ },
      { path: '/v1/messages', body: messagesBody({ stop_sequences: stops(2, 1025) }), message: /stop sequences: each at most 1024 bytes/, anthropic: true },
    ];
    for (const { path, body, message, anthropic } of cases) {
      const reply = await fetch(`${gateway.base}${path}`, { method: 'POST', headers: MESSAGES, body: JSON.stringify(body) });
      assert.equal(reply.status, 400, path);
      const envelope = await reply.json();
      if (anthropic) {
        assert.equal(envelope.type, 'error');
        assert.equal(envelope.error.type, 'invalid_request_error');
      } else {
        assert.equal(envelope.error.type, 'invalid_request_error');
      }
      assert.match(envelope.error.message, message, path);
    }
    assert.deepEqual(await mock.requests(), []);
    // At the bounds, the requests go.
    const within = await post('/v1/chat/completions', { ...chatBody(false), model: `gpt-5`, stop: stops(16, 1024) });
    assert.equal(within.status, 200);
    const messages = await fetch(`${gateway.base}/v1/messages`, { method: 'POST', headers: MESSAGES, body: JSON.stringify(messagesBody({ stop_sequences: stops(16) })) });
    assert.equal(messages.status, 200);
    await messages.text();
  });

  test('an account list that cannot be had is remembered briefly: later requests do not wait for it', async () => {
    await withGateway({}, async (own) => {
      // The list endpoint fails after a second; the made-up name needs it to be resolved.
      await mock.script({ stallMs: 1000, status: 503, body: '' });
      const timings = [];
      for (let i = 0; i < 3; i += 1) {
        const started = Date.now();
        const reply = await fetch(`${own.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ ...chatBody(false), model: 'made-up-model' }) });
        await reply.text();
        timings.push(Date.now() - started);
      }
      const listings = (await mock.requests()).filter((request) => request.path.endsWith('/api/v2/cortex/models'));
      assert.equal(listings.length, 1, 'one attempt at the list');
      assert.ok(timings[0] >= 1000, `the first waited for it: ${timings}`);
      assert.ok(timings[1] < 800 && timings[2] < 800, `the others did not: ${timings}`);
    });
  });
});

describe('replies that outlive every client timeout', () => {
  // Each client timeout times one operation: a request's header or body, the idle wait between
  // requests, one send. A reply that keeps coming for far longer than all of them ends normally.
  const ENDS = {
    chat: (text) => /"finish_reason":"stop"/.test(text) && text.endsWith('data: [DONE]\n\n'),
    responses: (text) => /event: response\.completed\ndata: [^\n]*\n\n$/.test(text),
    messages: (text) => /"stop_reason":"end_turn"/.test(text) && /event: message_stop\ndata: [^\n]*\n\n$/.test(text),
  };
  const WHOLE = {
    chat: (reply) => reply.choices[0].message.content === 'one two three four' && reply.choices[0].finish_reason === 'stop',
    responses: (reply) => reply.status === 'completed' && reply.output.find((item) => item.type === 'message')?.content[0].text === 'one two three four',
    messages: (reply) => reply.stop_reason === 'end_turn' && reply.content[0].text === 'one two three four',
  };
  const bodies = {
    chat: (stream) => chatBody(stream),
    responses: (stream) => responsesBody(stream),
    messages: (stream) => ({ model: 'claude-sonnet-4-5', stream, max_tokens: 100, messages: [{ role: 'user', content: 'Hi' }] }),
  };
  const paths = { chat: '/v1/chat/completions', responses: '/v1/responses', messages: '/v1/messages' };

  test('streamed and whole, on every route: the normal end after four times the client timeouts', async () => {
    const timeouts = { CLIENT_HEADER_TIMEOUT: '0.5', CLIENT_IDLE_TIMEOUT: '0.5', CLIENT_SEND_TIMEOUT: '0.5', CLIENT_BODY_TIMEOUT: '0.5' };
    await withGateway(timeouts, async (own) => {
      const cases = [];
      for (const route of ['chat', 'responses', 'messages']) for (const stream of [true, false]) cases.push({ route, stream });
      // A slow upstream: a second before its head, then a piece every 300 ms.
      const events = ['one', ' two', ' three', ' four'].map((piece) => textChunk(piece)).concat([finishChunk('stop')]);
      for (let i = 0; i < cases.length; i += 1) await mock.script({ stallMs: 1000, events, delayMs: 300 });
      const started = Date.now();
      await Promise.all(cases.map(async ({ route, stream }) => {
        const name = `${route}, ${stream ? 'streamed' : 'whole'}`;
        const reply = await fetch(`${own.base}${paths[route]}`, {
          method: 'POST', headers: { ...AUTH, 'anthropic-version': '2023-06-01' }, body: JSON.stringify(bodies[route](stream)),
        });
        assert.equal(reply.status, 200, name);
        const text = await reply.text();
        if (stream) assert.ok(ENDS[route](text), `${name} ended early: ${text.slice(-300)}`);
        else assert.ok(WHOLE[route](JSON.parse(text)), `${name}: ${text}`);
      }));
      assert.ok(Date.now() - started >= 2000, 'the replies lasted longer than the client timeouts');
      assert.doesNotMatch(own.stderr, /Bad file descriptor|Error:/);
    });
  });
});

describe('silent upstreams on the responses route', () => {
  test('no byte for RESPONSES_IDLE_TIMEOUT: 504 before the head, response.failed after it', async () => {
    await withGateway({ RESPONSES_IDLE_TIMEOUT: '0.6' }, async (own) => {
      const call = (stream) => fetch(`${own.base}/v1/responses`, { method: 'POST', headers: AUTH, body: JSON.stringify(responsesBody(stream)) });

      await mock.script({ stallMs: 1500, events: [textChunk('late')] });
      const before = await call(false);
      assert.equal(before.status, 504);
      assert.equal((await before.json()).error.code, 'GATEWAY_TIMEOUT');

      await mock.script({ events: [textChunk('Hi'), textChunk(' there')], delayMs: 1000 });
      const started = Date.now();
      const text = await (await call(true)).text();
      assert.ok(Date.now() - started < 1600);
      assert.match(text, /event: response\.failed\n/);
      assert.match(text, /"code":"GATEWAY_TIMEOUT"/);

      // Slow but never silent for the limit: the whole answer.
      await mock.script({ events: [textChunk('a'), textChunk('b'), textChunk('c')], delayMs: 250 });
      const steady = await call(false);
      assert.equal(steady.status, 200);
      assert.equal((await steady.json()).status, 'completed');
    });
  });
});

describe('images', () => {
  const imageMessage = (urls) => ({
    model: 'gpt-5', stream: false,
    messages: [{ role: 'user', content: [{ type: 'text', text: 'look' }, ...urls.map((url) => ({ type: 'image_url', image_url: { url } }))] }],
  });

  test('past IMAGE_MAX_COUNT or IMAGE_MAX_TOTAL_BYTES images are left out and logged', async () => {
    await withGateway({ IMAGE_FETCH_ALLOW_PRIVATE: 'true', IMAGE_MAX_COUNT: '4', IMAGE_MAX_TOTAL_BYTES: '1000000' }, async (own) => {
      const urls = Array.from({ length: 6 }, (_, i) => `${mock.base}/__mock/image?bytes=300000&n=${i}`);
      const mark = await own.mark();
      const reply = await fetch(`${own.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify(imageMessage(urls)) });
      assert.equal(reply.status, 200);
      await reply.text();
      const [received] = await mock.requests();
      const images = JSON.parse(received.body).messages[0].content_list.filter((part) => part.type === 'image');
      assert.equal(images.length, 3, 'three of 300 kB fit in 1 MB');
      assert.equal((await mock.state()).imageRequests, 4);
      const log = own.logSince(mark);
      assert.equal(log.match(/failed to download image: more than 4 images in one request/g).length, 2);
      assert.equal(log.match(/failed to download image: images of this request exceed 1000000 bytes in all/g).length, 1);
    });
  });

  test('a client that leaves during the downloads ends them, and no upstream call is made', async () => {
    await withGateway({ IMAGE_FETCH_ALLOW_PRIVATE: 'true' }, async (own) => {
      const mark = await own.mark();
      const controller = new AbortController();
      setTimeout(() => controller.abort(), 300);
      const started = Date.now();
      await fetch(`${own.base}/v1/chat/completions`, {
        method: 'POST', headers: AUTH, signal: controller.signal,
        body: JSON.stringify(imageMessage([`${mock.base}/__mock/image?delayMs=5000`])),
      }).catch(() => null);
      const log = await own.waitForLog(/POST \/v1\/chat\/completions - 499/, mark, 3000);
      assert.ok(Date.now() - started < 2500);
      assert.match(log, /failed to download image: canceled/);
      assert.deepEqual(await mock.requests(), []);
    });
  });
});
