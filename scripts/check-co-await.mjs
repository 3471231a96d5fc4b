#!/usr/bin/env node
// Fails when a statement that awaits holds a conditional operator or a braced expression (braced
// temporaries, lambdas, a co_await inside a braced initializer). g++ 12 destroys such temporaries
// of a co_await's full-expression twice (a double free at run time; seen with `c ? A() : B()`,
// `T{...}`, lambdas capturing by value and `X x{co_await f()}`); clang compiles them correctly.
// The rule is stricter than the defect on purpose, so that it stays one line to remember: build
// the value in a named local first, then await.
//
//   node scripts/check-co-await.mjs [directory ...]   (default: src)
import fs from 'node:fs';
import path from 'node:path';

// Comments, string and character literals blanked out (lengths kept, so offsets still map to
// lines); raw strings included.
export function blankLiterals(text) {
  const out = text.split('');
  const blank = (from, to) => {
    for (let i = from; i < to; i++) if (out[i] !== '\n') out[i] = ' ';
  };
  let i = 0;
  while (i < text.length) {
    if (text.startsWith('//', i)) {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? text.length : end;
      blank(i, stop);
      i = stop;
    } else if (text.startsWith('/*', i)) {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      blank(i, stop);
      i = stop;
    } else if (text[i] === 'R' && text[i + 1] === '"' && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(`)${delimiter}"`, open);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      blank(i + 1, stop);
      i = stop;
    } else if (text[i] === '"' || (text[i] === "'" && !/[0-9a-fA-F]/.test(text[i - 1] ?? ''))) {
      const quote = text[i];
      let j = i + 1;
      while (j < text.length && text[j] !== quote && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      blank(i, j + 1);
      i = j + 1;
    } else {
      i++;
    }
  }
  return out.join('');
}

const OPENERS = '([{';
const CLOSERS = ')]}';

// A `{` that opens a block (a statement starts after it) rather than a braced initializer.
function opensBlock(code, brace) {
  let j = brace - 1;
  while (j >= 0 && /\s/.test(code[j])) j--;
  if (j < 0) return true;
  if (');{}:'.includes(code[j])) return true;
  const word = code.slice(0, j + 1).match(/(\w+)$/)?.[1];
  return ['else', 'do', 'try', 'const', 'noexcept', 'override', 'mutable'].includes(word);
}

// Every fault of the rule in one file's text, as { line, reason }.
export function findFaults(text) {
  const code = blankLiterals(text);
  const faults = [];
  const lineOf = (offset) => code.slice(0, offset).split('\n').length;
  const awaits = /\bco_await\b/g;
  let match;
  while ((match = awaits.exec(code))) {
    const at = match.index;
    let reason = null;
    // Back to the statement's start: a `;`, or a brace that opens a block.
    let depth = 0;
    let start = at - 1;
    for (; start >= 0; start--) {
      const c = code[start];
      if (CLOSERS.includes(c)) depth++;
      else if (OPENERS.includes(c)) {
        if (depth > 0) {
          depth--;
        } else if (c === '{') {
          if (!opensBlock(code, start)) reason = 'awaited inside a braced initializer';
          break;
        }
      } else if (c === '}' || (c === ';' && depth === 0)) {
        break;
      }
      if (c === '?' && depth === 0) reason ??= 'a conditional operator in the awaiting statement';
    }
    // On to its end: a `;` or a block's brace at the same depth, or the close of what holds it.
    depth = 0;
    for (let end = at; end < code.length; end++) {
      const c = code[end];
      if (c === ';' && depth === 0) break;
      if (c === '{' && depth === 0) break;  // the body of an if, while or for
      if (OPENERS.includes(c)) {
        if (c === '{') reason ??= 'a braced expression (temporary or lambda) in the awaited operand';
        depth++;
      } else if (CLOSERS.includes(c)) {
        if (depth === 0) break;
        depth--;
      } else if (c === '?') {
        reason ??= 'a conditional operator in the awaited operand';
      }
    }
    if (reason) faults.push({ line: lineOf(at), reason });
  }
  return faults;
}

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return /\.(cpp|h)$/.test(entry.name) ? [full] : [];
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const roots = process.argv.length > 2 ? process.argv.slice(2) : ['src'];
  let count = 0;
  for (const file of roots.flatMap(sources)) {
    for (const fault of findFaults(fs.readFileSync(file, 'utf8'))) {
      console.error(`${file}:${fault.line}: ${fault.reason}; build the value in a named local first`);
      count++;
    }
  }
  if (count > 0) {
    console.error(`${count} co_await statement(s) that g++ 12 may miscompile (double destruction)`);
    process.exit(1);
  }
}
