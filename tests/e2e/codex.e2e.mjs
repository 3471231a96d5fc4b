// The Codex CLI (a coding agent speaking the responses API) against the gateway and the mock
// upstream: one turn in which the model asks for a command, Codex runs it and sends the output back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  CHAT_COMPLETIONS, Gateway, MESSAGES, MockCortex, signatureChunk, textChunk, thinkingChunk, toolOpen, toolInput, usageChunk,
} from '../integration/lib/gateway.mjs';
import { runCli } from './cli.mjs';

const CODEX = path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', '@openai/codex/bin/codex.js');

let mock;
let gateway;
before(async () => {
  mock = await MockCortex.start();
  gateway = await Gateway.start({ env: { CORTEX_BASE_URL: mock.base } });
});
after(async () => {
  await gateway?.stop();
  await mock?.stop();
});

function codexExec(prompt, home, cwd) {
  return runCli(process.execPath, [CODEX, 'exec', '--skip-git-repo-check', prompt], {
    cwd, env: { PATH: process.env.PATH, HOME: home, CODEX_HOME: home, CORTEX_GATEWAY_KEY: 'acme:tok' },
  });
}

// A fresh Codex home whose config points at the gateway.
function codexHome(settings = ['model = "gpt-5"']) {
  // Codex wants its home outside the system temporary directory: use the build tree.
  const home = path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', '..', 'codex-home');
  fs.rmSync(home, { recursive: true, force: true });
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(home, 'config.toml'), [
    ...settings,
    'model_provider = "cortex"',
    '[model_providers.cortex]',
    'name = "Cortex gateway"',
    `base_url = "${gateway.base}/v1"`,
    'env_key = "CORTEX_GATEWAY_KEY"',
    'wire_api = "responses"',
    '',
  ].join('\n'));
  return home;
}

test('codex exec completes a turn with a tool call through the gateway', async () => {
  const home = codexHome();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-codex-work-'));
  await mock.script({
    events: [textChunk('Let me check.'), toolOpen('toolu_1', 'exec_command'),
      toolInput(JSON.stringify({ cmd: 'echo gateway-ok' })), usageChunk(5, 3)],
  });
  await mock.script({ events: [textChunk('The command printed gateway-ok.'), usageChunk(9, 4)] });

  const { code, output } = await codexExec('Run echo and tell me what it printed.', home, work);
  assert.equal(code, 0, output);
  assert.match(output, /The command printed gateway-ok\./);

  const requests = await mock.requests();
  assert.equal(requests.length, 2, output);
  const first = JSON.parse(requests[0].body);
  assert.ok(first.tools.some((tool) => tool.tool_spec.name === 'exec_command'));
  const second = JSON.parse(requests[1].body);
  const results = second.messages.at(-1).content_list[0].tool_results;
  assert.equal(results.name, 'exec_command');
  assert.match(results.content[0].text, /gateway-ok/);
});

test('codex runs a function of one of its tool namespaces', async () => {
  mock.reset();
  const home = codexHome();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-codex-work-'));
  // Codex declares its goal tools in the namespace "goals"; upstream they are flat names.
  await mock.script({ events: [toolOpen('toolu_1', 'goals__get_goal'), toolInput('{}'), usageChunk(5, 3)] });
  await mock.script({ events: [textChunk('There is no goal yet.'), usageChunk(9, 4)] });

  const { code, output } = await codexExec('Is there a goal?', home, work);
  assert.equal(code, 0, output);
  const requests = await mock.requests();
  assert.equal(requests.length, 2, output);
  const first = JSON.parse(requests[0].body);
  assert.ok(first.tools.some((tool) => tool.tool_spec.name === 'goals__get_goal'));
  assert.ok(first.tools.some((tool) => tool.tool_spec.name === 'multi_agent_v1__spawn_agent'));
  // Codex ran the tool (an unknown call would come back as "unsupported call").
  const second = JSON.parse(requests[1].body);
  const use = second.messages.at(-2).content_list[0].tool_use;
  assert.equal(use.name, 'goals__get_goal');
  const results = second.messages.at(-1).content_list[0].tool_results;
  assert.equal(results.tool_use_id, use.tool_use_id);
  assert.doesNotMatch(results.content[0].text, /unsupported call/);
  assert.match(results.content[0].text, /"goal"/);
});

test('codex with reasoning: the summary reaches it and the thinking goes back with its turn', async () => {
  mock.reset();
  const home = codexHome([
    'model = "claude-sonnet-4-6"',
    'model_reasoning_effort = "high"',
    'model_reasoning_summary = "detailed"',
    'model_supports_reasoning_summaries = true',
  ]);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-codex-work-'));
  await mock.script({
    events: [thinkingChunk('The user wants '), thinkingChunk('an echo.'), signatureChunk('c2lnLTE='),
      toolOpen('toolu_1', 'exec_command'), toolInput(JSON.stringify({ cmd: 'echo reasoned' })), usageChunk(5, 3)],
  });
  await mock.script({ events: [textChunk('It printed reasoned.'), usageChunk(9, 4)] });

  const { code, output } = await codexExec('Run echo reasoned.', home, work);
  assert.equal(code, 0, output);
  assert.match(output, /The user wants an echo\./, 'the reasoning summary is shown');
  const requests = await mock.requests();
  assert.equal(requests.length, 2, output);
  const first = JSON.parse(requests[0].body);
  // Claude Sonnet 4.6 thinks adaptively where the upstream has the form, else on a budget.
  assert.deepEqual(first.anthropic, MESSAGES ? { thinking: { type: 'adaptive', effort: 'high' } } : { thinking: { budget_tokens: 8192 } });
  if (MESSAGES) {
    assert.ok(requests.every((request) => request.path.endsWith('/messages')));
    // Its session is one conversation in the AI Gateway's traces: the same id on both turns.
    const conversation = requests.map((request) => request.headers['x-snowflake-ai-gateway-conversation-id']);
    assert.match(conversation[0] ?? '', /^[0-9a-f-]{36}$/, JSON.stringify(requests[0].headers));
    assert.equal(conversation[1], conversation[0]);
  }
  // The next turn carries the thinking, with its signature, before the tool use it led to.
  const second = JSON.parse(requests[1].body);
  const turn = second.messages.at(-2);
  assert.equal(turn.role, 'assistant');
  // The chat completions endpoint takes no thinking back.
  if (!CHAT_COMPLETIONS) assert.deepEqual(turn.content_list[0], { type: 'anthropic', thinking: { signature: 'c2lnLTE=', thinking: 'The user wants an echo.' } });
  assert.equal(turn.content_list.at(-1).tool_use.name, 'exec_command');
});

test('codex on a GPT-5.6 name with reasoning effort: the account\'s model at the nearest effort both take', async () => {
  mock.reset();
  const home = codexHome(['model = "gpt-5.6-terra"', 'model_reasoning_effort = "xhigh"']);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-codex-work-'));
  // The name is found in the account's list (asked first, so that the script answers the call).
  await fetch(`${gateway.base}/v1/models`, { headers: { Authorization: 'Bearer acme:tok' } });
  await mock.script({ events: [textChunk('Thought it through.'), usageChunk(9, 4)] });
  const { code, output } = await codexExec('Think about it.', home, work);
  assert.equal(code, 0, output);
  assert.match(output, /Thought it through\./);
  const requests = (await mock.requests()).filter((request) => !request.path.endsWith('/models'));
  assert.equal(requests.length, 1, output);
  assert.ok(!requests[0].refused, requests[0].refused);
  const sent = JSON.parse(requests[0].body);
  assert.equal(sent.model, 'openai-gpt-5.6-terra');
  assert.deepEqual(sent.openai, { reasoning: { effort: 'high' } });
});

test('codex -i: the screenshot reaches the upstream as an image', async () => {
  mock.reset();
  const home = codexHome();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-codex-work-'));
  // A 1x1 PNG.
  const png = path.join(work, 'shot.png');
  fs.writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
  await mock.script({ events: [textChunk('A single dot.'), usageChunk(9, 4)] });

  const { code, output } = await runCli(process.execPath, [CODEX, 'exec', '--skip-git-repo-check', 'What is in this image?', '--image', png], {
    cwd: work, env: { PATH: process.env.PATH, HOME: home, CODEX_HOME: home, CORTEX_GATEWAY_KEY: 'acme:tok' },
  });
  assert.equal(code, 0, output);
  assert.match(output, /A single dot\./);
  const [request] = await mock.requests();
  const parts = JSON.parse(request.body).messages.filter((message) => message.role === 'user').flatMap((message) => message.content_list ?? []);
  const images = parts.filter((part) => part.type === 'image');
  assert.equal(images.length, 1, request.body.slice(0, 2000));
  assert.match(images[0].details.content_type, /^image\//);
  // Codex may re-encode the picture: its bytes arrive, in the type they are said to be.
  const bytes = Buffer.from(images[0].details.content, 'base64');
  const signature = images[0].details.content_type === 'image/png' ? bytes.subarray(1, 4).toString() : 'PNG';
  assert.equal(signature, 'PNG');
  assert.ok(bytes.length > 8);
  assert.ok(parts.some((part) => part.type === 'text' && /What is in this image\?/.test(part.text)));
});
