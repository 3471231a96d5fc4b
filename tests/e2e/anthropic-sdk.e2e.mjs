// The Anthropic TypeScript SDK against the Messages route, each call checked at the mock upstream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CHAT_COMPLETIONS, textChunk, toolOpen, toolInput, thinkingChunk, signatureChunk, finishChunk } from '../integration/lib/gateway.mjs';
import { withMockAndGateway } from '../integration/lib/harness.mjs';
import { requireClient, turns } from './upstream.mjs';

const { default: Anthropic, RateLimitError } = requireClient('@anthropic-ai/sdk');
const servers = withMockAndGateway();
const MODEL = 'claude-sonnet-5';

function client(options = {}) {
  return new Anthropic({ apiKey: 'acme:tok', baseURL: servers.gateway.base, ...options });
}

async function upstreamBodies() {
  const requests = await servers.mock.requests();
  for (const request of requests) assert.equal(request.refused, undefined, request.body);
  return requests.map((request) => JSON.parse(request.body));
}

test('create and stream: the text, the stop reason and the usage', async () => {
  const { mock } = servers;
  await mock.script({ events: [textChunk('Hello'), textChunk(' there.'), finishChunk('stop', 21, 3)] });
  const message = await client().messages.create({ model: MODEL, max_tokens: 256, system: 'Be brief.', messages: [{ role: 'user', content: 'Hi!' }] });
  assert.deepEqual(message.content, [{ type: 'text', text: 'Hello there.' }]);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.usage.input_tokens, 21);
  assert.equal(message.model, MODEL);

  await mock.script({ events: [textChunk('Stre'), textChunk('amed.'), finishChunk('length', 8, 2)] });
  const stream = client().messages.stream({ model: MODEL, max_tokens: 2, messages: [{ role: 'user', content: 'Go on' }] });
  const pieces = [];
  stream.on('text', (text) => pieces.push(text));
  const final = await stream.finalMessage();
  assert.deepEqual(pieces, ['Stre', 'amed.']);
  assert.equal(final.content[0].text, 'Streamed.');
  assert.equal(final.stop_reason, 'max_tokens');
  assert.equal(final.usage.output_tokens, 2);

  const [first, second] = await upstreamBodies();
  assert.deepEqual(first.messages, [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hi!' }]);
  assert.equal(first.max_tokens, 256);
  assert.equal(second.max_tokens, 2);
});

test('a tool round trip with thinking sent back, and an image', async () => {
  const { mock } = servers;
  const tools = [{ name: 'get_weather', description: 'Weather of a city', input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } }];
  await mock.script({ events: [thinkingChunk('Need the weather.'), signatureChunk('U0lH'), toolOpen('toolu_7', 'get_weather'), toolInput('{"city":'), toolInput('"Oslo"}'), finishChunk('tool_calls')] });
  // Claude Sonnet 4.6 takes a thinking budget still (Claude 5 takes adaptive thinking alone).
  const thinking = { type: 'enabled', budget_tokens: 2048 };
  const budgeted = 'claude-sonnet-4-6';
  const photo = { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } };
  const question = { role: 'user', content: [photo, { type: 'text', text: 'Weather where this was taken?' }] };
  const stream = client().messages.stream({ model: budgeted, max_tokens: 4096, thinking, tools, messages: [question] });
  const first = await stream.finalMessage();
  assert.equal(first.stop_reason, 'tool_use');
  assert.deepEqual(first.content, [
    // The chat completions endpoint streams thinking without a signature, and takes none back.
    { type: 'thinking', thinking: 'Need the weather.', signature: CHAT_COMPLETIONS ? '' : 'U0lH' },
    { type: 'tool_use', id: 'toolu_7', name: 'get_weather', input: { city: 'Oslo' } },
  ]);

  await mock.script({ events: [textChunk('Sunny in Oslo.'), finishChunk('stop')] });
  const answer = await client().messages.create({
    model: budgeted, max_tokens: 4096, thinking, tools,
    messages: [question, { role: 'assistant', content: first.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_7', content: '12°C, sunny' }] }],
  });
  assert.equal(answer.content[0].text, 'Sunny in Oslo.');

  const [, body] = await upstreamBodies();
  assert.deepEqual(body.anthropic, { thinking: { budget_tokens: 2048 } });
  assert.equal(body.messages[0].content_list[0].details.content, 'iVBORw0KGgo=');
  if (!CHAT_COMPLETIONS) assert.deepEqual(body.messages[1].content_list[0], { type: 'anthropic', thinking: { thinking: 'Need the weather.', signature: 'U0lH' } });
  const list = turns({ body: JSON.stringify(body) });
  assert.deepEqual(list[1].pieces[0], { kind: 'tool_use', id: 'toolu_7', name: 'get_weather', input: { city: 'Oslo' } });
  assert.deepEqual(list[2].pieces[0], { kind: 'tool_results', id: 'toolu_7', text: '12°C, sunny' });
  assert.equal(body.messages[2].content_list[0].tool_results.name, 'get_weather');
});

test('an upstream 429 is the SDK\'s rate-limit error, with the wait it asked for', async () => {
  const { mock } = servers;
  await mock.script({ status: 429, headers: { 'Content-Type': 'application/json', 'Retry-After': '3' }, body: JSON.stringify({ message: 'Too many requests for model', code: '390429' }) });
  await assert.rejects(
    client({ maxRetries: 0 }).messages.create({ model: MODEL, max_tokens: 10, messages: [{ role: 'user', content: 'hi' }] }),
    (error) => {
      assert.ok(error instanceof RateLimitError, String(error));
      assert.equal(error.status, 429);
      assert.equal(error.headers.get('retry-after'), '3');
      assert.equal(error.error.type, 'error');
      assert.equal(error.error.error.type, 'rate_limit_error');
      return true;
    });
});

test('count_tokens answers without an upstream call', async () => {
  const { mock } = servers;
  const counted = await client().messages.countTokens({ model: MODEL, system: 'Be brief.', messages: [{ role: 'user', content: 'How many tokens is this sentence?' }] });
  assert.ok(counted.input_tokens >= 10 && counted.input_tokens < 60, String(counted.input_tokens));
  assert.equal((await mock.requests()).length, 0);
});

test('models.list in Anthropic shape, paged by the SDK, with the account own models', async () => {
  const { mock } = servers;
  await mock.setModels(['claude-haiku-4-5', 'llama3.1-70b']);
  const models = [];
  for await (const model of client().models.list()) models.push(model);
  const ids = models.map((model) => model.id);
  assert.ok(ids.includes('claude-haiku-4-5') && ids.includes('llama3.1-70b'), ids.join());
  assert.ok(models.every((model) => model.type === 'model' && model.created_at));
  const [listing] = await mock.requests();
  assert.match(listing.path, /\/api\/v2\/cortex\/models$/);
  assert.equal(listing.headers.authorization, 'Bearer tok');
});

test('messages.parse with a zod schema: the format goes up as response_format, the answer comes back parsed', async () => {
  const { mock } = servers;
  const { zodOutputFormat } = requireClient('@anthropic-ai/sdk/helpers/zod');
  const { z } = requireClient('zod');
  const Primes = z.object({ primes: z.array(z.number()) });
  await mock.script({ events: [textChunk('{"primes":'), textChunk('[2,3,5]}'), finishChunk('stop')] });
  const message = await client().messages.parse({
    model: MODEL, max_tokens: 256, messages: [{ role: 'user', content: 'The first 3 primes?' }],
    output_config: { format: zodOutputFormat(Primes) },
  });
  assert.deepEqual(message.parsed_output, { primes: [2, 3, 5] });
  const [body] = await upstreamBodies();
  assert.equal(body.response_format.type, 'json');
  assert.deepEqual(body.response_format.schema.properties.primes, { type: 'array', items: { type: 'number' } });
});

test('a stop sequence split across stream pieces, and one tool use when parallel use is off', async () => {
  const { mock } = servers;
  await mock.script({ events: [textChunk('Thought: check\nObs'), textChunk('ervation: 42'), textChunk(' and on'), finishChunk('stop')] });
  const stream = client().messages.stream({ model: MODEL, max_tokens: 256, stop_sequences: ['\nObservation:'], messages: [{ role: 'user', content: 'Go' }] });
  const final = await stream.finalMessage();
  assert.deepEqual(final.content, [{ type: 'text', text: 'Thought: check' }]);
  assert.equal(final.stop_reason, 'stop_sequence');
  assert.equal(final.stop_sequence, '\nObservation:');

  const tools = [{ name: 'read', input_schema: { type: 'object', properties: { path: { type: 'string' } } } }];
  await mock.script({ events: [toolOpen('toolu_a', 'read'), toolInput('{"path":"a"}'), toolOpen('toolu_b', 'read'), toolInput('{"path":"b"}'), finishChunk('tool_calls')] });
  const message = await client().messages.create({
    model: MODEL, max_tokens: 256, tools, tool_choice: { type: 'auto', disable_parallel_tool_use: true },
    messages: [{ role: 'user', content: 'Read a and b' }],
  });
  assert.deepEqual(message.content, [{ type: 'tool_use', id: 'toolu_a', name: 'read', input: { path: 'a' } }]);
  assert.equal(message.stop_reason, 'tool_use');
  assert.equal((await upstreamBodies()).length, 2);
});

test('models.retrieve, and the request id the SDK reports', async () => {
  const model = await client().models.retrieve('claude-haiku-4-5-20251001');
  assert.equal(model.id, 'claude-haiku-4-5-20251001');
  const { mock } = servers;
  await mock.script({ events: [textChunk('ok')], headers: { 'X-Snowflake-Request-ID': 'sf-77' } });
  const { response } = await client().messages.create({ model: MODEL, max_tokens: 10, messages: [{ role: 'user', content: 'hi' }] }).withResponse();
  assert.equal(response.headers.get('request-id'), 'sf-77');
});
