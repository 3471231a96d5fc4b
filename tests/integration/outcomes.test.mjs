// How each route words a call's ending in the log, and what a client cut by shutdown is told:
// operators grep these lines, and SDKs parse these codes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Gateway, MockCortex, freePort, readToEnd, textChunk } from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };
const BODIES = {
  chat: (stream) => ({ model: 'gpt-5', stream, messages: [{ role: 'user', content: 'hi' }] }),
  responses: (stream) => ({ model: 'gpt-5', stream, input: 'hi' }),
  messages: (stream) => ({ model: 'claude-sonnet-4-5', stream, max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] }),
};
const PATHS = { chat: '/v1/chat/completions', responses: '/v1/responses', messages: '/v1/messages' };
const post = (gateway, route, body) =>
  fetch(`${gateway.base}${PATHS[route]}`, { method: 'POST', headers: AUTH, body: typeof body === 'string' ? body : JSON.stringify(body) });

test('each route logs an ending in its own words: a body it cannot read, a reply it cannot read, an upstream it cannot reach', async () => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
  const closed = await freePort();
  const unreachable = await Gateway.start({ env: { CORTEX_BASE_URL: `http://127.0.0.1:${closed}` } });
  try {
    const unreadableReply = { status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"choices":[{"delta":' };
    const cases = [
      // A request body that is not the API's JSON.
      { route: 'chat', send: '{"model":', status: 500, log: /\[acme\] Failed to parse request body: / },
      { route: 'responses', send: '{"model":', status: 500, log: /\[acme\] Failed to parse request body: / },
      { route: 'messages', send: '{"model":', status: 400, log: /\[acme\] Invalid Messages request: / },
      // A whole reply that cannot be read.
      { route: 'chat', script: unreadableReply, status: 500, log: /\[acme\] Non-stream processing error after \S+: / },
      { route: 'responses', script: unreadableReply, status: 500, log: /\d: Response processing error: / },
      { route: 'messages', script: unreadableReply, status: 500, log: /\[acme\] Messages request processing error after \S+: / },
      // No upstream to reach.
      { route: 'chat', gateway: unreachable, status: 500, log: /\[acme\] Non-stream request failed after \S+: / },
      { route: 'responses', gateway: unreachable, status: 500, log: /\d: Request error: / },
      { route: 'messages', gateway: unreachable, status: 500, log: /\[acme\] Messages request failed after \S+: / },
    ];
    for (const { route, send, script, status, log, gateway: target = gateway } of cases) {
      if (script) await mock.script(script);
      const mark = await target.mark();
      const reply = await post(target, route, send ?? BODIES[route](false));
      assert.equal(reply.status, status, `${route}: ${await reply.clone().text()}`);
      await reply.json();  // the envelope
      await target.waitForLog(log, mark);
    }
  } finally {
    await unreachable.stop();
    await gateway.stop();
    await mock.stop();
  }
});

test('a responses stream cut by shutdown fails with a code the OpenAI SDK knows', async () => {
  const mock = await MockCortex.start();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, SHUTDOWN_GRACE_SECONDS: '0.3' } });
  try {
    await mock.script({ events: Array.from({ length: 40 }, () => textChunk('x')), delayMs: 100 });
    const reply = await post(gateway, 'responses', BODIES.responses(true));
    const reader = reply.body.getReader();
    await reader.read();
    gateway.terminate();
    const text = await readToEnd(reader);
    const last = text.trim().split('\n\n').at(-1);
    assert.match(last, /^event: response\.failed\n/);
    const failed = JSON.parse(last.split('\n')[1].slice(6));
    assert.deepEqual(failed.response.error, { code: 'server_error', message: 'Server shutting down: retry the request' });
    assert.equal(await gateway.exited, 0);
  } finally {
    await gateway.stop();
    await mock.stop();
  }
});
