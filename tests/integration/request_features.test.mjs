// Request keys the upstream has its own form for (structured output, output limits, top_p,
// reasoning, the token type header), checked as the exact body and headers that reach the mock
// upstream, on both routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Gateway, textChunk } from './lib/gateway.mjs';
import { withMockAndGateway } from './lib/harness.mjs';

const servers = withMockAndGateway();

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };

async function sent(route, body, headers = AUTH) {
  servers.mock.reset();
  await servers.mock.script({ events: [textChunk('ok')] });
  const reply = await fetch(`${servers.gateway.base}/v1/${route}`, { method: 'POST', headers, body: JSON.stringify(body) });
  assert.equal(reply.status, 200, await reply.text());
  const [request] = await servers.mock.requests();
  return request;
}

const chat = (extra) => ({ model: 'claude-sonnet-4-5', messages: [{ role: 'user', content: 'hi' }], ...extra });
const responses = (extra) => ({ model: 'claude-sonnet-4-5', input: 'hi', ...extra });
const MESSAGES = '"messages":[{"role":"user","content":"hi"}]';
const schema = '{"type":"object","properties":{"zeta":{"type":"number"},"alpha":{"type":"string","maxLength":10}},"required":["zeta"],"additionalProperties":false}';

test('each key, on both routes, as the upstream takes it', async () => {
  const cases = [
    // [chat request keys, responses request keys, what follows the messages upstream]
    [{}, {}, ',"max_tokens":16384}'],
    [{ max_tokens: 50 }, { max_tokens: 50 }, ',"max_tokens":50}'],
    [{ max_tokens: 50, max_completion_tokens: 100 }, { max_output_tokens: 100 }, ',"max_tokens":100}'],
    [{ max_completion_tokens: 999999 }, { max_output_tokens: 999999 }, ',"max_tokens":16384}'],
    [{ top_p: 0.9, temperature: 0.5 }, { top_p: 0.9, temperature: 0.5 }, ',"max_tokens":16384,"temperature":0.5,"top_p":0.9}'],
    [{ response_format: { type: 'json_schema', json_schema: { name: 'p', strict: true, schema: JSON.parse(schema) } } },
      { text: { format: { type: 'json_schema', name: 'p', strict: true, schema: JSON.parse(schema) } } },
      `,"max_tokens":16384,"response_format":{"type":"json","schema":${schema}}}`],
    [{ response_format: { type: 'json_object' } }, { text: { format: { type: 'json_object' } } },
      ',"max_tokens":16384,"response_format":{"type":"json","schema":{"type":"object"}}}'],
    [{ response_format: { type: 'text' } }, { text: { format: { type: 'text' } } }, ',"max_tokens":16384}'],
    [{ reasoning_effort: 'medium' }, { reasoning: { effort: 'medium' } },
      ',"max_tokens":16384,"anthropic":{"thinking":{"budget_tokens":4096}}}'],
    [{ reasoning_effort: 'high', max_completion_tokens: 6000 }, { reasoning: { effort: 'high' }, max_output_tokens: 6000 },
      ',"max_tokens":6000,"anthropic":{"thinking":{"budget_tokens":3000}}}'],
  ];
  for (const [chatKeys, responsesKeys, tail] of cases) {
    const expected = `{"model":"claude-sonnet-4-5",${MESSAGES}${tail}`;
    assert.equal((await sent('chat/completions', chat(chatKeys))).body, expected, JSON.stringify(chatKeys));
    assert.equal((await sent('responses', responses(responsesKeys))).body, expected, JSON.stringify(responsesKeys));
  }
  // OpenAI models take an effort; "minimal" is their "low".
  for (const [effort, upstream] of [['minimal', 'low'], ['high', 'high']]) {
    const expected = `{"model":"openai-gpt-5",${MESSAGES},"max_tokens":16384,"openai":{"reasoning":{"effort":"${upstream}"}}}`;
    assert.equal((await sent('chat/completions', chat({ model: 'gpt-5', reasoning_effort: effort }))).body, expected);
    assert.equal((await sent('responses', responses({ model: 'gpt-5', reasoning: { effort } }))).body, expected);
  }
});

test('the token type header', async () => {
  const base64url = (text) => Buffer.from(text).toString('base64url');
  const keyPair = `${base64url('{"alg":"RS256","typ":"JWT"}')}.${base64url('{"iss":"MYORG-ACCT.ALICE.SHA256:Zm9v","sub":"MYORG-ACCT.ALICE"}')}.c2ln`;
  const cases = [
    ['acme:opaque-token', undefined, undefined],
    ['acme:opaque-token', 'OAUTH', 'OAUTH'],
    ['acme:opaque-token', 'PROGRAMMATIC_ACCESS_TOKEN', 'PROGRAMMATIC_ACCESS_TOKEN'],
    ['acme:opaque-token', 'bogus', undefined],
    [`acme:${keyPair}`, undefined, 'KEYPAIR_JWT'],
    [`acme:${keyPair}`, 'OAUTH', 'OAUTH'],
  ];
  for (const route of ['chat/completions', 'responses']) {
    for (const [key, clientType, upstreamType] of cases) {
      const headers = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' };
      if (clientType) headers['X-Snowflake-Authorization-Token-Type'] = clientType;
      const request = await sent(route, route === 'responses' ? responses() : chat(), headers);
      assert.equal(request.headers['x-snowflake-authorization-token-type'], upstreamType, `${route} ${clientType}`);
      assert.equal(request.headers.authorization, `Bearer ${key.slice(5)}`);
    }
  }
});

test('prompt-cache breakpoints for Claude conversations that come again', async () => {
  const tools = [{ type: 'function', function: { name: 'a', parameters: { type: 'object', properties: {} } } },
    { type: 'function', function: { name: 'b', parameters: { type: 'object', properties: {} } } }];
  const conversation = [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'one' },
    { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'a', arguments: '{}' } }] },
    { role: 'tool', tool_call_id: 'c1', content: 'done' },
    { role: 'assistant', content: 'ok' },
    { role: 'user', content: 'two' },
  ];
  const EPHEMERAL = { type: 'ephemeral' };
  const body = JSON.parse((await sent('chat/completions', { model: 'claude-sonnet-4-5', messages: conversation, tools })).body);
  assert.deepEqual(body.tools.map((tool) => tool.cache_control), [undefined, EPHEMERAL]);
  assert.deepEqual(body.messages[0], { role: 'system', content_list: [{ type: 'text', text: 'Be brief.', cache_control: EPHEMERAL }] });
  assert.deepEqual(body.messages[1], { role: 'user', content: 'one' });
  assert.deepEqual(body.messages[3].content_list[0].cache_control, EPHEMERAL, 'the tool result');
  assert.deepEqual(body.messages.at(-1), { role: 'user', content_list: [{ type: 'text', text: 'two', cache_control: EPHEMERAL }] });
  assert.equal(JSON.stringify(body).split('"cache_control"').length - 1, 4);

  // A one-shot question, a model that caches by itself and PROMPT_CACHE=off go as before.
  const oneShot = { model: 'claude-sonnet-4-5', messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'hi' }] };
  assert.doesNotMatch((await sent('chat/completions', oneShot)).body, /cache_control/);
  assert.doesNotMatch((await sent('chat/completions', { model: 'gpt-5', messages: conversation, tools })).body, /cache_control/);
  const off = await Gateway.start({ env: { CORTEX_BASE_URL: servers.mock.base, PROMPT_CACHE: 'off' } });
  try {
    servers.mock.reset();
    await servers.mock.script({ events: [textChunk('ok')] });
    await (await fetch(`${off.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ model: 'claude-sonnet-4-5', messages: conversation, tools }) })).text();
    assert.doesNotMatch((await servers.mock.requests())[0].body, /cache_control/);
  } finally {
    await off.stop();
  }
});

test('cached prompt tokens are reported', async () => {
  const usage = { prompt_tokens: 100, completion_tokens: 5, total_tokens: 105, cache_read_input_tokens: 80, cache_write_input_tokens: 0 };
  const events = [textChunk('ok'), { id: 'up-1', choices: [{ delta: {} }], usage }];
  for (const stream of [false, true]) {
    await servers.mock.script({ events });
    const chatReply = await (await fetch(`${servers.gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify(chat({ stream })) })).text();
    const chatUsage = stream ? JSON.parse(chatReply.split('\n\n').at(-3).slice(6)).usage : JSON.parse(chatReply).usage;
    assert.equal(chatUsage.prompt_tokens_details.cached_tokens, 80, `chat stream=${stream}`);
    await servers.mock.script({ events });
    const reply = await (await fetch(`${servers.gateway.base}/v1/responses`, { method: 'POST', headers: AUTH, body: JSON.stringify(responses({ stream })) })).text();
    const response = stream ? JSON.parse(reply.trim().split('\n\n').at(-1).split('\n')[1].slice(6)).response : JSON.parse(reply);
    assert.equal(response.usage.input_tokens_details.cached_tokens, 80, `responses stream=${stream}`);
  }
});

test('the upstream request id reaches the client, and the log of a failed call', async () => {
  const id = { 'X-Snowflake-Request-ID': '01b2c3d4-0000-1111-2222-333344445555' };
  for (const route of ['chat/completions', 'responses']) {
    const body = route === 'responses' ? responses() : chat();
    await servers.mock.script({ events: [textChunk('ok')], headers: id });
    let reply = await fetch(`${servers.gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('x-snowflake-request-id'), id['X-Snowflake-Request-ID']);
    await reply.text();

    const mark = await servers.gateway.mark();
    await servers.mock.script({ status: 429, body: 'slow down', headers: { 'Content-Type': 'text/plain', ...id } });
    reply = await fetch(`${servers.gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
    assert.equal(reply.status, 429);
    assert.equal(reply.headers.get('x-snowflake-request-id'), id['X-Snowflake-Request-ID']);
    await reply.text();
    await servers.gateway.waitForLog(/error=slow down, request_id=01b2c3d4-0000-1111-2222-333344445555\n/, mark);
  }
});
