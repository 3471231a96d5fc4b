// The mock upstream refuses what the real endpoint's contract refuses: one refused request per
// rule, beside requests of every documented shape that it takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkComplete, checkCredentials, checkEmbed } from '../../tools/mock-cortex/contract.mjs';
import { checkChatCompletions } from '../../tools/mock-cortex/chat_completions.mjs';
import { MockCortex, finishChunk, textChunk, toolInput, toolOpen } from './lib/gateway.mjs';

const user = (content) => ({ role: 'user', content });
const base = (extra = {}) => ({ model: 'claude-sonnet-4-5', messages: [user('hi')], ...extra });
const image = (details) => ({ type: 'image', details: { type: 'base64', content: 'AAAA', content_type: 'image/png', ...details } });
const use = { type: 'tool_use', tool_use: { tool_use_id: 't1', name: 'get', input: { a: 1 } } };
const results = { type: 'tool_results', tool_results: { tool_use_id: 't1', name: 'get', content: [{ type: 'text', text: 'r' }] } };
const tool = (name, schema = { type: 'object', properties: {} }) => ({ tool_spec: { type: 'generic', name, input_schema: schema } });
const conversation = (...messages) => base({ messages });

test('requests the contract takes', () => {
  const accepted = [
    base(),
    base({ temperature: 0, top_p: 1, max_tokens: 16384 }),
    conversation({ role: 'system', content: 's' }, user('a'), { role: 'assistant', content_list: [use] },
      { role: 'user', content_list: [results] }),
    conversation({ role: 'assistant', content_list: [{ type: 'anthropic', thinking: { thinking: 't', signature: 's' } }, use] },
      { role: 'user', content_list: [results] }),
    conversation({ role: 'assistant', content_list: [{ type: 'anthropic', anthropic: { thinking: { thinking: 't', signature: 's' } } }] },
      user('b')),
    conversation({ role: 'user', content_list: [image({ content_type: 'image/jpg' })] }),
    { ...conversation({ role: 'user', content_list: [image({ detail: 'low' })] }), model: 'openai-gpt-5' },
    base({ tools: [tool('get')], tool_choice: { type: 'tool', name: ['get'] } }),
    base({ tools: [tool('get', { type: 'object', properties: { n: { $ref: '#/$defs/N' } }, $defs: { N: { type: 'string' } } })] }),
    base({ anthropic: { thinking: { budget_tokens: 1024 } }, temperature: 1, max_tokens: 2048 }),
    { ...conversation({ role: 'assistant', content_list: [{ type: 'openai', reasoning: { summary: 't', encrypted_content: 's' } }] }, user('b')), model: 'openai-gpt-5', openai: { reasoning: { effort: 'low' } } },
    base({ response_format: { type: 'json', schema: { type: 'object', properties: { a: { type: 'string' } } } } }),
    base({ model: 'openai-gpt-5', response_format: { type: 'json', schema: { type: 'object', properties: { a: { type: 'string' } }, required: ['a'], additionalProperties: false } } }),
  ];
  for (const request of accepted) assert.equal(checkComplete(JSON.stringify(request)), null, JSON.stringify(request));
});

test('one refused request per rule', () => {
  const refused = [
    // [request, part of the upstream's message]
    [{ messages: [user('hi')] }, "'model' is required"],
    [base({ messages: [] }), "'messages'"],
    [base({ temperature: 1.5 }), 'temperature'],
    [base({ temperature: -0.1 }), 'temperature'],
    [base({ top_p: 1.2 }), 'top_p'],
    [base({ max_tokens: 16385 }), 'max_tokens'],
    [base({ max_tokens: 10.5 }), 'max_tokens'],
    [base({ tools: [tool('get')], tool_choice: { type: 'none' } }), 'tool_choice.type'],
    [base({ tools: [tool('get')], tool_choice: { type: 'tool', name: 'get' } }), 'tool_choice.name'],
    [base({ tools: [tool('get')], tool_choice: { type: 'tool', name: ['other'] } }), 'not declared'],
    [conversation(user('a'), { role: 'system', content: 's' }), 'invalid message role sequence'],
    [conversation({ role: 'system', content: 's' }, { role: 'system', content: 't' }, user('a')), 'invalid message role sequence'],
    [conversation(user('a'), user('b')), 'invalid message role sequence'],
    [conversation(user('a'), { role: 'assistant', content: 'b' }), 'invalid message role sequence'],
    [conversation({ role: 'developer', content: 'a' }, user('b')), 'role must be'],
    [conversation({ role: 'user', content_list: [image({ content_type: 'image/bmp' })] }), 'content_type'],
    [conversation({ role: 'user', content_list: [image({ detail: 'low' })] }), 'only for OpenAI models'],
    [conversation({ role: 'user', content_list: [use] }), 'assistant message'],
    [conversation({ role: 'user', content_list: [{ type: 'tool_results', tool_results: { tool_use_id: 't1', content: [] } }] }), 'tool_results need'],
    [conversation({ role: 'assistant', content_list: [{ type: 'anthropic', thinking: { thinking: 't' } }] }, user('b')), 'signature'],
    [conversation({ role: 'user', content_list: [{ type: 'video' }] }), 'unknown content type'],
    [base({ response_format: { type: 'json_schema', schema: {} } }), "response_format.type must be 'json'"],
    ...['multipleOf', 'minimum', 'maxLength', 'format', 'minItems', 'uniqueItems', 'patternProperties'].map((keyword) => [
      base({ response_format: { type: 'json', schema: { type: 'object', properties: { a: { type: 'string', [keyword]: 1 } } } } }),
      `'${keyword}' is not supported`]),
    [base({ response_format: { type: 'json', schema: { type: 'object', properties: { 'a b': { type: 'string' } } } } }), 'invalid property name'],
    [base({ response_format: { type: 'json', schema: { type: 'object', properties: { a: { $ref: '#/$defs/A' } } } } }), 'unresolvable $ref'],
    [base({ response_format: { type: 'json', schema: { type: 'object', properties: { a: { $ref: '#/definitions/A' } }, definitions: { A: {} } } } }), 'must point into $defs'],
    [base({ model: 'openai-gpt-5', response_format: { type: 'json', schema: { type: 'object', properties: { a: { type: 'string' } }, required: ['a'] } } }), 'additionalProperties must be false'],
    [base({ model: 'openai-gpt-5', response_format: { type: 'json', schema: { type: 'object', properties: { a: { type: 'string' } }, additionalProperties: false } } }), 'every property must be required'],
    [base({ tools: [tool('get', { type: 'object', properties: { n: { $ref: '#/$defs/N' } } })] }), 'unresolvable $ref'],
    [base({ anthropic: { thinking: { budget_tokens: 2048 } }, max_tokens: 4096 }), 'temperature may only be set to 1'],
    [base({ anthropic: { thinking: { budget_tokens: 2048 } }, temperature: 1, top_p: 0.9, max_tokens: 4096 }), 'top_p may not be set'],
    [base({ anthropic: { thinking: { budget_tokens: 2048 } }, temperature: 1, max_tokens: 2048 }), 'greater than thinking.budget_tokens'],
    [base({ anthropic: { thinking: { budget_tokens: 512 } }, temperature: 1 }), 'at least 1024'],
    [base({ anthropic: { thinking: { budget_tokens: 2048 } }, temperature: 1, tools: [tool('get')], tool_choice: { type: 'required' } }), 'forces tool use'],
    [base({ model: 'openai-gpt-5', openai: { reasoning: { effort: 'minimal' } } }), 'low, medium or high'],
    // Each family's reasoning, request settings and items alike, only for that family's models.
    [base({ openai: { reasoning: { effort: 'low' } } }), 'only for OpenAI models'],
    [base({ model: 'openai-gpt-5', anthropic: { thinking: { budget_tokens: 2048 } }, temperature: 1, max_tokens: 4096 }), 'only for Claude models'],
    [{ ...conversation({ role: 'assistant', content_list: [{ type: 'anthropic', thinking: { thinking: 't', signature: 's' } }] }, user('b')), model: 'openai-gpt-5' }, 'only for Claude models'],
    [conversation({ role: 'assistant', content_list: [{ type: 'openai', reasoning: { summary: 't', encrypted_content: 's' } }] }, user('b')), 'only for OpenAI models'],
    [base({ tools: [{ ...tool('a'), cache_control: { type: 'ephemeral' } }, { ...tool('b'), cache_control: { type: 'ephemeral' } }],
      messages: [{ role: 'system', content_list: [{ type: 'text', text: 's', cache_control: { type: 'ephemeral' } }] },
        { role: 'user', content_list: [{ type: 'text', text: 'a', cache_control: { type: 'ephemeral' } }, { type: 'text', text: 'b', cache_control: { type: 'ephemeral' } }] }] }),
    'at most 4 cache_control breakpoints'],
  ];
  for (const [request, message] of refused) {
    const answer = checkComplete(JSON.stringify(request));
    assert.ok(answer?.includes(message), `${JSON.stringify(request)}: ${answer}`);
  }
});

test('embedding requests', () => {
  const embed = (text) => JSON.stringify({ model: 'e5-base-v2', text });
  assert.equal(checkEmbed(embed(['a', 'b'])), null);
  assert.equal(checkEmbed(embed(Array(1280).fill('a'))), null);
  for (const [text, message] of [[[], 'non-empty'], [Array(1281).fill('a'), 'at most 1280'], [[1], 'strings'], [['x'.repeat(4097)], 'at most 4096']]) {
    assert.ok(checkEmbed(embed(text))?.includes(message), message);
  }
});

test('the chat completions endpoint: what it takes, one refusal per rule, and the request read back', () => {
  const chat = (extra = {}) => ({ model: 'claude-sonnet-4-5', messages: [user('hi')], ...extra });
  const fn = (name) => ({ type: 'function', function: { name, parameters: { type: 'object', properties: {} } } });
  const call = { id: 't1', type: 'function', function: { name: 'get', arguments: '{"a":1}' } };
  const png = { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } };
  const accepted = [
    chat(),
    chat({ max_completion_tokens: 131072, temperature: 1, top_p: 1, stream: true, stream_options: { include_usage: true } }),
    chat({ messages: [{ role: 'system', content: [{ type: 'text', text: 's', cache_control: { type: 'ephemeral' } }] }, user([{ type: 'text', text: 'a' }, png]),
      { role: 'assistant', content: null, tool_calls: [call] }, { role: 'tool', tool_call_id: 't1', content: 'r' }], tools: [fn('get')], tool_choice: 'none' }),
    chat({ tools: [fn('get')], tool_choice: { type: 'function', function: { name: 'get' } } }),
    chat({ reasoning: { max_tokens: 1024 }, temperature: 1, max_completion_tokens: 2048 }),
    chat({ model: 'openai-gpt-5', reasoning_effort: 'minimal' }),
    chat({ model: 'openai-gpt-5', response_format: { type: 'json_schema', json_schema: { name: 'r', strict: true, schema: { type: 'object', properties: { a: { type: 'string' } }, required: ['a'], additionalProperties: false } } } }),
  ];
  for (const request of accepted) assert.equal(checkChatCompletions(JSON.stringify(request)).refused, undefined, JSON.stringify(request));
  const refused = [
    [chat({ max_tokens: 100 }), "'max_tokens' is deprecated"],
    [chat({ max_completion_tokens: 131073 }), 'max_completion_tokens must be between'],
    [chat({ model: 'llama3.1-70b', max_completion_tokens: 8193 }), "exceeds llama3.1-70b's output limit of 8192"],
    [chat({ logit_bias: {} }), 'Unrecognized request argument supplied: logit_bias'],
    [chat({ messages: [user('a'), { role: 'assistant', tool_calls: [call] }, user('b')] }), "must be followed by tool messages"],
    [chat({ messages: [user('a'), { role: 'tool', tool_call_id: 't1', content: 'r' }] }), 'must answer a tool call'],
    [chat({ messages: [user('a'), { role: 'assistant', content: 'b' }] }), 'must end with a user or tool message'],
    [chat({ messages: [user([{ type: 'image_url', image_url: { url: 'https://example.com/a.png' } }])] }), 'must be a data URL'],
    [chat({ messages: [user([{ ...png, image_url: { ...png.image_url, detail: 'low' } }])] }), 'detail is only for OpenAI models'],
    [chat({ messages: [user([1, 2, 3, 4, 5].map(() => ({ type: 'text', text: 'x', cache_control: { type: 'ephemeral' } })))] }), 'at most 4 cache_control'],
    [chat({ tools: [{ ...fn('get'), cache_control: { type: 'ephemeral' } }] }), 'cache_control is taken on content parts only'],
    [chat({ tools: [fn('get')], tool_choice: { type: 'function', function: { name: 'other' } } }), 'not declared'],
    [chat({ reasoning_effort: 'low' }), 'reasoning_effort is only for OpenAI models'],
    [chat({ model: 'openai-gpt-5', reasoning: { max_tokens: 2048 } }), 'reasoning.max_tokens is only for Claude models'],
    // The model rules of inference:complete, on the request read back.
    [chat({ reasoning: { max_tokens: 2048 }, temperature: 0.5 }), 'temperature may only be set to 1'],
    [chat({ stream_options: { include_usage: true } }), 'stream_options is only allowed when stream is true'],
  ];
  for (const [request, message] of refused) {
    const { refused: got } = checkChatCompletions(JSON.stringify(request));
    assert.ok(got?.includes(message), `${JSON.stringify(request)}: ${got}`);
  }
  // Read back in inference:complete's words: the results lead the user's turn, the calls become
  // tool uses, the options their inference:complete names.
  const { request } = checkChatCompletions(JSON.stringify(chat({
    messages: [user('a'), { role: 'assistant', content: 'b', tool_calls: [call] }, { role: 'tool', tool_call_id: 't1', content: 'r' }, user('c')],
    tools: [fn('get')], tool_choice: 'auto', max_completion_tokens: 4096, temperature: 1, reasoning: { max_tokens: 2048 },
  })));
  assert.deepEqual(request, {
    model: 'claude-sonnet-4-5',
    messages: [user('a'), { role: 'assistant', content: 'b', content_list: [use] },
      { role: 'user', content: 'c', content_list: [results] }],
    tools: [{ tool_spec: { type: 'generic', name: 'get', description: '', input_schema: { type: 'object', properties: {} } } }],
    tool_choice: { type: 'auto' }, max_tokens: 4096, temperature: 1, anthropic: { thinking: { budget_tokens: 2048 } },
  });
});

test('credentials: a bearer token, a token type the upstream knows, and workload identity tokens that say so', () => {
  const cases = [
    [{ authorization: 'Bearer tok' }, null],
    [{ authorization: 'Bearer tok', 'x-snowflake-authorization-token-type': 'OAUTH' }, null],
    [{ authorization: 'Bearer WIF.AWS.abc', 'x-snowflake-authorization-token-type': 'WORKLOAD_IDENTITY_FEDERATION' }, null],
    [{}, 'Bearer <token> is required'],
    [{ authorization: 'Bearer ' }, 'Bearer <token> is required'],
    [{ authorization: 'Bearer tok', 'x-snowflake-authorization-token-type': 'oauth' }, "unsupported token type 'oauth'"],
    [{ authorization: 'Bearer WIF.AWS.abc' }, 'WORKLOAD_IDENTITY_FEDERATION'],
  ];
  for (const [headers, refusal] of cases) {
    const message = checkCredentials(headers);
    if (refusal === null) assert.equal(message, null, JSON.stringify(headers));
    else assert.ok(message?.includes(refusal), JSON.stringify(headers));
  }
});

test('a refused request is answered as the upstream answers it, and recorded', async () => {
  const mock = await MockCortex.start();
  try {
    await mock.script({ events: [] }); // a script never answers a refused request
    const reply = await fetch(`${mock.base}/api/v2/cortex/inference:complete`, {
      method: 'POST', headers: { Authorization: 'Bearer tok' }, body: JSON.stringify(base({ temperature: 2 })),
    });
    assert.equal(reply.status, 400);
    const body = await reply.json();
    assert.deepEqual(Object.keys(body).sort(), ['code', 'error_code', 'message', 'request_id']);
    assert.match(body.message, /temperature/);
    assert.equal(reply.headers.get('x-snowflake-request-id'), body.request_id);
    const [request] = await mock.requests({ direct: true });
    assert.match(request.refused, /temperature/);
  } finally {
    await mock.stop();
  }
});

test('the chat completions endpoint answers scripts in its own shape: indexed tool calls, the finish, then the usage', async () => {
  const mock = await MockCortex.start();
  const post = (body) => fetch(`${mock.base}/api/v2/aigateways/SNOWFLAKE/v1/chat/completions`, {
    method: 'POST', headers: { Authorization: 'Bearer tok' }, body: JSON.stringify(body),
  });
  const request = { model: 'claude-sonnet-4-5', messages: [user('hi')], stream: true, stream_options: { include_usage: true } };
  try {
    const refused = await post({ ...request, max_tokens: 10 });
    assert.equal(refused.status, 400);
    assert.match((await refused.json()).message, /max_completion_tokens/);
    await mock.script({ events: [textChunk('Hi'), toolOpen('t1', 'get'), toolInput('{}'), finishChunk('tool_calls', 7, 2)] });
    const chunks = (await (await post(request)).text()).trim().split('\n\n').map((block) => block.slice(6));
    assert.equal(chunks.pop(), '[DONE]');
    assert.deepEqual(chunks.map((chunk) => JSON.parse(chunk)).map(({ choices, usage }) => [choices[0]?.delta, choices[0]?.finish_reason, usage]), [
      [{ content: 'Hi' }, null, undefined],
      [{ tool_calls: [{ index: 0, id: 't1', type: 'function', function: { name: 'get', arguments: '' } }] }, null, undefined],
      [{ tool_calls: [{ index: 0, function: { arguments: '{}' } }] }, null, undefined],
      [{}, 'tool_calls', undefined],
      [undefined, undefined, { prompt_tokens: 7, completion_tokens: 2, total_tokens: 9 }],
    ]);
  } finally {
    await mock.stop();
  }
});
