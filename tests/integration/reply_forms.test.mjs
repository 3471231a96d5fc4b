// Every reply form the upstream's documents show, through the real binary: why an answer ended,
// tool calls in the guide's form, and calls a client said "none" to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CHAT_COMPLETIONS, MESSAGES, finishChunk, guideToolInput, guideToolOpen, textChunk, toolInput, toolOpen, until, upstreamOf, usageChunk } from './lib/gateway.mjs';
import { withMockAndGateway } from './lib/harness.mjs';

const servers = withMockAndGateway();
const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };

async function post(route, body) {
  const reply = await fetch(`${servers.gateway.base}/v1/${route}`, { method: 'POST', headers: AUTH, body: JSON.stringify(body) });
  assert.equal(reply.status, 200);
  return reply.text();
}
const chatFrames = (text) => text.split('\n\n').filter((frame) => frame.startsWith('data: {')).map((frame) => JSON.parse(frame.slice(6)));
const responseEvents = (text) => text.trim().split('\n\n').map((block) => {
  const [event, data] = block.split('\n');
  return { type: event.slice(7), data: JSON.parse(data.slice(6)) };
});
const tools = [{ type: 'function', function: { name: 'get', parameters: { type: 'object', properties: { a: { type: 'integer' } } } } }];
const flatTools = [{ type: 'function', name: 'get', parameters: { type: 'object', properties: { a: { type: 'integer' } } } }];

test('an answer the upstream cut short looks cut on both routes, streamed and not', async () => {
  for (const [upstream, chatReason, incompleteReason] of [['length', 'length', 'max_output_tokens'], ['content_filter', 'content_filter', 'content_filter']]) {
    const events = [textChunk('Half an'), finishChunk(upstream), usageChunk()];
    await servers.mock.script({ events });
    const whole = JSON.parse(await post('chat/completions', { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] }));
    assert.equal(whole.choices[0].finish_reason, chatReason);
    await servers.mock.script({ events });
    const frames = chatFrames(await post('chat/completions', { model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] }));
    const reasons = frames.map((frame) => frame.choices[0].finish_reason).filter(Boolean);
    assert.deepEqual([...new Set(reasons)], [chatReason], 'no finish chunk says "stop"');

    await servers.mock.script({ events });
    const response = JSON.parse(await post('responses', { model: 'gpt-5', input: 'hi' }));
    assert.equal(response.status, 'incomplete');
    assert.deepEqual(response.incomplete_details, { reason: incompleteReason });
    await servers.mock.script({ events });
    const streamed = responseEvents(await post('responses', { model: 'gpt-5', stream: true, input: 'hi' }));
    assert.equal(streamed.at(-1).type, 'response.incomplete');
    assert.equal(streamed.at(-1).data.response.status, 'incomplete');
    assert.deepEqual(streamed.at(-1).data.response.incomplete_details, { reason: incompleteReason });
  }
});

test('tool calls in the guide\'s content_list form', async () => {
  const events = [guideToolOpen('t1', 'get'), guideToolInput('{"a":'), guideToolInput('12345678901234567890}'), usageChunk()];
  await servers.mock.script({ events });
  const whole = JSON.parse(await post('chat/completions', { model: 'claude-sonnet-4-5', messages: [{ role: 'user', content: 'hi' }], tools }));
  assert.deepEqual(whole.choices[0].message.tool_calls.map((call) => [call.id, call.function.name, call.function.arguments]),
    [['t1', 'get', '{"a":12345678901234567890}']]);
  assert.equal(whole.choices[0].finish_reason, 'tool_calls');
  await servers.mock.script({ events });
  const streamed = responseEvents(await post('responses', { model: 'claude-sonnet-4-5', stream: true, input: 'hi', tools: flatTools }));
  const call = streamed.at(-1).data.response.output.find((item) => item.type === 'function_call');
  assert.equal(call.arguments, '{"a":12345678901234567890}');
});

test('a call the client said "none" to is left out, and logged', async () => {
  const events = [textChunk('I would call it.'), toolOpen('t1', 'get'), toolInput('{}'), usageChunk()];
  const mark = await servers.gateway.mark();
  await servers.mock.script({ events });
  const whole = JSON.parse(await post('chat/completions', { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }], tools, tool_choice: 'none' }));
  assert.equal(whole.choices[0].message.tool_calls, undefined);
  assert.equal(whole.choices[0].finish_reason, 'stop');
  assert.equal(whole.choices[0].message.content, 'I would call it.');
  await servers.mock.script({ events });
  const frames = chatFrames(await post('chat/completions', { model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }], tools, tool_choice: 'none' }));
  assert.ok(frames.every((frame) => frame.choices[0].delta.tool_calls === undefined));
  await servers.mock.script({ events });
  const streamed = responseEvents(await post('responses', { model: 'gpt-5', stream: true, input: 'hi', tools: flatTools, tool_choice: 'none' }));
  assert.ok(streamed.at(-1).data.response.output.every((item) => item.type !== 'function_call'));
  await servers.gateway.waitForLog(/\[acme\] Left out 1 tool call\(s\) of the reply: the request's tool_choice is none/, mark);
  const sent = await servers.mock.requests();
  assert.ok(sent.every((request) => !('tool_choice' in JSON.parse(request.body))));
});

test('a client that asked for one tool call at a time gets the first, on every route, streamed and whole', async () => {
  // The upstream has no such switch and answers with two calls.
  const events = [toolOpen('t1', 'get'), toolInput('{"a":1}'), toolOpen('t2', 'get'), toolInput('{"a":2}'), finishChunk('tool_calls')];
  const chat = { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }], tools, parallel_tool_calls: false };
  const responses = { model: 'gpt-5', input: 'hi', tools: flatTools, parallel_tool_calls: false };
  const messages = {
    model: 'claude-sonnet-4-5', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }],
    tools: [{ name: 'get', input_schema: tools[0].function.parameters }], tool_choice: { type: 'auto', disable_parallel_tool_use: true },
  };
  const mark = await servers.gateway.mark();
  const calls = {};
  for (const stream of [false, true]) {
    await servers.mock.script({ events });
    const chatText = await post('chat/completions', { ...chat, stream });
    calls[`chat ${stream}`] = stream
      ? chatFrames(chatText).flatMap((frame) => frame.choices[0]?.delta.tool_calls ?? []).reduce((all, piece) => {
        all[piece.index] = (all[piece.index] ?? '') + piece.function.arguments;
        return all;
      }, [])
      : JSON.parse(chatText).choices[0].message.tool_calls.map((call) => call.function.arguments);
    await servers.mock.script({ events });
    const responsesText = await post('responses', { ...responses, stream });
    const response = stream ? responseEvents(responsesText).at(-1).data.response : JSON.parse(responsesText);
    calls[`responses ${stream}`] = response.output.filter((item) => item.type === 'function_call').map((item) => item.arguments);
    await servers.mock.script({ events });
    const messagesText = await post('messages', { ...messages, stream });
    calls[`messages ${stream}`] = stream
      ? responseEvents(messagesText).filter((e) => e.type === 'content_block_delta').map((e) => e.data.delta.partial_json)
      : JSON.parse(messagesText).content.filter((block) => block.type === 'tool_use').map((block) => JSON.stringify(block.input));
  }
  for (const [route, got] of Object.entries(calls)) assert.deepEqual(got, ['{"a":1}'], route);
  await servers.gateway.waitForLog(/\[acme\] Left out 1 tool call\(s\) of the reply: the request asked for one tool call at a time/, mark);
});

test('stop sequences, honoured by the service: the answer ends at the first, even split across pieces, and so does the upstream call', async () => {
  const events = [textChunk('Thought: look it up\nObs'), textChunk('ervation: sunny\nThought: done'), ...Array.from({ length: 20 }, () => textChunk(' more')), finishChunk('stop')];
  const chat = { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }], stop: ['\nObservation:', 'never'] };
  const messages = { model: 'claude-sonnet-4-5', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }], stop_sequences: ['\nObservation:'] };
  for (const stream of [false, true]) {
    await servers.mock.script({ events, delayMs: stream ? 100 : 0 });
    const chatText = await post('chat/completions', { ...chat, stream });
    if (stream) {
      const frames = chatFrames(chatText);
      assert.equal(frames.map((frame) => frame.choices[0].delta.content ?? '').join(''), 'Thought: look it up');
      assert.deepEqual(frames.map((frame) => frame.choices[0].finish_reason).filter(Boolean), ['stop']);
    } else {
      const choice = JSON.parse(chatText).choices[0];
      assert.equal(choice.message.content, 'Thought: look it up');
      assert.equal(choice.finish_reason, 'stop');
    }
    await servers.mock.script({ events, delayMs: stream ? 100 : 0 });
    const messagesText = await post('messages', { ...messages, stream });
    if (stream) {
      const list = responseEvents(messagesText);
      assert.equal(list.filter((e) => e.type === 'content_block_delta').map((e) => e.data.delta.text).join(''), 'Thought: look it up');
      assert.deepEqual(list.find((e) => e.type === 'message_delta').data.delta, { stop_reason: 'stop_sequence', stop_sequence: '\nObservation:' });
      assert.equal(list.at(-1).type, 'message_stop');
    } else {
      const message = JSON.parse(messagesText);
      assert.deepEqual(message.content, [{ type: 'text', text: 'Thought: look it up' }]);
      assert.equal(message.stop_reason, 'stop_sequence');
      assert.equal(message.stop_sequence, '\nObservation:');
    }
  }
  // The streamed calls ended at the match, long before the upstream's 20 more pieces (the Messages
  // endpoint, which takes the sequences, ends its own).
  const early = MESSAGES ? 1 : 2;
  await until(async () => (await servers.mock.state()).closedEarly === early, { what: 'the streamed upstream calls closed early' });

  // Without a match the text held back while it could begin a sequence still arrives.
  await servers.mock.script({ events: [textChunk('ends with Obs'), finishChunk('stop')] });
  const frames = chatFrames(await post('chat/completions', { ...chat, stream: true }));
  assert.equal(frames.map((frame) => frame.choices[0].delta.content ?? '').join(''), 'ends with Obs');
  await servers.mock.script({ events: [textChunk('ends with\nObs')] });
  const list = responseEvents(await post('messages', { ...messages, stream: true }));
  assert.equal(list.filter((e) => e.type === 'content_block_delta').map((e) => e.data.delta.text).join(''), 'ends with\nObs');
  assert.equal(list.find((e) => e.type === 'message_delta').data.delta.stop_reason, 'end_turn');
});

test('a body that ends without a finish and without the end marker: cut on the chat completions endpoint, on every route', async () => {
  const mark = await servers.gateway.mark();
  const bodies = {
    'chat/completions': { model: 'gpt-5', messages: [{ role: 'user', content: 'hi' }] },
    responses: { model: 'gpt-5', input: 'hi' },
    messages: { model: 'claude-sonnet-4-5', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] },
  };
  // That endpoint ends every complete stream with both, and the Messages endpoint's streams end
  // with message_stop; inference:complete is read as it ends.
  for (const [route, body] of Object.entries(bodies)) {
    for (const stream of [true, false]) {
      const upstream = upstreamOf(body.model === 'gpt-5' ? 'openai-gpt-5' : body.model);
      // (A Messages client's whole reply from the Messages endpoint is one document.)
      const cut = upstream === 'chat' || (upstream === 'messages' && stream);
      await servers.mock.script({ events: [textChunk('Half an')], done: false });
      const reply = await fetch(`${servers.gateway.base}/v1/${route}`, {
        method: 'POST', headers: { ...AUTH, 'anthropic-version': '2023-06-01' }, body: JSON.stringify({ ...body, stream }),
      });
      const text = await reply.text();
      const name = `${route}, ${stream ? 'streamed' : 'whole'}`;
      if (!stream) {
        assert.equal(reply.status, cut ? 500 : 200, `${name}: ${text}`);
        continue;
      }
      const ending = route === 'chat/completions'
        ? (cut ? /"error":\{[^\n]*\n\ndata: \[DONE\]\n\n$/ : /"finish_reason":"stop"/)
        : route === 'responses'
          ? (cut ? /event: response\.failed\n[^\n]*\n\n$/ : /event: response\.completed\n[^\n]*\n\n$/)
          : (cut ? /event: error\n[^\n]*\n\n$/ : /event: message_stop\n[^\n]*\n\n$/);
      assert.match(text, ending, name);
      if (cut) assert.doesNotMatch(text, /"finish_reason":"stop"|response\.completed|end_turn/, name);
    }
  }
  if (CHAT_COMPLETIONS || MESSAGES) {
    const log = await servers.gateway.waitForLog(/the upstream's stream ended before the answer did/, mark);
    assert.doesNotMatch(log, /completed successfully/);
  }
});

test('a finish frame held for the usage that follows it waits a moment at most', async () => {
  // The usage comes a second and a half after the finish: the client has the finish long before.
  await servers.mock.script({ events: [textChunk('Hi'), finishChunk('stop', 10, 4)], delayMs: 1500 });
  const reply = await fetch(`${servers.gateway.base}/v1/chat/completions`, {
    method: 'POST', headers: AUTH,
    body: JSON.stringify({ model: 'gpt-5', stream: true, stream_options: { include_usage: true }, messages: [{ role: 'user', content: 'hi' }] }),
  });
  const reader = reply.body.getReader();
  let text = '';
  let finishedAt = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    text += Buffer.from(value).toString();
    if (!finishedAt && /"finish_reason":"stop"/.test(text)) finishedAt = Date.now();
  }
  const endedAt = Date.now();
  assert.ok(finishedAt > 0, text);
  if (CHAT_COMPLETIONS) assert.ok(endedAt - finishedAt > 1000, `the finish came ${endedAt - finishedAt} ms before the end`);
  // The usage still reaches the chunk the client asked for.
  const last = chatFrames(text).at(-1);
  assert.deepEqual(last.choices, []);
  assert.equal(last.usage.total_tokens, 14);
});
