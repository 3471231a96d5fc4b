// The official OpenAI Node SDK's responses API against the gateway and the mock upstream.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Gateway, MockCortex, textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';

const require = createRequire(path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', 'noop.js'));
const { OpenAI } = require('openai');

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

const shell = { type: 'function', name: 'shell', parameters: { type: 'object', properties: { command: { type: 'array', items: { type: 'string' } } } } };

test('responses.create, not streamed', async () => {
  await mock.script({ events: [textChunk('Plain '), textChunk('answer'), usageChunk(4, 2)] });
  const response = await client.responses.create({ model: 'gpt-5', input: [{ type: 'message', role: 'user', content: 'hi' }] });
  assert.equal(response.status, 'completed');
  assert.equal(response.output_text, 'Plain answer');
  assert.equal(response.usage.total_tokens, 6);
});

test('responses.create streamed: the raw events', async () => {
  await mock.script({ events: [textChunk('Str'), textChunk('eamed'), usageChunk()] });
  const stream = await client.responses.create({ model: 'gpt-5', stream: true, input: [{ type: 'message', role: 'user', content: 'hi' }] });
  let text = '';
  let last;
  for await (const event of stream) {
    if (event.type === 'response.output_text.delta') text += event.delta;
    last = event;
  }
  assert.equal(text, 'Streamed');
  assert.equal(last.type, 'response.completed');
});

test('responses.stream() and finalResponse() keep text and function calls; an agent round trip', async () => {
  await mock.script({ events: [textChunk('Listing files.'), toolOpen('t1', 'shell'), toolInput('{"command":'), toolInput('["ls"]}'), usageChunk()] });
  const input = [{ type: 'message', role: 'user', content: 'What is here?' }];
  const stream = client.responses.stream({ model: 'gpt-5', input, tools: [shell, { type: 'web_search' }] });
  const first = await stream.finalResponse();
  assert.equal(first.output_text, 'Listing files.');
  const calls = first.output.filter((item) => item.type === 'function_call');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].name, 'shell');
  assert.equal(calls[0].arguments, '{"command":["ls"]}');

  await mock.script({ events: [textChunk('Two files.'), usageChunk()] });
  const second = await client.responses.create({
    model: 'gpt-5', tools: [shell],
    input: [...input, { type: 'function_call', call_id: calls[0].call_id, name: 'shell', arguments: calls[0].arguments },
      { type: 'function_call_output', call_id: calls[0].call_id, output: 'a.txt\nb.txt' }],
  });
  assert.equal(second.output_text, 'Two files.');
  const sent = JSON.parse((await mock.requests())[1].body);
  assert.deepEqual(sent.messages.map((m) => m.role), ['user', 'assistant', 'user']);
  assert.equal(sent.messages[1].content_list[0].tool_use.name, 'shell');
  assert.deepEqual(sent.messages[1].content_list[0].tool_use.input, { command: ['ls'] });
  assert.equal(sent.messages[2].content_list[0].tool_results.content[0].text, 'a.txt\nb.txt');
});

test('responses.parse with a string input and with untyped messages', async () => {
  const { zodTextFormat } = require('openai/helpers/zod');
  const { z } = require('zod');
  const format = zodTextFormat(z.object({ name: z.string(), born: z.number() }), 'person');
  const inputs = [
    'Who wrote the first program?',
    [{ role: 'system', content: 'Answer in JSON.' }, { role: 'user', content: 'Who wrote the first program?' }],
  ];
  for (const input of inputs) {
    mock.reset();
    await mock.script({ events: [textChunk('{"name":"Ada",'), textChunk('"born":1815}'), usageChunk()] });
    const parsed = await client.responses.parse({ model: 'gpt-5', input, instructions: 'Be exact.', text: { format } });
    assert.deepEqual(parsed.output_parsed, { name: 'Ada', born: 1815 });
    assert.equal(parsed.instructions, 'Be exact.');
    const [sent] = await mock.requests();
    const messages = JSON.parse(sent.body).messages;
    assert.equal(messages[0].role, 'system');
    assert.match(messages[0].content, /^Be exact\./);
    assert.deepEqual(messages.at(-1), { role: 'user', content: 'Who wrote the first program?' });
    const schema = JSON.parse(sent.body).response_format.schema;
    assert.deepEqual(Object.keys(schema.properties), ['name', 'born']);
    assert.equal(schema.additionalProperties, false);
  }
});
