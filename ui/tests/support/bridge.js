// The mock of the shell's bridge, installed before the page's own script runs (page.addInitScript).
// `script` maps a command name to its answers, taken in order, the last one repeating:
//   { value }         resolve with value
//   { error }         reject with the bare value (the program's errors are strings)
//   { errorMessage }  reject with an Error object
//   { hold: true }    stay pending until the test settles it through window.__mock.settle
// A command with no script rejects with "Command {name} not found", as an unbuilt command does.
// Every call is recorded with a copy of its arguments, and every policy violation is recorded.
export function installBridge(script) {
  const answers = new Map(Object.entries(script));
  const calls = [];
  const held = [];
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__mock = {
    calls,
    violations,
    heldCount: () => held.length,
    script(cmd, list) {
      answers.set(cmd, list);
    },
    // Settles the oldest held call with { value } or { error }.
    settle(outcome) {
      const call = held.shift();
      if ('error' in outcome) call.reject(outcome.error);
      else call.resolve(outcome.value);
    },
  };
  window.__VYR_IPC__ = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const list = answers.get(cmd);
      if (!list || list.length === 0) return Promise.reject(`Command ${cmd} not found`);
      const answer = list.length > 1 ? list.shift() : list[0];
      if (answer.hold) return new Promise((resolve, reject) => held.push({ resolve, reject }));
      if ('error' in answer) return Promise.reject(answer.error);
      if ('errorMessage' in answer) return Promise.reject(new Error(answer.errorMessage));
      return Promise.resolve(answer.value);
    },
  };
}
