// Claude Code as its users run it headless (claude -p), with its home and config in a temporary
// folder and non-essential traffic off, against the mock upstream through the Messages route: a
// plain answer, then a turn where it reads a file with its Read tool and answers from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CHAT_COMPLETIONS, textChunk, toolOpen, toolInput, finishChunk } from '../integration/lib/gateway.mjs';
import { withMockAndGateway } from '../integration/lib/harness.mjs';
import { runCli } from './cli.mjs';
import { assertCarriesUserText, assertRoundTrip } from './upstream.mjs';

const CLAUDE = path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', '.bin', 'claude');
// The words of its main prompt in headless mode; side calls (titles, summaries) get the default.
const MARKER = "built on Anthropic's Claude Agent SDK";
const servers = withMockAndGateway();

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `gw-${name}-`));
}

function runClaude(prompt, { home, work, key, extraEnv = {} }) {
  const env = {
    PATH: process.env.PATH, HOME: home, CLAUDE_CONFIG_DIR: path.join(home, '.claude'),
    ANTHROPIC_BASE_URL: servers.gateway.base, ...key,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1', ...extraEnv,
  };
  return runCli(CLAUDE, ['-p', prompt, '--model', 'claude-sonnet-4-5-20250929', '--allowedTools', 'Read'], { cwd: work, env, group: true });
}

test('Claude Code: a plain answer, then a file read with its Read tool', async () => {
  const { mock, gateway } = servers;
  const home = tempDir('claude-home');
  const work = tempDir('claude-work');
  try {
    await mock.script({ when: MARKER, events: [textChunk('Hi from the model.'), finishChunk('stop')] });
    const mark = await gateway.mark();
    let { code, output } = await runClaude('Say hi.', { home, work, key: { ANTHROPIC_AUTH_TOKEN: 'acme:tok' } });
    assert.equal(code, 0, output);
    assert.match(output, /Hi from the model\./);
    let main = (await mock.requests()).filter((request) => request.body.includes(MARKER));
    assertCarriesUserText(main, 'Say hi.');
    assert.ok(main.every((request) => !request.refused), 'the upstream would have refused a call');
    // Its first request is accepted as it is (no 400 and a retry in an older form), and its
    // per-request billing line never reaches the upstream, so the prompt cache can hit.
    const log = await gateway.waitForLog(/POST \/v1\/messages\S* - 200/, mark);
    assert.doesNotMatch(log, /POST \/v1\/messages\S* - 400/);
    assert.ok(main.every((request) => !request.body.includes('x-anthropic-billing-header')));
    assert.match(gateway.stderr, /Leaving Claude Code's per-request billing line out of system prompts/);
    const body = JSON.parse(main[0].body);
    // Its 32,000-token limit and 31,999-token thinking budget, brought under inference:complete's
    // limit (the chat completions endpoint takes them as they are).
    assert.equal(body.max_tokens, CHAT_COMPLETIONS ? 32000 : 16384);
    assert.ok(body.anthropic.thinking.budget_tokens < body.max_tokens);
    assert.equal(body.model, 'claude-sonnet-4-5');

    await mock.reset();
    const file = path.join(work, 'notes.txt');
    fs.writeFileSync(file, 'alpha is the first word\n');
    await mock.script({ when: MARKER, events: [toolOpen('toolu_1', 'Read'), toolInput(JSON.stringify({ file_path: file })), finishChunk('tool_calls')] });
    await mock.script({ when: MARKER, events: [textChunk('The file says alpha.'), finishChunk('stop')] });
    // This time with the key as ANTHROPIC_API_KEY, which it sends as x-api-key.
    ({ code, output } = await runClaude('What does notes.txt say?', { home, work, key: { ANTHROPIC_API_KEY: 'acme:tok' } }));
    assert.equal(code, 0, output);
    assert.match(output, /The file says alpha\./);
    main = (await mock.requests()).filter((request) => request.body.includes(MARKER));
    assert.equal(main.length, 2, output);
    assert.ok(main.every((request) => !request.refused), 'the upstream would have refused a call');
    assertRoundTrip(main[1], { user: 'What does notes.txt say?', tool: 'Read', input: { file_path: file }, result: 'alpha is the first word' });
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('Claude Code discovers the gateway\'s models when asked to', async () => {
  const { mock, gateway } = servers;
  const home = tempDir('claude-home');
  const work = tempDir('claude-work');
  try {
    // The upstream refuses a model its account list lacks: the ones Claude Code calls are in it.
    await mock.setModels(['claude-sonnet-4-5', 'claude-haiku-4-5', 'claude-4-sonnet', 'claude-opus-4-5', 'llama3.1-70b']);
    await mock.script({ when: MARKER, events: [textChunk('Listed.'), finishChunk('stop')] });
    const mark = await gateway.mark();
    const { code, output } = await runClaude('Say hi.', {
      home, work, key: { ANTHROPIC_AUTH_TOKEN: 'acme:tok' },
      extraEnv: { CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY: '1' },
    });
    assert.equal(code, 0, output);
    await gateway.waitForLog(/GET \/v1\/models - 200/, mark);
    const listing = (await mock.requests()).find((request) => request.path.endsWith('/api/v2/cortex/models'));
    assert.ok(listing, 'the account list was asked for with the client\'s key');
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
});
