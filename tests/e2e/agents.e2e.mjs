// The OpenAI Agents SDK against the gateway: an agent with one function tool, run streamed and not,
// over the responses API (its default) and over chat completions. Each run also checks what reached
// the upstream.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Gateway, MockCortex, textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';
import { assertCarriesUserText, assertRoundTrip, requireClient } from './upstream.mjs';

const { Agent, run, tool, setDefaultOpenAIClient, setOpenAIAPI, setTracingDisabled } = requireClient('@openai/agents');
const { OpenAI } = requireClient('openai');
const { z } = requireClient('zod');

let mock;
let gateway;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
  setTracingDisabled(true);
  setDefaultOpenAIClient(new OpenAI({ baseURL: `${gateway.base}/v1`, apiKey: 'acme:secret', maxRetries: 0 }));
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});
beforeEach(() => mock.reset());

const weather = tool({
  name: 'weather', description: 'Current weather of a city', parameters: z.object({ city: z.string() }),
  execute: async ({ city }) => `sunny in ${city}`,
});

test('an agent with a function tool, over both APIs, streamed and not', async () => {
  for (const api of ['responses', 'chat_completions']) {
    setOpenAIAPI(api);
    for (const stream of [false, true]) {
      mock.reset();
      await mock.script({ events: [toolOpen('t1', 'weather'), toolInput('{"city":"Paris"}'), usageChunk()] });
      await mock.script({ events: [textChunk('Sunny '), textChunk('in Paris.'), usageChunk()] });
      const agent = new Agent({ name: 'Forecaster', instructions: 'You answer weather questions.', model: 'gpt-5', tools: [weather] });
      const result = await run(agent, 'Weather in Paris?', { stream });
      if (stream) {
        for await (const event of result) void event;
        await result.completed;
      }
      const label = `${api} stream=${stream}`;
      assert.equal(result.finalOutput, 'Sunny in Paris.', label);
      const sent = await mock.requests();
      assert.equal(sent.length, 2, label);
      assertCarriesUserText(sent, 'Weather in Paris?');
      for (const request of sent) {
        assert.deepEqual(JSON.parse(request.body).messages[0], { role: 'system', content: 'You answer weather questions.' }, label);
      }
      assertRoundTrip(sent[1], { user: 'Weather in Paris?', tool: 'weather', input: { city: 'Paris' }, result: 'sunny in Paris' });
    }
  }
});
