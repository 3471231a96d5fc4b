// Starts the real gateway binary for a test and talks to it over loopback.
import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Children still running when the test process ends are killed, so a failed test never leaves a
// server behind (or keeps the runner waiting on its output pipe).
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export const BINARY = path.resolve(process.env.GATEWAY_BIN ?? 'build/cortex-gateway');
// A binary built with the sanitizers: their shadow memory and quarantine make its resident size
// no measure of what it holds, so bounds on memory are checked on the Release binary only.
export const SANITIZED = process.env.GATEWAY_SANITIZED === '1';
// The upstream API the suite runs against: UPSTREAM_API=chat-completions sends completions to the
// chat completions endpoint (through the Cortex AI Gateway's path); UPSTREAM_API=messages sends
// Claude to the Messages endpoint and the other models to chat completions (direct); unset, all
// to inference:complete.
export const CHAT_COMPLETIONS = process.env.UPSTREAM_API === 'chat-completions';
export const MESSAGES = process.env.UPSTREAM_API === 'messages';
// With UPSTREAM_GATEWAY=1, the Messages setting goes through the Cortex AI Gateway's path (the chat
// completions setting always does).
const AI_GATEWAY = process.env.UPSTREAM_GATEWAY === '1';
// The upstream API a model's calls go to under the suite's setting: 'inference', 'chat' or
// 'messages', and the path they go to.
export function upstreamOf(model) {
  if (MESSAGES) return model.startsWith('claude') ? 'messages' : 'chat';
  return CHAT_COMPLETIONS ? 'chat' : 'inference';
}
export function completionsPath(model, account = 'acme') {
  if (CHAT_COMPLETIONS) return `/${account}/api/v2/aigateways/SNOWFLAKE/v1/chat/completions`;
  const base = AI_GATEWAY ? 'aigateways/SNOWFLAKE/v1' : 'cortex/v1';
  if (MESSAGES) return `/${account}/api/v2/${base}/${model.startsWith('claude') ? 'messages' : 'chat/completions'}`;
  return `/${account}/api/v2/cortex/inference:complete`;
}
// The most output tokens a call may ask for there.
export const MAX_OUTPUT = CHAT_COMPLETIONS || MESSAGES ? 131072 : 16384;
// Client timeouts shorter than the suite's longest replies (a test may set its own): each times
// one operation, so a deadline that outlived its operation would cut those replies.
const CLIENT_TIMEOUTS = { CLIENT_HEADER_TIMEOUT: '2', CLIENT_SEND_TIMEOUT: '3' };
const UPSTREAM_ENV = CHAT_COMPLETIONS
  ? { CORTEX_API: 'chat-completions', CORTEX_BASE_PATH: '/api/v2/aigateways/SNOWFLAKE/v1' }
  : MESSAGES ? { CORTEX_API: 'messages', ...(AI_GATEWAY ? { CORTEX_BASE_PATH: '/api/v2/aigateways/SNOWFLAKE/v1' } : {}) } : {};

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A fresh working directory, so no stray .env file is picked up; `files` are written into it.
export function workDir(files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-test-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

function baseEnv(extra) {
  const env = { PATH: process.env.PATH, TZ: process.env.TZ ?? 'UTC' };
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

// Runs the binary to its exit (for start-up failures); resolves with exit code and stderr.
export function runToExit({ env = {}, cwd = workDir(), timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, [], { env: baseEnv(env), cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`gateway did not exit; stderr:\n${stderr}`));
    }, timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stderr });
    });
  });
}

export class Gateway {
  static async start({ env = {}, cwd = workDir() } = {}) {
    const port = env.PORT !== undefined ? Number(env.PORT) : await freePort();
    const gateway = new Gateway(port, { PORT: String(port), ...CLIENT_TIMEOUTS, ...UPSTREAM_ENV, ...env }, cwd);
    try {
      await gateway.#ready();
    } catch (error) {
      await gateway.stop();
      throw error;
    }
    return gateway;
  }

  constructor(port, env, cwd) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.stderr = '';
    this.child = spawn(BINARY, [], { env: baseEnv(env), cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    running.add(this.child);
    this.child.on('exit', () => running.delete(this.child));
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.child.on('error', (error) => (this.stderr += `spawn failed: ${error.message}\n`));
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  async #ready() {
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) throw new Error(`gateway exited:\n${this.stderr}`);
      const ok = await new Promise((resolve) => {
        const socket = net.connect(this.port, '127.0.0.1', () => {
          socket.destroy();
          resolve(true);
        });
        socket.on('error', () => resolve(false));
      });
      if (ok) return;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`gateway did not start:\n${this.stderr}`);
  }

  // A position in the log after everything already logged: the gateway writes its lines in batches
  // a few milliseconds after logging them, so this waits until the log has been still for a while.
  async mark() {
    let length = -1;
    while (length !== this.stderr.length) {
      length = this.stderr.length;
      await new Promise((resolve) => setTimeout(resolve, 40));
    }
    return length;
  }

  // Log lines written since `mark` (a length of this.stderr taken earlier).
  logSince(mark) {
    return this.stderr.slice(mark);
  }

  // Waits until the log holds a line matching `pattern` after `mark`.
  async waitForLog(pattern, mark = 0, timeoutMs = 3000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (pattern.test(this.logSince(mark))) return this.logSince(mark);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    throw new Error(`no log line matching ${pattern}; log:\n${this.logSince(mark)}`);
  }

  // Ends the gateway as an operator does, with SIGTERM, and fails when it had died before, did not
  // exit with status 0 within `timeoutMs`, or a sanitizer reported anything (the report is in the
  // error). A test that sent SIGTERM itself (`terminate()`) may call this after the exit.
  async stop({ timeoutMs = 15000 } = {}) {
    const earlier = this.child.exitCode !== null || this.child.signalCode !== null;
    if (earlier && !this.terminated) {
      throw new Error(`gateway had died before the test stopped it (${this.#exitText()}):\n${this.stderr.slice(-8000)}`);
    }
    let hung = false;
    if (!earlier) {
      this.terminate();
      const timer = setTimeout(() => {
        hung = true;
        this.child.kill('SIGKILL');
      }, timeoutMs);
      await this.exited;
      clearTimeout(timer);
    }
    await this.exited;
    const report = sanitizerReport(this.stderr);
    if (report) throw new Error(`sanitizer report from the gateway:\n${report}`);
    if (hung) throw new Error(`gateway did not exit within ${timeoutMs} ms of SIGTERM:\n${this.stderr.slice(-4000)}`);
    if (this.child.exitCode !== 0) {
      throw new Error(`gateway exited with ${this.#exitText()} on SIGTERM:\n${this.stderr.slice(-4000)}`);
    }
  }

  // SIGTERM, as a test's own step; `stop()` then checks how the process ended.
  terminate() {
    this.terminated = true;
    this.child.kill('SIGTERM');
  }

  #exitText() {
    return this.child.signalCode ? `signal ${this.child.signalCode}` : `status ${this.child.exitCode}`;
  }
}

// What AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer wrote, from its first line on.
export function sanitizerReport(stderr) {
  const start = stderr.search(/==\d+==ERROR: \w+Sanitizer|: runtime error: /);
  return start < 0 ? '' : stderr.slice(stderr.lastIndexOf('\n', start) + 1);
}

// Sends raw bytes and collects everything the server sends until it closes or `idleMs` passes
// without data; resolves with the text and whether the server closed the connection.
export function rawExchange(port, text, { idleMs = 300 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = '';
    let timer;
    const finish = (closed) => {
      clearTimeout(timer);
      socket.destroy();
      resolve({ text: received, closed });
    };
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish(false), idleMs);
    };
    socket.on('connect', () => {
      if (text) socket.write(text);
      arm();
    });
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      arm();
    });
    socket.on('end', () => finish(true));
    socket.on('error', (error) => (received ? finish(true) : reject(error)));
  });
}

// Parses "HTTP/1.1 200 OK\r\nName: value..." into status, headers (lower-case names) and body.
export function parseResponse(text) {
  const split = text.indexOf('\r\n\r\n');
  const head = text.slice(0, split).split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  const headers = {};
  for (const line of head.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { status, headers, body: text.slice(split + 4) };
}

const MOCK = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../tools/mock-cortex/server.mjs');

// The scriptable upstream, started on a free port.
export class MockCortex {
  // `tls`: { key, cert } paths to serve HTTPS with HTTP/2.
  static async start({ tls } = {}) {
    const port = await freePort();
    const mock = new MockCortex(port, tls);
    const deadline = Date.now() + 10000;
    while (!mock.output.includes('listening')) {
      if (Date.now() > deadline || mock.child.exitCode !== null) throw new Error(`mock did not start: ${mock.output}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    // With TLS, the control routes are also served in plain HTTP.
    mock.control = mock.output.match(/control on (http:\/\/\S+)/)?.[1] ?? mock.base;
    return mock;
  }

  constructor(port, tls) {
    this.port = port;
    this.base = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
    this.output = '';
    const args = [MOCK, '--port', String(port), ...(tls ? ['--tls', tls.key, tls.cert] : [])];
    this.child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(this.child);
    this.child.on('exit', () => running.delete(this.child));
    this.child.stdout.on('data', (chunk) => (this.output += chunk));
    this.child.stderr.on('data', (chunk) => (this.output += chunk));
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  async script(script) {
    await fetch(`${this.control}/__mock/script`, { method: 'POST', body: JSON.stringify(script) });
  }
  // `direct`: the test itself called the mock, not through a gateway.
  async requests({ direct = false } = {}) {
    const requests = await (await fetch(`${this.control}/__mock/requests`)).json();
    // Run against the chat completions or Messages endpoint, no gateway's completion may reach
    // inference:complete; with the Messages endpoint, Claude goes nowhere else.
    const claudeElsewhere = (request) => MESSAGES && request.path.endsWith('/chat/completions') && /"model":"claude/.test(request.body);
    const astray = (CHAT_COMPLETIONS || MESSAGES) && !direct && requests.find((request) => request.path.includes('inference:complete') || claudeElsewhere(request));
    if (astray) throw new Error(`a completion went to inference:complete: ${astray.path}`);
    return requests;
  }
  async state() {
    return (await fetch(`${this.control}/__mock/state`)).json();
  }
  async reset() {
    await fetch(`${this.control}/__mock/reset`, { method: 'POST' });
  }
  async setModels(names) {
    await fetch(`${this.control}/__mock/models`, { method: 'POST', body: JSON.stringify(names) });
  }
  async stop() {
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// Upstream chunks in the real shape.
export function textChunk(text, extra = {}) {
  return {
    id: 'up-1', model: 'claude-sonnet-4-5',
    choices: [{ delta: { type: 'text', content: text, content_list: [{ type: 'text', text }], text } }],
    usage: {}, ...extra,
  };
}
export function toolOpen(id, name) {
  return { id: 'up-1', choices: [{ delta: { type: 'tool_use', tool_use_id: id, name, input: '' } }], usage: {} };
}
export function toolInput(input) {
  return { id: 'up-1', choices: [{ delta: { type: 'tool_use', input } }], usage: {} };
}
// Claude's thinking as the upstream streams it: text pieces, then the signature that vouches for them.
export function thinkingChunk(thinking) {
  return { id: 'up-1', choices: [{ delta: { type: 'anthropic', thinking: { thinking } } }], usage: {} };
}
export function signatureChunk(signature) {
  return { id: 'up-1', choices: [{ delta: { type: 'anthropic', thinking: { signature } } }], usage: {} };
}
// Streamed tool calls in the REST guide's form: untyped content_list items, the call's id and name
// first, then pieces of its input.
export function guideToolOpen(id, name) {
  return { id: 'up-1', choices: [{ delta: { content: '', content_list: [{ tool_use_id: id, name }] } }], usage: {} };
}
export function guideToolInput(input) {
  return { id: 'up-1', choices: [{ delta: { content: '', content_list: [{ input }] } }], usage: {} };
}
// The reply's end with a finish reason, as the upstream says why it stopped.
export function finishChunk(reason, prompt = 10, completion = 4) {
  return { id: 'up-1', choices: [{ delta: {}, finish_reason: reason }], usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion } };
}
export function usageChunk(prompt = 10, completion = 4) {
  return { id: 'up-1', choices: [{ delta: {} }], usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion } };
}

// The rest of a streamed reply body, as text, once the server has ended it.
export async function readToEnd(reader) {
  let text = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return text;
    text += Buffer.from(value).toString();
  }
}

// Polls `condition` (sync or async) until it holds; fails after `timeoutMs` naming `what`.
export async function until(condition, { timeoutMs = 5000, everyMs = 20, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}
