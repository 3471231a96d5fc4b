// POST /v1/responses through the real binary against the mock upstream.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { CHAT_COMPLETIONS, Gateway, MESSAGES, MockCortex, textChunk, toolOpen, toolInput, usageChunk } from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };

let mock;
let gateway;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});
beforeEach(() => mock.reset());

function responses(body, headers = AUTH) {
  return fetch(`${gateway.base}/v1/responses`, { method: 'POST', headers, body: JSON.stringify(body) });
}

function events(text) {
  return text.trim().split('\n\n').map((block) => {
    const [eventLine, dataLine] = block.split('\n');
    assert.ok(eventLine.startsWith('event: ') && dataLine.startsWith('data: '), block);
    const data = JSON.parse(dataLine.slice(6));
    assert.equal(data.type, eventLine.slice(7));
    return data;
  });
}

const input = [{ type: 'message', role: 'user', content: 'hi' }];

test('streamed text with usage, numbered without gaps', async () => {
  await mock.script({ events: [textChunk('Hello <'), textChunk('world'), usageChunk(9, 2)] });
  const reply = await responses({ model: 'gpt-5', stream: true, input });
  assert.equal(reply.status, 200);
  assert.equal(reply.headers.get('content-type'), 'text/event-stream');
  const text = await reply.text();
  assert.match(text, /"delta":"Hello \\u003c"/);
  const list = events(text);
  assert.deepEqual(list.map((e) => e.sequence_number), list.map((_, i) => i));
  assert.deepEqual(list.map((e) => e.type).slice(6, 8), ['response.output_text.delta', 'response.output_text.delta']);
  const completed = list.at(-1).response;
  assert.equal(completed.model, 'gpt-5');
  assert.equal(completed.output[1].content[0].text, 'Hello <world');
  assert.deepEqual(completed.usage, {
    input_tokens: 9, input_tokens_details: { cached_tokens: 0 }, output_tokens: 2,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 11,
  });
  const [sent] = await mock.requests();
  assert.equal(sent.headers.accept, 'text/event-stream');
  assert.equal(sent.body, '{"model":"openai-gpt-5","messages":[{"role":"user","content":"hi"}],"max_tokens":16384}');
});

test('an empty upstream stream has no message item, and a warning', async () => {
  const mark = await gateway.mark();
  await mock.script({ events: [] });
  const list = events(await (await responses({ model: 'gpt-5', stream: true, input })).text());
  assert.deepEqual(list.map((e) => e.type), [
    'response.created', 'response.in_progress', 'response.output_item.added', 'response.output_item.done', 'response.completed',
  ]);
  assert.deepEqual(list.at(-1).response.output.map((item) => item.type), ['reasoning']);
  await gateway.waitForLog(/Warning: No content or tool calls in response\n/, mark);
});

test('text plus two tool calls, and a failing stream', async () => {
  await mock.script({
    events: [textChunk('Running.'), toolOpen('t1', 'shell'), toolInput('{"cmd":["ls"]}'), toolOpen('t2', 'apply_patch'), usageChunk()],
  });
  const list = events(await (await responses({
    model: 'gpt-5', stream: true, input, tools: [{ type: 'function', name: 'shell' }, { type: 'function', name: 'apply_patch' }, { type: 'web_search' }],
  })).text());
  const calls = list.filter((e) => e.item?.type === 'function_call');
  assert.deepEqual(calls.map((e) => [e.type, e.output_index, e.item.name, e.item.arguments]), [
    ['response.output_item.added', 2, 'shell', ''], ['response.output_item.done', 2, 'shell', '{"cmd":["ls"]}'],
    ['response.output_item.added', 3, 'apply_patch', ''], ['response.output_item.done', 3, 'apply_patch', '{}'],
  ]);
  assert.equal(list.at(-1).response.output.length, 4);
  const sent = JSON.parse((await mock.requests())[0].body);
  assert.deepEqual(sent.tools.map((t) => t.tool_spec.name), ['shell', 'apply_patch']);

  await mock.script({ events: [textChunk('half'), textChunk('lost')], breakAfter: 1 });
  const failed = events(await (await responses({ model: 'gpt-5', stream: true, input })).text());
  assert.equal(failed.at(-1).type, 'response.failed');
  assert.equal(failed.at(-1).response.output[1].content[0].text, 'half');
});

test('non-streamed replies from both upstream forms', async () => {
  await mock.script({ body: JSON.stringify({ choices: [{ message: { content: 'From a document' } }], usage: { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 } }) });
  let reply = await responses({ model: 'claude-sonnet-4-5-20250929', input });
  assert.equal(reply.status, 200);
  let body = await reply.json();
  assert.equal(body.status, 'completed');
  assert.equal(body.model, 'claude-sonnet-4-5-20250929');
  assert.equal(body.output[1].content[0].text, 'From a document');
  assert.equal(body.usage.total_tokens, 3);
  // The chat completions endpoint is always asked for a stream.
  assert.equal((await mock.requests())[0].headers.accept, CHAT_COMPLETIONS || MESSAGES ? 'text/event-stream' : 'application/json');

  await mock.script({ events: [textChunk('From '), textChunk('a stream'), toolOpen('t1', 'shell'), toolInput('{}')] });
  body = await (await responses({ model: 'gpt-5', input, tools: [{ type: 'function', name: 'shell' }] })).json();
  assert.equal(body.output[1].content[0].text, 'From a stream');
  assert.equal(body.output[2].type, 'function_call');
  assert.equal(body.output[2].name, 'shell');
});

test('refusals and upstream statuses', async () => {
  const envelope = (message, type, code) => JSON.stringify({ error: { message, type, code } });
  let reply = await responses({ model: 'gpt-5', input: 7 });
  assert.equal(reply.status, 500);
  assert.equal(await reply.text(), envelope('Invalid request body', 'invalid_request_error', 'BAD_REQUEST'));
  reply = await responses({ model: 'gpt-5', input, tools: [{ type: 'function', function: { description: 'no name' } }] });
  assert.equal(reply.status, 500);
  assert.equal(await reply.text(), envelope("Invalid tools format: invalid tools format: each tool must be an object with type 'function' and a function.name property", 'invalid_request_error', 'REQUEST_ERROR'));
  // Nothing to send: refused, never sent upstream empty.
  for (const empty of [[], [{ type: 'reasoning', summary: [] }], [{ role: 'assistant', content: '' }]]) {
    reply = await responses({ model: 'gpt-5', input: empty });
    assert.equal(reply.status, 400);
    assert.equal(await reply.text(), envelope('The request has no input messages', 'invalid_request_error', 'BAD_REQUEST'));
  }
  assert.deepEqual(await mock.requests(), []);
  for (const [status, type] of [[400, 'invalid_request_error'], [401, 'server_error'], [503, 'server_error']]) {
    await mock.script({ status, body: 'upstream says no' });
    reply = await responses({ model: 'gpt-5', stream: true, input });
    assert.equal(reply.status, status);
    assert.equal(await reply.text(), envelope('upstream says no', type, 'API_ERROR'));
  }
});

test('the short forms of input, instructions and a forced tool reach the upstream', async () => {
  const tools = [{ type: 'function', name: 'lookup', parameters: { type: 'object', properties: {} } }];
  const cases = [
    [{ input: 'What is 2+2?', instructions: 'Be brief.' },
      [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'What is 2+2?' }]],
    [{ input: [{ role: 'developer', content: 'Use tools.' }, { role: 'user', content: 'hi' }], instructions: 'Be brief.' },
      [{ role: 'system', content: 'Be brief.\n\nUse tools.' }, { role: 'user', content: 'hi' }]],
    [{ input: [{ role: 'user', content: [{ type: 'input_text', text: 'hi' }] }], tools, tool_choice: { type: 'function', name: 'lookup' } },
      [{ role: 'user', content: 'hi' }], { type: 'tool', name: ['lookup'] }],
  ];
  for (const [request, messages, toolChoice] of cases) {
    mock.reset();
    await mock.script({ events: [textChunk('ok')] });
    const reply = await responses({ model: 'gpt-5', ...request });
    assert.equal(reply.status, 200);
    const body = await reply.json();
    assert.equal(body.instructions, request.instructions ?? null);
    const sent = JSON.parse((await mock.requests())[0].body);
    assert.deepEqual(sent.messages, messages);
    if (toolChoice) assert.deepEqual(sent.tool_choice, toolChoice);
  }
});
