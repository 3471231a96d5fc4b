// Prometheus metrics on their own listener, through the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { CHAT_COMPLETIONS, Gateway, MockCortex, freePort, runToExit, textChunk, until } from './lib/gateway.mjs';

const AUTH = { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' };
const chat = (stream) =>
  JSON.stringify({ model: 'gpt-5', stream, messages: [{ role: 'user', content: 'hi' }] });

// The value of one sample line, e.g. sample(text, 'x_total{a="b"}'); undefined when absent.
function sample(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? undefined : Number(line.slice(series.length + 1));
}

async function scrape(port) {
  const reply = await fetch(`http://127.0.0.1:${port}/metrics`);
  assert.equal(reply.status, 200);
  return reply.text();
}

test('metrics: every family is exposed, counters move with traffic, and only on the metrics port', async () => {
  const mock = await MockCortex.start();
  const metricsPort = await freePort();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, METRICS_PORT: String(metricsPort) } });
  try {
    const before = await scrape(metricsPort);
    assert.equal(sample(before, 'cortex_gateway_active_streams'), 0);
    assert.equal(sample(before, 'cortex_gateway_image_downloads_total{outcome="ok"}'), 0);

    for (const stream of [true, false]) {
      const reply = await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: chat(stream) });
      assert.equal(reply.status, 200);
      await reply.text();
    }
    await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', body: chat(false) }); // no credentials
    await fetch(`${gateway.base}/no/such/${'x'.repeat(20)}`);
    // Not served on the client port.
    assert.equal((await fetch(`${gateway.base}/metrics`)).status, 404);

    const after = await scrape(metricsPort);
    for (const name of [
      'cortex_gateway_requests_total', 'cortex_gateway_request_duration_seconds',
      'cortex_gateway_upstream_calls_total', 'cortex_gateway_upstream_first_byte_seconds',
      'cortex_gateway_active_streams', 'cortex_gateway_tokens_total',
      'cortex_gateway_image_downloads_total', 'cortex_gateway_client_disconnects_total',
    ]) {
      assert.match(after, new RegExp(`^# TYPE ${name} `, 'm'), name);
    }
    assert.equal(sample(after, 'cortex_gateway_requests_total{route="/v1/chat/completions",status="200"}'), 2);
    assert.equal(sample(after, 'cortex_gateway_requests_total{route="/v1/chat/completions",status="500"}'), 1); // missing credentials
    // Unknown paths share one label value, whatever the client sent.
    assert.equal(sample(after, 'cortex_gateway_requests_total{route="unmatched",status="404"}'), 2);
    assert.doesNotMatch(after, /xxxxxxxx/);
    assert.equal(sample(after, 'cortex_gateway_request_duration_seconds_count{route="/v1/chat/completions"}'), 3);
    assert.equal(sample(after, 'cortex_gateway_upstream_calls_total{status="200"}'), 2);
    assert.equal(sample(after, 'cortex_gateway_upstream_first_byte_seconds_count'), 2);
    // The mock's default reply reports 12 prompt and 5 completion tokens; they count by the model
    // that served them, as it was sent upstream.
    const tokens = (kind, direction = kind, model = 'openai-gpt-5') =>
      sample(after, `cortex_gateway_tokens_total{direction="${direction}",kind="${kind}",model="${model}"}`);
    assert.equal(tokens('input'), 24);
    assert.equal(tokens('output'), 10);
    assert.equal(sample(after, 'cortex_gateway_active_streams'), 0);

    // Cache reads and writes too; a model the upstream refused never becomes a label.
    await mock.script({ events: [textChunk('hi'), { id: 'u', choices: [{ delta: {} }], usage: { prompt_tokens: 100, completion_tokens: 3, cache_read_input_tokens: 60, cache_write_input_tokens: 30 } }] });
    const cached = await fetch(`${gateway.base}/v1/messages`, {
      method: 'POST', headers: { ...AUTH, 'anthropic-version': '2023-06-01' },
      body: JSON.stringify({ model: 'claude-sonnet-5', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] }),
    });
    assert.equal(cached.status, 200);
    await cached.text();
    await (await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: JSON.stringify({ model: 'made-up-model', messages: [{ role: 'user', content: 'hi' }] }) })).text();
    const later = await scrape(metricsPort);
    const claude = (kind, direction) => sample(later, `cortex_gateway_tokens_total{direction="${direction}",kind="${kind}",model="claude-sonnet-5"}`);
    assert.equal(claude('input', 'input'), 100);
    assert.equal(claude('output', 'output'), 3);
    assert.equal(claude('cache_read', 'cache'), 60);
    // The chat completions endpoint reports no cache writes.
    assert.equal(claude('cache_write', 'cache'), CHAT_COMPLETIONS ? undefined : 30);
    assert.doesNotMatch(later, /made-up-model/);
  } finally {
    await gateway.stop();
    await mock.stop();
  }
});

test('metrics: upstream failures, refused image downloads and client disconnects are counted', async () => {
  const mock = await MockCortex.start();
  const metricsPort = await freePort();
  const gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base, METRICS_PORT: String(metricsPort) } });
  try {
    await mock.script({ status: 503, body: '{"message":"busy"}' });
    assert.equal((await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: chat(false) })).status, 503);

    const image = JSON.stringify({
      model: 'gpt-5',
      messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'http://127.0.0.1:1/a.png' } }] }],
    });
    await (await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: image })).text();

    // A client that leaves while its stream is open: counted once, and the stream gauge returns to 0.
    await mock.script({ events: [textChunk('a'), textChunk('b'), textChunk('c')], delayMs: 500 });
    const controller = new AbortController();
    const reply = await fetch(`${gateway.base}/v1/chat/completions`, { method: 'POST', headers: AUTH, body: chat(true), signal: controller.signal });
    const during = await scrape(metricsPort);
    assert.equal(sample(during, 'cortex_gateway_active_streams'), 1);
    controller.abort();
    await reply.text().catch(() => {});

    const deadline = Date.now() + 3000;
    let after;
    do {
      await new Promise((resolve) => setTimeout(resolve, 50));
      after = await scrape(metricsPort);
    } while (sample(after, 'cortex_gateway_client_disconnects_total') !== 1 && Date.now() < deadline);
    assert.equal(sample(after, 'cortex_gateway_client_disconnects_total'), 1);
    assert.equal(sample(after, 'cortex_gateway_active_streams'), 0);
    assert.equal(sample(after, 'cortex_gateway_upstream_calls_total{status="503"}'), 1);
    assert.equal(sample(after, 'cortex_gateway_image_downloads_total{outcome="refused"}'), 1);
  } finally {
    await gateway.stop();
    await mock.stop();
  }
});

test('metrics: an unusable METRICS_PORT stops start-up with a reason', async () => {
  const { code, stderr } = await runToExit({ env: { PORT: String(await freePort()), METRICS_PORT: 'abc' } });
  assert.equal(code, 1);
  assert.match(stderr, /Failed to start metrics server: listen tcp: address abc: invalid port/);
});

test('metrics: silent connections do not lock a scraper out', async () => {
  const metricsPort = await freePort();
  const gateway = await Gateway.start({ env: { METRICS_PORT: String(metricsPort) } });
  const idle = [];
  try {
    // The metrics listener may open a moment after the main one (a loaded machine, the sanitizers).
    await until(async () => (await scrape(metricsPort).then(() => true, () => false)), { what: 'the metrics port' });
    for (let i = 0; i < 4; i += 1) {
      idle.push(await new Promise((resolve, reject) => {
        const socket = net.connect(metricsPort, '127.0.0.1', () => resolve(socket));
        socket.on('error', reject);
      }));
    }
    const started = Date.now();
    const text = await scrape(metricsPort);
    assert.ok(Date.now() - started < 1500, `scrape took ${Date.now() - started} ms`);
    assert.match(text, /cortex_gateway_active_streams/);
  } finally {
    for (const socket of idle) socket.destroy();
    await gateway.stop();
  }
});
