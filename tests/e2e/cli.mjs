// Runs a command-line client to its end: no stdin (agents given one wait for more input on it),
// stdout and stderr together, killed after two minutes. With `group`, the client runs in a process
// group of its own, and whatever it left running there (a background service) is stopped with it.
import { spawn } from 'node:child_process';

export function runCli(command, args, { cwd, env, group = false }) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'], detached: group });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const stop = () => {
      try {
        if (group) process.kill(-child.pid, 'SIGKILL');
        else child.kill('SIGKILL');
      } catch {
        // already gone
      }
    };
    const timer = setTimeout(stop, 120_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (group) stop();
      resolve({ code, output });
    });
  });
}
