// POST /v1/chat/completions through the real binary against the mock upstream.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import {
  Gateway, MockCortex, completionsPath, freePort, upstreamOf, textChunk, toolOpen, toolInput, usageChunk,
} from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok:en', 'Content-Type': 'application/json' };

let mock;
let gateway;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({
    env: { CORTEX_BASE_URL: `${mock.base}/{account}`, NON_STREAM_TIMEOUT: '2', STREAM_TIMEOUT: '2' },
  });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});
beforeEach(() => mock.reset());

function chat(body, headers = AUTH, signal = undefined) {
  return fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers, body: JSON.stringify(body), signal });
}

// Frames with the clock pinned where the gateway reads it.
function pin(text) {
  return text.replace(/"created":\d+/g, '"created":X').replace(/"id":"chatcmpl-\d+"/g, '"id":"chatcmpl-X"');
}

describe('the upstream request', () => {
  test('URL, headers and converted body', async () => {
    await chat({
      model: 'gpt-5', stream: false, temperature: 0, max_tokens: 100000,
      tool_choice: { type: 'function', function: { name: 'get_weather' } },
      tools: [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object', additionalProperties: false, properties: { city: { type: 'string' } }, required: ['city'] } } }],
      messages: [
        { role: 'developer', content: 'Be brief' },
        { role: 'user', content: [{ type: 'text', text: 'Weather <here>?' }, { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,QUJD' } }] },
        { role: 'assistant', content: 'Checking', tool_calls: [{ id: 'c1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } }] },
      ],
    });
    const [received] = await mock.requests();
    const chatCompletions = upstreamOf('openai-gpt-5') === 'chat';
    assert.equal(received.path, completionsPath('openai-gpt-5'));
    assert.equal(received.headers.authorization, 'Bearer tok:en');
    assert.equal(received.headers['content-type'], 'application/json');
    // The chat completions endpoint is always asked for a stream (whole replies are read from it).
    assert.equal(received.headers.accept, chatCompletions ? 'text/event-stream' : 'application/json');
    // The chat completions endpoint needs a result for every call: one without is left out there.
    const call = chatCompletions ? '' : ',"content_list":[{"type":"tool_use","tool_use":{"tool_use_id":"c1","name":"get_weather","input":{"city":"Paris"}}}]';
    // Markup is written escaped (the mock's reading of a chat completions body writes it plainly).
    const here = chatCompletions ? '<here>' : '\\u003chere\\u003e';
    assert.match(received.sent ?? received.body, /Weather \\u003chere\\u003e\?/);
    assert.equal(received.body,
      '{"model":"openai-gpt-5","messages":[{"role":"system","content":"Be brief"},' +
      `{"role":"user","content_list":[{"type":"text","text":"Weather ${here}?"},` +
      '{"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/jpeg"}}]},' +
      `{"role":"assistant","content":"Checking"${call}},` +
      '{"role":"user","content":"Continue."}],' +
      '"tools":[{"tool_spec":{"type":"generic","name":"get_weather","description":"","input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}],' +
      `"tool_choice":{"type":"tool","name":["get_weather"]},"max_tokens":${chatCompletions ? 100000 : 16384}}`);
  });

  test('streaming asks for an event stream; temperature and clamps', async () => {
    const mark = await gateway.mark();
    // The account's list cannot be had this time (its call takes the first script); the model the
    // upstream still knows goes as it came. A token of its own: the failure is remembered a while
    // for the token that met it.
    await mock.setModels(['my-model']);
    await mock.script({ status: 503, body: '' });
    const ownToken = { ...AUTH, Authorization: 'Bearer acme:tok:listless' };
    await (await chat({ model: 'my-model', stream: true, temperature: 0.7, max_tokens: 16383, messages: [{ role: 'user', content: 'hi' }] }, ownToken)).text();
    // A name neither mapped nor documented is looked for in the account's list first.
    const [listing, received] = await mock.requests();
    assert.match(listing.path, /\/api\/v2\/cortex\/models$/);
    // The list endpoint wants a JSON body on its GET; without one it refuses.
    assert.equal(listing.method, 'GET');
    assert.equal(listing.body, '{}');
    assert.equal(listing.headers['content-type'], 'application/json');
    for (const [headers, body, status] of [[{}, undefined, 415], [{ 'Content-Type': 'application/json' }, undefined, 400]]) {
      const direct = await new Promise((resolve, reject) => {
        const call = http.request(`${mock.base}/api/v2/cortex/models`, { method: 'GET', headers: { Authorization: 'Bearer t', Accept: 'application/json', ...headers } }, resolve);
        call.on('error', reject);
        call.end(body);
      });
      direct.resume();
      assert.equal(direct.statusCode, status);
    }
    assert.equal(received.headers.accept, 'text/event-stream');
    assert.equal(received.body, '{"model":"my-model","messages":[{"role":"user","content":"hi"}],"max_tokens":16383,"temperature":0.7}');
    const log = await gateway.waitForLog(/Stream request completed successfully/, mark);
    assert.match(log, /Using custom account: acme\n/);
    assert.match(log, /\[acme\] Using unmapped model: my-model\n/);
    assert.match(log, /\[acme\] Stream request start, model=my-model, timeout=2s\n/);
    assert.doesNotMatch(log, /tok:en|listless/);
  });
});

describe('replies', () => {
  test('non-streamed completion', async () => {
    await mock.script({ events: [textChunk('Hel'), textChunk('lo'), usageChunk(10, 4)] });
    const reply = await chat({ model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.equal(pin(await reply.text()),
      '{"id":"up-1","object":"chat.completion","created":X,"model":"gpt-5","choices":[{"index":0,' +
      '"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],' +
      '"usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14}}');
  });

  test('streamed text and tool calls, frame by frame', async () => {
    await mock.script({
      events: [textChunk('Let me <check>.'), toolOpen('toolu_1', 'get_weather'), toolInput('{"city":'),
        toolInput('"Paris"}'), usageChunk(10, 4)],
    });
    const reply = await chat({
      model: 'claude-sonnet-4-5-20250929', stream: true, messages: [{ role: 'user', content: 'hi' }],
      tools: [{ type: 'function', function: { name: 'get_weather' } }],
    });
    assert.equal(reply.headers.get('content-type'), 'text/event-stream');
    assert.equal(reply.headers.get('cache-control'), 'no-cache');
    const head = '{"choices":[{"delta":';
    const tail = ',"created":X,"id":"up-1","model":"claude-sonnet-4-5-20250929","object":"chat.completion.chunk"';
    const frame = (delta, finish = 'null', usage = '') => `data: ${head}${delta},"finish_reason":${finish},"index":0}]${tail}${usage}}\n\n`;
    assert.equal(pin(await reply.text()),
      frame('{"content":"Let me \\u003ccheck\\u003e.","role":"assistant"}') +
      frame('{"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"toolu_1","index":0,"type":"function"}]}') +
      frame('{"tool_calls":[{"function":{"arguments":"{\\"city\\":"},"id":"toolu_1","index":0,"type":"function"}]}') +
      frame('{"tool_calls":[{"function":{"arguments":"\\"Paris\\"}"},"id":"toolu_1","index":0,"type":"function"}]}') +
      frame('{}', '"tool_calls"', ',"usage":{"completion_tokens":4,"prompt_tokens":10,"total_tokens":14}') +
      'data: [DONE]\n\n');
  });

  test('a stream that breaks ends with an error frame, not a finish', async () => {
    await mock.script({ events: [textChunk('partial'), textChunk('never')], breakAfter: 1 });
    const text = pin(await (await chat({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] })).text());
    assert.match(text, /"content":"partial"/);
    assert.ok(text.endsWith('data: {"error":{"message":"Error, please contact admin","type":"server_error","code":"STREAM_ERROR"}}\n\ndata: [DONE]\n\n'), text);
  });

  test('an upstream error inside a 200 stream', async () => {
    await mock.script({ events: [textChunk('a'), { error: { message: 'Snowflake overloaded' } }] });
    const text = await (await chat({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] })).text();
    assert.ok(text.endsWith('data: {"error":{"message":"Error, please contact admin","type":"server_error","code":"API_ERROR"}}\n\ndata: [DONE]\n\n'), text);

    await mock.script({ events: ['event: error\ndata: {"message":"quota exceeded"}\n\n'] });
    const reply = await chat({ model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(reply.status, 500);
    assert.equal(await reply.text(), '{"error":{"message":"quota exceeded","type":"server_error","code":"API_ERROR"}}');
  });
});

describe('errors', () => {
  const envelope = (message, type, code) => JSON.stringify({ error: { message, type, code } });

  test('credentials and body', async () => {
    const cases = [
      [{ 'Content-Type': 'application/json' }, { model: 'gpt-5' }, envelope('Missing Authorization header', 'unauthorized_error', 'MISSING_AUTH')],
      [{ Authorization: 'Bearer bad/acct:x' }, { model: 'gpt-5' }, envelope('Invalid API key', 'forbidden_error', 'INVALID_KEY')],
      [AUTH, { model: 'gpt-5', stream: 'yes' }, envelope('Invalid request body', 'invalid_request_error', 'BAD_REQUEST')],
      [AUTH, { model: 'gpt-5', messages: [], tools: [{ type: 'web_search' }] }, envelope('Error, please contact admin', 'invalid_request_error', 'REQUEST_ERROR')],
    ];
    for (const [headers, body, expected] of cases) {
      const reply = await chat(body, headers);
      assert.equal(reply.status, 500);
      assert.equal(await reply.text(), expected);
    }
    assert.deepEqual(await mock.requests(), []);
  });

  test('upstream statuses', async () => {
    const cases = [
      [401, 'Invalid Snowflake token', 401, 'Error, please contact admin'],
      [401, 'bad token', 401, 'bad token'],
      // A refused request stays a 400 (a 500 makes every client retry what will always be
      // refused), with the upstream's own message.
      [400, 'bad request', 400, 'bad request', 'invalid_request_error'],
      [400, JSON.stringify({ message: 'unknown model "x"', code: '390400', request_id: 'r' }), 400, 'unknown model "x"', 'invalid_request_error'],
      [429, 'slow down', 429, 'slow down'],
      [201, 'created?', 201, 'created?'],
    ];
    for (const stream of [false, true]) {
      for (const [status, body, expectedStatus, message, type = 'server_error'] of cases) {
        await mock.script({ status, body });
        const reply = await chat({ model: 'gpt-5', stream, messages: [{ role: 'user', content: 'hi' }] });
        assert.equal(reply.status, expectedStatus);
        assert.equal(await reply.text(), envelope(message, type, 'API_ERROR'));
      }
    }
    await gateway.waitForLog(/\[acme\] Upstream API error after \S+: status=401, error=Invalid Snowflake token\n/);
  });

  test('unreachable upstream, and an upstream that never answers', async () => {
    const closedPort = await freePort();
    const lonely = await Gateway.start({ env: { CORTEX_BASE_URL: `http://127.0.0.1:${closedPort}`, NON_STREAM_TIMEOUT: '1' } });
    try {
      const reply = await fetch(`${lonely.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ model: 'gpt-5' }) });
      assert.equal(reply.status, 500);
      assert.equal(await reply.text(), envelope('Error, please contact admin', 'server_error', 'REQUEST_FAILED'));
    } finally {
      await lonely.stop();
    }
    // A server that accepts and never answers.
    const silent = net.createServer(() => {});
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    const waiting = await Gateway.start({ env: { CORTEX_BASE_URL: `http://127.0.0.1:${silent.address().port}`, NON_STREAM_TIMEOUT: '1' } });
    try {
      const started = Date.now();
      const reply = await fetch(`${waiting.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ model: 'gpt-5' }) });
      assert.equal(reply.status, 504);
      assert.equal(await reply.text(), envelope('Gateway timeout: upstream server did not respond in time', 'gateway_timeout', 'GATEWAY_TIMEOUT'));
      assert.ok(Date.now() - started < 2500);
      await waiting.waitForLog(/\[acme\] Non-stream request timeout after 1\.\d+s\n/);
    } finally {
      await waiting.stop();
      silent.close();
    }
  });

  test('a head with no body: the stream ends with a timeout error frame', async () => {
    const mark = await gateway.mark();
    await mock.script({ events: [textChunk('never')], headOnlyMs: 4000 });
    const text = await (await chat({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] })).text();
    assert.equal(text, 'data: {"error":{"message":"Gateway timeout: upstream server did not respond in time","type":"server_error","code":"GATEWAY_TIMEOUT"}}\n\ndata: [DONE]\n\n');
    await gateway.waitForLog(/\[acme\] Stream first byte timeout after (1\.9|2\.)\d*s\n/, mark);
  });

  test('a client that leaves before the head: 499 logged and the upstream call abandoned', async () => {
    const mark = await gateway.mark();
    await mock.script({ stallMs: 3000, body: '{}' });
    const controller = new AbortController();
    const leaving = chat({ model: 'gpt-5', messages: [{ role: 'user', content: 'bye' }] }, AUTH, controller.signal);
    await new Promise((resolve) => setTimeout(resolve, 300));
    controller.abort();
    await leaving.catch(() => {});
    await gateway.waitForLog(/\[acme\] Non-stream request canceled by client after \S+\n.*POST \/v1\/chat\/completions - 499 /s, mark);
    const deadline = Date.now() + 2000;
    while ((await mock.state()).open > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal((await mock.state()).open, 0);
  });
});

describe('disconnects', () => {
  test('200 streams dropped mid-way leave no upstream call open', async () => {
    const clients = [];
    for (let i = 0; i < 200; i += 1) {
      await mock.script({ events: Array.from({ length: 50 }, () => textChunk('x')), delayMs: 20 });
    }
    for (let i = 0; i < 200; i += 1) {
      const controller = new AbortController();
      const request = fetch(`${gateway.base}/v1/chat/completions`, {
        method: 'POST', headers: AUTH, signal: controller.signal,
        body: JSON.stringify({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] }),
      }).then(async (reply) => {
        const reader = reply.body.getReader();
        await reader.read();
        controller.abort();
      }).catch(() => {});
      clients.push(request);
    }
    await Promise.all(clients);
    const deadline = Date.now() + 5000;
    let state = await mock.state();
    while (state.open > 0 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      state = await mock.state();
    }
    assert.equal(state.open, 0);
    assert.ok(state.closedEarly >= 150, `upstream calls cut short: ${state.closedEarly}`);
  });
});
