// POST /v1/embeddings and the account's model list, through the binary against the mock upstream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withMockAndGateway } from './lib/harness.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };
const envelope = (message, type, code) => JSON.stringify({ error: { message, type, code } });

const servers = withMockAndGateway();

function embeddings(body, headers = AUTH) {
  return fetch(`${servers.gateway.base}/v1/embeddings`, { method: 'POST', headers, body: JSON.stringify(body) });
}

// What the mock upstream answers for these texts, asked directly.
async function reference(model, texts) {
  const reply = await fetch(`${servers.mock.base}/api/v2/cortex/inference:embed`, { method: 'POST', headers: { Authorization: 'Bearer tok' }, body: JSON.stringify({ model, text: texts }) });
  return (await reply.json()).data.map((entry) => entry.embedding[0]);
}

test('float and base64 vectors, in input order, from mapped and unmapped models', async () => {
  const texts = ['first text', 'second', 'first text'];
  const expected = await reference('snowflake-arctic-embed-m-v1.5', texts);
  servers.mock.reset();
  const reply = await embeddings({ model: 'text-embedding-3-small', input: texts });
  assert.equal(reply.status, 200);
  const body = await reply.json();
  assert.equal(body.object, 'list');
  assert.equal(body.model, 'text-embedding-3-small');
  assert.deepEqual(body.data.map((entry) => [entry.object, entry.index]), [['embedding', 0], ['embedding', 1], ['embedding', 2]]);
  assert.deepEqual(body.data.map((entry) => entry.embedding), expected);
  assert.equal(body.data[0].embedding.length, 768);
  assert.deepEqual(body.usage, { prompt_tokens: 5, total_tokens: 5 });
  const [sent] = await servers.mock.requests();
  assert.match(sent.path, /\/api\/v2\/cortex\/inference:embed$/);
  assert.equal(sent.body, JSON.stringify({ model: 'snowflake-arctic-embed-m-v1.5', text: texts }));
  assert.equal(sent.headers.authorization, 'Bearer tok');

  const encoded = await (await embeddings({ model: 'text-embedding-3-large', input: 'one string', encoding_format: 'base64' })).json();
  const [large] = await reference('snowflake-arctic-embed-l-v2.0', ['one string']);
  const bytes = Buffer.from(encoded.data[0].embedding, 'base64');
  assert.equal(bytes.length, 1024 * 4);
  const floats = Array.from({ length: 1024 }, (_, i) => bytes.readFloatLE(i * 4));
  assert.deepEqual(floats, large.map(Math.fround));

  // A name the map does not hold goes unchanged; its size is checked against the reply.
  const other = await (await embeddings({ model: 'my-embedder', input: ['x'], encoding_format: 'float', user: 'u1', dimensions: 8 })).json();
  assert.deepEqual(other.data[0].embedding, (await reference('my-embedder', ['x']))[0]);
});

test('large batches are split at the upstream\'s 1,280 texts a call, sent at once and joined in order', async () => {
  const texts = Array.from({ length: 2000 }, (_, i) => `text number ${i}`);
  const reply = await (await embeddings({ model: 'snowflake-arctic-embed-m', input: texts })).json();
  const sent = await servers.mock.requests();
  assert.deepEqual(sent.map((request) => JSON.parse(request.body).text.length), [1280, 720]);
  assert.deepEqual(sent.flatMap((request) => JSON.parse(request.body).text), texts);
  assert.equal(reply.data.length, 2000);
  assert.deepEqual(reply.data.map((entry) => entry.index), texts.map((_, i) => i));
  const expected = await reference('snowflake-arctic-embed-m', [texts[0], texts[1999]]);
  assert.deepEqual([reply.data[0].embedding, reply.data[1999].embedding], expected);
});

test('refusals and upstream failures', async () => {
  const bad = (message) => envelope(message, 'invalid_request_error', 'BAD_REQUEST');
  const cases = [
    [{ model: 'text-embedding-3-small', input: [[1, 2, 3]] }, bad('Token-id input is not supported: send the texts as strings')],
    [{ model: 'text-embedding-3-small', input: [1, 2] }, bad('Token-id input is not supported: send the texts as strings')],
    [{ model: 'text-embedding-3-small', input: [] }, bad("'input' must not be empty")],
    [{ model: 'text-embedding-3-small' }, bad("'input' is required")],
    [{ input: 'x' }, bad("'model' is required")],
    [{ model: 'text-embedding-3-small', input: 'x', encoding_format: 'int8' }, bad("'encoding_format' must be \"float\" or \"base64\"")],
    [{ model: 'text-embedding-3-small', input: 'x', dimensions: 256 }, bad("'dimensions' must be 768 for text-embedding-3-small: the upstream cannot shorten its vectors")],
    [{ model: 'text-embedding-3-small', input: Array(2049).fill('x') }, bad('Too many inputs: at most 2048 per request')],
    // The upstream embeds at most 4,096 characters of a text (é is one character, two bytes).
    [{ model: 'text-embedding-3-small', input: ['ok', 'é'.repeat(4097)] }, bad('Input 1 is too long: at most 4096 characters per text')],
  ];
  for (const [request, expected] of cases) {
    const reply = await embeddings(request);
    assert.equal(reply.status, 400, JSON.stringify(request).slice(0, 100));
    assert.equal(await reply.text(), expected);
  }
  assert.deepEqual(await servers.mock.requests(), []);
  // A size only the reply tells.
  let reply = await embeddings({ model: 'my-embedder', input: 'x', dimensions: 16 });
  assert.equal(reply.status, 400);
  assert.equal(await reply.text(), bad("'dimensions' must be 8 for my-embedder: the upstream cannot shorten its vectors"));

  reply = await embeddings({ model: 'text-embedding-3-small', input: 'x' }, { 'Content-Type': 'application/json' });
  assert.equal(reply.status, 500);
  assert.equal(await reply.text(), envelope('Missing Authorization header', 'unauthorized_error', 'MISSING_AUTH'));

  for (const [status, type] of [[429, 'server_error'], [400, 'invalid_request_error']]) {
    await servers.mock.script({ status, body: 'slow down', headers: { 'Content-Type': 'text/plain', 'Retry-After': '7' } });
    reply = await embeddings({ model: 'text-embedding-3-small', input: 'x' });
    assert.equal(reply.status, status);
    assert.equal(reply.headers.get('retry-after'), '7');
    assert.equal(await reply.text(), envelope('slow down', type, 'API_ERROR'));
  }
  await servers.mock.script({ body: '{"data":[]}' });
  reply = await embeddings({ model: 'text-embedding-3-small', input: 'x' });
  assert.equal(reply.status, 500);
  assert.equal(await reply.text(), envelope('Error, please contact admin', 'server_error', 'PROCESSING_ERROR'));
});

test('the model list adds the account\'s own models when a key is given', async () => {
  const plain = await (await fetch(`${servers.gateway.base}/v1/models`)).json();
  assert.deepEqual(await servers.mock.requests(), [], 'no credentials: no upstream call');
  await servers.mock.setModels(['claude-sonnet-4-5', 'gpt-5', 'my-fine-tune']);
  const headers = { Authorization: 'Bearer acme2:tok' };
  for (let i = 0; i < 2; i += 1) {
    const listed = await (await fetch(`${servers.gateway.base}/v1/models`, { headers })).json();
    const ids = listed.data.map((model) => model.id);
    assert.deepEqual(ids, [...plain.data.map((model) => model.id), 'claude-sonnet-4-5', 'my-fine-tune']);
    assert.equal(listed.data.at(-1).owned_by, 'snowflake');
  }
  const calls = await servers.mock.requests();
  assert.equal(calls.length, 1, 'the list is kept a while');
  assert.match(calls[0].path, /\/api\/v2\/cortex\/models$/);
  assert.equal(calls[0].headers.authorization, 'Bearer tok');

  // Another token of the account (a made-up one too) never gets the list that token fetched: it
  // asks the upstream, which refuses it.
  await servers.mock.script({ status: 401, body: 'invalid token' });
  const other = await (await fetch(`${servers.gateway.base}/v1/models`, { headers: { Authorization: 'Bearer acme2:made-up' } })).json();
  assert.deepEqual(other.data.map((model) => model.id), plain.data.map((model) => model.id));
  const asked = await servers.mock.requests();
  assert.equal(asked.length, 2);
  assert.equal(asked[1].headers.authorization, 'Bearer made-up');

  // A failing upstream, or a key that is not valid: the list as without credentials.
  await servers.mock.script({ status: 500, body: 'down' });
  const failed = await (await fetch(`${servers.gateway.base}/v1/models`, { headers: { Authorization: 'Bearer acme3:tok' } })).json();
  assert.deepEqual(failed.data.map((model) => model.id), plain.data.map((model) => model.id));
  const invalid = await (await fetch(`${servers.gateway.base}/v1/models`, { headers: { Authorization: 'Bearer no-colon' } })).json();
  assert.deepEqual(invalid.data.map((model) => model.id), plain.data.map((model) => model.id));
});
