// What reached the mock upstream, read back for the end-to-end tests: each call's conversation as
// turns of typed pieces, and the checks every client's test makes on it.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

// `require` for the clients installed by run.sh into the build tree.
export const requireClient = createRequire(path.resolve(process.env.E2E_NODE_MODULES ?? 'node_modules', 'noop.js'));

// One upstream call's messages: { role, pieces: [{ kind: 'text' | 'tool_use' | 'tool_results', ... }] }.
export function turns(request) {
  return JSON.parse(request.body).messages.map((message) => {
    const pieces = [];
    if (message.content) pieces.push({ kind: 'text', text: message.content });
    for (const item of message.content_list ?? []) {
      if (item.type === 'text') pieces.push({ kind: 'text', text: item.text });
      if (item.type === 'tool_use') pieces.push({ kind: 'tool_use', id: item.tool_use.tool_use_id, name: item.tool_use.name, input: item.tool_use.input });
      if (item.type === 'tool_results') {
        pieces.push({ kind: 'tool_results', id: item.tool_results.tool_use_id, text: item.tool_results.content.map((c) => c.text).join('') });
      }
    }
    return { role: message.role, pieces };
  });
}

// Every upstream call carries the user's words in a user turn.
export function assertCarriesUserText(requests, text) {
  assert.ok(requests.length > 0, 'no upstream call');
  for (const request of requests) {
    const found = turns(request).some((turn) => turn.role === 'user' && turn.pieces.some((p) => p.kind === 'text' && p.text.includes(text)));
    assert.ok(found, `upstream call without "${text}": ${request.body}`);
  }
}

// The second call of a tool round trip: the user's text, then the assistant's tool use, then its
// result, in that order, with the use and the result paired by id.
export function assertRoundTrip(request, { user, tool, input, result }) {
  const list = turns(request);
  const userAt = list.findIndex((t) => t.role === 'user' && t.pieces.some((p) => p.kind === 'text' && p.text.includes(user)));
  assert.ok(userAt >= 0, `no user text in ${request.body}`);
  const useAt = list.findIndex((t, i) => i > userAt && t.role === 'assistant' && t.pieces.some((p) => p.kind === 'tool_use' && p.name === tool));
  assert.ok(useAt > userAt, `no tool use after the user text in ${request.body}`);
  const use = list[useAt].pieces.find((p) => p.kind === 'tool_use' && p.name === tool);
  if (input) assert.deepEqual(use.input, input);
  const results = list[useAt + 1];
  assert.equal(results?.role, 'user', `no tool result right after the tool use in ${request.body}`);
  const matching = results.pieces.find((p) => p.kind === 'tool_results' && p.id === use.id);
  assert.ok(matching, `no result for ${use.id} in ${request.body}`);
  assert.ok(matching.text.includes(result), `result "${result}" missing in ${request.body}`);
}
