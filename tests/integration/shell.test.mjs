// The service shell through the real binary: start-up, routes, framework answers, CORS, request
// logging, request limits.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { CHAT_COMPLETIONS, Gateway, MESSAGES, runToExit, workDir, rawExchange, parseResponse, freePort } from './lib/gateway.mjs';

const LINE_WITH_SOURCE = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d [\w.]+\.cpp:\d+: /;
const LINE_WITHOUT_SOURCE = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (?![\w.]+\.cpp:\d+: )/;

describe('start-up', () => {
  test('without .env: the first line has no source position, the next ones do', async () => {
    const gateway = await Gateway.start();
    try {
      await gateway.waitForLog(/OpenAI proxy listening/);
      const lines = gateway.stderr.split('\n');
      assert.match(lines[0], LINE_WITHOUT_SOURCE);
      assert.match(lines[0], /No \.env file found or error loading \.env file: open \.env: no such file or directory$/);
      assert.match(lines[1], LINE_WITH_SOURCE);
      // Where completions go is said when it is not inference:complete.
      const upstreamLines = CHAT_COMPLETIONS || MESSAGES ? 1 : 0;
      if (CHAT_COMPLETIONS) {
        assert.ok(lines[1].endsWith('Completions go to the chat completions endpoint at /api/v2/aigateways/SNOWFLAKE/v1/chat/completions'), lines[1]);
      }
      if (MESSAGES) {
        assert.ok(lines[1].endsWith('Completions go to /api/v2/cortex/v1/messages for Claude models, /api/v2/cortex/v1/chat/completions for the others'), lines[1]);
      }
      const listening = lines[1 + upstreamLines];
      assert.match(listening, LINE_WITH_SOURCE);
      assert.ok(listening.endsWith(`\u{1F995} OpenAI proxy listening on http://localhost:${gateway.port}`), listening);
    } finally {
      await gateway.stop();
    }
  });

  test('.env fills the environment but never overrides it', async () => {
    const port = await freePort();
    const cwd = workDir({ '.env': `PORT=1\nHOME_URL=https://home.example/from-dotenv\n` });
    const gateway = await Gateway.start({ cwd, env: { PORT: String(port) } });
    try {
      assert.equal(gateway.port, port);
      assert.doesNotMatch(gateway.stderr, /No \.env file/);
      const reply = await fetch(`${gateway.base}/`, { redirect: 'manual' });
      assert.equal(reply.headers.get('location'), 'https://home.example/from-dotenv');
    } finally {
      await gateway.stop();
    }
  });

  test('PORT unset or empty means 8001', async () => {
    for (const env of [{ PORT: undefined }, { PORT: '' }]) {
      // Whether 8001 is free here or not, the start-up line names it before listening.
      const child = runToExit({ env, timeoutMs: 1500 }).catch((error) => ({ stderr: error.message }));
      const { stderr } = await child;
      assert.match(stderr, /OpenAI proxy listening on http:\/\/localhost:8001\n/);
    }
  });

  test('a PORT that cannot be listened on: start-up line, failure line, exit status 1', async () => {
    for (const port of ['abc', '70000']) {
      const { code, stderr } = await runToExit({ env: { PORT: port } });
      assert.equal(code, 1);
      const lines = stderr.trim().split('\n');
      assert.match(lines.at(-2), new RegExp(`OpenAI proxy listening on http://localhost:${port}$`));
      assert.match(lines.at(-1), /main\.cpp:\d+: Failed to start server: .+/);
    }
  });

  test('an upstream API or path that cannot be used fails the start-up before anything listens', async () => {
    const cases = [
      [{ CORTEX_API: 'openai' }, 'CORTEX_API: "openai" is none of inference, chat-completions and messages'],
      [{ CORTEX_API: 'chat-completions', CORTEX_BASE_PATH: 'api/v2/cortex/v1' }, 'CORTEX_BASE_PATH: "api/v2/cortex/v1" is not a URL path'],
      [{ CORTEX_API: 'chat-completions', CORTEX_BASE_PATH: '/v1?x=1' }, 'CORTEX_BASE_PATH: "/v1?x=1" is not a URL path'],
    ];
    for (const [env, message] of cases) {
      const { code, stderr } = await runToExit({ env: { PORT: String(await freePort()), ...env } });
      assert.equal(code, 1, JSON.stringify(env));
      assert.ok(stderr.includes(`Failed to start server: ${message}`), stderr);
      assert.doesNotMatch(stderr, /listening/);
    }
  });

  test('a port in use fails the start-up', async () => {
    const holder = await Gateway.start();
    try {
      const { code, stderr } = await runToExit({ env: { PORT: String(holder.port) } });
      assert.equal(code, 1);
      assert.match(stderr, /Failed to start server: .*address already in use/i);
    } finally {
      await holder.stop();
    }
  });
});

describe('routes and framework answers', () => {
  let gateway;
  before(async () => {
    gateway = await Gateway.start({ env: { MAX_REQUEST_BODY_BYTES: '1024' } });
  });
  after(() => gateway.stop());

  test('GET /v1/models lists the nine client names with sorted keys and their models\' limits', async () => {
    const before = Math.floor(Date.now() / 1000);
    const reply = await fetch(`${gateway.base}/v1/models`);
    const after = Math.floor(Date.now() / 1000);
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('content-type'), 'application/json; charset=utf-8');
    const text = await reply.text();
    const ids = [
      'claude-sonnet-4-5-20250929', 'claude-sonnet-4-20250514', 'claude-haiku-4-5-20251001',
      'claude-3-5-haiku-20241022', 'claude-3-7-sonnet-20250219', 'gpt-5-chat', 'gpt-5',
      'gpt-5-mini', 'gpt-5-nano',
    ];
    const created = [...text.matchAll(/"created":(\d+)/g)].map((m) => Number(m[1]));
    assert.equal(created.length, 9);
    for (const value of created) assert.ok(value >= before && value <= after, `${value}`);
    // The window of the model each name stands for; the most output a call may ask for on the
    // upstream in use (on the chat completions endpoint, the model's own where a source gives it).
    const window = (id) => (id === 'gpt-5-chat' ? 128000 : id.startsWith('gpt') ? 272000 : 200000);
    const output = (id) => (!CHAT_COMPLETIONS && !MESSAGES ? 16384 : id.startsWith('gpt') ? 131072 : 64000);
    const expected = JSON.stringify({
      data: ids.map((id, i) => ({
        context_length: window(id), created: created[i], id, max_completion_tokens: output(id), max_model_len: window(id),
        object: 'model', owned_by: id.startsWith('claude') ? 'anthropic' : 'openai',
      })),
      object: 'list',
    });
    assert.equal(text, expected);
  });

  test('GET / redirects home with 302 and is not logged', async () => {
    const mark = await gateway.mark();
    const reply = await fetch(`${gateway.base}/`, {
      redirect: 'manual', headers: { Authorization: 'Bearer a:b' },
    });
    assert.equal(reply.status, 302);
    const home = 'https://docs.snowflake.com/en/user-guide/snowflake-cortex/cortex-rest-api';
    assert.equal(reply.headers.get('location'), home);
    assert.equal(reply.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await reply.text(), `<a href="${home}">Found</a>.\n\n`);
    await fetch(`${gateway.base}/v1/models`);  // a logged request after it, to wait for
    const log = await gateway.waitForLog(/GET \/v1\/models - 200/, mark);
    assert.doesNotMatch(log, /GET \/ /);
  });

  test('unmatched paths and methods: 404 text, not logged', async () => {
    const mark = await gateway.mark();
    const cases = [['GET', '/nope'], ['POST', '/v1/models'], ['GET', '/v1/embeddings/extra'],
      ['DELETE', '/'], ['GET', '/v1/chat/completions'], ['OPTIONS', '/v1/chat/completions']];
    for (const [method, path] of cases) {
      const reply = await fetch(`${gateway.base}${path}`, { method });
      assert.equal(reply.status, 404, `${method} ${path}`);
      assert.equal(reply.headers.get('content-type'), 'text/plain');
      assert.equal(await reply.text(), '404 page not found');
      assert.equal(reply.headers.get('access-control-allow-origin'), null);
    }
    await fetch(`${gateway.base}/v1/models`);
    const log = await gateway.waitForLog(/GET \/v1\/models - 200/, mark);
    assert.equal(log.trim().split('\n').length, 1, log);
  });

  test('trailing slash: 301 for GET, 307 otherwise, before the middleware', async () => {
    const mark = await gateway.mark();
    const origin = { Origin: 'http://app.example' };
    const get = await fetch(`${gateway.base}/v1/models/?x=1`, { redirect: 'manual', headers: origin });
    assert.equal(get.status, 301);
    assert.equal(get.headers.get('location'), '/v1/models?x=1');
    assert.equal(await get.text(), '<a href="/v1/models?x=1">Moved Permanently</a>.\n\n');
    assert.equal(get.headers.get('access-control-allow-origin'), null);

    const post = await fetch(`${gateway.base}/v1/models/`, { method: 'POST', redirect: 'manual' });
    assert.equal(post.status, 404, 'no POST route /v1/models to redirect to');

    await fetch(`${gateway.base}/v1/models`);
    const log = await gateway.waitForLog(/GET \/v1\/models - 200/, mark);
    assert.equal(log.trim().split('\n').length, 1, log);
  });

  test('CORS: other origins get the headers, preflight is answered and logged', async () => {
    const mark = await gateway.mark();
    const simple = await fetch(`${gateway.base}/v1/models`, { headers: { Origin: 'http://app.example' } });
    assert.equal(simple.headers.get('access-control-allow-origin'), '*');
    assert.equal(simple.headers.get('access-control-allow-credentials'), 'true');

    const preflight = await fetch(`${gateway.base}/v1/chat/completions`, {
      method: 'OPTIONS', headers: { Origin: 'http://app.example' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(await preflight.text(), '');
    assert.equal(preflight.headers.get('access-control-allow-methods'), 'GET,POST,PUT,DELETE,OPTIONS');
    assert.equal(preflight.headers.get('access-control-allow-headers'), '*');
    assert.equal(preflight.headers.get('access-control-max-age'), '43200');
    await gateway.waitForLog(/middleware\.cpp:\d+: OPTIONS \/v1\/chat\/completions - 204 \(/, mark);

    const sameOrigin = await fetch(`${gateway.base}/v1/models`, {
      headers: { Origin: `http://127.0.0.1:${gateway.port}` },
    });
    assert.equal(sameOrigin.headers.get('access-control-allow-origin'), null);
  });

  test('the request log shows the path without its query', async () => {
    const mark = await gateway.mark();
    await fetch(`${gateway.base}/v1/models?token=secret`);
    const log = await gateway.waitForLog(/GET \/v1\/models - 200 \(\d+(\.\d+)?(ns|µs|ms|s)\)\n/, mark);
    assert.doesNotMatch(log, /secret/);
  });

  test('a body over the limit gets 413 with the envelope and closes the connection', async () => {
    const body = 'x'.repeat(2048);
    const { text, closed } = await rawExchange(gateway.port,
      `POST /v1/chat/completions HTTP/1.1\r\nHost: gw\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    const reply = parseResponse(text);
    assert.equal(reply.status, 413);
    assert.equal(reply.headers['content-type'], 'application/json; charset=utf-8');
    assert.equal(reply.body,
      '{"error":{"message":"Request body too large","type":"invalid_request_error","code":"REQUEST_TOO_LARGE"}}');
    assert.ok(closed);

    // Chunked bodies are counted as they arrive.
    const chunked = await rawExchange(gateway.port,
      `POST /v1/responses HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n${body}\r\n`);
    assert.equal(parseResponse(chunked.text).status, 413);

    // The route decides the envelope, before any handler runs: Anthropic's on the Messages API.
    for (const path of ['/v1/messages', '/v1/messages/count_tokens']) {
      const messages = parseResponse((await rawExchange(gateway.port,
        `POST ${path} HTTP/1.1\r\nHost: gw\r\nContent-Length: ${body.length}\r\n\r\n${body}`)).text);
      assert.equal(messages.status, 413, path);
      const { request_id: id, ...envelope } = JSON.parse(messages.body);
      assert.deepEqual(envelope, { type: 'error', error: { type: 'request_too_large', message: 'Request body too large' } }, path);
      assert.equal(messages.headers['request-id'], id);
    }
  });

  test('keep-alive serves several requests on one connection', async () => {
    const request = 'GET /v1/models HTTP/1.1\r\nHost: gw\r\n\r\n';
    const { text } = await rawExchange(gateway.port, request + request);
    assert.equal(text.match(/HTTP\/1\.1 200 OK/g).length, 2);
  });

  test('request headers up to 64 KiB are read', async () => {
    const token = 'a'.repeat(60 * 1024);
    const reply = await fetch(`${gateway.base}/v1/models`, { headers: { Authorization: `Bearer acct:${token}` } });
    assert.equal(reply.status, 200);
    const tooBig = await rawExchange(gateway.port, `GET /v1/models HTTP/1.1\r\nHost: gw\r\nX-Big: ${'b'.repeat(70 * 1024)}\r\n\r\n`);
    assert.equal(parseResponse(tooBig.text).status, 431);
  });
});

describe('slow clients', () => {
  test('a connection that never completes its request, or idles, is closed', async () => {
    const gateway = await Gateway.start({ env: { CLIENT_HEADER_TIMEOUT: '0.4', CLIENT_IDLE_TIMEOUT: '0.4' } });
    try {
      const started = Date.now();
      const silent = await rawExchange(gateway.port, 'GET /v1/models HTTP/1.1\r\nHost: gw\r\n', { idleMs: 3000 });
      assert.ok(silent.closed, 'server closed the half-sent request');
      assert.equal(silent.text, '');
      assert.ok(Date.now() - started < 2000);

      const idle = await rawExchange(gateway.port, 'GET /v1/models HTTP/1.1\r\nHost: gw\r\n\r\n', { idleMs: 3000 });
      assert.ok(idle.closed, 'server closed the idle keep-alive connection');
      assert.equal(parseResponse(idle.text).status, 200);
    } finally {
      await gateway.stop();
    }
  });
});
