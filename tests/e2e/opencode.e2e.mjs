// The opencode CLI with its @ai-sdk/openai provider (the responses API) against the gateway, run
// offline: the model asks for its `read` tool, opencode reads the file and sends the result back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';
import { withMockAndGateway } from '../integration/lib/harness.mjs';
import { runCli } from './cli.mjs';
import { assertRoundTrip, turns } from './upstream.mjs';

const OPENCODE = path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', '.bin', 'opencode');
const servers = withMockAndGateway();

async function opencodeRun(prompt, cwd) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-opencode-home-'));
  const result = await runCli(OPENCODE, ['run', prompt], {
    cwd,
    env: {
      PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_CACHE_HOME: path.join(home, '.cache'),
      OPENCODE_DISABLE_AUTOUPDATE: '1', OPENCODE_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_DEFAULT_PLUGINS: '1', OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
    },
  });
  fs.rmSync(home, { recursive: true, force: true });
  return result;
}

test('opencode run reads a file through the gateway', async () => {
  const { mock, gateway } = servers;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-opencode-work-'));
  const file = path.join(work, 'hello.txt');
  fs.writeFileSync(file, 'hello from the file\n');
  fs.writeFileSync(path.join(work, 'opencode.json'), JSON.stringify({
    provider: {
      cortex: { npm: '@ai-sdk/openai', name: 'Cortex gateway', options: { baseURL: `${gateway.base}/v1`, apiKey: 'acme:tok' }, models: { 'gpt-5': { name: 'gpt-5' } } },
    },
    model: 'cortex/gpt-5',
  }));
  // opencode also asks for a title for the session, on its own call.
  await mock.script({ when: 'title generator', events: [textChunk('Reading hello.txt'), usageChunk()] });
  await mock.script({ when: 'You are OpenCode', events: [toolOpen('t1', 'read'), toolInput(JSON.stringify({ filePath: file })), usageChunk()] });
  await mock.script({ when: 'You are OpenCode', events: [textChunk('The file says hello.'), usageChunk()] });

  const { code, output } = await opencodeRun('What does hello.txt say?', work);
  fs.rmSync(work, { recursive: true, force: true });
  assert.equal(code, 0, output);
  assert.match(output, /The file says hello\./);
  const main = (await mock.requests()).filter((request) => request.body.includes('You are OpenCode'));
  assert.equal(main.length, 2, output);
  assert.ok(turns(main[0]).some((turn) => turn.role === 'user' && turn.pieces.some((p) => p.text?.includes('What does hello.txt say?'))));
  assertRoundTrip(main[1], { user: 'What does hello.txt say?', tool: 'read', input: { filePath: file }, result: 'hello from the file' });
});
