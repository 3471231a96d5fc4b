// The Cortex endpoint's request contract, as its published API reference and REST guide state it:
// checkComplete and checkEmbed return null for a request the upstream takes, or the message of the
// 400 it answers. Written from the documents' rules, so a test whose request would be refused on a
// real account fails here too. The rules of single models are in models.mjs.
import { ADAPTIVE_ONLY, ADAPTIVE_ONLY_REFUSAL, DEFAULT_SAMPLING_ONLY, effortsOf } from './models.mjs';

const ROLES = new Set(['system', 'user', 'assistant']);
const IMAGE_TYPES = new Set(['image/jpeg', 'image/jpg', 'image/png', 'image/gif', 'image/webp', 'image/heic', 'image/heif']);
const IMAGE_DETAILS = new Set(['auto', 'low', 'high']);
const TOOL_CHOICES = new Set(['auto', 'required', 'tool']);
const EFFORTS = new Set(['low', 'medium', 'high']);
// Keywords a structured-output schema may not use (the upstream answers "input schema validation
// error").
export const REFUSED_SCHEMA_KEYWORDS = [
  'multipleOf', 'minimum', 'maximum', 'exclusiveMinimum', 'exclusiveMaximum', 'minLength', 'maxLength',
  'format', 'minItems', 'maxItems', 'uniqueItems', 'contains', 'minContains', 'maxContains',
  'patternProperties', 'unevaluatedProperties', 'unevaluatedItems', 'propertyNames', 'minProperties',
  'maxProperties', 'dependentRequired', 'dependentSchemas',
];
const PROPERTY_NAME = /^[a-zA-Z0-9_-]{1,64}$/;
export const MAX_OUTPUT_TOKENS = 16384;
export const EMBED_MAX_TEXTS = 1280;
export const EMBED_MAX_CHARACTERS = 4096;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

class Refusal extends Error {}
function refuse(message) {
  throw new Refusal(message);
}
function expect(condition, message) {
  if (!condition) refuse(message);
}

// Subschemas of a schema, each with whether its members are keywords (a "properties" or "$defs" map
// holds names, not keywords).
function* subschemas(schema) {
  for (const [key, value] of Object.entries(schema)) {
    if (['properties', '$defs', 'definitions', 'dependentSchemas', 'patternProperties'].includes(key) && isObject(value)) {
      for (const inner of Object.values(value)) if (isObject(inner)) yield inner;
    } else if (['items', 'additionalProperties', 'not', 'if', 'then', 'else', 'contains', 'propertyNames'].includes(key) && isObject(value)) {
      yield value;
    } else if (['anyOf', 'oneOf', 'allOf', 'prefixItems'].includes(key) && Array.isArray(value)) {
      for (const inner of value) if (isObject(inner)) yield inner;
    } else if (key === 'items' && Array.isArray(value)) {
      for (const inner of value) if (isObject(inner)) yield inner;
    }
  }
}

function resolves(root, ref) {
  if (ref === '#') return true;
  if (!ref.startsWith('#/')) return false;
  let at = root;
  for (const part of ref.slice(2).split('/')) {
    const key = part.replace(/~1/g, '/').replace(/~0/g, '~');
    if (!isObject(at) || !(key in at)) return false;
    at = at[key];
  }
  return isObject(at);
}

// Every "$ref" of a schema points at a schema inside it.
function checkRefs(root, where) {
  const visit = (schema) => {
    if (typeof schema.$ref === 'string') expect(resolves(root, schema.$ref), `${where}: unresolvable $ref ${schema.$ref}`);
    for (const inner of subschemas(schema)) visit(inner);
  };
  visit(root);
}

function checkResponseSchema(schema, model) {
  expect(isObject(schema), 'response_format.schema must be an object');
  checkRefs(schema, 'input schema validation error');
  const openai = model.startsWith('openai-');
  const visit = (node) => {
    for (const keyword of REFUSED_SCHEMA_KEYWORDS) {
      expect(!(keyword in node), `input schema validation error: '${keyword}' is not supported`);
    }
    if (typeof node.$ref === 'string') expect(node.$ref === '#' || node.$ref.startsWith('#/$defs/'), `input schema validation error: $ref must point into $defs`);
    if (isObject(node.properties)) {
      for (const name of Object.keys(node.properties)) {
        expect(PROPERTY_NAME.test(name), `input schema validation error: invalid property name '${name}'`);
      }
    }
    const isObjectSchema = node.type === 'object' || (Array.isArray(node.type) && node.type.includes('object')) || isObject(node.properties);
    if (openai && isObjectSchema) {
      expect(node.additionalProperties === false, 'input schema validation error: additionalProperties must be false for OpenAI models');
      const names = Object.keys(node.properties ?? {});
      const required = new Set(Array.isArray(node.required) ? node.required : []);
      expect(names.every((name) => required.has(name)), 'input schema validation error: every property must be required for OpenAI models');
    }
    for (const inner of subschemas(node)) visit(inner);
  };
  visit(schema);
}

function checkCacheControl(item, where) {
  if (item.cache_control === undefined || item.cache_control === null) return 0;
  expect(isObject(item.cache_control) && item.cache_control.type === 'ephemeral', `${where}: cache_control.type must be 'ephemeral'`);
  return 1;
}

// One content_list item; returns how many cache breakpoints and images it holds.
function checkContentItem(item, role, model, at, counts) {
  expect(isObject(item), `${at}: content_list items must be objects`);
  counts.breakpoints += checkCacheControl(item, at);
  switch (item.type) {
    case 'text':
      expect(typeof item.text === 'string', `${at}: text items need a string 'text'`);
      return;
    case 'image': {
      const details = item.details;
      expect(isObject(details), `${at}: image items need 'details'`);
      expect(details.type === 'base64' && typeof details.content === 'string', `${at}: image details need type 'base64' and 'content'`);
      expect(IMAGE_TYPES.has(details.content_type), `${at}: unsupported image content_type '${details.content_type}'`);
      if (details.detail !== undefined) {
        expect(IMAGE_DETAILS.has(details.detail), `${at}: image detail must be auto, low or high`);
        expect(model.startsWith('openai-'), `${at}: image detail is only for OpenAI models`);
      }
      counts.images += 1;
      return;
    }
    case 'tool_use': {
      const use = item.tool_use;
      expect(role === 'assistant', `${at}: tool_use belongs to an assistant message`);
      expect(isObject(use) && typeof use.tool_use_id === 'string' && typeof use.name === 'string' && isObject(use.input),
        `${at}: tool_use needs tool_use_id, name and an object input`);
      return;
    }
    case 'tool_results': {
      const results = item.tool_results;
      expect(role === 'user', `${at}: tool_results belong to a user message`);
      expect(isObject(results) && typeof results.tool_use_id === 'string' && typeof results.name === 'string' && Array.isArray(results.content),
        `${at}: tool_results need tool_use_id, name and a content list`);
      for (const part of results.content) {
        expect(isObject(part) && ((part.type === 'text' && typeof part.text === 'string') || (part.type === 'json' && part.json !== undefined)),
          `${at}: tool_results content is text or json items`);
      }
      return;
    }
    case 'anthropic': {
      // The API reference's form, or the guide's nested one.
      const thinking = isObject(item.thinking) ? item.thinking : item.anthropic?.thinking;
      expect(role === 'assistant', `${at}: thinking belongs to an assistant message`);
      // Model-specific outputs go back only to their own family.
      expect(model.startsWith('claude'), `${at}: anthropic items are only for Claude models`);
      expect(isObject(thinking) && typeof thinking.thinking === 'string' && typeof thinking.signature === 'string',
        `${at}: anthropic items need thinking.thinking and thinking.signature`);
      return;
    }
    case 'openai': {
      const reasoning = item.reasoning;
      expect(role === 'assistant', `${at}: reasoning belongs to an assistant message`);
      expect(model.startsWith('openai-'), `${at}: openai items are only for OpenAI models`);
      expect(isObject(reasoning) && typeof reasoning.summary === 'string' && typeof reasoning.encrypted_content === 'string',
        `${at}: openai items need reasoning.summary and reasoning.encrypted_content`);
      return;
    }
    default:
      refuse(`${at}: unknown content type '${item.type}'`);
  }
}

function checkMessages(request) {
  const { messages, model } = request;
  expect(Array.isArray(messages) && messages.length > 0, "'messages' must be a non-empty list");
  const counts = { breakpoints: 0, images: 0 };
  const roles = [];
  messages.forEach((message, index) => {
    const at = `messages[${index}]`;
    expect(isObject(message), `${at} must be an object`);
    const role = message.role ?? 'user';
    expect(ROLES.has(role), `${at}: role must be system, user or assistant`);
    expect(message.content === undefined || typeof message.content === 'string', `${at}: content must be a string`);
    if (message.content_list !== undefined) {
      expect(Array.isArray(message.content_list), `${at}: content_list must be a list`);
      message.content_list.forEach((item, i) => checkContentItem(item, role, model, `${at}.content_list[${i}]`, counts));
    }
    expect(message.content !== undefined || (message.content_list ?? []).length > 0, `${at}: a message needs content`);
    roles.push(role);
  });
  // System first and only there; user and assistant alternate; the user has the last turn.
  roles.forEach((role, index) => {
    if (role === 'system') expect(index === 0, 'invalid message role sequence');
    else if (index > 0 && roles[index - 1] !== 'system') expect(roles[index - 1] !== role, 'invalid message role sequence');
  });
  expect(roles[roles.length - 1] === 'user', 'invalid message role sequence');
  return counts;
}

function checkTools(request, counts) {
  const names = new Set();
  if (request.tools !== undefined) {
    expect(Array.isArray(request.tools), "'tools' must be a list");
    request.tools.forEach((tool, index) => {
      const at = `tools[${index}]`;
      expect(isObject(tool) && isObject(tool.tool_spec), `${at}: a tool needs tool_spec`);
      const spec = tool.tool_spec;
      expect(typeof spec.type === 'string' && typeof spec.name === 'string' && spec.name !== '', `${at}: tool_spec needs type and name`);
      if (spec.input_schema !== undefined) {
        expect(isObject(spec.input_schema), `${at}: input_schema must be an object`);
        checkRefs(spec.input_schema, `${at}.input_schema`);
      }
      counts.breakpoints += checkCacheControl(tool, at);
      names.add(spec.name);
    });
  }
  const choice = request.tool_choice;
  if (choice === undefined || choice === null) return;
  expect(isObject(choice) && TOOL_CHOICES.has(choice.type), `tool_choice.type must be auto, required or tool`);
  if (choice.type === 'tool') {
    expect(Array.isArray(choice.name) && choice.name.length > 0 && choice.name.every((name) => typeof name === 'string'),
      "tool_choice.name must be a list of tool names");
    expect(choice.name.every((name) => names.has(name)), 'tool_choice names a tool that is not declared');
  }
}

function checkOptions(request, maxOutput = MAX_OUTPUT_TOKENS) {
  const { temperature, top_p: topP, max_tokens: maxTokens } = request;
  if (temperature !== undefined && temperature !== null) {
    expect(isNumber(temperature) && temperature >= 0 && temperature <= 1, 'temperature must be between 0 and 1');
  }
  if (topP !== undefined) expect(isNumber(topP) && topP >= 0 && topP <= 1, 'top_p must be between 0 and 1');
  if (maxTokens !== undefined) {
    expect(Number.isInteger(maxTokens) && maxTokens >= 1 && maxTokens <= maxOutput, `max_tokens must be between 1 and ${maxOutput}`);
  }
  if (request.response_format !== undefined && request.response_format !== null) {
    expect(isObject(request.response_format) && request.response_format.type === 'json', "response_format.type must be 'json'");
    checkResponseSchema(request.response_format.schema, request.model);
  }
  const thinking = request.anthropic?.thinking;
  if (request.anthropic !== undefined && request.anthropic !== null) {
    expect(isObject(request.anthropic), "'anthropic' must be an object");
  }
  if (DEFAULT_SAMPLING_ONLY.has(request.model)) {
    expect(temperature === undefined || temperature === null || temperature === 1, `temperature: ${request.model} takes only its default`);
    expect(topP === undefined, `top_p: ${request.model} takes only its default`);
    expect(request.top_k === undefined, `top_k: ${request.model} takes only its default`);
  }
  if (thinking !== undefined && thinking !== null) {
    expect(request.model.startsWith('claude'), 'anthropic.thinking is only for Claude models');
    expect(!ADAPTIVE_ONLY.has(request.model), ADAPTIVE_ONLY_REFUSAL);
    expect(Number.isInteger(thinking.budget_tokens) && thinking.budget_tokens >= 1024, 'thinking.budget_tokens must be at least 1024');
    expect(maxTokens === undefined || thinking.budget_tokens < maxTokens, 'max_tokens must be greater than thinking.budget_tokens');
    expect(temperature === 1, 'temperature may only be set to 1 when thinking is enabled');
    expect(topP === undefined, 'top_p may not be set when thinking is enabled');
    const forced = request.tool_choice?.type === 'required' || request.tool_choice?.type === 'tool';
    expect(!forced, 'thinking may not be enabled when tool_choice forces tool use');
  }
  const effort = request.openai?.reasoning?.effort;
  if (effort !== undefined) {
    expect(request.model.startsWith('openai-'), 'openai.reasoning.effort is only for OpenAI models');
    expect(EFFORTS.has(effort), 'openai.reasoning.effort must be low, medium or high');
    expect(effortsOf(request.model).includes(effort), `openai.reasoning.effort '${effort}' is not supported by ${request.model}`);
  }
}

function run(check) {
  try {
    check();
    return null;
  } catch (error) {
    if (error instanceof Refusal) return error.message;
    throw error;
  }
}

// A request body as both endpoints read it: a JSON object naming a model.
function parseRequest(body) {
  let request;
  try {
    request = JSON.parse(body);
  } catch {
    refuse('request body is not valid JSON');
  }
  expect(isObject(request), 'request body must be an object');
  expect(typeof request.model === 'string' && request.model !== '', "'model' is required");
  return request;
}

// The request body of inference:complete: null when the upstream takes it, else its 400 message.
export function checkComplete(body) {
  return run(() => {
    const request = parseRequest(body);
    const counts = checkMessages(request);
    checkTools(request, counts);
    checkOptions(request);
    expect(counts.breakpoints <= 4, 'at most 4 cache_control breakpoints are allowed');
  });
}

// A request of another endpoint read into inference:complete's vocabulary (an object): the same
// rules, with that endpoint's output limit.
export function checkNormalized(request, maxOutput) {
  return run(() => {
    const counts = checkMessages(request);
    checkTools(request, counts);
    checkOptions(request, maxOutput);
  });
}

// A structured-output schema: null when the upstream takes it, else its refusal (the Messages
// endpoint's structured output has the same limits).
export function checkSchema(schema, model) {
  return run(() => checkResponseSchema(schema, model));
}

// The request body of inference:embed.
export function checkEmbed(body) {
  return run(() => {
    const request = parseRequest(body);
    expect(Array.isArray(request.text) && request.text.length > 0, "'text' must be a non-empty list");
    expect(request.text.length <= EMBED_MAX_TEXTS, `at most ${EMBED_MAX_TEXTS} texts per request`);
    expect(request.text.every((text) => typeof text === 'string'), "'text' must hold strings");
    expect(request.text.every((text) => text.length <= EMBED_MAX_CHARACTERS), `each text may hold at most ${EMBED_MAX_CHARACTERS} characters`);
  });
}

// The token kinds X-Snowflake-Authorization-Token-Type may name.
const TOKEN_TYPES = ['KEYPAIR_JWT', 'OAUTH', 'PROGRAMMATIC_ACCESS_TOKEN', 'WORKLOAD_IDENTITY_FEDERATION'];

// The credentials of any call (request headers, names in lower case): null when the upstream
// takes them, else its 401 message. A workload identity token ("WIF.<provider>.<token>") must say
// what it is.
export function checkCredentials(headers) {
  const authorization = headers.authorization ?? '';
  const token = authorization.startsWith('Bearer ') ? authorization.slice(7).trim() : '';
  if (token === '') return 'Authorization: Bearer <token> is required';
  const type = headers['x-snowflake-authorization-token-type'];
  if (type !== undefined && !TOKEN_TYPES.includes(type)) return `unsupported token type '${type}'`;
  if (token.startsWith('WIF.') && type !== 'WORKLOAD_IDENTITY_FEDERATION') {
    return 'a workload identity token needs X-Snowflake-Authorization-Token-Type: WORKLOAD_IDENTITY_FEDERATION';
  }
  return null;
}
