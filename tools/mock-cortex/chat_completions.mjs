// Snowflake's OpenAI-compatible chat completions endpoint (/api/v2/cortex/v1/chat/completions, and
// the same under the account's Cortex AI Gateway, /api/v2/aigateways/SNOWFLAKE/v1): its request
// contract, the request read back into inference:complete's vocabulary (so that one set of tests
// can say what reached either endpoint), and scripted replies, which are written in
// inference:complete's shape, turned into this endpoint's chunks and documents.
//
// The rules, from Snowflake's Cortex REST API and Chat Completions API pages (December 2026) and
// OpenAI's chat completions reference, which the endpoint extends:
// - messages: roles system, developer, user, assistant, tool. Content is a string or a list of
//   parts: {"type":"text","text"} and {"type":"image_url","image_url":{"url","detail"?}}; images
//   go as data URLs of the types inference:complete takes; "detail" is for OpenAI models.
// - An assistant's tool_calls ({"id","type":"function","function":{"name","arguments"}}) are each
//   answered by a tool message ({"tool_call_id","content"}) before any other message; the
//   conversation ends with the user's turn (a user or tool message).
// - Prompt caching: "cache_control": {"type":"ephemeral"} on content parts, at most 4 per request
//   (Claude models; OpenAI models cache long prefixes by themselves).
// - The output limit is max_completion_tokens, up to 131,072, and up to the model's own limit
//   where a source gives one (models.mjs); without one
//   the endpoint gives 4,096. "max_tokens" is deprecated and ignored upstream; it is
//   refused here, so that a request that would silently lose its limit fails a test.
// - reasoning_effort (none, minimal, low, medium, high, each where the model takes it) for OpenAI
//   models; reasoning.max_tokens (a thinking budget) for Claude models that take one.
// - response_format: {"type":"json_schema","json_schema":{"name","schema","strict"?}}, with the
//   schema rules of inference:complete's structured output.
// - Streams (stream: true) send chat.completion.chunk objects; with stream_options.include_usage
//   the usage comes in a last chunk whose choices are empty. Cached prompt tokens are reported in
//   usage.prompt_tokens_details.cached_tokens.
// Beyond those, the same model rules hold as on inference:complete (thinking at temperature 1
// only, and never with a forced tool; the role order), checked on the request read back.
import { checkNormalized } from './contract.mjs';
import { ADAPTIVE_ONLY, ADAPTIVE_ONLY_REFUSAL, OUTPUT_LIMITS, effortsOf } from './models.mjs';

export const CHAT_MAX_OUTPUT_TOKENS = 131072;
const ROLES = new Set(['system', 'developer', 'user', 'assistant', 'tool']);
const IMAGE_URL = /^data:(image\/(?:jpeg|jpg|png|gif|webp|heic|heif));base64,([A-Za-z0-9+/=]*)$/;
const EFFORTS = new Set(['none', 'minimal', 'low', 'medium', 'high']);
const TOOL_NAME = /^[a-zA-Z0-9_-]{1,64}$/;
const KEYS = new Set([
  'model', 'messages', 'tools', 'tool_choice', 'max_completion_tokens', 'max_tokens', 'temperature', 'top_p',
  'response_format', 'reasoning_effort', 'reasoning', 'stream', 'stream_options', 'stop', 'n', 'user',
]);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

class Refusal extends Error {}
function expect(condition, message) {
  if (!condition) throw new Refusal(message);
}

function checkCacheMark(part, at) {
  if (part.cache_control === undefined) return 0;
  expect(isObject(part.cache_control) && part.cache_control.type === 'ephemeral', `${at}: cache_control.type must be 'ephemeral'`);
  return 1;
}

function checkParts(content, at, { images, model }, counts) {
  if (typeof content === 'string') return;
  expect(Array.isArray(content), `${at}: content must be a string or a list of parts`);
  content.forEach((part, i) => {
    const where = `${at}.content[${i}]`;
    expect(isObject(part), `${where}: parts must be objects`);
    counts.breakpoints += checkCacheMark(part, where);
    if (part.type === 'text') {
      expect(typeof part.text === 'string', `${where}: text parts need a string 'text'`);
      return;
    }
    expect(part.type === 'image_url' && images, `${where}: unsupported content part '${part.type}'`);
    const url = part.image_url?.url;
    expect(typeof url === 'string' && IMAGE_URL.test(url), `${where}: image_url.url must be a data URL of a supported image type`);
    if (part.image_url.detail !== undefined) {
      expect(['auto', 'low', 'high'].includes(part.image_url.detail), `${where}: image detail must be auto, low or high`);
      expect(model.startsWith('openai-'), `${where}: image detail is only for OpenAI models`);
    }
  });
}

function checkConversation(request, counts) {
  const { messages, model } = request;
  expect(Array.isArray(messages) && messages.length > 0, "'messages' must be a non-empty list");
  let pending = new Set();
  messages.forEach((message, index) => {
    const at = `messages[${index}]`;
    expect(isObject(message) && ROLES.has(message.role), `${at}: role must be system, developer, user, assistant or tool`);
    const { role } = message;
    if (role === 'tool') {
      expect(typeof message.tool_call_id === 'string' && pending.has(message.tool_call_id),
        `${at}: a tool message must answer a tool call of the assistant message before it`);
      pending.delete(message.tool_call_id);
      checkParts(message.content, at, { images: false, model }, counts);
      return;
    }
    expect(pending.size === 0, `${at}: an assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'`);
    if (message.content !== undefined && message.content !== null) {
      checkParts(message.content, at, { images: role === 'user', model }, counts);
    }
    if (role !== 'assistant') {
      expect(message.content !== undefined && message.content !== null, `${at}: a message needs content`);
      return;
    }
    const calls = message.tool_calls ?? [];
    expect(Array.isArray(calls), `${at}: tool_calls must be a list`);
    expect(calls.length > 0 || (message.content !== undefined && message.content !== null), `${at}: an assistant message needs content or tool_calls`);
    pending = new Set();
    for (const call of calls) {
      expect(isObject(call) && typeof call.id === 'string' && call.type === 'function' && isObject(call.function)
        && typeof call.function.name === 'string' && typeof call.function.arguments === 'string', `${at}: tool calls need id, type 'function', function.name and function.arguments`);
      let args;
      try {
        args = JSON.parse(call.function.arguments);
      } catch {
        expect(false, `${at}: function.arguments must be JSON`);
      }
      expect(isObject(args), `${at}: function.arguments must be a JSON object`);
      pending.add(call.id);
    }
  });
  expect(pending.size === 0, 'every tool call needs its tool message');
  expect(['user', 'tool'].includes(messages.at(-1).role), 'the conversation must end with a user or tool message');
}

function checkTools(request) {
  const names = new Set();
  if (request.tools !== undefined) {
    expect(Array.isArray(request.tools), "'tools' must be a list");
    request.tools.forEach((tool, index) => {
      const at = `tools[${index}]`;
      expect(isObject(tool) && tool.type === 'function' && isObject(tool.function), `${at}: tools are {"type":"function","function":{...}}`);
      expect(typeof tool.function.name === 'string' && TOOL_NAME.test(tool.function.name), `${at}: function.name must match ^[a-zA-Z0-9_-]{1,64}$`);
      expect(tool.function.parameters === undefined || isObject(tool.function.parameters), `${at}: function.parameters must be an object`);
      expect(tool.cache_control === undefined, `${at}: cache_control is taken on content parts only`);
      names.add(tool.function.name);
    });
  }
  const choice = request.tool_choice;
  if (choice === undefined) return;
  expect(names.size > 0, 'tool_choice needs tools');
  if (typeof choice === 'string') {
    expect(['auto', 'required', 'none'].includes(choice), "tool_choice must be auto, required, none or a function");
    return;
  }
  expect(isObject(choice) && choice.type === 'function' && typeof choice.function?.name === 'string', 'tool_choice must be auto, required, none or a function');
  expect(names.has(choice.function.name), 'tool_choice names a tool that is not declared');
}

function checkOptions(request) {
  const limit = request.max_completion_tokens;
  expect(request.max_tokens === undefined, "'max_tokens' is deprecated and ignored: use max_completion_tokens");
  if (limit !== undefined) {
    expect(Number.isInteger(limit) && limit >= 1 && limit <= CHAT_MAX_OUTPUT_TOKENS, `max_completion_tokens must be between 1 and ${CHAT_MAX_OUTPUT_TOKENS}`);
    const own = OUTPUT_LIMITS[request.model];
    expect(own === undefined || limit <= own, `max_completion_tokens exceeds ${request.model}'s output limit of ${own}`);
  }
  if (request.temperature !== undefined) expect(isNumber(request.temperature) && request.temperature >= 0 && request.temperature <= 1, 'temperature must be between 0 and 1');
  if (request.top_p !== undefined) expect(isNumber(request.top_p) && request.top_p >= 0 && request.top_p <= 1, 'top_p must be between 0 and 1');
  if (request.reasoning_effort !== undefined) {
    expect(request.model.startsWith('openai-'), 'reasoning_effort is only for OpenAI models');
    expect(EFFORTS.has(request.reasoning_effort), 'reasoning_effort must be none, minimal, low, medium or high');
    expect(effortsOf(request.model).includes(request.reasoning_effort), `reasoning_effort '${request.reasoning_effort}' is not supported by ${request.model}`);
  }
  if (request.reasoning !== undefined) {
    expect(request.model.startsWith('claude'), 'reasoning.max_tokens is only for Claude models');
    // The endpoint turns it into a thinking budget.
    expect(!ADAPTIVE_ONLY.has(request.model), ADAPTIVE_ONLY_REFUSAL);
    expect(isObject(request.reasoning) && Number.isInteger(request.reasoning.max_tokens), 'reasoning must be {"max_tokens": N}');
  }
  const format = request.response_format;
  if (format !== undefined) {
    expect(isObject(format) && ['text', 'json_object', 'json_schema'].includes(format.type), 'response_format.type must be text, json_object or json_schema');
    if (format.type === 'json_schema') {
      expect(isObject(format.json_schema) && typeof format.json_schema.name === 'string' && isObject(format.json_schema.schema),
        'response_format.json_schema needs a name and a schema');
    }
  }
  if (request.stream_options !== undefined) {
    expect(request.stream === true, 'stream_options is only allowed when stream is true');
    expect(isObject(request.stream_options), 'stream_options must be an object');
  }
}

// The text and images of a content value as inference:complete's content_list items.
function listItems(content) {
  return content.map((part) => {
    const mark = part.cache_control ? { cache_control: part.cache_control } : {};
    if (part.type === 'text') return { type: 'text', text: part.text, ...mark };
    const [, contentType, base64] = part.image_url.url.match(IMAGE_URL);
    const detail = part.image_url.detail !== undefined ? { detail: part.image_url.detail } : {};
    return { type: 'image', details: { type: 'base64', content: base64, content_type: contentType, ...detail }, ...mark };
  });
}

function message(role, content, list) {
  return { role, ...(content !== undefined ? { content } : {}), ...(list.length ? { content_list: list } : {}) };
}

// The request in inference:complete's vocabulary, keys in the order that endpoint's requests are
// written: a user turn's tool results (tool messages here) lead its content_list.
export function toInferenceRequest(request) {
  const names = new Map();
  const messages = [];
  let results = [];
  for (const entry of request.messages) {
    if (entry.role === 'tool') {
      const parts = typeof entry.content === 'string' ? [{ type: 'text', text: entry.content }] : entry.content;
      const mark = parts.at(-1)?.cache_control ? { cache_control: parts.at(-1).cache_control } : {};
      results.push({
        type: 'tool_results',
        tool_results: { tool_use_id: entry.tool_call_id, name: names.get(entry.tool_call_id) ?? '', content: parts.map((part) => ({ type: 'text', text: part.text })) },
        ...mark,
      });
      continue;
    }
    const text = typeof entry.content === 'string' ? entry.content : undefined;
    const list = Array.isArray(entry.content) ? listItems(entry.content) : [];
    if (entry.role === 'user') {
      messages.push(message('user', text, [...results, ...list]));
      results = [];
      continue;
    }
    if (results.length) messages.push(message('user', undefined, results));
    results = [];
    for (const call of entry.tool_calls ?? []) {
      names.set(call.id, call.function.name);
      list.push({ type: 'tool_use', tool_use: { tool_use_id: call.id, name: call.function.name, input: JSON.parse(call.function.arguments) } });
    }
    messages.push(message(entry.role === 'developer' ? 'system' : entry.role, text, list));
  }
  if (results.length) messages.push(message('user', undefined, results));
  const converted = { model: request.model, messages };
  if (request.tools) {
    converted.tools = request.tools.map(({ function: fn }) => ({
      tool_spec: { type: 'generic', name: fn.name, description: fn.description ?? '', input_schema: fn.parameters ?? { type: 'object', properties: {} } },
    }));
  }
  const choice = request.tool_choice;
  if (choice === 'auto' || choice === 'required') converted.tool_choice = { type: choice };
  else if (isObject(choice)) converted.tool_choice = { type: 'tool', name: [choice.function.name] };
  if (request.max_completion_tokens !== undefined) converted.max_tokens = request.max_completion_tokens;
  if (request.temperature !== undefined) converted.temperature = request.temperature;
  if (request.top_p !== undefined) converted.top_p = request.top_p;
  if (request.response_format?.type === 'json_schema') {
    converted.response_format = { type: 'json', schema: request.response_format.json_schema.schema };
  }
  if (request.reasoning !== undefined) converted.anthropic = { thinking: { budget_tokens: request.reasoning.max_tokens } };
  if (request.reasoning_effort !== undefined) converted.openai = { reasoning: { effort: request.reasoning_effort } };
  return converted;
}

// The request body of the chat completions endpoint: { refused } with the message of the 400 it
// answers, or { request } read back into inference:complete's vocabulary.
export function checkChatCompletions(body) {
  try {
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      expect(false, 'request body is not valid JSON');
    }
    expect(isObject(request), 'request body must be an object');
    expect(typeof request.model === 'string' && request.model !== '', "'model' is required");
    for (const key of Object.keys(request)) expect(KEYS.has(key), `Unrecognized request argument supplied: ${key}`);
    const counts = { breakpoints: 0 };
    checkConversation(request, counts);
    checkTools(request);
    checkOptions(request);
    expect(counts.breakpoints <= 4, 'at most 4 cache_control breakpoints are allowed');
    const converted = toInferenceRequest(request);
    // Its efforts are this endpoint's own (checked above).
    const { openai, ...others } = converted;
    const refused = checkNormalized(others, CHAT_MAX_OUTPUT_TOKENS);
    if (refused) return { refused };
    if (request.response_format?.type === 'json_schema' && request.model.startsWith('openai-')) {
      expect(request.response_format.json_schema.strict === true, 'OpenAI models need json_schema.strict');
    }
    return { request: converted, stream: request.stream === true, includeUsage: request.stream_options?.include_usage === true };
  } catch (error) {
    if (error instanceof Refusal) return { refused: error.message };
    throw error;
  }
}

function chatUsage(usage) {
  if (!isObject(usage) || Object.keys(usage).length === 0) return null;
  const { prompt_tokens: prompt = 0, completion_tokens: completion = 0, total_tokens: total = prompt + completion } = usage;
  const converted = { prompt_tokens: prompt, completion_tokens: completion, total_tokens: total };
  if (usage.cache_read_input_tokens !== undefined) converted.prompt_tokens_details = { cached_tokens: usage.cache_read_input_tokens };
  if (usage.guard_tokens !== undefined) converted.guard_tokens = usage.guard_tokens;
  return converted;
}

// Turns a scripted reply's events (inference:complete chunks) into this endpoint's chunks, one
// stream's worth at a time: tool calls get their index, and usage a chunk of its own.
export class ChunkConverter {
  constructor() {
    this.calls = 0;
    this.finished = false;
    this.id = 'chatcmpl-mock';
    this.model = 'mock';
  }

  chunk(delta, finish = null) {
    return { id: this.id, object: 'chat.completion.chunk', created: 1700000000, model: this.model, choices: [{ index: 0, delta, finish_reason: finish }] };
  }

  toolDelta(id, name, input) {
    if (id !== undefined && name !== undefined) {
      this.calls += 1;
      return { index: this.calls - 1, id, type: 'function', function: { name, arguments: input ?? '' } };
    }
    return { index: Math.max(this.calls - 1, 0), function: { arguments: input ?? '' } };
  }

  // The chunks for one scripted event: objects to send as data lines, or a string as it is.
  convert(event) {
    if (typeof event === 'string' || !isObject(event) || !Array.isArray(event.choices) || event.error !== undefined) return [event];
    if (typeof event.id === 'string') this.id = event.id;
    if (typeof event.model === 'string') this.model = event.model;
    const choice = event.choices[0] ?? {};
    const source = isObject(choice.delta) ? choice.delta : {};
    const delta = {};
    if (source.type === 'tool_use') {
      delta.tool_calls = [this.toolDelta(source.tool_use_id, source.name, source.input)];
    } else if (source.type === 'anthropic' || source.type === 'openai') {
      const text = source.type === 'anthropic' ? source.thinking?.thinking : source.reasoning?.summary;
      if (text) delta.reasoning_content = text;
    } else {
      const guide = (source.content_list ?? []).filter((item) => isObject(item) && item.type === undefined);
      if (guide.length) delta.tool_calls = guide.map((item) => this.toolDelta(item.tool_use_id, item.name, item.input));
      const text = source.text ?? source.content;
      if (typeof text === 'string' && (text !== '' || !guide.length)) delta.content = text;
    }
    let finish = choice.finish_reason ?? event.finish_reason ?? null;
    const usage = chatUsage(event.usage);
    // This endpoint always says why the answer ended before it gives the usage.
    if (finish === null && usage && !this.finished && Object.keys(delta).length === 0) finish = this.calls ? 'tool_calls' : 'stop';
    if (finish !== null) this.finished = true;
    const out = [];
    if (Object.keys(delta).length || finish !== null) out.push(this.chunk(delta, finish));
    if (usage) out.push({ id: this.id, object: 'chat.completion.chunk', created: 1700000000, model: this.model, choices: [], usage });
    return out;
  }
}

// A scripted whole reply in inference:complete's document shape, as this endpoint writes it.
export function convertDocument(body) {
  let document;
  try {
    document = JSON.parse(body);
  } catch {
    return body;
  }
  if (!isObject(document) || !Array.isArray(document.choices)) return body;
  const choices = document.choices.map((choice, index) => {
    const source = choice?.message ?? {};
    const message = { role: 'assistant', content: typeof source.content === 'string' ? source.content : null };
    const calls = (source.content_list ?? []).filter((item) => item?.type === 'tool_use').map((item) => {
      const use = item.tool_use ?? item;
      const input = typeof use.input === 'string' ? use.input : JSON.stringify(use.input ?? {});
      return { id: use.tool_use_id, type: 'function', function: { name: use.name, arguments: input } };
    });
    if (calls.length) message.tool_calls = calls;
    const thinking = (source.content_list ?? []).find((item) => item?.type === 'anthropic');
    if (thinking) message.reasoning_content = thinking.thinking?.thinking ?? '';
    return { index, message, finish_reason: choice?.finish_reason ?? document.finish_reason ?? 'stop' };
  });
  return JSON.stringify({ id: document.id ?? 'chatcmpl-mock', object: 'chat.completion', created: 1700000000, model: document.model ?? 'mock', choices, usage: chatUsage(document.usage) });
}
