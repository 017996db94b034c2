// The official client libraries, unchanged, with their base URLs pointed at kelp-headless: every
// answer of a loopback fake provider, whole and streamed, with a tool call, must come back with
// the client's own values while the fake sees only placeholders.
//   node sdk_clients.cjs <kelp-headless>   (KELP_NODE_MODULES: where openai and @anthropic-ai/sdk live)
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const modules = process.env.KELP_NODE_MODULES;
const OpenAI = require(path.join(modules, 'openai')).default ?? require(path.join(modules, 'openai'));
const AnthropicModule = require(path.join(modules, '@anthropic-ai/sdk'));
const Anthropic = AnthropicModule.default ?? AnthropicModule;

const VALUE = 'ann@example.com';
const PROMPT = `Write to ${VALUE} today`;
const textFor = (v) => `Write to ${v} today`;
const argsFor = (v) => JSON.stringify({ to: v });
const cut = (s, n) => { const out = []; for (let i = 0; i < s.length; i += n) out.push(s.slice(i, i + n)); return out; };
const sse = (name, data) => (name ? `event: ${name}\n` : '') + `data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`;

let sawValue = false;
let requests = 0;

// Tool results as tools write them, each hiding a value: a number in JSON, JSON inside a log line
// (escaped quotes, "\u0040"), an address percent-encoded in a URL, a card grouped with no-break
// spaces. The fake answers every placeholder it was sent; the client must get the values back.
const TOOL_MARK = 'tool-results-check';
const TOOL_RESULTS = [
  { text: '{"cc": 4111111111111111}', value: '4111111111111111' },
  { text: 'request logged: {"body": "{\\"password\\": \\"Zq8#vLm2-pW9xR4t\\"}"}', value: 'Zq8#vLm2-pW9xR4t' },
  { text: '200\n{"owner": "ivan.petrov\\u0040primer.ru"}', value: 'ivan.petrov@primer.ru', sent: 'ivan.petrov' },
  { text: 'GET /users?email=first-last%40my-company.example.com 200', value: 'first-last%40my-company.example.com' },
  { text: 'carte 6011\u00a01111\u00a01111\u00a01117 ok', value: '6011\u00a01111\u00a01111\u00a01117', sent: '6011' },
];
let toolValueSent = null;

function whole(api, p) {
  const text = textFor(p), args = argsFor(p);
  if (api === 'messages') return { id: 'msg_01', type: 'message', role: 'assistant', model: 'claude-test',
    content: [{ type: 'text', text }, { type: 'tool_use', id: 'toolu_01', name: 'send_mail', input: JSON.parse(args) }],
    stop_reason: 'tool_use', stop_sequence: null, usage: { input_tokens: 5, output_tokens: 9 } };
  if (api === 'chat') return { id: 'chatcmpl-1', object: 'chat.completion', created: 1, model: 'gpt-test',
    choices: [{ index: 0, finish_reason: 'tool_calls', logprobs: null, message: { role: 'assistant', content: text, refusal: null,
      tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'send', arguments: args } }] } }],
    usage: { prompt_tokens: 5, completion_tokens: 9, total_tokens: 14 } };
  return { id: 'resp_1', object: 'response', created_at: 1, status: 'completed', model: 'gpt-test', error: null,
    output: [
      { type: 'message', id: 'msg_1', status: 'completed', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] },
      { type: 'function_call', id: 'fc_1', call_id: 'call_1', name: 'send', arguments: args, status: 'completed' }],
    usage: { input_tokens: 5, output_tokens: 9, total_tokens: 14 } };
}

function streamed(api, p) {
  const text = textFor(p), args = argsFor(p);
  let out = '';
  if (api === 'messages') {
    out += sse('message_start', { type: 'message_start', message: { id: 'msg_01', type: 'message', role: 'assistant', model: 'claude-test',
      content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 5, output_tokens: 1 } } });
    out += sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    for (const t of cut(text, 4)) out += sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } });
    out += sse('content_block_stop', { type: 'content_block_stop', index: 0 });
    out += sse('content_block_start', { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_01', name: 'send_mail', input: {} } });
    for (const a of cut(args, 5)) out += sse('content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: a } });
    out += sse('content_block_stop', { type: 'content_block_stop', index: 1 });
    out += sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 9 } });
    out += sse('message_stop', { type: 'message_stop' });
  } else if (api === 'chat') {
    const chunk = (delta, finish = null) => sse(null, { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'gpt-test',
      choices: [{ index: 0, delta, finish_reason: finish }] });
    out += chunk({ role: 'assistant', content: '' });
    for (const t of cut(text, 4)) out += chunk({ content: t });
    out += chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'send', arguments: '' } }] });
    for (const a of cut(args, 5)) out += chunk({ tool_calls: [{ index: 0, function: { arguments: a } }] });
    out += chunk({}, 'tool_calls');
    out += sse(null, '[DONE]');
  } else {
    let seq = 0;
    const ev = (type, rest) => sse(type, { type, sequence_number: seq++, ...rest });
    out += ev('response.created', { response: { id: 'resp_1', object: 'response', status: 'in_progress', output: [] } });
    for (const t of cut(text, 4)) out += ev('response.output_text.delta', { item_id: 'msg_1', output_index: 0, content_index: 0, delta: t });
    out += ev('response.output_text.done', { item_id: 'msg_1', output_index: 0, content_index: 0, text });
    for (const a of cut(args, 5)) out += ev('response.function_call_arguments.delta', { item_id: 'fc_1', output_index: 1, delta: a });
    out += ev('response.function_call_arguments.done', { item_id: 'fc_1', output_index: 1, arguments: args });
    out += ev('response.completed', { response: whole('responses', p) });
  }
  return out;
}

function fakeProvider() {
  return http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests++;
      if (body.includes(VALUE)) sawValue = true;
      if (body.includes(TOOL_MARK)) {
        for (const r of TOOL_RESULTS) if (body.includes(r.sent ?? r.value)) toolValueSent = r.value;
        const text = (body.match(/\[[A-Z_]+_\d+\]/g) || []).join(' ');
        const api = req.url.startsWith('/v1/messages') ? 'messages' : 'chat';
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(api === 'messages'
          ? { id: 'msg_02', type: 'message', role: 'assistant', model: 'claude-test', content: [{ type: 'text', text }],
              stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 5, output_tokens: 9 } }
          : { id: 'chatcmpl-2', object: 'chat.completion', created: 1, model: 'gpt-test',
              choices: [{ index: 0, finish_reason: 'stop', logprobs: null, message: { role: 'assistant', content: text, refusal: null } }],
              usage: { prompt_tokens: 5, completion_tokens: 9, total_tokens: 14 } }));
        return;
      }
      const api = req.url.startsWith('/v1/messages') ? 'messages' : req.url.startsWith('/v1/responses') ? 'responses' : 'chat';
      const p = (body.match(/\[EMAIL_\d+\]/) || ['(none)'])[0];
      if (JSON.parse(body).stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const piece of cut(streamed(api, p), 7)) res.write(piece);
        res.end();
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(whole(api, p)));
      }
    });
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function startKelp(binary, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--no-admin'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`kelp-headless did not start:\n${out}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Kelp is listening on (http:\/\/\S+)/);
      if (m) { clearTimeout(timer); resolve({ child, root: m[1], out: () => out }); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`kelp-headless ended with ${code}:\n${out}`)); });
  });
}

const tools = [{ name: 'send_mail', description: 'send', input_schema: { type: 'object', properties: { to: { type: 'string' } } } }];
const fnTools = [{ type: 'function', function: { name: 'send', parameters: { type: 'object', properties: { to: { type: 'string' } } } } }];

async function checkAnthropic(client) {
  const params = { model: 'claude-test', max_tokens: 100, tools, messages: [{ role: 'user', content: PROMPT }] };
  const msg = await client.messages.create(params);
  assert.equal(msg.content[0].text, textFor(VALUE));
  assert.deepEqual(msg.content[1].input, { to: VALUE });

  const stream = client.messages.stream(params);
  let text = '';
  stream.on('text', (t) => { text += t; });
  const final = await stream.finalMessage();
  assert.equal(text, textFor(VALUE));
  assert.equal(final.content[0].text, textFor(VALUE));
  assert.deepEqual(final.content[1].input, { to: VALUE });
}

async function checkChat(client) {
  const params = { model: 'gpt-test', tools: fnTools, messages: [{ role: 'user', content: PROMPT }] };
  const c = await client.chat.completions.create(params);
  assert.equal(c.choices[0].message.content, textFor(VALUE));
  assert.equal(c.choices[0].message.tool_calls[0].function.arguments, argsFor(VALUE));

  const stream = await client.chat.completions.create({ ...params, stream: true });
  let text = '', args = '';
  for await (const chunk of stream) {
    const d = chunk.choices[0]?.delta ?? {};
    text += d.content ?? '';
    args += d.tool_calls?.[0]?.function?.arguments ?? '';
  }
  assert.equal(text, textFor(VALUE));
  assert.equal(args, argsFor(VALUE));
}

async function checkResponses(client) {
  const params = { model: 'gpt-test', input: PROMPT };
  const r = await client.responses.create(params);
  assert.equal(r.output_text, textFor(VALUE));
  assert.equal(r.output[1].arguments, argsFor(VALUE));

  const stream = await client.responses.create({ ...params, stream: true });
  let text = '', args = '', done = null;
  for await (const e of stream) {
    if (e.type === 'response.output_text.delta') text += e.delta;
    if (e.type === 'response.function_call_arguments.delta') args += e.delta;
    if (e.type === 'response.completed') done = e.response;
  }
  assert.equal(text, textFor(VALUE));
  assert.equal(args, argsFor(VALUE));
  assert.equal(done.output[0].content[0].text, textFor(VALUE));
}

// Each tool result in a multi-turn tool loop: the provider sees placeholders only, and the answer
// that repeats them gives the client the values back.
async function checkToolResults(anthropic, openai) {
  for (const r of TOOL_RESULTS) {
    const msg = await anthropic.messages.create({ model: 'claude-test', max_tokens: 100, tools, messages: [
      { role: 'user', content: TOOL_MARK },
      { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_02', name: 'send_mail', input: { to: 'x' } }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_02', content: r.text }] }] });
    assert.equal(toolValueSent, null, `the provider saw ${toolValueSent}`);
    assert.ok(msg.content[0].text.includes(r.value), `anthropic: ${JSON.stringify(msg.content[0].text)} lacks ${r.value}`);
    const c = await openai.chat.completions.create({ model: 'gpt-test', tools: fnTools, messages: [
      { role: 'user', content: TOOL_MARK },
      { role: 'assistant', content: null, tool_calls: [{ id: 'call_2', type: 'function', function: { name: 'send', arguments: '{}' } }] },
      { role: 'tool', tool_call_id: 'call_2', content: r.text }] });
    assert.equal(toolValueSent, null, `the provider saw ${toolValueSent}`);
    assert.ok(c.choices[0].message.content.includes(r.value), `chat: ${JSON.stringify(c.choices[0].message.content)} lacks ${r.value}`);
  }
}

async function main() {
  const binary = process.argv[2];
  const fake = fakeProvider();
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  const upstream = `http://127.0.0.1:${fake.address().port}`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelp-sdk-'));
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'config'));
  fs.writeFileSync(path.join(dir, 'config', 'config.yaml'),
    `proxy:\n  port: ${port}\nvault:\n  key_storage: file\nnetwork:\n  outbound_proxy: none\n` +
    `providers:\n  anthropic:\n    upstream: ${upstream}\n  openai:\n    upstream: ${upstream}\n`);
  const kelp = await startKelp(binary, { KELP_CONFIG_DIR: path.join(dir, 'config'), KELP_DATA_DIR: path.join(dir, 'data') });
  let failed = false;
  try {
    assert.match(kelp.out(), new RegExp(`Anthropic clients: base URL ${kelp.root}/anthropic\\n`));
    assert.match(kelp.out(), new RegExp(`OpenAI clients: +base URL ${kelp.root}/openai/v1\\n`));
    const anthropic = new Anthropic({ apiKey: 'sk-ant-api03-test', baseURL: `${kelp.root}/anthropic`, maxRetries: 0 });
    const openai = new OpenAI({ apiKey: 'sk-test', baseURL: `${kelp.root}/openai/v1`, maxRetries: 0 });
    await checkAnthropic(anthropic);
    console.log('ok anthropic messages, whole and streamed');
    await checkChat(openai);
    console.log('ok openai chat completions, whole and streamed');
    await checkResponses(openai);
    console.log('ok openai responses, whole and streamed');
    await checkToolResults(anthropic, openai);
    console.log('ok tool results hiding values, through both SDKs');
    assert.equal(requests, 6 + 2 * TOOL_RESULTS.length);
    assert.equal(sawValue, false, 'the provider saw the real value');
  } catch (e) {
    failed = true;
    console.error(e);
  } finally {
    kelp.child.removeAllListeners('exit');
    const exited = new Promise((r) => kelp.child.on('exit', (code, signal) => r({ code, signal })));
    kelp.child.kill('SIGTERM');
    const { code } = await exited;
    if (code !== 0) { failed = true; console.error(`kelp-headless ended with ${code} after SIGTERM`); }
    fake.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
