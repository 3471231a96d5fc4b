// Embeddings through the gateway with the official OpenAI SDK (base64 by default, and float) and
// LangChain's OpenAIEmbeddings; each also checks what reached the upstream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withMockAndGateway } from '../integration/lib/harness.mjs';
import { requireClient } from './upstream.mjs';

const { OpenAI } = requireClient('openai');
const { OpenAIEmbeddings } = requireClient('@langchain/openai');

const servers = withMockAndGateway();

// The mock's vectors for these texts, asked of it directly.
async function reference(model, texts) {
  const reply = await fetch(`${servers.mock.base}/api/v2/cortex/inference:embed`, { method: 'POST', headers: { Authorization: 'Bearer tok' }, body: JSON.stringify({ model, text: texts }) });
  const vectors = (await reply.json()).data.map((entry) => entry.embedding[0]);
  servers.mock.reset();
  return vectors;
}

test('OpenAI SDK: embeddings.create, base64 by default and float', async () => {
  const client = new OpenAI({ baseURL: `${servers.gateway.base}/v1`, apiKey: 'acme:secret', maxRetries: 0 });
  const texts = ['The quick brown fox', 'jumps over the lazy dog'];
  const expected = await reference('snowflake-arctic-embed-m-v1.5', texts);
  for (const encoding of [undefined, 'float']) {
    servers.mock.reset();
    const result = await client.embeddings.create({ model: 'text-embedding-3-small', input: texts, ...(encoding ? { encoding_format: encoding } : {}) });
    assert.equal(result.data.length, 2);
    // The SDK asks for base64 and decodes it to float32; float comes back exactly.
    const round = encoding ? (x) => x : Math.fround;
    assert.deepEqual(result.data.map((entry) => entry.embedding), expected.map((vector) => vector.map(round)));
    assert.equal(result.model, 'text-embedding-3-small');
    const [sent] = await servers.mock.requests();
    assert.deepEqual(JSON.parse(sent.body), { model: 'snowflake-arctic-embed-m-v1.5', text: texts });
  }
});

test('LangChain: embedDocuments and embedQuery', async () => {
  const embeddings = new OpenAIEmbeddings({
    model: 'text-embedding-3-large', apiKey: 'acme:secret', configuration: { baseURL: `${servers.gateway.base}/v1` }, maxRetries: 0,
  });
  const documents = ['first document', 'second document', 'third'];
  const expected = await reference('snowflake-arctic-embed-l-v2.0', [...documents, 'a question']);
  const vectors = await embeddings.embedDocuments(documents);
  const query = await embeddings.embedQuery('a question');
  const close = (a, b) => a.length === b.length && a.every((x, i) => Math.abs(x - b[i]) < 1e-6);
  assert.equal(vectors.length, 3);
  vectors.forEach((vector, i) => assert.ok(close(vector, expected[i]), `document ${i}`));
  assert.ok(close(query, expected[3]));
  const sent = (await servers.mock.requests()).map((request) => JSON.parse(request.body));
  assert.deepEqual(sent.map((body) => body.model), ['snowflake-arctic-embed-l-v2.0', 'snowflake-arctic-embed-l-v2.0']);
  assert.deepEqual(sent.flatMap((body) => body.text), [...documents, 'a question']);
});
