// Request keys the upstream has its own form for (structured output, output limits, top_p,
// reasoning, the token type header), checked as the exact body and headers that reach the mock
// upstream, on both routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CHAT_COMPLETIONS, Gateway, MAX_OUTPUT, textChunk } from './lib/gateway.mjs';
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
// The schema as the upstream takes it: without the keywords it refuses, in the client's order.
const upstreamSchema = '{"type":"object","properties":{"zeta":{"type":"number"},"alpha":{"type":"string"}},"required":["zeta"],"additionalProperties":false}';

test('the output limit: a model\'s own below the endpoint\'s, and the operator\'s', async () => {
  // llama3.1-70b gives at most 8,192 tokens; on inference:complete every ask is cut to 16,384.
  const sentLimit = async (model) => JSON.parse((await sent('chat/completions', { model, max_tokens: 100000, messages: [{ role: 'user', content: 'hi' }] })).body).max_tokens;
  assert.equal(await sentLimit('llama3.1-70b'), CHAT_COMPLETIONS ? 8192 : 16384);
  assert.equal(await sentLimit('claude-sonnet-4-5'), CHAT_COMPLETIONS ? 100000 : 16384);
  const limited = await Gateway.start({ env: { CORTEX_BASE_URL: servers.mock.base, MODEL_LIMITS: 'claude-sonnet-4-5=200000:64000' } });
  try {
    await servers.mock.reset();
    await (await fetch(`${limited.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ model: 'claude-sonnet-4-5', max_tokens: 100000, messages: [{ role: 'user', content: 'hi' }] }) })).text();
    assert.equal(JSON.parse((await servers.mock.requests())[0].body).max_tokens, CHAT_COMPLETIONS ? 64000 : 16384);
  } finally {
    await limited.stop();
  }
});

test('each key, on both routes, as the upstream takes it', async () => {
  const cases = [
    // [chat request keys, responses request keys, what follows the messages upstream]
    [{}, {}, ',"max_tokens":16384}'],
    [{ max_tokens: 50 }, { max_tokens: 50 }, ',"max_tokens":50}'],
    [{ max_tokens: 50, max_completion_tokens: 100 }, { max_output_tokens: 100 }, ',"max_tokens":100}'],
    [{ max_completion_tokens: 999999 }, { max_output_tokens: 999999 }, `,"max_tokens":${MAX_OUTPUT}}`],
    [{ top_p: 0.9, temperature: 0.5 }, { top_p: 0.9, temperature: 0.5 }, ',"max_tokens":16384,"temperature":0.5,"top_p":0.9}'],
    [{ response_format: { type: 'json_schema', json_schema: { name: 'p', strict: true, schema: JSON.parse(schema) } } },
      { text: { format: { type: 'json_schema', name: 'p', strict: true, schema: JSON.parse(schema) } } },
      `,"max_tokens":16384,"response_format":{"type":"json","schema":${upstreamSchema}}}`],
    [{ response_format: { type: 'json_object' } }, { text: { format: { type: 'json_object' } } },
      ',"max_tokens":16384,"response_format":{"type":"json","schema":{"type":"object"}}}'],
    [{ response_format: { type: 'text' } }, { text: { format: { type: 'text' } } }, ',"max_tokens":16384}'],
    // OpenAI's temperatures run to 2, the upstream's to 1.
    [{ temperature: 1.7, top_p: 1 }, { temperature: 1.7, top_p: 1 }, ',"max_tokens":16384,"temperature":1,"top_p":1}'],
    // Claude thinks only at temperature 1 and with its own top_p.
    [{ reasoning_effort: 'medium', temperature: 0.2, top_p: 0.5 }, { reasoning: { effort: 'medium' }, temperature: 0.2, top_p: 0.5 },
      ',"max_tokens":16384,"temperature":1,"anthropic":{"thinking":{"budget_tokens":4096}}}'],
    // The budget is halved until it fits below the output limit.
    [{ reasoning_effort: 'high', max_completion_tokens: 2000 }, { reasoning: { effort: 'high' }, max_output_tokens: 2000 },
      ',"max_tokens":2000,"temperature":1,"anthropic":{"thinking":{"budget_tokens":1024}}}'],
  ];
  for (const [chatKeys, responsesKeys, tail] of cases) {
    const expected = `{"model":"claude-sonnet-4-5",${MESSAGES}${tail}`;
    assert.equal((await sent('chat/completions', chat(chatKeys))).body, expected, JSON.stringify(chatKeys));
    assert.equal((await sent('responses', responses(responsesKeys))).body, expected, JSON.stringify(responsesKeys));
  }
  // OpenAI models take an effort; on inference:complete "minimal" is their "low" and "none" goes
  // unsaid (the model's default), the chat completions endpoint takes both as they are.
  const efforts = CHAT_COMPLETIONS
    ? [['none', 'none'], ['minimal', 'minimal'], ['high', 'high']]
    : [['none', undefined], ['minimal', 'low'], ['high', 'high']];
  for (const [effort, upstream] of efforts) {
    const reasoning = upstream === undefined ? '' : `,"openai":{"reasoning":{"effort":"${upstream}"}}`;
    const expected = `{"model":"openai-gpt-5",${MESSAGES},"max_tokens":16384${reasoning}}`;
    assert.equal((await sent('chat/completions', chat({ model: 'gpt-5', reasoning_effort: effort }))).body, expected);
    assert.equal((await sent('responses', responses({ model: 'gpt-5', reasoning: { effort } }))).body, expected);
  }
});

test('what the upstream refuses is sent in a form it takes', async () => {
  const tool = (parameters) => [{ type: 'function', function: { name: 'plan', parameters } }];
  const flat = (parameters) => [{ type: 'function', name: 'plan', parameters }];
  const nested = { type: 'object', properties: { step: { $ref: '#/$defs/Step' }, strict: { type: 'boolean' } }, required: ['step'],
    $defs: { Step: { type: 'object', properties: { id: { type: 'integer' } }, additionalProperties: false } } };
  const cases = [
    // [chat keys, responses keys, what the upstream must get]
    // A forced tool and thinking: Claude refuses both together; the tool wins.
    [{ tools: tool(nested), tool_choice: 'required', reasoning_effort: 'high' },
      { tools: flat(nested), tool_choice: 'required', reasoning: { effort: 'high' } },
      (body) => {
        assert.equal(body.anthropic, undefined);
        assert.deepEqual(body.tool_choice, { type: 'required' });
        // Nested models stay with their references, a property named "strict" too.
        assert.deepEqual(body.tools[0].tool_spec.input_schema, {
          type: 'object', properties: { step: { $ref: '#/$defs/Step' }, strict: { type: 'boolean' } }, required: ['step'],
          $defs: { Step: { type: 'object', properties: { id: { type: 'integer' } } } } });
      }],
    // "none" is not the upstream's: no tool_choice at all.
    [{ tools: tool({ type: 'object', properties: {} }), tool_choice: 'none' }, { tools: flat({ type: 'object', properties: {} }), tool_choice: 'none' },
      (body) => assert.equal(body.tool_choice, undefined)],
    // OpenAI models: every object closed and every property required (the optional one nullable);
    // json_object cannot be said to them, so no response_format.
    [{ model: 'gpt-5', response_format: { type: 'json_schema', json_schema: { name: 'p', schema: JSON.parse(schema) } } },
      { model: 'gpt-5', text: { format: { type: 'json_schema', name: 'p', schema: JSON.parse(schema) } } },
      (body) => assert.deepEqual(body.response_format.schema, { type: 'object', properties: { zeta: { type: 'number' }, alpha: { type: ['string', 'null'] } }, required: ['zeta', 'alpha'], additionalProperties: false })],
    [{ model: 'gpt-5', response_format: { type: 'json_object' } }, { model: 'gpt-5', text: { format: { type: 'json_object' } } },
      (body) => assert.equal(body.response_format, undefined)],
  ];
  for (const [chatKeys, responsesKeys, check] of cases) {
    check(JSON.parse((await sent('chat/completions', chat(chatKeys))).body));
    check(JSON.parse((await sent('responses', responses(responsesKeys))).body));
  }
});

test('conversations in the role order the upstream takes, images it can read, exact numbers', async () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const messages = [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: [{ type: 'text', text: 'look' }, { type: 'image_url', image_url: { url: png, detail: 'low' } },
      { type: 'image_url', image_url: { url: 'data:image/bmp;base64,Qk0=' } }] },
    { role: 'user', content: 'and again' },
    { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'get', arguments: '{"id":12345678901234567890}' } }] },
    { role: 'tool', tool_call_id: 'c1', content: 'done' },
    { role: 'developer', content: 'Answer in French.' },
    { role: 'assistant', content: 'Voilà' },
  ];
  const tools = [{ type: 'function', function: { name: 'get', parameters: { type: 'object', properties: { id: { type: 'integer' } } } } }];
  for (const model of ['claude-sonnet-4-5', 'gpt-5']) {
    const request = await sent('chat/completions', { model, messages, tools });
    assert.equal(request.refused, undefined);
    const body = JSON.parse(request.body);
    assert.deepEqual(body.messages.map((message) => message.role), ['system', 'user', 'assistant', 'user', 'assistant', 'user']);
    const [, asked, call, results] = body.messages;
    // Both user messages in one turn, the bitmap left out, the detail only for OpenAI models.
    assert.deepEqual(asked.content_list.map((item) => item.type), ['text', 'image', 'text']);
    assert.equal(asked.content_list[1].details.detail, model === 'gpt-5' ? 'low' : undefined);
    // The instruction joins the results' turn, after them.
    assert.equal(results.content_list[0].type, 'tool_results');
    assert.equal(results.content_list[1].text, '<system-instruction>\nAnswer in French.\n</system-instruction>');
    assert.match(request.sent ?? request.body, /[{:]\\?"id\\?":12345678901234567890}/);
    assert.equal(call.content_list[0].tool_use.name, 'get');
    const last = body.messages.at(-1);
    assert.equal(last.content ?? last.content_list[0].text, 'Continue.');
  }
  await servers.gateway.waitForLog(/Failed to process image URL: unsupported image type 'image\/bmp'/);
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
    ['acme:WIF.opaque', undefined, 'WORKLOAD_IDENTITY_FEDERATION'],
    ['acme:opaque-token', 'WORKLOAD_IDENTITY_FEDERATION', 'WORKLOAD_IDENTITY_FEDERATION'],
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
  // The chat completions endpoint takes marks on message content only.
  assert.deepEqual(body.tools.map((tool) => tool.cache_control), [undefined, CHAT_COMPLETIONS ? undefined : EPHEMERAL]);
  assert.deepEqual(body.messages[0], { role: 'system', content_list: [{ type: 'text', text: 'Be brief.', cache_control: EPHEMERAL }] });
  assert.deepEqual(body.messages[1], { role: 'user', content: 'one' });
  assert.deepEqual(body.messages[3].content_list[0].cache_control, EPHEMERAL, 'the tool result');
  assert.deepEqual(body.messages.at(-1), { role: 'user', content_list: [{ type: 'text', text: 'two', cache_control: EPHEMERAL }] });
  assert.equal(JSON.stringify(body).split('"cache_control"').length - 1, CHAT_COMPLETIONS ? 3 : 4);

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

test('cached prompt tokens are reported, and Cortex Guard tokens counted in the total', async () => {
  const usage = { prompt_tokens: 100, completion_tokens: 5, guard_tokens: 7, total_tokens: 105, cache_read_input_tokens: 80, cache_write_input_tokens: 0 };
  const events = [textChunk('ok'), { id: 'up-1', choices: [{ delta: {} }], usage }];
  for (const stream of [false, true]) {
    await servers.mock.script({ events });
    const chatReply = await (await fetch(`${servers.gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify(chat({ stream })) })).text();
    const chatUsage = stream ? JSON.parse(chatReply.split('\n\n').at(-3).slice(6)).usage : JSON.parse(chatReply).usage;
    assert.equal(chatUsage.prompt_tokens_details.cached_tokens, 80, `chat stream=${stream}`);
    assert.equal(chatUsage.total_tokens, 112, `chat stream=${stream}`);
    await servers.mock.script({ events });
    const reply = await (await fetch(`${servers.gateway.base}/v1/responses`, { method: 'POST', headers: AUTH, body: JSON.stringify(responses({ stream })) })).text();
    const response = stream ? JSON.parse(reply.trim().split('\n\n').at(-1).split('\n')[1].slice(6)).response : JSON.parse(reply);
    assert.equal(response.usage.input_tokens_details.cached_tokens, 80, `responses stream=${stream}`);
    assert.equal(response.usage.total_tokens, 112, `responses stream=${stream}`);
  }
});

test('the upstream request id and rate-limit headers reach the client, and the log of a failed call', async () => {
  const id = { 'X-Snowflake-Request-ID': '01b2c3d4-0000-1111-2222-333344445555' };
  for (const route of ['chat/completions', 'responses']) {
    const body = route === 'responses' ? responses() : chat();
    await servers.mock.script({ events: [textChunk('ok')], headers: id });
    let reply = await fetch(`${servers.gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('x-snowflake-request-id'), id['X-Snowflake-Request-ID']);
    await reply.text();

    const mark = await servers.gateway.mark();
    const limits = { 'Retry-After': '12', 'X-RateLimit-Remaining-Requests': '0', 'X-Unrelated': 'no' };
    await servers.mock.script({ status: 429, body: 'slow down', headers: { 'Content-Type': 'text/plain', ...id, ...limits } });
    reply = await fetch(`${servers.gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
    assert.equal(reply.status, 429);
    assert.equal(reply.headers.get('x-snowflake-request-id'), id['X-Snowflake-Request-ID']);
    // SDKs back off as the upstream asks.
    assert.equal(reply.headers.get('retry-after'), '12');
    assert.equal(reply.headers.get('x-ratelimit-remaining-requests'), '0');
    assert.equal(reply.headers.get('x-unrelated'), null);
    await reply.text();
    await servers.gateway.waitForLog(/error=slow down, request_id=01b2c3d4-0000-1111-2222-333344445555\n/, mark);
  }
});

test('model names: an alias with the matched part, the fixed map, the account\'s spelling, else as sent', async () => {
  const { mock } = servers;
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, MODEL_ALIASES: 'gpt-*-fast=openai-gpt-*-mini' } });
  try {
    const cases = [
      ['gpt-5-fast', 'openai-gpt-5-mini'],
      ['gpt-5', 'openai-gpt-5'],
      ['gpt-5.4', 'openai-gpt-5.4'],
      ['claude-sonnet-4.6', 'claude-sonnet-4-6'],
      ['claude-opus-4-6-20260105', 'claude-opus-4-6'],
      ['claude-opus-4-6', 'claude-opus-4-6'],
    ];
    const mark = await gateway.mark();
    for (const [asked, upstream] of cases) {
      for (let round = 0; round < 2; round += 1) {
        await mock.reset();  // the mock's own short answer: a script would go to the model list
        await mock.setModels(['openai-gpt-5.4', 'openai-gpt-5', 'openai-gpt-5-mini', 'claude-sonnet-4-6', 'claude-opus-4-6']);
        const reply = await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ model: asked, messages: [{ role: 'user', content: 'hi' }] }) });
        assert.equal(reply.status, 200, asked);
        assert.equal((await reply.json()).model, asked);  // the client's name comes back
        const inference = (await mock.requests()).find((request) => !request.path.endsWith('/models'));
        assert.equal(JSON.parse(inference.body).model, upstream, asked);
      }
    }
    // A name nothing finds goes as it came, and the upstream's refusal of it is said so that a
    // person can act on it.
    await mock.reset();
    await mock.setModels(['openai-gpt-5.4', 'claude-sonnet-4-6', 'my-own-model-2']);
    // A key of its own: the gateway keeps an account's list a minute per key.
    const refused = await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: { ...AUTH, Authorization: 'Bearer acme:other' }, body: JSON.stringify({ model: 'my-own-model', messages: [{ role: 'user', content: 'hi' }] }) });
    assert.equal(refused.status, 400);
    assert.deepEqual((await refused.json()).error, {
      message: "The model 'my-own-model' is not available to this account. The account's models closest to it: my-own-model-2, openai-gpt-5.4, claude-sonnet-4-6.",
      type: 'invalid_request_error', code: 'model_not_found',
    });
    const log = await gateway.waitForLog(/Using unmapped model: my-own-model/, mark);
    // Each resolution is said once a process, however often the name comes.
    for (const line of ['Model gpt-5-fast resolved to openai-gpt-5-mini (MODEL_ALIASES)',
      "Model gpt-5.4 resolved to openai-gpt-5.4 (the account's models)",
      "Model claude-sonnet-4.6 resolved to claude-sonnet-4-6 (the account's models)"]) {
      assert.equal(log.split(line).length - 1, 1, line);
    }
    // Every request whose name the fixed map does not hold says so, however it was then resolved.
    for (const [asked] of cases) {
      const said = log.split(`[acme] Using unmapped model: ${asked}\n`).length - 1;
      assert.equal(said, asked === 'gpt-5' ? 0 : 2, asked);
    }
  } finally {
    await gateway.stop();
  }
});

test('a model the account cannot use: the service\'s own 400 on every route, naming what would work', async () => {
  const { mock, gateway } = servers;
  const accountModels = ['claude-sonnet-4-5', 'claude-haiku-4-5', 'llama3.1-70b'];
  const requests = {
    'chat/completions': { model: 'claude-opus-4-7', messages: [{ role: 'user', content: 'hi' }] },
    responses: { model: 'claude-opus-4-7', input: 'hi' },
    messages: { model: 'claude-opus-4-7', max_tokens: 10, messages: [{ role: 'user', content: 'hi' }] },
  };
  for (const [route, body] of Object.entries(requests)) {
    await mock.reset();
    await mock.setModels(accountModels);
    const reply = await fetch(`${gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
    assert.equal(reply.status, 400, route);
    const answer = await reply.json();
    const { error } = answer;
    // Each route in its own envelope.
    if (route === 'messages') {
      assert.equal(answer.type, 'error');
      assert.equal(error.type, 'invalid_request_error');
    } else {
      assert.equal(error.code, 'model_not_found');
    }
    assert.match(error.message, /^The model 'claude-opus-4-7' is not available to this account\. The account's models closest to it: claude-sonnet-4-5, claude-haiku-4-5, llama3\.1-70b\. 'claude-opus-4-7' is a Cortex model: the account may need cross-region inference enabled/, route);
  }
});

