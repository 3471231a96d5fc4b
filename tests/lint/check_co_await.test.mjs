// The co_await rule's check: what g++ 12 miscompiles is found, and ordinary awaits are not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { findFaults } from '../../scripts/check-co-await.mjs';

test('statements g++ 12 destroys temporaries of twice are found', () => {
  const faulty = [
    'co_await exchange.ReplyJson(200, anthropic ? A(x) : B(x));',
    'auto r = co_await Take(flag ? std::string("a") : lvalue);',
    'co_await ReplyCallEnd(exchange, call,\n    call.stream ? kStream : kWhole, text);',
    'co_await Take(Pair{Make("a"), Make("b")});',
    'co_await Take({Make("a")});',
    'co_await Take([copy] { return copy.size(); });',
    'Holder holder{co_await GetT(), 1};',
    'auto r = flag ? co_await Take(a) : 0;',
  ];
  for (const code of faulty) {
    assert.equal(findFaults(`void f() {\n  ${code}\n}`).length, 1, code);
  }
});

test('named locals, blocks after a condition and literals pass', () => {
  const clean = [
    'std::string body = anthropic ? A(x) : B(x);\n  co_await exchange.ReplyJson(200, std::move(body));',
    'if (auto error = co_await transfer.WaitHead()) {\n    return;\n  }',
    'while (!(read.error = co_await transfer.Read(piece)) && !piece.empty()) { piece.clear(); }',
    'co_await ReplyError(exchange, 400, "is it {braced} or a ? b : c", "x");',
    "co_await Take('?', '{');",
    'co_await Take(R"({"a":1})");  // a comment with ? and {',
    'co_await Take("Input " + std::to_string(i) + " is too long");',
    'const auto done = [&] { return n == 0; };\n  co_await WaitUntil(done, deadline);',
    'co_return Failure{Failed("canceled")};',
  ];
  for (const code of clean) {
    assert.deepEqual(findFaults(`void f() {\n  ${code}\n}`), [], code);
  }
});

test('the fault is reported on the line of its co_await', () => {
  const faults = findFaults('int a;\n\nvoid f() {\n  co_await F(x ? A() : B());\n}');
  assert.equal(faults[0].line, 4);
  assert.match(faults[0].reason, /conditional/);
});
