// The load scenarios: each runs against the mock upstream directly, nginx relaying to it, and the
// gateway translating for it, side by side in one run; figures are compared as ratios to nginx.
// Started by bench/run.sh (make bench), which installs the tools and builds first.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { makeCertificates } from '../tests/integration/lib/certificates.mjs';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const BUILD = path.join(ROOT, 'build');
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-bench-'));
const QUICK = process.argv.includes('--quick'); // shorter runs, for trying the harness itself
const started = [];
// Whatever happens, nothing started here outlives the run (nginx's master takes its workers along).
process.on('exit', () => {
  for (const handle of started) if (handle.child.exitCode === null) handle.child.kill('SIGTERM');
});
const log = (text) => console.log(`[bench] ${text}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitPort(port, what) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(20);
  }
  throw new Error(`${what} did not start on port ${port}`);
}

// A long-running process whose output goes to a file in the work folder.
function startProcess(name, command, args, env = {}) {
  const log = fs.openSync(path.join(WORK, `${name}.log`), 'a');
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const handle = {
    child,
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      await exited;
    },
  };
  started.push(handle);
  return handle;
}

// Runs a tool to its end; resolves with its output. A tool still running after `timeoutMs` is
// stopped and fails the run: a hung load tool must not hang the benchmark.
function runTool(command, args, { timeoutMs = 180000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command} ${args.join(' ')} did not finish in ${timeoutMs / 1000} s`));
    }, timeoutMs);
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

// Peak resident memory (KiB) and CPU seconds of a process and its children processes.
function processTree(pid) {
  const pids = [pid];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) pids.push(Number(entry));
    } catch { /* gone */ }
  }
  return pids;
}
function peakRssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    total += Number(status.match(/VmHWM:\s+(\d+)/)[1]);
  }
  return total;
}
function cpuSeconds(pids) {
  const tick = 100; // USER_HZ on Linux
  let total = 0;
  for (const pid of pids) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    total += (Number(fields[11]) + Number(fields[12])) / tick;
  }
  return total;
}

// --- micro-benchmarks -----------------------------------------------------------------------

// First, while nothing else runs; the median of five runs of each.
log('micro-benchmarks');
const micro = [];
for (const name of ['translate_bench', 'json_bench']) {
  const { stdout } = await runTool(path.join(BUILD, 'bench', name), [
    '--benchmark_format=json', `--benchmark_min_time=${QUICK ? 0.05 : 0.3}`,
    '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true']);
  for (const b of JSON.parse(stdout).benchmarks) {
    if (b.aggregate_name === 'median') micro.push({ ...b, name: b.run_name });
  }
}

// --- the three targets ----------------------------------------------------------------------

const mockPort = await freePort();
const mock = startProcess('mock', path.join(BUILD, 'bench', 'mock_upstream'), [String(mockPort)]);
await waitPort(mockPort, 'mock_upstream');
// The mock answers a path ending in /chat/completions or /messages in that endpoint's shape.
const upstreamPath = (shape, api = 'inference') => ({
  'chat-completions': `/${shape}/api/v2/cortex/v1/chat/completions`,
  messages: `/${shape}/api/v2/cortex/v1/messages`,
}[api] ?? `/${shape}/api/v2/cortex/inference:complete`);

function nginxConfig(dir, body) {
  const root = process.getuid?.() === 0;
  return `
${root ? 'user root;' : ''}
worker_processes ${os.cpus().length};
worker_rlimit_nofile 100000;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 30000; }
http {
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi; uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  client_max_body_size 64m;
  keepalive_requests 1000000;  # as the gateway: a busy client connection is never closed
${body}
}`;
}

async function startNginxWith(name, body) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(WORK, `${name}-`));
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, body(port, dir)));
  const nginx = startProcess(name, '/usr/sbin/nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf')]);
  await waitPort(port, name);
  return { ...nginx, port, dir, pid: nginx.child.pid, stop: () => nginx.stop('SIGQUIT') };
}

// The upstream as it really is: HTTPS with HTTP/2 (128 streams per connection, as nginx's default
// and the real endpoint's), here nginx terminating TLS in front of the mock. Its access log names
// the connection of every request, so a run's upstream connections can be counted.
function startTlsFront(certificates) {
  return startNginxWith('tls-front', (port, dir) => `
  log_format connections '$connection $ssl_session_reused $server_protocol';
  access_log ${dir}/access.log connections;
  upstream mock { server 127.0.0.1:${mockPort}; keepalive 1024; }
  server {
    listen 127.0.0.1:${port} ssl http2 backlog=16384;
    ssl_certificate ${certificates.cert};
    ssl_certificate_key ${certificates.key};
    ssl_session_cache shared:tls:10m;
    http2_max_concurrent_streams 128;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 600s;
    }
  }`);
}

// nginx as a plain pass-through proxy, to the mock or (with `tls`) to the TLS front; an upstream
// over TLS is HTTP/1.1 with keep-alive and session reuse, the most nginx can do there.
function startNginx(tls) {
  return startNginxWith('nginx', (port, dir) => `
  access_log ${dir}/access.log;
  upstream target { server 127.0.0.1:${tls ? tls.front.port : mockPort}; keepalive 1024; }
  server {
    listen 127.0.0.1:${port} backlog=16384;
    location / {
      proxy_pass ${tls ? 'https' : 'http'}://target;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 600s;${tls ? `
      proxy_ssl_trusted_certificate ${tls.certificates.ca};
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;` : ''}
    }
  }`);
}

async function startGateway(shape, tls, env = {}) {
  const port = await freePort();
  const gateway = startProcess('gateway', path.join(BUILD, 'cortex-gateway'), [], {
    ...env,
    PORT: String(port),
    CORTEX_BASE_URL: tls ? `https://127.0.0.1:${tls.front.port}/${shape}` : `http://127.0.0.1:${mockPort}/${shape}`,
    ...(tls ? { CORTEX_CA_FILE: tls.certificates.ca } : {}),
  });
  await waitPort(port, 'gateway');
  return { ...gateway, port, pid: gateway.child.pid };
}

// Runs `measure(url)` once per target, each proxy started fresh for the scenario so its peak
// memory is its own. With `rounds` above one the three targets take turns that many times in
// runs with both proxies up; the result is the round whose `pair` value
// (computed from that round's three runs, such as gateway ÷ nginx requests per second) is the
// median of the rounds, with every round kept in `rounds` and their values in `pairs`. A
// comparison is thus made between neighbouring runs, never between a quiet run of one target and
// a disturbed run of another.
// With `tls` the upstream is the TLS front, and "mock direct" is the mock through that front.
// With `upstreamApi` "chat-completions" the gateway sends completions to the chat completions
// endpoint, and the mock (directly and through nginx) answers in that endpoint's shape too.
async function eachTarget(shape, gatewayPath, measure, { rounds = 1, pair, tls, gatewayEnv, upstreamApi } = {}) {
  const nginx = await startNginx(tls);
  const gateway = await startGateway(shape, tls, upstreamApi ? { CORTEX_API: upstreamApi, ...gatewayEnv } : gatewayEnv);
  const mockUrl = tls ? `https://127.0.0.1:${tls.front.port}` : `http://127.0.0.1:${mockPort}`;
  const runs = [];
  for (let round = 0; round < rounds; round += 1) {
    runs.push({
      mock: await measure(`${mockUrl}${upstreamPath(shape, upstreamApi)}`, null),
      nginx: await measure(`http://127.0.0.1:${nginx.port}${upstreamPath(shape, upstreamApi)}`, nginx.pid),
      gateway: await measure(`http://127.0.0.1:${gateway.port}${gatewayPath}`, gateway.pid),
    });
  }
  await nginx.stop();
  await gateway.stop();
  if (runs.length === 1) return runs[0];
  return { ...medianRound(runs, pair), rounds: runs, pairs: runs.map(pair) };
}
function medianRound(runs, value) {
  const values = runs.map(value);
  return runs[[...values.keys()].sort((a, b) => values[a] - values[b])[Math.floor(runs.length / 2)]];
}
const byThroughput = (round) => round.gateway.rps / round.nginx.rps;
const byAddedFirstByte = (round) => round.gateway.p99 - round.mock.p99;
const ROUNDS = QUICK ? 1 : 5;

// --- load tools -----------------------------------------------------------------------------

const HEADERS = { 'Content-Type': 'application/json', Authorization: 'Bearer bench:token-not-real' };
function bodyFile(name, body) {
  const file = path.join(WORK, name);
  fs.writeFileSync(file, JSON.stringify(body));
  return file;
}
const MODEL = 'claude-sonnet-4-5-20250929'; // a client name the gateway maps (no extra log line)
const chatBody = (stream) => ({ model: MODEL, stream, messages: [{ role: 'user', content: 'Say hello.' }] });
const responsesBody = { model: MODEL, stream: true, input: [{ role: 'user', content: 'Say hello.' }] };
const messagesBody = { model: MODEL, max_tokens: 1024, stream: true, messages: [{ role: 'user', content: 'Say hello.' }] };

function toMs(value, unit) {
  return Number(value) * { us: 0.001, ms: 1, s: 1000 }[unit];
}

async function wrk(url, file, { connections, seconds }) {
  const script = path.join(WORK, 'post.lua');
  fs.writeFileSync(script, `wrk.method = "POST"
wrk.body = io.open("${file}"):read("*a")
${Object.entries(HEADERS).map(([k, v]) => `wrk.headers["${k}"] = "${v}"`).join('\n')}
`);
  const { stdout } = await runTool('wrk', ['-t1', `-c${connections}`, `-d${seconds}s`, '--latency', '-s', script, url]);
  const latency = (p) => {
    const match = stdout.match(new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s)$`, 'm'));
    return match ? toMs(match[1], match[2]) : NaN;
  };
  const errors = stdout.match(/Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/);
  const non2xx = Number(stdout.match(/Non-2xx or 3xx responses: (\d+)/)?.[1] ?? 0);
  return {
    rps: Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)[1]),
    p50: latency(50),
    p99: latency(99),
    errors: non2xx + (errors ? errors.slice(1).reduce((a, b) => a + Number(b), 0) : 0),
    raw: stdout,
  };
}

async function h2load(url, file, { connections, requests, seconds }) {
  const args = ['--h1', `-c${connections}`, '-m1', '-t1', '-d', file];
  for (const [k, v] of Object.entries(HEADERS)) args.push('-H', `${k}: ${v}`);
  if (seconds) args.push(`-D${seconds}`); else args.push(`-n${requests}`);
  args.push(url);
  const begin = Date.now();
  const { stdout } = await runTool('h2load', args);
  const elapsed = (Date.now() - begin) / 1000;
  const counts = stdout.match(/requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout/);
  const ttfb = stdout.match(/time to 1st byte:\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)/);
  if (!counts) throw new Error(`h2load gave no counts:\n${stdout}`);
  return {
    rps: Number(stdout.match(/finished in [\d.]+\w+, ([\d.]+) req\/s/)[1]),
    total: Number(counts[1]),
    succeeded: Number(counts[4]),
    errors: Number(counts[1]) - Number(counts[4]),
    ttfbMean: ttfb ? toMs(ttfb[5], ttfb[6]) : NaN,
    seconds: elapsed,
    raw: stdout,
  };
}

// Time to first byte of single requests one after another on one connection (no load): what the
// proxy adds to every answer.
async function firstBytes(url, file, count) {
  const args = ['-s', '-o', '/dev/null', '-w', '%{stderr}%{time_starttransfer}\\n', '--data-binary', `@${file}`];
  for (const [k, v] of Object.entries(HEADERS)) args.push('-H', `${k}: ${v}`);
  for (let i = 0; i < count; i += 1) args.push(url);
  const { stderr } = await runTool('curl', args);
  const times = stderr.trim().split('\n').map((t) => Number(t) * 1000).sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

// --- scenarios ------------------------------------------------------------------------------

const rows = []; // { scenario, figure, unit, mock, nginx, gateway, better: 'higher'|'lower', target }
const notes = [];
// A figure measured in several rounds comes from the round with its median gateway ÷ nginx ratio;
// errors are counted over all rounds.
// An `absolute` target applies to the gateway's own figure, not to its ratio to nginx.
function add(scenario, figure, unit, results, key, better, target, { absolute = false } = {}) {
  let shown = results;
  if (results.rounds && key === 'errors') {
    const total = (target) => results.rounds.reduce((sum, round) => sum + round[target].errors, 0);
    shown = { mock: { errors: total('mock') }, nginx: { errors: total('nginx') }, gateway: { errors: total('gateway') } };
  } else if (results.rounds) {
    shown = medianRound(results.rounds, (round) => round.gateway[key] / round.nginx[key]);
  }
  rows.push({ scenario, figure, unit, better, target, absolute,
    mock: shown.mock?.[key], nginx: shown.nginx?.[key], gateway: shown.gateway?.[key] });
}
function withPeak(measure) {
  return async (url, pid) => {
    const result = await measure(url, pid);
    if (pid) {
      const pids = processTree(pid);
      result.rssMiB = peakRssKiB(pids) / 1024;
      result.cpu = cpuSeconds(pids);
    }
    return result;
  };
}

const seconds = QUICK ? 3 : 15;
const streamSeconds = QUICK ? 3 : 6;
function roundNote(scenario, what, results) {
  if (!results.pairs) return;
  notes.push(`${scenario}: ${what} by round: ${results.pairs.map((r) => r.toFixed(2)).join(', ')}.`);
}

const plain = bodyFile('chat.json', chatBody(false));
const streamed = bodyFile('chat-stream.json', chatBody(true));
const responses = bodyFile('responses.json', responsesBody);
const messagesStream = bodyFile('messages-stream.json', messagesBody);

// --- over TLS and HTTP/2, first: where a deployment spends its time -------------------------

// A private CA and a certificate for 127.0.0.1 and localhost (the name nginx checks).
const made = makeCertificates(fs.mkdtempSync(path.join(WORK, 'tls-')));
const certificates = { ca: made.file('ca.pem'), key: made.file('server.key'), cert: made.file('server.pem') };
const front = await startTlsFront(certificates);
const tls = { front, certificates };
// Counts the upstream connections a run used (and how many of them resumed a TLS session): those
// named in the lines the front logged while it ran.
function withFrontConnections(measure) {
  return async (url, pid) => {
    const file = path.join(front.dir, 'access.log');
    const before = fs.existsSync(file) ? fs.statSync(file).size : 0;
    const result = await measure(url, pid);
    const logged = fs.readFileSync(file).subarray(before).toString('utf8').trim().split('\n').filter(Boolean);
    const connections = new Map(logged.map((line) => line.split(' ')).map(([id, reused]) => [id, reused]));
    result.connections = connections.size;
    result.resumed = [...connections.values()].filter((reused) => reused === 'r').length;
    return result;
  };
}

const burst = QUICK ? 300 : 1000;
const burstLabel = `T1. TLS cold burst, ${burst.toLocaleString('en')} slow streams`;
log(`${burstLabel} (20 chunks 400 ms apart, all started at once)`);
const t1 = await eachTarget('c20d400', '/v1/chat/completions', withPeak(withFrontConnections((url) =>
  h2load(url, streamed, { connections: burst, requests: burst }))), { tls });
add(burstLabel, 'wall time', 's', t1, 'seconds', 'lower', 1.1);
add(burstLabel, 'peak RSS', 'MiB', t1, 'rssMiB', 'lower', 1.0);
add(burstLabel, 'CPU seconds', 's', t1, 'cpu', 'lower');
add(burstLabel, 'upstream connections', '', t1, 'connections', 'lower', burst / 50 + 4, { absolute: true });
add(burstLabel, 'errors', '', t1, 'errors', 'lower');
notes.push(`T1: upstream connections that resumed a TLS session: nginx ${t1.nginx.resumed} of ${t1.nginx.connections}, the gateway ${t1.gateway.resumed} of ${t1.gateway.connections}; the target for the gateway is at most ${burst / 50 + 4} connections (streams ÷ 50 + 4).`);

log('T2. non-streamed chat over TLS, 64 connections (wrk)');
const t2 = await eachTarget('c4d0', '/v1/chat/completions', (url) => wrk(url, plain, { connections: 64, seconds }),
  { rounds: ROUNDS, pair: byThroughput, tls });
roundNote('T2', 'gateway ÷ nginx requests per second', t2);
add('T2. non-streamed chat over TLS', 'requests/s', '/s', t2, 'rps', 'higher', 0.8);
add('T2. non-streamed chat over TLS', 'p99 latency', 'ms', t2, 'p99', 'lower');
add('T2. non-streamed chat over TLS', 'errors', '', t2, 'errors', 'lower');

log('T3. streamed chat over TLS, 50 chunks, 64 connections (h2load)');
const t3 = await eachTarget('c50d0', '/v1/chat/completions', (url) => h2load(url, streamed, { connections: 64, seconds: streamSeconds }),
  { rounds: ROUNDS, pair: byThroughput, tls });
roundNote('T3', 'gateway ÷ nginx replies per second', t3);
add('T3. streamed chat over TLS', 'replies/s', '/s', t3, 'rps', 'higher', 0.8);
add('T3. streamed chat over TLS', 'mean time to first byte under load', 'ms', t3, 'ttfbMean', 'lower');
add('T3. streamed chat over TLS', 'errors', '', t3, 'errors', 'lower');
await front.stop();

// --- plain HTTP/1.1 upstream: the floor ----------------------------------------------------

log('1. non-streamed chat, 64 connections (wrk)');
const s1 = await eachTarget('c4d0', '/v1/chat/completions', (url) => wrk(url, plain, { connections: 64, seconds }),
  { rounds: ROUNDS, pair: byThroughput });
roundNote('1', 'gateway ÷ nginx requests per second', s1);
add('1. non-streamed chat', 'requests/s', '/s', s1, 'rps', 'higher', 0.7);
add('1. non-streamed chat', 'p50 latency', 'ms', s1, 'p50', 'lower');
add('1. non-streamed chat', 'p99 latency', 'ms', s1, 'p99', 'lower', 1.5);
add('1. non-streamed chat', 'errors', '', s1, 'errors', 'lower');

const streamedLoads = {};
for (const [label, file, route, upstreamApi] of [['2. streamed chat', streamed, '/v1/chat/completions'], ['3. streamed responses', responses, '/v1/responses'],
  ['2c. streamed chat, chat completions upstream', streamed, '/v1/chat/completions', 'chat-completions'],
  ['2a. streamed Messages, inference:complete upstream', messagesStream, '/v1/messages', 'inference'],
  ['2m. streamed Messages, Messages upstream', messagesStream, '/v1/messages', 'messages']]) {
  const key = label.slice(0, label.indexOf('.'));
  log(`${label}, 50 chunks, 64 connections (h2load)`);
  const load = await eachTarget('c50d0', route, (url) => h2load(url, file, { connections: 64, seconds: streamSeconds }),
    { rounds: ROUNDS, pair: byThroughput, upstreamApi });
  streamedLoads[key] = load;
  roundNote(key, 'gateway ÷ nginx replies per second', load);
  add(label, 'replies/s', '/s', load, 'rps', 'higher', 0.6);
  add(label, 'mean time to first byte under load', 'ms', load, 'ttfbMean', 'lower');
  add(label, 'errors', '', load, 'errors', 'lower');
  if (upstreamApi) continue;
  const probe = await eachTarget('c50d0', route, (url) => firstBytes(url, file, QUICK ? 50 : 300),
    { rounds: ROUNDS, pair: byAddedFirstByte });
  add(label, 'time to first byte, one at a time, p50', 'ms', probe, 'p50', 'lower');
  add(label, 'time to first byte, one at a time, p99', 'ms', probe, 'p99', 'lower');
  probe.gateway.added = probe.gateway.p99 - probe.mock.p99;
  notes.push(`${label}: the gateway adds ${probe.gateway.added.toFixed(2)} ms to the time to first byte at p99 over the mock directly (target ≤ 1 ms).`);
}
// Scenarios 2 and 2c run minutes apart, and their mocks send chunks of different sizes: their
// gateway ÷ nginx ratios compare, their raw rates do not.
notes.push(`2c: on the chat completions endpoint the gateway relays ${byThroughput(streamedLoads['2c']).toFixed(2)} × nginx's streamed chat replies per second, against ${byThroughput(streamedLoads['2']).toFixed(2)} × on inference:complete (scenario 2).`);
// A Messages client's stream from the Messages endpoint is passed on as it comes; from
// inference:complete it is translated. The target: the first costs no more than the second.
notes.push(`2m: a streamed Messages reply from the Messages endpoint: the gateway relays ${byThroughput(streamedLoads['2m']).toFixed(2)} × nginx's replies per second, against ${byThroughput(streamedLoads['2a']).toFixed(2)} × from inference:complete (scenario 2a); target: at least as high.`);

// Each stream holds two descriptors in a proxy (client and upstream side). Where the open-file
// limit cannot be raised far enough (containers without CAP_SYS_RESOURCE), the scenario runs as
// many streams as the limit allows and says so.
const fileLimit = Number(fs.readFileSync('/proc/self/limits', 'utf8').match(/Max open files\s+(\d+)/)[1]);
const streams = Math.min(QUICK ? 1000 : 10000, Math.floor((fileLimit - 200) / 2));
if (streams < 10000 && !QUICK) {
  notes.push(`4: the open-file limit here is ${fileLimit} and could not be raised, so scenario 4 ran ${streams} streams instead of 10,000.`);
}
log(`4. ${streams} concurrent slow streams (a chunk every 100 ms for 30 s)`);
// The gateway's client timeouts are a third of a stream's life: each times one operation (a
// request's header, one send), never the reply, so no stream may end for them.
const s4 = await eachTarget('c300d100', '/v1/chat/completions', withPeak((url) =>
  h2load(url, streamed, { connections: streams, requests: streams })),
{ gatewayEnv: { CLIENT_HEADER_TIMEOUT: '10', CLIENT_SEND_TIMEOUT: '10' } });
add(`4. ${streams.toLocaleString('en')} slow streams`, 'streams completed', '', s4, 'succeeded', 'higher');
add(`4. ${streams.toLocaleString('en')} slow streams`, 'errors', '', s4, 'errors', 'lower');
add(`4. ${streams.toLocaleString('en')} slow streams`, 'peak RSS', 'MiB', s4, 'rssMiB', 'lower');
add(`4. ${streams.toLocaleString('en')} slow streams`, 'CPU seconds', 's', s4, 'cpu', 'lower');
if (s4.gateway.rssMiB !== undefined) {
  notes.push(`4: the gateway's peak RSS is ${s4.gateway.rssMiB.toFixed(0)} MiB, ${(s4.gateway.rssMiB * 1024 / streams).toFixed(1)} KiB per stream (target ≤ 200 MB for 10,000, ≤ 20 KiB per stream); nginx's is ${(s4.nginx.rssMiB * 1024 / streams).toFixed(1)} KiB per stream.`);
}

log('5. 16 concurrent requests with a 20 MiB base64 image each');
const image = Buffer.alloc(20 << 20);
for (let i = 0; i < image.length; i += 1) image[i] = (i * 7919) & 0xff;
const imageBody = { model: MODEL, messages: [{ role: 'user', content: [
  { type: 'text', text: 'What is in this picture?' },
  { type: 'image_url', image_url: { url: `data:image/png;base64,${image.toString('base64')}` } }] }] };
const imageFile = bodyFile('image.json', imageBody);
const inFlightMiB = (16 * fs.statSync(imageFile).size) / (1 << 20);
// The bodies in flight are more than the default budget for bodies held at once (256 MiB), which
// would answer some with 503; the budget is raised so that the scenario measures them all.
const s5 = await eachTarget('c4d0', '/v1/chat/completions', withPeak((url) =>
  h2load(url, imageFile, { connections: 16, requests: 16 })), { gatewayEnv: { REQUEST_BODIES_MAX_BYTES: String(1 << 30) } });
add('5. 16 × 20 MiB images', 'time', 's', s5, 'seconds', 'lower');
add('5. 16 × 20 MiB images', 'errors', '', s5, 'errors', 'lower');
add('5. 16 × 20 MiB images', 'peak RSS', 'MiB', s5, 'rssMiB', 'lower');
notes.push(`5: ${inFlightMiB.toFixed(0)} MiB of request bodies in flight; the gateway's peak RSS is ${(s5.gateway.rssMiB / inFlightMiB).toFixed(2)} × that (target ≤ 3 ×).`);

// Large requests whose replies stream for a while: what each holds while its stream is open (the
// conversation it sent is not needed once the upstream has it).
log('6. 16 concurrent streams, each asked with a 20 MiB base64 image (a chunk every 100 ms for 30 s)');
const imageStreamFile = bodyFile('image-stream.json', { ...imageBody, stream: true });
function currentRssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    total += Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  }
  return total;
}
const s6 = await eachTarget('c300d100', '/v1/chat/completions', withPeak(async (url, pid) => {
  const load = h2load(url, imageStreamFile, { connections: 16, requests: 16 });
  await new Promise((resolve) => setTimeout(resolve, QUICK ? 5000 : 15000));
  const openMiB = pid ? currentRssKiB(processTree(pid)) / 1024 : undefined;
  return { ...(await load), openMiB };
}), { gatewayEnv: { REQUEST_BODIES_MAX_BYTES: String(1 << 30) } });
add('6. 16 × 20 MiB images, streamed', 'errors', '', s6, 'errors', 'lower');
add('6. 16 × 20 MiB images, streamed', 'peak RSS', 'MiB', s6, 'rssMiB', 'lower');
add('6. 16 × 20 MiB images, streamed', 'RSS with the streams open', 'MiB', s6, 'openMiB', 'lower');
notes.push(`6: with the 16 streams open the gateway holds ${s6.gateway.openMiB.toFixed(0)} MiB, ${(s6.gateway.openMiB / 16).toFixed(1)} MiB per stream of a ${(fs.statSync(imageStreamFile).size / (1 << 20)).toFixed(0)} MiB request.`);

await mock.stop();

// --- report ---------------------------------------------------------------------------------

const format = (v) => (v === undefined || Number.isNaN(v) ? '—' : Math.abs(v) >= 100 ? v.toFixed(0) : v.toFixed(2));
const ratio = (row) => (row.nginx ? row.gateway / row.nginx : undefined);
const verdict = (row) => {
  if (row.figure === 'errors') return row.gateway === 0 && row.nginx === 0 ? 'met (none)' : 'MISSED';
  if (row.target === undefined) return '';
  const value = row.absolute ? row.gateway : ratio(row);
  const met = row.better === 'higher' ? value >= row.target : value <= row.target;
  return `${met ? 'met' : 'MISSED'} (${row.absolute ? 'gateway ' : ''}${row.better === 'higher' ? '≥' : '≤'} ${row.target})`;
};
const cpu = os.cpus()[0]?.model ?? 'unknown CPU';
const curlVersion = (await runTool('curl-config', ['--version'])).stdout.trim();
const lines = [
  '# Benchmark results',
  '',
  `Written by \`make bench\` on ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC${QUICK ? ' (quick run: shorter and smaller)' : ''}.`,
  `Machine: ${os.cpus().length} × ${cpu}, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, ${os.type()} ${os.release()}.`,
  '',
  'Targets, side by side in this one run: the mock upstream directly (`bench/mock_upstream`, one',
  'thread, replies prepared once), nginx relaying to it (pass-through: `proxy_buffering off`, HTTP/1.1',
  'keep-alive upstream, as many workers as cores, access log on), and the gateway translating for it',
  '(log on). Each proxy is started fresh for each scenario, so its peak memory is that scenario\'s.',
  'In the T scenarios the upstream is as the real one: HTTPS with HTTP/2, here nginx terminating',
  'TLS (a private CA made for the run, 128 streams per connection) in front of the mock; nginx',
  'relays to it over HTTP/1.1 with keep-alive and TLS session reuse, the gateway with its libcurl',
  `(${curlVersion}), and "mock direct" is the mock through that front. Upstream connections are`,
  'counted in the front\'s access log.',
  'The ratio is gateway ÷ nginx. Load tools: wrk (scenarios 1, T2), h2load --h1 (the others), curl for',
  'time to first byte one request at a time.' + (ROUNDS > 1 ? ` In scenarios 1-3, T2 and T3 the three targets take turns ${ROUNDS}` : ''),
  ...(ROUNDS > 1 ? ['times, both proxies staying up, so a round\'s three runs follow each other within a minute.',
    'Each figure comes from the round whose gateway ÷ nginx ratio for that figure is the median of',
    'the rounds (errors are counted over all rounds; the time to first byte the gateway adds is its',
    'p99 less the mock\'s, from the round where that difference is the median), so that a comparison',
    'is always between neighbouring runs and a disturbance from other tenants of the machine moves',
    'one round, not the result.'] : []),
  '',
  '| Scenario | Figure | Mock direct | nginx | Gateway | Gateway ÷ nginx | Target |',
  '|---|---|---|---|---|---|---|',
  ...rows.map((row) => `| ${row.scenario} | ${row.figure}${row.unit && !['/s', ''].includes(row.unit) ? ` (${row.unit})` : ''} | ${format(row.mock)} | ${format(row.nginx)} | ${format(row.gateway)} | ${row.figure === 'errors' ? '' : format(ratio(row))} | ${verdict(row)} |`),
  '',
  ...notes.map((n) => `- ${n}`),
  '',
  '![Gateway ÷ nginx](ratios.png)',
  '',
  '## Micro-benchmarks (one core, median of five runs)',
  '',
  '| Benchmark | Time per iteration | Items per second | Target |',
  '|---|---|---|---|',
  ...micro.map((b) => `| ${b.name} | ${b.real_time.toFixed(b.real_time < 10 ? 2 : 0)} ${b.time_unit} | ${b.items_per_second ? `${(b.items_per_second / 1e6).toFixed(2)} million` : '—'} | ${
    b.name === 'ChatChunkTranslation' ? `${b.items_per_second >= 1e6 ? 'met' : 'MISSED'} (≥ 1 million chunks/s)` : ''} |`),
  '',
];
const previous = fs.existsSync(path.join(ROOT, 'bench', 'RESULTS.md')) ? fs.readFileSync(path.join(ROOT, 'bench', 'RESULTS.md'), 'utf8') : '';
const analysis = previous.indexOf('\n## Analysis');
fs.writeFileSync(path.join(ROOT, 'bench', 'RESULTS.md'), lines.join('\n') + (analysis >= 0 ? previous.slice(analysis) : ''));

// The chart: one bar per figure with a target, gateway ÷ nginx.
// Left out: counts (errors, streams completed), the noisy one-at-a-time probes, and scenario 5's
// memory (nginx spools large bodies to disk, so that ratio says nothing; its target is in the notes).
const charted = rows.filter((row) => ratio(row) !== undefined &&
  ['requests/s', 'replies/s', 'p99 latency', 'mean time to first byte under load', 'CPU seconds'].includes(row.figure) ||
  (row.figure === 'peak RSS' && /^(4|T1)/.test(row.scenario)) || row.figure === 'wall time' || (row.figure === 'time' && row.scenario.startsWith('5')));
const data = charted.map((row, i) => `${i} "${row.scenario.slice(0, 2)} ${row.figure.replace(' under load', '')}" ${ratio(row).toFixed(3)}`).join('\n');
fs.writeFileSync(path.join(WORK, 'ratios.dat'), `${data}\n`);
fs.writeFileSync(path.join(WORK, 'ratios.gp'), `
set terminal pngcairo size 1000,520 font ",10"
set output "${path.join(ROOT, 'bench', 'ratios.png')}"
set title "cortex-gateway ÷ nginx pass-through (same mock upstream, one run)"
set style fill solid 0.7
set boxwidth 0.7
set yrange [0:*]
set grid ytics
set xtics rotate by -35 left
set ylabel "gateway ÷ nginx"
set label "throughput: higher is better; time, memory, CPU: lower is better" at graph 0.01, graph 0.95
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc rgb "black"
plot "${path.join(WORK, 'ratios.dat')}" using 1:3:xtic(2) with boxes lc rgb "#3b7dd8" notitle, \\
     "" using 1:3:(sprintf("%.2f", $3)) with labels offset 0,0.7 notitle
`);
await runTool('gnuplot', [path.join(WORK, 'ratios.gp')]);
log(`wrote bench/RESULTS.md and bench/ratios.png (work files in ${WORK})`);
for (const handle of started) await handle.stop();
