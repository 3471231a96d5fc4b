// A bounded soak: every route at once, with concurrency, streamed and whole, model lists, images,
// clients that leave mid-stream or stop reading, upstream faults (resets, stalls, errors, a
// document where a stream was expected), then SIGTERM in the middle of it. Meant for the sanitized
// binary: the harness's stop() fails on any sanitizer report and on an exit other than 0.
//
// Every reply must be whole: a stream ends with its route's end (or its error frame when cut), a
// whole reply is JSON. Only a connection refused after SIGTERM, or one the client left itself,
// may end otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Gateway, MockCortex, textChunk } from '../integration/lib/gateway.mjs';

const LOAD_MS = Number(process.env.SOAK_LOAD_MS ?? 15000);
const AFTER_SIGTERM_MS = 2500;
const CLIENTS = 12;
const KEY = 'Bearer acme:tok';
const MODEL = 'claude-sonnet-4-5';

// A deterministic sequence, so a failing run can be repeated.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

const STREAM_ENDS = {
  chat: (text) => text.endsWith('data: [DONE]\n\n'),
  responses: (text) => /event: response\.(completed|failed|incomplete)\ndata: [^\n]*\n\n$/.test(text),
  messages: (text) => /event: (message_stop|error)\ndata: [^\n]*\n\n$/.test(text),
};

function body(route, stream, marker, extra = {}) {
  const prompt = `soak ${marker}`;
  if (route === 'chat') return { model: MODEL, stream, messages: [{ role: 'user', content: prompt }], ...extra };
  if (route === 'responses') return { model: MODEL, stream, input: prompt, ...extra };
  return { model: MODEL, stream, max_tokens: 200, messages: [{ role: 'user', content: prompt }], ...extra };
}
const PATHS = { chat: '/v1/chat/completions', responses: '/v1/responses', messages: '/v1/messages' };

test('soak: every route at once, faults included, then SIGTERM: no sanitizer report, exit 0, every reply whole', async (t) => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({
    env: {
      CORTEX_BASE_URL: mock.base,
      IMAGE_FETCH_ALLOW_PRIVATE: 'true',
      STREAM_TIMEOUT: '3',
      NON_STREAM_TIMEOUT: '3',
      RESPONSES_IDLE_TIMEOUT: '1',
      CLIENT_SEND_TIMEOUT: '1',
      // Shorter than the longest replies (the slow scenario's), which must still end whole.
      CLIENT_HEADER_TIMEOUT: '1',
      SHUTDOWN_GRACE_SECONDS: '1.5',
      STREAM_PING_INTERVAL: '0.3',
    },
  });
  const failures = [];
  const seen = {};
  const count = (name) => (seen[name] = (seen[name] ?? 0) + 1);
  let terminated = false;
  let serial = 0;

  const post = (path, payload, headers = {}, signal = undefined) =>
    fetch(`${gateway.base}${path}`, {
      method: 'POST',
      signal,
      headers: { Authorization: KEY, 'Content-Type': 'application/json', 'anthropic-version': '2023-06-01', ...headers },
      body: JSON.stringify(payload),
    });

  // Checks one reply: a stream must end with its route's end, anything else must be JSON.
  async function check(name, route, reply) {
    const text = await reply.text();
    const streamed = (reply.headers.get('content-type') ?? '').startsWith('text/event-stream');
    if (streamed && !STREAM_ENDS[route](text)) {
      failures.push(`${name}: a ${route} stream without its end: ${text.slice(-300)}`);
    } else if (!streamed) {
      try {
        JSON.parse(text);
      } catch {
        failures.push(`${name}: status ${reply.status}, not JSON: ${text.slice(0, 300)}`);
      }
    }
    count(name);
  }

  const scenarios = {
    async stream(next) {
      const route = ['chat', 'responses', 'messages'][Math.floor(next() * 3)];
      await check(`stream-${route}`, route, await post(PATHS[route], body(route, true, serial++)));
    },
    async whole(next) {
      const route = ['chat', 'responses', 'messages'][Math.floor(next() * 3)];
      await check(`whole-${route}`, route, await post(PATHS[route], body(route, false, serial++)));
    },
    async models(next) {
      const headers = {};
      if (next() < 0.5) headers['anthropic-version'] = '2023-06-01';
      if (next() < 0.5) headers.Authorization = KEY;
      const reply = await fetch(`${gateway.base}/v1/models`, { headers });
      const list = await reply.json();
      if (reply.status !== 200 || !Array.isArray(list.data)) failures.push(`models: ${JSON.stringify(list)}`);
      count('models');
    },
    async embeddings() {
      const reply = await post('/v1/embeddings', { model: 'snowflake-arctic-embed-m-v1.5', input: [`soak ${serial++}`] });
      await check('embeddings', 'chat', reply);
    },
    async slow(next) {
      // Longer than every client timeout, and never silent for RESPONSES_IDLE_TIMEOUT.
      const route = ['chat', 'responses', 'messages'][Math.floor(next() * 3)];
      const marker = `slow-${serial++}`;
      await mock.script({ when: marker, events: Array.from({ length: 6 }, (_, i) => textChunk(`s${i} `)), delayMs: 300 });
      const stream = next() < 0.5;
      await check(`slow-${stream ? 'stream' : 'whole'}`, route, await post(PATHS[route], body(route, stream, marker)));
    },
    async image() {
      const url = `${mock.control}/__mock/image?bytes=200`;
      const content = [{ type: 'text', text: `soak ${serial++}` }, { type: 'image_url', image_url: { url } }];
      await check('image', 'chat', await post(PATHS.chat, { model: MODEL, stream: true, messages: [{ role: 'user', content }] }));
    },
    async leaves(next) {
      const route = ['chat', 'responses', 'messages'][Math.floor(next() * 3)];
      const marker = `leave-${serial++}`;
      await mock.script({ when: marker, events: Array.from({ length: 30 }, (_, i) => textChunk(`p${i} `)), delayMs: 30 });
      const controller = new AbortController();
      const reply = await post(PATHS[route], body(route, true, marker), {}, controller.signal).catch(() => null);
      if (!reply) return;
      const reader = reply.body.getReader();
      await reader.read().catch(() => {});
      controller.abort();
      await reader.cancel().catch(() => {});
      count('leaves');
    },
    async stopsReading() {
      const marker = `still-${serial++}`;
      await mock.script({ when: marker, events: [textChunk('x'.repeat(16000))], repeat: 300 });
      const payload = JSON.stringify(body('chat', true, marker));
      const socket = net.connect(gateway.port, '127.0.0.1');
      socket.on('error', () => {});
      await new Promise((resolve) => socket.once('connect', resolve).once('error', resolve));
      socket.pause();
      socket.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nAuthorization: ${KEY}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(payload)}\r\n\r\n${payload}`);
      // The send timeout (1 s) closes it on the gateway's side; the client goes later.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      socket.destroy();
      count('stops-reading');
    },
    async fault(next) {
      const route = ['chat', 'responses', 'messages'][Math.floor(next() * 3)];
      const marker = `fault-${serial++}`;
      const faults = [
        { name: 'reset', events: Array.from({ length: 6 }, (_, i) => textChunk(`r${i} `)), breakAfter: 2 },
        { name: 'stall', stallMs: 3500, body: '{}' },
        { name: 'quiet', events: [textChunk('a'), textChunk('b')], headOnlyMs: 1500 },
        { name: 'rate', status: 429, headers: { 'Content-Type': 'application/json', 'Retry-After': '2' }, body: '{"message":"slow down"}' },
        { name: 'error', status: 500, body: '{"message":"upstream broke"}' },
        { name: 'document', status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"message":"a document"}' },
      ];
      const { name, ...script } = faults[Math.floor(next() * faults.length)];
      await mock.script({ when: marker, ...script });
      await check(`fault-${name}`, route, await post(PATHS[route], body(route, next() < 0.7, marker)));
    },
  };
  const names = Object.keys(scenarios);

  const client = async (index) => {
    const next = random(index + 1);
    const started = Date.now();
    while (Date.now() - started < LOAD_MS + AFTER_SIGTERM_MS) {
      const name = names[Math.floor(next() * names.length)];
      try {
        await scenarios[name](next);
      } catch (error) {
        const reason = error.cause?.code ?? error.cause?.message ?? error.message;
        // After SIGTERM the listener is closed, and once the process has ended a kept-alive
        // connection is gone under a request sent on it.
        if (!(terminated && /ECONNREFUSED|ECONNRESET|UND_ERR_SOCKET|other side closed/.test(reason))) {
          failures.push(`${name}: ${reason}`);
        }
      }
    }
  };

  try {
    const load = Array.from({ length: CLIENTS }, (_, i) => client(i));
    await new Promise((resolve) => setTimeout(resolve, LOAD_MS));
    terminated = true;
    gateway.terminate();
    await Promise.all(load);
    await gateway.stop({ timeoutMs: 20000 });
    t.diagnostic(`completed: ${JSON.stringify(seen)}`);
    assert.deepEqual(failures, []);
    for (const name of ['models', 'embeddings', 'image', 'leaves', 'stops-reading', 'slow-stream', 'slow-whole', 'stream-chat', 'stream-responses',
      'stream-messages', 'whole-chat', 'whole-responses', 'whole-messages', 'fault-reset', 'fault-stall', 'fault-rate',
      'fault-error', 'fault-document', 'fault-quiet']) {
      assert.ok((seen[name] ?? 0) >= 1, `scenario ${name} never completed: ${JSON.stringify(seen)}`);
    }
    assert.match(gateway.stderr, /Shutdown after \S+: \d+ requests drained, \d+ cut\n/);
  } finally {
    if (!gateway.terminated) await gateway.stop().catch(() => {});
    await mock.stop();
  }
});
