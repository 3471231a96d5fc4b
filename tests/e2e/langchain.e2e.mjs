// LangChain's ChatOpenAI against the gateway, with and without `useResponsesApi`. Each test also
// checks what reached the upstream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';
import { withMockAndGateway } from '../integration/lib/harness.mjs';
import { assertCarriesUserText, assertRoundTrip, requireClient } from './upstream.mjs';

const { ChatOpenAI } = requireClient('@langchain/openai');
const { HumanMessage, SystemMessage } = requireClient('@langchain/core/messages');
const { tool } = requireClient('@langchain/core/tools');
const { z } = requireClient('zod');

const servers = withMockAndGateway();

const weather = tool(async ({ city }) => `sunny in ${city}`, {
  name: 'weather', description: 'Current weather of a city', schema: z.object({ city: z.string() }),
});

function models() {
  return [true, false].map((useResponsesApi) => [
    useResponsesApi ? 'responses' : 'chat',
    new ChatOpenAI({ model: 'gpt-5', apiKey: 'acme:secret', configuration: { baseURL: `${servers.gateway.base}/v1` }, useResponsesApi, maxRetries: 0 }),
  ]);
}

// A message's text whether content is a string or a list of parts.
function textOf(message) {
  if (typeof message.content === 'string') return message.content;
  return message.content.filter((part) => part.type === 'text').map((part) => part.text).join('');
}

test('invoke and stream', async () => {
  for (const [route, model] of models()) {
    servers.mock.reset();
    await servers.mock.script({ events: [textChunk('Hello'), usageChunk(3, 1)] });
    const reply = await model.invoke([new SystemMessage('Be brief.'), new HumanMessage('Say hello')]);
    assert.equal(textOf(reply), 'Hello', route);
    assert.equal(reply.usage_metadata.input_tokens, 3, route);

    await servers.mock.script({ events: [textChunk('Hel'), textChunk('lo'), usageChunk()] });
    let whole;
    for await (const chunk of await model.stream('Say hello')) whole = whole ? whole.concat(chunk) : chunk;
    assert.equal(textOf(whole), 'Hello', route);

    const sent = await servers.mock.requests();
    assertCarriesUserText(sent, 'Say hello');
    assert.deepEqual(JSON.parse(sent[0].body).messages[0], { role: 'system', content: 'Be brief.' }, route);
  }
});

test('bindTools round trip, invoked and streamed', async () => {
  for (const [route, model] of models()) {
    const bound = model.bindTools([weather]);
    for (const streamed of [false, true]) {
      servers.mock.reset();
      await servers.mock.script({ events: [toolOpen('t1', 'weather'), toolInput('{"city":'), toolInput('"Paris"}'), usageChunk()] });
      const messages = [new HumanMessage('Weather in Paris?')];
      let asked;
      if (streamed) {
        for await (const chunk of await bound.stream(messages)) asked = asked ? asked.concat(chunk) : chunk;
      } else {
        asked = await bound.invoke(messages);
      }
      const label = `${route} streamed=${streamed}`;
      assert.equal(asked.tool_calls.length, 1, label);
      assert.deepEqual(asked.tool_calls[0].args, { city: 'Paris' }, label);
      messages.push(asked);
      messages.push(await weather.invoke(asked.tool_calls[0]));

      await servers.mock.script({ events: [textChunk('Sunny in Paris.'), usageChunk()] });
      assert.equal(textOf(await bound.invoke(messages)), 'Sunny in Paris.', label);
      const sent = await servers.mock.requests();
      assertCarriesUserText(sent, 'Weather in Paris?');
      assertRoundTrip(sent[1], { user: 'Weather in Paris?', tool: 'weather', input: { city: 'Paris' }, result: 'sunny in Paris' });
    }
  }
});

test('withStructuredOutput', async () => {
  for (const [route, model] of models()) {
    servers.mock.reset();
    await servers.mock.script({ events: [textChunk('{"name":"Ada","born":1815}'), usageChunk()] });
    const person = await model.withStructuredOutput(z.object({ name: z.string(), born: z.number() })).invoke('Who wrote the first program?');
    assert.deepEqual(person, { name: 'Ada', born: 1815 }, route);
    assertCarriesUserText(await servers.mock.requests(), 'Who wrote the first program?');
  }
});
