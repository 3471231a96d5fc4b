// The official OpenAI Node SDK against the gateway and the mock upstream.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Gateway, MockCortex, textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';

const require = createRequire(path.resolve(process.env.E2E_NODE_MODULES ?? "node_modules", "noop.js"));
const { OpenAI, APIError } = require('openai');

let mock;
let gateway;
let client;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
  client = new OpenAI({ baseURL: `${gateway.base}/v1`, apiKey: 'acme:secret', maxRetries: 0 });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});
beforeEach(() => mock.reset());

const weatherTool = {
  type: 'function',
  function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } },
};

test('non-streamed text', async () => {
  await mock.script({ events: [textChunk('Bonjour'), textChunk('!'), usageChunk(7, 2)] });
  const completion = await client.chat.completions.create({
    model: 'claude-sonnet-5', messages: [{ role: 'user', content: 'Say hello in French' }],
  });
  assert.equal(completion.choices[0].message.content, 'Bonjour!');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.deepEqual(completion.usage, { prompt_tokens: 7, completion_tokens: 2, total_tokens: 9 });
});

test('a GPT-5.6 name with reasoning effort: the account\'s model, at the nearest effort it and the upstream take', async () => {
  // The name is found in the account's list (asked first, so that the script answers the call; a
  // key of its own, as the list is kept a minute per key).
  const own = new OpenAI({ baseURL: `${gateway.base}/v1`, apiKey: 'acme:gpt-5.6' });
  await own.models.list();
  await mock.script({ events: [textChunk('Reasoned.'), usageChunk(7, 2)] });
  const completion = await own.chat.completions.create({
    model: 'gpt-5.6-sol', reasoning_effort: 'xhigh', messages: [{ role: 'user', content: 'Think hard.' }],
  });
  assert.equal(completion.choices[0].message.content, 'Reasoned.');
  assert.equal(completion.model, 'gpt-5.6-sol');
  const sent = JSON.parse((await mock.requests()).find((request) => !request.path.endsWith('/models')).body);
  assert.equal(sent.model, 'openai-gpt-5.6-sol');
  // xhigh is the model's; neither upstream takes it, so the heaviest they take.
  assert.deepEqual(sent.openai, { reasoning: { effort: 'high' } });
});

test('streamed text', async () => {
  await mock.script({ events: [textChunk('one '), textChunk('two '), textChunk('three'), usageChunk()] });
  const stream = await client.chat.completions.create({
    model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'count' }],
  });
  let text = '';
  let finish = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(text, 'one two three');
  assert.equal(finish, 'stop');
});

test('a two-call tool round trip', async () => {
  await mock.script({
    events: [textChunk('Checking both.'), toolOpen('toolu_1', 'get_weather'), toolInput('{"city":'), toolInput('"Paris"}'),
      toolOpen('toolu_2', 'get_weather'), toolInput('{"city":"Rome"}'), usageChunk()],
  });
  const messages = [{ role: 'user', content: 'Weather in Paris and Rome?' }];
  const stream = client.chat.completions.stream({ model: 'gpt-5', messages, tools: [weatherTool] });
  const first = await stream.finalChatCompletion();
  const calls = first.choices[0].message.tool_calls;
  assert.equal(first.choices[0].finish_reason, 'tool_calls');
  assert.deepEqual(calls.map((c) => [c.id, c.function.name, c.function.arguments]),
    [['toolu_1', 'get_weather', '{"city":"Paris"}'], ['toolu_2', 'get_weather', '{"city":"Rome"}']]);

  await mock.script({ events: [textChunk('Sunny in both.'), usageChunk()] });
  const second = await client.chat.completions.create({
    model: 'gpt-5', tools: [weatherTool],
    messages: [...messages, first.choices[0].message,
      { role: 'tool', tool_call_id: 'toolu_2', content: 'Rome: sunny' },
      { role: 'tool', tool_call_id: 'toolu_1', content: 'Paris: sunny' }],
  });
  assert.equal(second.choices[0].message.content, 'Sunny in both.');
  const sent = JSON.parse((await mock.requests())[1].body);
  assert.deepEqual(sent.messages.map((m) => m.role), ['user', 'assistant', 'user']);
  assert.deepEqual(sent.messages[2].content_list.map((c) => [c.tool_results.tool_use_id, c.tool_results.name, c.tool_results.content[0].text]),
    [['toolu_1', 'get_weather', 'Paris: sunny'], ['toolu_2', 'get_weather', 'Rome: sunny']]);
});

test('chat.completions.parse sends its schema upstream', async () => {
  const { zodResponseFormat } = require('openai/helpers/zod');
  const { z } = require('zod');
  await mock.script({ events: [textChunk('{"name":"Ada","born":1815}'), usageChunk()] });
  const format = zodResponseFormat(z.object({ name: z.string(), born: z.number() }), 'person');
  const completion = await client.chat.completions.parse({
    model: 'claude-sonnet-5',
    messages: [{ role: 'user', content: 'Who wrote the first program?' }],
    response_format: format,
    max_completion_tokens: 200,
  });
  assert.deepEqual(completion.choices[0].message.parsed, { name: 'Ada', born: 1815 });
  const sent = JSON.parse((await mock.requests())[0].body);
  assert.equal(sent.max_tokens, 200);
  assert.equal(sent.response_format.type, 'json');
  // The schema exactly as the SDK wrote it, key order included.
  assert.equal(JSON.stringify(sent.response_format.schema), JSON.stringify(format.json_schema.schema));
});

test('a stream cut by the upstream raises instead of looking complete', async () => {
  await mock.script({ events: [textChunk('partial answer'), textChunk('lost')], breakAfter: 1 });
  const stream = await client.chat.completions.create({
    model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'long answer please' }],
  });
  let text = '';
  await assert.rejects(async () => {
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  }, (error) => error instanceof APIError && /contact admin/.test(error.message));
  assert.equal(text, 'partial answer');
});

test('errors reach the SDK as API errors', async () => {
  await mock.script({ status: 429, body: 'rate limited' });
  await assert.rejects(
    client.chat.completions.create({ model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] }),
    (error) => error instanceof APIError && error.status === 429 && error.message.includes('rate limited'));
  const noKey = new OpenAI({ baseURL: `${gateway.base}/v1`, apiKey: 'no-colon', maxRetries: 0 });
  await assert.rejects(noKey.chat.completions.create({ model: 'gpt-5', messages: [] }),
    (error) => error instanceof APIError && error.status === 500 && error.message.includes('Invalid API key'));
});

test('models.list: the fixed names and the account own, fetched with the client key', async () => {
  await mock.setModels(['claude-sonnet-4-5', 'mistral-large2']);
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.ok(ids.includes('claude-sonnet-4-5') && ids.includes('mistral-large2'), ids.join());
  const [listing] = await mock.requests();
  assert.equal(listing.method, 'GET');
  assert.match(listing.path, /\/api\/v2\/cortex\/models$/);
  assert.equal(listing.headers.authorization, 'Bearer secret');
});
