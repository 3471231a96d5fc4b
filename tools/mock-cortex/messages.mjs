// Snowflake's Messages endpoint (/api/v2/cortex/v1/messages, and the same under the account's
// Cortex AI Gateway, /api/v2/aigateways/SNOWFLAKE/v1): Anthropic's Messages API for Claude models.
// Its request contract, the request read back into inference:complete's vocabulary (so that one set
// of tests can say what reached any endpoint), and scripted replies, written in inference:complete's
// shape, turned into Anthropic's event stream and message objects.
//
// The rules, from Snowflake's Cortex REST API page (the OpenAPI file cortex-generic-anthropic.yaml
// takes Anthropic's body as it is; "Only Bedrock-compatible anthropic-beta header values are
// supported"; adaptive thinking and output_config.effort for the models that have them) and
// Anthropic's Messages reference, whose refusals the endpoint passes on:
// - Members outside the Messages API as the endpoint takes it are refused ("Extra inputs are not
//   permitted"); so are anthropic-beta tokens Bedrock does not take.
// - Claude models only; max_tokens is required, up to the model's own limit.
// - messages alternate freely between user and assistant, content a non-empty string or a list of
//   blocks (text never empty); images as base64 of jpeg, png, gif or webp.
// - Thinking blocks go back with their signature; a tool_result answers a tool_use of the
//   assistant message right before it, and every tool_use of an assistant message is answered in
//   the next one, its results first in that turn; with thinking on, a last assistant turn that
//   calls tools begins with its thinking.
// - thinking: "enabled" with budget_tokens from 1,024 to below max_tokens (refused for models that
//   take only adaptive thinking), "adaptive" (refused for models before Claude 4.6), "disabled";
//   never with a forced tool. output_config.effort: low, medium, high, xhigh or max.
// - cache_control: {"type":"ephemeral","ttl"?: "5m"|"1h"}, at most 4 blocks.
// - Errors: {"type":"error","error":{"type","message"},"request_id"}; streams are Anthropic's events
//   (message_start, content_block_*, message_delta, message_stop, ping, error).
import { checkSchema } from './contract.mjs';
import { ADAPTIVE_ONLY, ADAPTIVE_ONLY_REFUSAL, DEFAULT_SAMPLING_ONLY, OUTPUT_LIMITS } from './models.mjs';

const KEYS = new Set([
  'model', 'messages', 'system', 'max_tokens', 'stop_sequences', 'stream', 'temperature', 'top_p', 'top_k',
  'tools', 'tool_choice', 'thinking', 'output_config',
]);
export const BETA_TOKENS = new Set([
  'interleaved-thinking-2025-05-14', 'fine-grained-tool-streaming-2025-05-14', 'context-1m-2025-08-07',
  'output-128k-2025-02-19', 'token-efficient-tools-2025-02-19', 'effort-2025-11-24',
]);
const ADAPTIVE = new Set([...ADAPTIVE_ONLY, 'claude-opus-4-6', 'claude-sonnet-4-6']);
const IMAGE_TYPES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);
const EFFORTS = new Set(['low', 'medium', 'high', 'xhigh', 'max']);
const TOOL_NAME = /^[a-zA-Z0-9_-]{1,64}$/;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

class Refusal extends Error {}
function expect(condition, message) {
  if (!condition) throw new Refusal(message);
}

function checkCacheMark(block, at, counts) {
  if (block.cache_control === undefined) return;
  const mark = block.cache_control;
  expect(isObject(mark) && mark.type === 'ephemeral', `${at}.cache_control.type: Input should be 'ephemeral'`);
  expect(mark.ttl === undefined || ['5m', '1h'].includes(mark.ttl), `${at}.cache_control.ttl: Input should be '5m' or '1h'`);
  counts.breakpoints += 1;
}

function checkText(block, at) {
  expect(typeof block.text === 'string', `${at}.text: Field required`);
  expect(block.text !== '', `${at}: text content blocks must be non-empty`);
}

function checkImage(block, at) {
  const source = block.source;
  expect(isObject(source) && source.type === 'base64', `${at}.source: only base64 image sources are supported`);
  expect(IMAGE_TYPES.has(source.media_type), `${at}.source.media_type: Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'`);
  expect(typeof source.data === 'string', `${at}.source.data: Field required`);
}

function checkBlock(block, at, role, counts) {
  expect(isObject(block) && typeof block.type === 'string', `${at}.type: Field required`);
  checkCacheMark(block, at, counts);
  switch (block.type) {
    case 'text':
      checkText(block, at);
      return;
    case 'image':
      expect(role === 'user', `${at}: images are only allowed in user messages`);
      checkImage(block, at);
      return;
    case 'document':
      expect(isObject(block.source), `${at}.source: Field required`);
      return;
    case 'thinking':
      expect(role === 'assistant', `${at}: thinking blocks are only allowed in assistant messages`);
      expect(typeof block.thinking === 'string', `${at}.thinking: Field required`);
      expect(typeof block.signature === 'string' && block.signature !== '', `${at}.signature: Field required`);
      return;
    case 'redacted_thinking':
      expect(role === 'assistant' && typeof block.data === 'string', `${at}.data: Field required`);
      return;
    case 'tool_use':
      expect(role === 'assistant', `${at}: tool_use blocks are only allowed in assistant messages`);
      expect(typeof block.id === 'string' && typeof block.name === 'string' && isObject(block.input), `${at}: tool_use needs id, name and an input object`);
      return;
    case 'tool_result':
      expect(role === 'user', `${at}: tool_result blocks are only allowed in user messages`);
      expect(typeof block.tool_use_id === 'string', `${at}.tool_use_id: Field required`);
      if (Array.isArray(block.content)) {
        block.content.forEach((inner, i) => {
          expect(isObject(inner) && ['text', 'image', 'document', 'search_result'].includes(inner.type), `${at}.content.${i}: unsupported block in a tool result`);
          if (inner.type === 'text') checkText(inner, `${at}.content.${i}`);
          if (inner.type === 'image') checkImage(inner, `${at}.content.${i}`);
          checkCacheMark(inner, `${at}.content.${i}`, counts);
        });
      } else {
        expect(block.content === undefined || typeof block.content === 'string', `${at}.content: Input should be a valid string or list`);
      }
      return;
    default:
      expect(false, `${at}.type: unsupported content block type '${block.type}'`);
  }
}

function checkConversation(request, counts) {
  const { messages } = request;
  expect(Array.isArray(messages) && messages.length > 0, 'messages: at least one message is required');
  let pending = new Set();
  messages.forEach((message, index) => {
    const at = `messages.${index}`;
    expect(isObject(message) && ['user', 'assistant'].includes(message.role), `${at}.role: Input should be 'user' or 'assistant'`);
    const { role, content } = message;
    const blocks = typeof content === 'string' ? [] : content;
    if (typeof content === 'string') {
      expect(content !== '', `${at}.content: messages must have non-empty content`);
    } else {
      expect(Array.isArray(content) && content.length > 0, `${at}.content: messages must have non-empty content`);
      content.forEach((block, i) => checkBlock(block, `${at}.content.${i}`, role, counts));
    }
    if (role === 'user') {
      const firstOther = blocks.findIndex((b) => b.type !== 'tool_result');
      expect(firstOther < 0 || blocks.slice(firstOther).every((b) => b.type !== 'tool_result'), `${at}.content: \`tool_result\` blocks must come first in the content array`);
      const answered = new Set(blocks.filter((b) => b.type === 'tool_result').map((b) => b.tool_use_id));
      for (const id of answered) {
        expect(pending.has(id), `${at}.content: unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${id}. Each \`tool_result\` block must have a corresponding \`tool_use\` block in the previous message.`);
      }
      const missing = [...pending].filter((id) => !answered.has(id));
      expect(missing.length === 0, `${at}: \`tool_use\` ids were found without \`tool_result\` blocks immediately after: ${missing.join(', ')}. Each \`tool_use\` block must have a corresponding \`tool_result\` block in the next message.`);
      pending = new Set();
      return;
    }
    expect(pending.size === 0, `${at}: \`tool_use\` ids were found without \`tool_result\` blocks immediately after: ${[...pending].join(', ')}. Each \`tool_use\` block must have a corresponding \`tool_result\` block in the next message.`);
    pending = new Set(blocks.filter((b) => b.type === 'tool_use').map((b) => b.id));
  });
}

function checkSystem(system, counts) {
  if (system === undefined || typeof system === 'string') return;
  expect(Array.isArray(system), 'system: Input should be a valid string or list');
  system.forEach((block, i) => {
    expect(isObject(block) && block.type === 'text', `system.${i}.type: Input should be 'text'`);
    checkText(block, `system.${i}`);
    checkCacheMark(block, `system.${i}`, counts);
  });
}

function checkTools(request, counts) {
  const names = new Set();
  if (request.tools !== undefined) {
    expect(Array.isArray(request.tools), 'tools: Input should be a valid list');
    request.tools.forEach((tool, i) => {
      const at = `tools.${i}`;
      expect(isObject(tool) && (tool.type === undefined || tool.type === 'custom'), `${at}.type: tools the endpoint runs itself are not supported`);
      for (const key of Object.keys(tool)) expect(['type', 'name', 'description', 'input_schema', 'cache_control'].includes(key), `${at}.${key}: Extra inputs are not permitted`);
      expect(typeof tool.name === 'string' && TOOL_NAME.test(tool.name), `${at}.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'`);
      expect(isObject(tool.input_schema), `${at}.input_schema: Field required`);
      checkCacheMark(tool, at, counts);
      names.add(tool.name);
    });
  }
  const choice = request.tool_choice;
  if (choice === undefined) return;
  expect(isObject(choice) && ['auto', 'any', 'tool', 'none'].includes(choice.type), "tool_choice.type: Input should be 'auto', 'any', 'tool' or 'none'");
  if (choice.type === 'tool') expect(names.has(choice.name), `tool_choice.name: tool '${choice.name}' is not declared`);
  if (choice.disable_parallel_tool_use !== undefined) expect(typeof choice.disable_parallel_tool_use === 'boolean', 'tool_choice.disable_parallel_tool_use: Input should be a valid boolean');
}

function checkOptions(request) {
  const { model } = request;
  expect(Number.isInteger(request.max_tokens) && request.max_tokens >= 1, 'max_tokens: Field required');
  const limit = OUTPUT_LIMITS[model];
  expect(limit === undefined || request.max_tokens <= limit, `max_tokens: ${request.max_tokens} > ${limit}, which is the maximum allowed number of output tokens for ${model}`);
  const ownSampling = DEFAULT_SAMPLING_ONLY.has(model);
  if (request.temperature !== undefined) {
    expect(isNumber(request.temperature) && request.temperature >= 0 && request.temperature <= 1, 'temperature: Input should be between 0 and 1');
    expect(!ownSampling || request.temperature === 1, `temperature is not supported for ${model}`);
  }
  for (const key of ['top_p', 'top_k']) {
    if (request[key] === undefined) continue;
    expect(isNumber(request[key]), `${key}: Input should be a valid number`);
    expect(!ownSampling, `${key} is not supported for ${model}`);
  }
  if (request.stop_sequences !== undefined) expect(Array.isArray(request.stop_sequences) && request.stop_sequences.every((s) => typeof s === 'string'), 'stop_sequences: Input should be a valid list of strings');
  if (request.stream !== undefined) expect(typeof request.stream === 'boolean', 'stream: Input should be a valid boolean');
  const { thinking } = request;
  if (thinking !== undefined) {
    expect(isObject(thinking) && ['enabled', 'adaptive', 'disabled'].includes(thinking.type), "thinking.type: Input should be 'enabled', 'adaptive' or 'disabled'");
    if (thinking.display !== undefined) expect(['summarized', 'omitted'].includes(thinking.display), "thinking.display: Input should be 'summarized' or 'omitted'");
    if (thinking.type === 'enabled') {
      expect(!ADAPTIVE_ONLY.has(model), ADAPTIVE_ONLY_REFUSAL);
      expect(Number.isInteger(thinking.budget_tokens) && thinking.budget_tokens >= 1024, 'thinking.enabled.budget_tokens: Input should be greater than or equal to 1024');
      expect(thinking.budget_tokens < request.max_tokens, '`max_tokens` must be greater than `thinking.budget_tokens`');
    }
    if (thinking.type === 'adaptive') expect(ADAPTIVE.has(model), `adaptive thinking is not supported for ${model}`);
    if (thinking.type !== 'disabled') {
      expect(!['any', 'tool'].includes(request.tool_choice?.type), 'Thinking may not be enabled when tool_choice forces tool use.');
      const last = request.messages.findLast((message) => message.role === 'assistant');
      const blocks = Array.isArray(last?.content) ? last.content : [];
      if (blocks.some((block) => block.type === 'tool_use')) {
        expect(['thinking', 'redacted_thinking'].includes(blocks[0].type), `Expected \`thinking\` or \`redacted_thinking\`, but found \`${blocks[0].type}\`. When \`thinking\` is enabled, a final \`assistant\` message must start with a thinking block.`);
      }
      expect(request.temperature === undefined || request.temperature === 1, '`temperature` may only be set to 1 when thinking is enabled.');
    }
  }
  const config = request.output_config;
  if (config !== undefined) {
    expect(isObject(config), 'output_config: Input should be a valid dictionary');
    for (const key of Object.keys(config)) expect(['effort', 'format'].includes(key), `output_config.${key}: Extra inputs are not permitted`);
    if (config.effort !== undefined) expect(EFFORTS.has(config.effort), "output_config.effort: Input should be 'low', 'medium', 'high', 'xhigh' or 'max'");
    if (config.format !== undefined) {
      expect(isObject(config.format) && config.format.type === 'json_schema' && isObject(config.format.schema), "output_config.format: Input should be {'type': 'json_schema', 'schema': {...}}");
      const refused = checkSchema(config.format.schema, model);
      expect(refused === null, `output_config.format.schema: ${refused}`);
    }
  }
}

function item(block, names) {
  const mark = block.cache_control ? { cache_control: { type: 'ephemeral' } } : {};
  switch (block.type) {
    case 'text':
      return { type: 'text', text: block.text, ...mark };
    case 'image':
      return { type: 'image', details: { type: 'base64', content: block.source.data, content_type: block.source.media_type }, ...mark };
    case 'thinking':
      return { type: 'anthropic', thinking: { thinking: block.thinking, signature: block.signature } };
    case 'tool_use':
      names.set(block.id, block.name);
      return { type: 'tool_use', tool_use: { tool_use_id: block.id, name: block.name, input: block.input } };
    case 'tool_result': {
      const content = typeof block.content === 'string' ? [{ type: 'text', text: block.content }]
        : (block.content ?? []).filter((b) => b.type === 'text').map((b) => ({ type: 'text', text: b.text }));
      return { type: 'tool_results', tool_results: { tool_use_id: block.tool_use_id, name: names.get(block.tool_use_id) ?? '', content }, ...mark };
    }
    default:
      return { ...block };
  }
}

// The request in inference:complete's vocabulary, keys in the order that endpoint's requests are
// written.
export function toInferenceRequest(request) {
  const names = new Map();
  const messages = [];
  if (request.system !== undefined) {
    messages.push(typeof request.system === 'string' ? { role: 'system', content: request.system }
      : { role: 'system', content_list: request.system.map((block) => item(block, names)) });
  }
  for (const message of request.messages) {
    if (typeof message.content === 'string') messages.push({ role: message.role, content: message.content });
    else messages.push({ role: message.role, content_list: message.content.map((block) => item(block, names)) });
  }
  const converted = { model: request.model, messages };
  if (request.tools) {
    converted.tools = request.tools.map((tool) => ({
      tool_spec: { type: 'generic', name: tool.name, description: tool.description ?? '', input_schema: tool.input_schema },
      ...(tool.cache_control ? { cache_control: { type: 'ephemeral' } } : {}),
    }));
  }
  const choice = request.tool_choice;
  if (choice?.type === 'auto') converted.tool_choice = { type: 'auto' };
  else if (choice?.type === 'any') converted.tool_choice = { type: 'required' };
  else if (choice?.type === 'tool') converted.tool_choice = { type: 'tool', name: [choice.name] };
  converted.max_tokens = request.max_tokens;
  if (request.temperature !== undefined) converted.temperature = request.temperature;
  if (request.top_p !== undefined) converted.top_p = request.top_p;
  if (request.output_config?.format) converted.response_format = { type: 'json', schema: request.output_config.format.schema };
  if (request.thinking?.type === 'enabled') converted.anthropic = { thinking: { budget_tokens: request.thinking.budget_tokens } };
  if (request.thinking?.type === 'adaptive') converted.anthropic = { thinking: { type: 'adaptive', ...(request.output_config?.effort ? { effort: request.output_config.effort } : {}) } };
  return converted;
}

// The request of the Messages endpoint: { refused } with the message of the 400 it answers, or
// { request } read back into inference:complete's vocabulary.
export function checkMessages(body, headers) {
  try {
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      expect(false, 'request body is not valid JSON');
    }
    expect(isObject(request), 'request body must be an object');
    for (const key of Object.keys(request)) expect(KEYS.has(key), `${key}: Extra inputs are not permitted`);
    expect(typeof request.model === 'string' && request.model.startsWith('claude'), `model: the Messages endpoint serves Claude models only, not '${request.model}'`);
    for (const token of (headers['anthropic-beta'] ?? '').split(',').map((t) => t.trim()).filter(Boolean)) {
      expect(BETA_TOKENS.has(token), `Unsupported anthropic-beta header value: ${token}`);
    }
    const counts = { breakpoints: 0 };
    checkSystem(request.system, counts);
    checkConversation(request, counts);
    checkTools(request, counts);
    checkOptions(request);
    expect(counts.breakpoints <= 4, `A maximum of 4 blocks with cache_control may be provided. Found ${counts.breakpoints}.`);
    return {
      request: toInferenceRequest(request), stream: request.stream === true, model: request.model,
      reply: { omitThinking: request.thinking?.display === 'omitted', oneCall: request.tool_choice?.disable_parallel_tool_use === true, stopSequences: request.stop_sequences ?? [] },
    };
  } catch (error) {
    if (error instanceof Refusal) return { refused: error.message };
    throw error;
  }
}

function stopReason(finish, calls) {
  if (finish === 'length' || finish === 'max_tokens') return 'max_tokens';
  if (finish === 'content_filter') return 'refusal';
  if (finish === 'stop_sequence') return 'stop_sequence';
  return calls ? 'tool_use' : 'end_turn';
}

function usageOf(usage) {
  if (!isObject(usage)) return undefined;
  const counts = {};
  if (Object.keys(usage).length === 0) return undefined;
  if (usage.prompt_tokens !== undefined) counts.input_tokens = usage.prompt_tokens - (usage.cache_read_input_tokens ?? 0) - (usage.cache_write_input_tokens ?? 0);
  if (usage.cache_read_input_tokens !== undefined) counts.cache_read_input_tokens = usage.cache_read_input_tokens;
  if (usage.cache_write_input_tokens !== undefined) counts.cache_creation_input_tokens = usage.cache_write_input_tokens;
  if (usage.completion_tokens !== undefined) counts.output_tokens = usage.completion_tokens;
  return Object.keys(counts).length ? counts : undefined;
}

const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

// Turns a scripted reply's events (inference:complete chunks) into the endpoint's events, one
// stream's worth at a time.
// The model's own answer to a request's options, as Claude gives it: thinking text left out with
// display "omitted", one tool use at most with disable_parallel_tool_use, the text ended at the
// first stop sequence (the sequence itself not sent, nothing after it).
export class EventConverter {
  constructor(model, { omitThinking = false, oneCall = false, stopSequences = [] } = {}) {
    this.model = model;
    this.omitThinking = omitThinking;
    this.oneCall = oneCall;
    this.stopSequences = stopSequences;
    this.textLeft = Infinity;  // how much text comes before the first stop sequence
    this.stopped = null;       // the stop sequence the answer ended at
    this.started = false;
    this.index = -1;
    this.open = null;
    this.calls = 0;
    this.finish = null;
    this.usage = { input_tokens: 0, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 0 };
  }

  // What the endpoint knows at its start: the reply's input counts (message_start carries them),
  // and where the text meets a stop sequence.
  expect(chunks) {
    let text = '';
    for (const chunk of chunks) {
      const usage = isObject(chunk) ? usageOf(chunk.usage) : undefined;
      if (usage) this.usage = { ...this.usage, ...usage, output_tokens: 0 };
      const delta = isObject(chunk) ? chunk.choices?.[0]?.delta : undefined;
      if (isObject(delta) && !['tool_use', 'anthropic', 'openai'].includes(delta.type)) text += delta.text ?? delta.content ?? '';
    }
    for (const sequence of this.stopSequences) {
      const at = text.indexOf(sequence);
      if (at >= 0 && at < this.textLeft) {
        this.textLeft = at;
        this.stopped = sequence;
      }
    }
  }

  start(id) {
    if (this.started) return [];
    this.started = true;
    const { output_tokens: output, ...input } = this.usage;
    const message = { id: id ?? 'msg_mock', type: 'message', role: 'assistant', model: this.model, content: [], stop_reason: null, stop_sequence: null, usage: { ...input, output_tokens: 1 } };
    return [event('message_start', { message }), event('ping', {})];
  }

  stopOpen() {
    if (this.open === null) return [];
    if (this.open === 'left out') {
      this.open = null;
      return [];
    }
    this.open = null;
    return [event('content_block_stop', { index: this.index })];
  }

  openBlock(kind, block) {
    const out = this.stopOpen();
    this.index += 1;
    this.open = kind;
    out.push(event('content_block_start', { index: this.index, content_block: block }));
    return out;
  }

  convert(chunk) {
    if (typeof chunk === 'string') return [chunk];
    if (!isObject(chunk) || this.textLeft <= 0) return [];
    if (chunk.error !== undefined) {
      const message = typeof chunk.error === 'string' ? chunk.error : chunk.error?.message ?? JSON.stringify(chunk.error);
      return [event('error', { error: { type: 'api_error', message } })];
    }
    const out = this.start(chunk.id);
    const choice = chunk.choices?.[0] ?? {};
    const delta = isObject(choice.delta) ? choice.delta : {};
    const tool = (id, name, input) => {
      if (id !== undefined && name !== undefined) {
        this.calls += 1;
        if (this.oneCall && this.calls > 1) {
          out.push(...this.stopOpen());
          this.open = 'left out';
          return;
        }
        out.push(...this.openBlock('tool_use', { type: 'tool_use', id, name, input: {} }));
      }
      if (input !== undefined && input !== '' && this.open === 'tool_use') {
        const partial = typeof input === 'string' ? input : JSON.stringify(input);
        out.push(event('content_block_delta', { index: this.index, delta: { type: 'input_json_delta', partial_json: partial } }));
      }
    };
    if (delta.type === 'tool_use') {
      tool(delta.tool_use_id, delta.name, delta.input);
    } else if (delta.type === 'anthropic') {
      const { thinking, signature } = delta.thinking ?? {};
      if (this.open !== 'thinking') out.push(...this.openBlock('thinking', { type: 'thinking', thinking: '', signature: '' }));
      if (thinking && !this.omitThinking) out.push(event('content_block_delta', { index: this.index, delta: { type: 'thinking_delta', thinking } }));
      if (signature) out.push(event('content_block_delta', { index: this.index, delta: { type: 'signature_delta', signature } }));
    } else if (delta.type !== 'openai') {
      for (const entry of (delta.content_list ?? []).filter((e) => isObject(e) && e.type === undefined)) tool(entry.tool_use_id, entry.name, entry.input);
      let text = delta.text ?? delta.content;
      if (typeof text === 'string' && text !== '') {
        text = text.slice(0, this.textLeft);
        this.textLeft -= text.length;
      }
      if (typeof text === 'string' && text !== '') {
        if (this.open !== 'text') out.push(...this.openBlock('text', { type: 'text', text: '' }));
        out.push(event('content_block_delta', { index: this.index, delta: { type: 'text_delta', text } }));
      }
    }
    const finish = choice.finish_reason ?? chunk.finish_reason;
    if (typeof finish === 'string') this.finish = finish;
    const usage = usageOf(chunk.usage);
    if (usage) this.usage = { ...this.usage, ...usage };
    return out;
  }

  // The closing events of a complete reply.
  end() {
    const out = [...this.start(), ...this.stopOpen()];
    const delta = this.textLeft <= 0
      ? { stop_reason: 'stop_sequence', stop_sequence: this.stopped }
      : { stop_reason: stopReason(this.finish, this.oneCall ? Math.min(this.calls, 1) : this.calls), stop_sequence: null };
    out.push(event('message_delta', { delta, usage: this.usage }));
    out.push(event('message_stop', {}));
    return out.join('');
  }
}

// A whole message from a scripted reply's chunks (for a request that did not ask for a stream):
// the events the stream would carry, gathered.
export function wholeMessage(chunks, model, options = {}) {
  const converter = new EventConverter(model, options);
  converter.expect(chunks);
  const events = [...chunks.flatMap((chunk) => converter.convert(chunk)), converter.end()].join('')
    .split('\n\n').filter((block) => block.startsWith('event: ')).map((block) => JSON.parse(block.split('\n')[1].slice(6)));
  const message = events.find((e) => e.type === 'message_start')?.message ?? { id: 'msg_mock', type: 'message', role: 'assistant', model, content: [] };
  const inputs = [];
  for (const e of events) {
    if (e.type === 'content_block_start') {
      message.content[e.index] = { ...e.content_block };
      inputs[e.index] = '';
    } else if (e.type === 'content_block_delta') {
      const block = message.content[e.index];
      if (e.delta.type === 'text_delta') block.text += e.delta.text;
      if (e.delta.type === 'thinking_delta') block.thinking += e.delta.thinking;
      if (e.delta.type === 'signature_delta') block.signature += e.delta.signature;
      if (e.delta.type === 'input_json_delta') inputs[e.index] += e.delta.partial_json;
    } else if (e.type === 'message_delta') {
      Object.assign(message, e.delta);
      message.usage = e.usage;
    }
  }
  message.content.forEach((block, i) => {
    if (block.type === 'tool_use') block.input = inputs[i] ? JSON.parse(inputs[i]) : {};
  });
  return message;
}

// A scripted whole reply in inference:complete's document shape, as this endpoint writes it.
export function convertDocument(body, model) {
  let document;
  try {
    document = JSON.parse(body);
  } catch {
    return body;
  }
  if (!isObject(document) || !Array.isArray(document.choices)) return body;
  return JSON.stringify(wholeMessage(documentChunks(document), model));
}

// A scripted whole reply in inference:complete's document shape as the chunks of its stream (the
// endpoint streams whenever it is asked to); nothing for a body that is no such document.
export function documentChunks(document) {
  if (!isObject(document) || !Array.isArray(document.choices)) return null;
  const source = document.choices[0]?.message ?? {};
  const chunks = [{ id: document.id, choices: [{ delta: { content: source.content ?? '' } }] }];
  for (const entry of source.content_list ?? []) {
    if (entry?.type === 'tool_use') {
      const use = entry.tool_use ?? entry;
      chunks.push({ choices: [{ delta: { type: 'tool_use', tool_use_id: use.tool_use_id, name: use.name, input: use.input ?? {} } }] });
    }
  }
  chunks.push({ choices: [{ delta: {}, finish_reason: document.choices[0]?.finish_reason ?? document.finish_reason }], usage: document.usage });
  return chunks;
}

// An error reply in Anthropic's shape.
export function errorBody(message, type = 'invalid_request_error', requestId = undefined) {
  return JSON.stringify({ type: 'error', error: { type, message }, ...(requestId ? { request_id: requestId } : {}) });
}
