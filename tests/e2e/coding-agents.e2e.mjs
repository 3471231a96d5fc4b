// Four more coding agents as their users run them, headless, each with its home and config in a
// temporary folder, against the mock upstream through the gateway (chat completions): Cline, the
// Continue CLI, pi and Qwen Code. Each answers a plain prompt, then reads a file with its own read
// tool and answers from it (Cline and pi with two calls in one reply). Every process an agent
// starts is stopped with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { textChunk, toolOpen, toolInput, usageChunk } from '../integration/lib/gateway.mjs';
import { withMockAndGateway } from '../integration/lib/harness.mjs';
import { runCli } from './cli.mjs';
import { assertCarriesUserText, assertRoundTrip, turns } from './upstream.mjs';

const BIN = path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', '.bin');
const MODEL = 'claude-sonnet-5';
const servers = withMockAndGateway();

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `gw-${name}-`));
}

// Each agent: how to run it on a prompt in `work` with its home in `home`, the words that mark its
// main calls (side calls, such as a memory extractor, get the default answer), and its read tool.
const AGENTS = {
  cline: {
    marker: 'You are Cline',
    async run(prompt, { base, home, work }) {
      const env = { PATH: process.env.PATH, HOME: home };
      const config = ['--config', path.join(home, '.cline'), '--data-dir', path.join(home, 'data')];
      const auth = await runCli(path.join(BIN, 'cline'),
        ['auth', '-p', 'openai', '-k', 'acme:tok', '-m', MODEL, '-b', `${base}/v1`, ...config], { cwd: work, env });
      assert.equal(auth.code, 0, auth.output);
      return runCli(path.join(BIN, 'cline'), [...config, '-c', work, prompt], { cwd: work, env, group: true });
    },
    read: { name: 'read_files', input: (file) => ({ files: [{ path: file }] }) },
    parallel: true,
  },
  continue: {
    marker: 'You are an agent in the Continue CLI',
    run(prompt, { base, home, work }) {
      const config = path.join(home, 'config.yaml');
      fs.writeFileSync(config, [
        'name: gateway', 'version: 1.0.0', 'schema: v1', 'models:', '  - name: cortex', '    provider: openai',
        `    model: ${MODEL}`, `    apiBase: ${base}/v1`, '    apiKey: acme:tok', '    roles: [chat]', '',
      ].join('\n'));
      return runCli(path.join(BIN, 'cn'), ['-p', '--config', config, '--auto', prompt],
        { cwd: work, env: { PATH: process.env.PATH, HOME: home }, group: true });
    },
    read: { name: 'Read', input: (file) => ({ filepath: file }) },
  },
  pi: {
    marker: 'operating inside pi',
    run(prompt, { base, home, work }) {
      const agentDir = path.join(home, 'agent');
      fs.mkdirSync(agentDir, { recursive: true });
      fs.writeFileSync(path.join(agentDir, 'models.json'), JSON.stringify({
        providers: { cortex: { baseUrl: `${base}/v1`, api: 'openai-completions', apiKey: 'acme:tok', models: [{ id: MODEL }] } },
      }));
      return runCli(path.join(BIN, 'pi'), ['-p', '--provider', 'cortex', '--model', MODEL, prompt], {
        cwd: work, env: { PATH: process.env.PATH, HOME: home, PI_CODING_AGENT_DIR: agentDir, PI_OFFLINE: '1' }, group: true,
      });
    },
    read: { name: 'read', input: (file) => ({ path: file }) },
    parallel: true,
  },
  qwen: {
    marker: 'You are Qwen Code',
    run(prompt, { base, home, work }) {
      return runCli(path.join(BIN, 'qwen'), ['-p', prompt, '--auth-type', 'openai'], {
        cwd: work,
        env: { PATH: process.env.PATH, HOME: home, OPENAI_BASE_URL: `${base}/v1`, OPENAI_API_KEY: 'acme:tok', OPENAI_MODEL: MODEL },
        group: true,
      });
    },
    read: { name: 'read_file', input: (file) => ({ file_path: file }) },
  },
};

for (const [name, agent] of Object.entries(AGENTS)) {
  test(`${name}: a plain prompt, then a file read with its own tool`, async () => {
    const { mock, gateway } = servers;
    const home = tempDir(`${name}-home`);
    const work = tempDir(`${name}-work`);
    try {
      await mock.script({ when: agent.marker, events: [textChunk('Hi from the model.'), usageChunk()] });
      let { code, output } = await agent.run('Say hi.', { base: gateway.base, home, work });
      assert.equal(code, 0, output);
      assert.match(output, /Hi from the model\./);
      let main = (await mock.requests()).filter((request) => request.body.includes(agent.marker));
      assertCarriesUserText(main, 'Say hi.');
      assert.ok(main.every((request) => !request.refused), 'the upstream would have refused a call');

      await mock.reset();
      const files = ['first.txt', 'second.txt'].map((file) => path.join(work, file));
      fs.writeFileSync(files[0], 'alpha is the first word\n');
      fs.writeFileSync(files[1], 'omega is the last word\n');
      const reads = agent.parallel ? files : files.slice(0, 1);
      const calls = reads.flatMap((file, i) => [toolOpen(`t${i + 1}`, agent.read.name), toolInput(JSON.stringify(agent.read.input(file)))]);
      await mock.script({ when: agent.marker, events: [...calls, usageChunk()] });
      await mock.script({ when: agent.marker, events: [textChunk('The files say alpha and omega.'), usageChunk()] });
      ({ code, output } = await agent.run('What do the text files say?', { base: gateway.base, home, work }));
      assert.equal(code, 0, output);
      assert.match(output, /The files say alpha and omega\./);
      main = (await mock.requests()).filter((request) => request.body.includes(agent.marker));
      assert.equal(main.length, 2, output);
      assertRoundTrip(main[1], { user: 'What do the text files say?', tool: agent.read.name, input: agent.read.input(files[0]), result: 'alpha is the first word' });
      if (agent.parallel) {
        // Both calls of the one reply went back in one assistant turn, both results after it.
        const list = turns(main[1]);
        const uses = list.flatMap((turn) => turn.pieces.filter((piece) => piece.kind === 'tool_use'));
        assert.deepEqual(uses.map((use) => use.id), ['t1', 't2']);
        const results = list.flatMap((turn) => turn.pieces.filter((piece) => piece.kind === 'tool_results'));
        assert.ok(results.find((result) => result.id === 't2')?.text.includes('omega is the last word'), main[1].body);
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
}
