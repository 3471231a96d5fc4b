// Scale-out on one machine: three gateways behind nginx on loopback, a steady streaming load
// through nginx, and SIGTERM to one gateway in the middle of it. Every stream must complete, new
// requests must go to the other two, and no client may see an error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Gateway, MockCortex, freePort, textChunk, workDir } from '../integration/lib/gateway.mjs';

const NGINX = process.env.NGINX_BIN ?? '/usr/sbin/nginx';
const CHUNKS = 10;
const CLIENTS = 24;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// nginx as a plain HTTP load balancer, configured as the README recommends.
async function startNginx(backendPorts) {
  const dir = workDir();
  const port = await freePort();
  const temp = (name) => `${name}_temp_path ${path.join(dir, name)};`;
  const config = `
${process.getuid?.() === 0 ? 'user root;' : ''}
worker_processes 1;
daemon off;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} warn;
events { worker_connections 4096; }
http {
  access_log off;
  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}
  upstream gateways {
    ${backendPorts.map((p) => `server 127.0.0.1:${p};`).join('\n    ')}
    keepalive 64;
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://gateways;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 600s;
      proxy_next_upstream error timeout non_idempotent;
    }
  }
}`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), config);
  const child = spawn(NGINX, ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + 10000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`nginx exited: ${stderr}`);
    try {
      await fetch(`http://127.0.0.1:${port}/healthz`);
      break;
    } catch {
      if (Date.now() > deadline) throw new Error(`nginx did not start: ${stderr}`);
      await sleep(20);
    }
  }
  return {
    base: `http://127.0.0.1:${port}`,
    errorLog: () => fs.readFileSync(path.join(dir, 'error.log'), 'utf8'),
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGQUIT');
      await exited;
    },
  };
}

const completions = (log) => (log.match(/POST \/v1\/chat\/completions - 200/g) ?? []).length;

test('three gateways behind nginx: SIGTERM to one mid-load loses no stream and no request', async () => {
  assert.ok(fs.existsSync(NGINX), `nginx not found at ${NGINX} (scripts/install-deps.sh installs it)`);
  const mock = await MockCortex.start();
  // Each answer streams for about half a second.
  await fetch(`${mock.base}/__mock/default`, {
    method: 'POST',
    body: JSON.stringify({ events: Array.from({ length: CHUNKS }, (_, i) => textChunk(`p${i} `)), delayMs: 50 }),
  });
  const env = { CORTEX_BASE_URL: mock.base, SHUTDOWN_GRACE_SECONDS: '10' };
  const gateways = await Promise.all([0, 1, 2].map(() => Gateway.start({ env })));
  const nginx = await startNginx(gateways.map((g) => g.port));
  const [leaving, ...staying] = gateways;
  try {
    const failures = [];
    let completed = 0;
    let stopLoad = false;
    const body = JSON.stringify({ model: 'gpt-5', stream: true, messages: [{ role: 'user', content: 'hi' }] });
    const expected = Array.from({ length: CHUNKS }, (_, i) => `p${i} `).join('');
    const client = async () => {
      while (!stopLoad) {
        try {
          const reply = await fetch(`${nginx.base}/v1/chat/completions`, {
            method: 'POST', headers: { Authorization: 'Bearer acme:tok', 'Content-Type': 'application/json' }, body,
          });
          const text = await reply.text();
          const content = [...text.matchAll(/"content":"([^"]*)"/g)].map((m) => m[1]).join('');
          if (reply.status !== 200 || !text.endsWith('data: [DONE]\n\n') || text.includes('"error"') || content !== expected) {
            failures.push(`status ${reply.status}: ${text.slice(0, 300)}`);
          } else {
            completed += 1;
          }
        } catch (error) {
          failures.push(`client error: ${error.cause?.message ?? error.message}`);
        }
      }
    };
    const load = Array.from({ length: CLIENTS }, client);

    await sleep(1500);
    const inFlight = leaving.stderr.length;
    leaving.terminate();
    const code = await leaving.exited;
    const marks = staying.map((g) => g.stderr.length);
    const completedAtExit = completed;
    await sleep(1500);
    stopLoad = true;
    await Promise.all(load);

    assert.deepEqual(failures, [], `errors seen by clients; nginx log:\n${nginx.errorLog()}`);
    assert.equal(code, 0);
    // Streams were in flight at SIGTERM, and all of them finished within the grace period.
    const shutdown = leaving.logSince(inFlight).match(/Shutdown after \S+: (\d+) requests drained, (\d+) cut/);
    assert.ok(shutdown, leaving.logSince(inFlight));
    assert.ok(Number(shutdown[1]) > 0, 'no request was in flight at SIGTERM');
    assert.equal(Number(shutdown[2]), 0);
    // After it left, the other two served the load.
    assert.ok(completed > completedAtExit);
    staying.forEach((g, i) => assert.ok(completions(g.logSince(marks[i])) > 0, `gateway ${i + 2} idle`));
  } finally {
    await nginx.stop();
    // Every gateway is stopped (and its end checked) even when one of them fails its check.
    const stopped = await Promise.allSettled(gateways.map((g) => g.stop()));
    await mock.stop();
    for (const { status, reason } of stopped) if (status === 'rejected') throw reason;
  }
});
