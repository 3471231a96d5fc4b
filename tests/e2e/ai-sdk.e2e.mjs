// The Vercel AI SDK's OpenAI provider against the gateway: `openai(...)` speaks the responses API,
// `openai.chat(...)` chat completions. Each test also checks what reached the upstream.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Gateway, MockCortex, textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';
import { assertCarriesUserText, assertRoundTrip, requireClient } from './upstream.mjs';

const { generateText, streamText, generateObject, tool, stepCountIs } = requireClient('ai');
const { createOpenAI } = requireClient('@ai-sdk/openai');
const { z } = requireClient('zod');

let mock;
let gateway;
let openai;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
  openai = createOpenAI({ baseURL: `${gateway.base}/v1`, apiKey: 'acme:secret' });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});
beforeEach(() => mock.reset());

const weather = tool({
  description: 'Current weather of a city',
  inputSchema: z.object({ city: z.string() }),
  execute: async ({ city }) => `sunny in ${city}`,
});

const models = () => [['responses', openai('gpt-5')], ['chat', openai.chat('gpt-5')]];

test('generateText and streamText: text', async () => {
  for (const [route, model] of models()) {
    mock.reset();
    await mock.script({ events: [textChunk('Hello '), textChunk('there'), usageChunk(5, 2)] });
    const result = await generateText({ model, system: 'Be brief.', prompt: 'Say hello' });
    assert.equal(result.text, 'Hello there', route);
    assert.equal(result.usage.inputTokens, 5, route);

    await mock.script({ events: [textChunk('Streamed '), textChunk('hello'), usageChunk()] });
    let streamed = '';
    for await (const piece of streamText({ model, prompt: 'Say hello' }).textStream) streamed += piece;
    assert.equal(streamed, 'Streamed hello', route);

    const sent = await mock.requests();
    assertCarriesUserText(sent, 'Say hello');
    assert.deepEqual(JSON.parse(sent[0].body).messages[0], { role: 'system', content: 'Be brief.' }, route);
  }
});

test('a tool round trip, generated and streamed', async () => {
  for (const [route, model] of models()) {
    for (const streamed of [false, true]) {
      mock.reset();
      await mock.script({ events: [toolOpen('t1', 'weather'), toolInput('{"city":'), toolInput('"Paris"}'), usageChunk()] });
      await mock.script({ events: [textChunk('Sunny in Paris.'), usageChunk()] });
      const options = { model, prompt: 'Weather in Paris?', tools: { weather }, stopWhen: stepCountIs(3) };
      let text;
      if (streamed) {
        const result = streamText(options);
        text = '';
        for await (const piece of result.textStream) text += piece;
      } else {
        text = (await generateText(options)).text;
      }
      assert.equal(text, 'Sunny in Paris.', `${route} streamed=${streamed}`);
      const sent = await mock.requests();
      assert.equal(sent.length, 2);
      assertCarriesUserText(sent, 'Weather in Paris?');
      assertRoundTrip(sent[1], { user: 'Weather in Paris?', tool: 'weather', input: { city: 'Paris' }, result: 'sunny in Paris' });
    }
  }
});

test('generateObject with a zod schema', async () => {
  for (const [route, model] of models()) {
    mock.reset();
    await mock.script({ events: [textChunk('{"name":"Ada",'), textChunk('"born":1815}'), usageChunk()] });
    const { object } = await generateObject({ model, prompt: 'Who wrote the first program?', schema: z.object({ name: z.string(), born: z.number() }) });
    assert.deepEqual(object, { name: 'Ada', born: 1815 }, route);
    const sent = await mock.requests();
    assertCarriesUserText(sent, 'Who wrote the first program?');
    // The schema reaches the upstream as its structured-output format, key order kept.
    const format = JSON.parse(sent[0].body).response_format;
    assert.equal(format.type, 'json', route);
    assert.deepEqual(Object.keys(format.schema.properties), ['name', 'born'], route);
    assert.deepEqual(format.schema.required, ['name', 'born'], route);
  }
});
