#!/usr/bin/env node
// A scriptable stand-in for the Cortex inference endpoint, for tests, demos and benchmarks.
//
//   node tools/mock-cortex/server.mjs [--port 9000] [--tls <key.pem> <cert.pem>]
//
// With --tls it serves HTTPS with HTTP/2 (HTTP/1.1 for clients that do not offer h2), and its state
// counts the TLS sessions and the protocol of each inference call; the same routes are served in
// plain HTTP on a second port ("control on http://..."), for test code without the CA.
//
// Any POST to a path ending in /api/v2/cortex/inference:complete is answered by the next queued
// script, or by the default reply: a short streamed text answer in the upstream's real shape.
// POST .../api/v2/cortex/v1/chat/completions (or .../api/v2/aigateways/<gateway>/v1/chat/completions)
// is the OpenAI-compatible endpoint (chat_completions.mjs), and POST .../v1/messages the Messages
// endpoint for Claude (messages.mjs): the same scripts answer them, turned into their chunks, events
// and documents, and their requests are recorded read back into inference:complete's shape
// ("body"), with the body as it came in "sent".
// POST .../inference:embed is answered by the next queued script too, or else with vectors made
// from each text (deterministic: the same text always gives the same vector; 768 numbers for
// snowflake-arctic-embed-m*, 1024 for snowflake-arctic-embed-l*, 8 for any other model).
// GET .../api/v2/cortex/models lists the account's models; it wants a JSON body (as the real
// endpoint does: 415 without a JSON content type, 400 without a body). Both are recorded like
// inference calls.
// Control routes (for tests):
//   POST /__mock/script    queue one script (JSON, below) for the next inference call
//   GET  /__mock/requests  the inference requests received so far: method, path, headers, body
//   POST /__mock/reset     forget queued scripts and received requests
//   GET  /__mock/state     open inference connections and how many have closed early
//   POST /__mock/default   a script (JSON, below) for every call while no script is queued; an
//                          empty body brings back the built-in reply
//   POST /__mock/models    the account's model list for GET /api/v2/cortex/models (a JSON array)
//   GET  /__mock/image     an image for downloads: ?bytes=N of PNG-typed data (default 3),
//                          ?delayMs=M before the head; counted in the state's imageRequests
// A script: { status, headers, body } for a plain reply, or { status, events: [...] } for an
// event stream whose events are upstream chunk objects (sent as "data: {json}") or raw strings;
// "stallMs" waits before the head, "delayMs" pauses before each event, "headOnlyMs" sends the head
// and then waits that long before anything else, "breakAfter" destroys the connection after that
// many events, "done" (default true) ends with "data: [DONE]", "repeat" sends the events that many
// times over. A script with "when" answers only a call whose body contains that text (the first
// such script in the queue; scripts without it answer any call). A plain reply may give "bodyBytes" instead of a body: that many bytes of "x", or,
// with "gzip": true, that many bytes of "x" gzip-compressed (Content-Encoding: gzip).
//
// Every inference:complete and inference:embed request is first checked against the upstream's
// contract (contract.mjs): one the real endpoint would refuse is answered as it answers, status
// 400 with {"message","code","error_code","request_id"}, before any script, and is recorded with
// "refused" set to that message.
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import zlib from 'node:zlib';
import { randomUUID } from 'node:crypto';
import { checkComplete, checkCredentials, checkEmbed } from './contract.mjs';
import { ChunkConverter, checkChatCompletions, convertDocument } from './chat_completions.mjs';
import { DEFAULT_ACCOUNT_MODELS } from './models.mjs';
import { EventConverter, checkMessages, convertDocument as messagesDocument, documentChunks, errorBody, wholeMessage } from './messages.mjs';

const args = process.argv.slice(2);
const portArg = args.indexOf('--port');
const port = portArg >= 0 ? Number(args[portArg + 1]) : Number(process.env.MOCK_PORT ?? 9000);
const tlsArg = args.indexOf('--tls');
const tls = tlsArg >= 0 ? { key: fs.readFileSync(args[tlsArg + 1]), cert: fs.readFileSync(args[tlsArg + 2]) } : null;
let sessions = 0;
let protocols = {};

const queue = [];
let defaultScript = null;
let received = [];
let open = 0;
let closedEarly = 0;
let imageRequests = 0;
let accountModels = DEFAULT_ACCOUNT_MODELS;

// A vector for `text`: numbers in (-1, 1) with up to six decimals, from a hash of the text.
function vectorFor(text, dimensions) {
  let state = 2166136261;
  for (const byte of Buffer.from(text)) state = Math.imul(state ^ byte, 16777619) >>> 0;
  const vector = [];
  for (let i = 0; i < dimensions; i += 1) {
    state = Math.imul(state ^ (i + 1), 16777619) >>> 0;
    vector.push(Math.round(((state / 4294967296) * 2 - 1) * 1e6) / 1e6);
  }
  return vector;
}

function embedReply(body) {
  const request = JSON.parse(body);
  const dimensions = /^snowflake-arctic-embed-l/.test(request.model) ? 1024 : /^snowflake-arctic-embed-m/.test(request.model) ? 768 : 8;
  return {
    object: 'list', model: request.model,
    data: request.text.map((text, index) => ({ object: 'embedding', embedding: [vectorFor(text, dimensions)], index })),
    usage: { total_tokens: request.text.reduce((sum, text) => sum + text.split(/\s+/).filter(Boolean).length, 0) },
  };
}

function textChunk(text, extra = {}) {
  return {
    id: 'mock-1', model: 'claude-sonnet-4-5',
    choices: [{ delta: { type: 'text', content: text, content_list: [{ type: 'text', text }], text } }],
    usage: {}, ...extra,
  };
}

function usageChunk(prompt = 12, completion = 5) {
  return {
    id: 'mock-1', model: 'claude-sonnet-4-5', choices: [{ delta: {} }],
    usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion },
  };
}

// Prepared once: the default reply costs no work per request.
const defaultEvents = ['Hello', ' from', ' mock-cortex', '!'].map((t) => textChunk(t)).concat([usageChunk()]);
const defaultBody = defaultEvents.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n';

// The chat completions endpoint, direct or through the account's Cortex AI Gateway.
const CHAT_COMPLETIONS_PATH = /\/api\/v2\/(?:cortex|aigateways\/[^/]+)\/v1\/chat\/completions$/;
// The Messages endpoint, direct or through the gateway.
const MESSAGES_PATH = /\/api\/v2\/(?:cortex|aigateways\/[^/]+)\/v1\/messages$/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The upstream's answer to a request its contract refuses.
// The upstream's refusal of a model the account's list does not hold.
function unknownModel(body) {
  const { model } = JSON.parse(body);
  return accountModels.includes(model) ? undefined : `unknown model "${model}"`;
}

function refuse(response, message, status = 400) {
  const requestId = randomUUID();
  response.writeHead(status, { 'Content-Type': 'application/json', 'X-Snowflake-Request-ID': requestId });
  response.end(JSON.stringify({ message, code: '390400', error_code: '390400', request_id: requestId }));
}

// Why the model list endpoint refuses a GET, as it answers (status and message); null when it
// takes it.
function modelsRequestRefusal(headers, body) {
  if (!(headers['content-type'] ?? '').startsWith('application/json')) {
    return { status: 415, message: 'Unsupported media type: the request entity must be application/json' };
  }
  if (body.trim() === '') return { status: 400, message: 'The request entity had the following errors: request entity required' };
  let request;
  try {
    request = JSON.parse(body);
  } catch {
    return { status: 400, message: 'The request entity is not valid JSON' };
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    return { status: 400, message: 'The request entity must be an object' };
  }
  if (request.models !== undefined && !(Array.isArray(request.models) && request.models.every((name) => typeof name === 'string'))) {
    return { status: 400, message: "'models' must be a list of model names" };
  }
  if (!(headers.accept ?? '').includes('json')) {
    return { status: 400, message: `Unsupported Accept header ${headers.accept ?? 'null'} is specified. Result set format must be JSON.` };
  }
  return null;
}

function readBody(request) {
  return new Promise((resolve) => {
    const parts = [];
    request.on('data', (part) => parts.push(part));
    request.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// Lets what was written reach the client, then drops the connection mid-body.
async function breakConnection(request) {
  await sleep(50);
  request.socket.destroy();
}

// Writes `bytes` bytes of "x" with back-pressure, stopping if the client goes away.
async function writeFiller(response, bytes) {
  const piece = Buffer.alloc(1 << 20, 'x');
  let gone = false;
  response.on('close', () => { gone = true; });
  for (let left = bytes; left > 0 && !gone; left -= piece.length) {
    const part = left >= piece.length ? piece : piece.subarray(0, left);
    if (!response.write(part)) await new Promise((resolve) => { response.once('drain', resolve); response.once('close', resolve); });
  }
  response.end();
}

// How a reply is written for the endpoint that was called: as scripted (inference:complete's
// shape), or as the chat completions endpoint writes it.
const DONE = 'data: [DONE]\n\n';
const AS_SCRIPTED = { events: (events) => events, body: (body) => body, end: () => DONE, whole: (events) => wholeCompletion(events) };
function chatCompletionsForm({ includeUsage }) {
  const converter = new ChunkConverter();
  const form = {
    events: (events) => events.flatMap((event) => converter.convert(event))
      .filter((event) => includeUsage || typeof event === 'string' || event.usage === undefined),
    body: (body, status) => (status === 200 ? convertDocument(body) : body),
    end: () => DONE,
  };
  form.whole = (events) => wholeCompletion(form.events(events));
  return form;
}
function messagesForm({ model, reply }) {
  const converter = new EventConverter(model, reply);
  return {
    events: (events) => {
      converter.expect(events);
      return events.flatMap((event) => converter.convert(event));
    },
    body: (body, status) => (status === 200 ? messagesDocument(body, model) : body),
    end: () => converter.end(),
    whole: (events) => wholeMessage(events, model, reply),
  };
}

// A whole chat completion from its stream's chunks (for a request that did not ask for a stream).
function wholeCompletion(chunks) {
  const message = { role: 'assistant', content: null };
  let finish = 'stop';
  let usage = null;
  let id = 'chatcmpl-mock';
  for (const chunk of chunks) {
    if (typeof chunk !== 'object') continue;
    id = chunk.id ?? id;
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices?.[0];
    if (!choice) continue;
    if (choice.finish_reason) finish = choice.finish_reason;
    const { delta } = choice;
    if (typeof delta.content === 'string') message.content = (message.content ?? '') + delta.content;
    for (const call of delta.tool_calls ?? []) {
      message.tool_calls ??= [];
      const entry = message.tool_calls[call.index] ??= { id: call.id, type: 'function', function: { name: call.function?.name, arguments: '' } };
      entry.function.arguments += call.function?.arguments ?? '';
    }
  }
  return { id, object: 'chat.completion', created: 1700000000, model: 'mock', choices: [{ index: 0, message, finish_reason: finish }], usage };
}

async function serveScript(script, request, response, form = AS_SCRIPTED, stream = true) {
  if (script.stallMs) await sleep(script.stallMs);
  if (script.events && !stream) {
    const status = script.status ?? 200;
    response.writeHead(status, { 'Content-Type': 'application/json', ...(script.headers ?? {}) });
    response.end(JSON.stringify(form.whole(script.events)));
    return;
  }
  if (!script.events) {
    const headers = script.headers ?? { 'Content-Type': 'application/json' };
    if (script.bodyBytes && script.gzip) {
      response.writeHead(script.status ?? 200, { ...headers, 'Content-Encoding': 'gzip' });
      response.end(zlib.gzipSync(Buffer.alloc(script.bodyBytes, 'x'), { level: 9 }));
      return;
    }
    response.writeHead(script.status ?? 200, headers);
    if (script.bodyBytes) {
      await writeFiller(response, script.bodyBytes);
      return;
    }
    response.end(form.body(script.body ?? '', script.status ?? 200));
    return;
  }
  response.writeHead(script.status ?? 200, { 'Content-Type': 'text/event-stream', ...(script.headers ?? {}) });
  if (response.flushHeaders) response.flushHeaders();
  let gone = false;
  response.on('close', () => { if (!response.writableFinished) gone = true; });
  if (script.headOnlyMs) await sleep(script.headOnlyMs);
  let sent = 0;
  const events = form.events(script.repeat ? Array.from({ length: script.repeat }, () => script.events).flat() : script.events);
  for (const event of events) {
    if (gone) return;
    if (script.breakAfter !== undefined && sent >= script.breakAfter) {
      await breakConnection(request);
      return;
    }
    if (script.delayMs) await sleep(script.delayMs);
    response.write(typeof event === 'string' ? event : `data: ${JSON.stringify(event)}\n\n`);
    sent += 1;
  }
  if (script.breakAfter !== undefined && sent >= script.breakAfter) {
    await breakConnection(request);
    return;
  }
  if (script.done !== false) response.write(form.end());
  response.end();
}

async function serve(request, response) {
  const url = new URL(request.url, 'http://mock');
  if (url.pathname === '/__mock/script' && request.method === 'POST') {
    queue.push(JSON.parse(await readBody(request)));
    response.end('{}');
    return;
  }
  if (url.pathname === '/__mock/default' && request.method === 'POST') {
    const text = await readBody(request);
    defaultScript = text.trim() ? JSON.parse(text) : null;
    response.end('{}');
    return;
  }
  if (url.pathname === '/__mock/requests') {
    response.setHeader('Content-Type', 'application/json');
    response.end(JSON.stringify(received));
    return;
  }
  if (url.pathname === '/__mock/reset') {
    queue.length = 0;
    defaultScript = null;
    received = [];
    accountModels = DEFAULT_ACCOUNT_MODELS;
    closedEarly = 0;
    imageRequests = 0;
    sessions = 0;
    protocols = {};
    response.end('{}');
    return;
  }
  if (url.pathname === '/__mock/state') {
    response.setHeader('Content-Type', 'application/json');
    response.end(JSON.stringify({ open, closedEarly, imageRequests, sessions, protocols }));
    return;
  }
  if (url.pathname === '/__mock/models' && request.method === 'POST') {
    accountModels = JSON.parse(await readBody(request));
    response.end('{}');
    return;
  }
  if (url.pathname === '/__mock/image') {
    imageRequests += 1;
    await sleep(Number(url.searchParams.get('delayMs') ?? 0));
    response.writeHead(200, { 'Content-Type': 'image/png' });
    await writeFiller(response, Number(url.searchParams.get('bytes') ?? 3));
    return;
  }
  if (url.pathname.includes('/api/v2/cortex/') || url.pathname.includes('/api/v2/aigateways/')) {
    const unauthorized = checkCredentials(request.headers);
    if (unauthorized) {
      received.push({ method: request.method, path: request.url, headers: request.headers, body: '', refused: unauthorized });
      refuse(response, unauthorized, 401);
      return;
    }
  }
  if (url.pathname.endsWith('/api/v2/cortex/models') && request.method === 'GET') {
    // The endpoint wants a JSON body on its GET (its OpenAPI file's GetModelsRequest, and
    // Snowflake's own answer to a client that sent none), and a JSON Accept.
    const body = await readBody(request);
    received.push({ method: request.method, path: request.url, headers: request.headers, body });
    const refused = modelsRequestRefusal(request.headers, body);
    if (refused) {
      refuse(response, refused.message, refused.status);
      return;
    }
    const script = queue.shift();
    if (script) {
      await serveScript(script, request, response);
      return;
    }
    response.setHeader('Content-Type', 'application/json');
    response.end(JSON.stringify({ models: accountModels }));
    return;
  }
  if (url.pathname.endsWith('/api/v2/cortex/inference:embed') && request.method === 'POST') {
    const body = await readBody(request);
    const refused = checkEmbed(body);
    received.push({ method: request.method, path: request.url, headers: request.headers, body, ...(refused ? { refused } : {}) });
    if (refused) {
      refuse(response, refused);
      return;
    }
    const script = queue.shift();
    if (script) {
      await serveScript(script, request, response);
      return;
    }
    response.setHeader('Content-Type', 'application/json');
    response.end(JSON.stringify(embedReply(body)));
    return;
  }
  const chat = CHAT_COMPLETIONS_PATH.test(url.pathname);
  const messages = MESSAGES_PATH.test(url.pathname);
  if ((!chat && !messages && !url.pathname.endsWith('/api/v2/cortex/inference:complete')) || request.method !== 'POST') {
    response.writeHead(404);
    response.end('not found');
    return;
  }
  open += 1;
  const protocol = request.httpVersion === '2.0' ? 'h2' : `http/${request.httpVersion}`;
  protocols[protocol] = (protocols[protocol] ?? 0) + 1;
  response.on('close', () => {
    open -= 1;
    if (!response.writableFinished) closedEarly += 1;
  });
  const body = await readBody(request);
  // A model the account cannot use is refused, as the upstream does.
  const checked = chat ? checkChatCompletions(body) : messages ? checkMessages(body, request.headers) : { refused: checkComplete(body) };
  const refused = checked.refused ?? unknownModel(body);
  // A chat completions or Messages request is recorded read back into inference:complete's
  // vocabulary, so that tests say once what reached any endpoint; `sent` keeps it as it came.
  const recorded = (chat || messages) && !refused ? { body: JSON.stringify(checked.request), sent: body } : { body };
  received.push({ method: request.method, path: request.url, headers: request.headers, ...recorded, ...(refused ? { refused } : {}) });
  if (refused && messages) {
    // Anthropic's error body, as the endpoint passes it on.
    const requestId = randomUUID();
    response.writeHead(400, { 'Content-Type': 'application/json', 'X-Snowflake-Request-ID': requestId });
    response.end(errorBody(refused, 'invalid_request_error', requestId));
    return;
  }
  if (refused) {
    refuse(response, refused);
    return;
  }
  const form = chat ? chatCompletionsForm(checked) : messages ? messagesForm(checked) : AS_SCRIPTED;
  const stream = chat || messages ? checked.stream : true;
  const matching = queue.findIndex((queued) => queued.when === undefined || body.includes(queued.when));
  let script = (matching >= 0 ? queue.splice(matching, 1)[0] : undefined) ?? defaultScript;
  // The Messages endpoint streams whenever it is asked to: a scripted document comes as its stream.
  if (messages && stream && script && !script.events && (script.status ?? 200) === 200 && script.body !== undefined) {
    let chunks = null;
    try {
      chunks = documentChunks(JSON.parse(script.body));
    } catch {
      chunks = null;
    }
    if (chunks) script = { ...script, events: chunks, body: undefined };
  }
  if (!script) {
    if (chat || messages) {
      await serveScript({ events: defaultEvents }, request, response, form, stream);
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/event-stream' });
    response.end(defaultBody);
    return;
  }
  await serveScript(script, request, response, form, stream);
}

const server = tls
  ? http2.createSecureServer({ ...tls, allowHTTP1: true, settings: { maxConcurrentStreams: 128 } }, serve)
  : http.createServer(serve);
if (tls) server.on('secureConnection', () => { sessions += 1; });
server.keepAliveTimeout = 120_000;
server.listen(port, '127.0.0.1', () => {
  if (!tls) {
    console.log(`mock-cortex listening on http://127.0.0.1:${server.address().port}`);
    return;
  }
  const control = http.createServer(serve);
  control.listen(0, '127.0.0.1', () => {
    console.log(`mock-cortex control on http://127.0.0.1:${control.address().port}`);
    console.log(`mock-cortex listening on https://127.0.0.1:${server.address().port}`);
  });
});
