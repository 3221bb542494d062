// The page's only way to the native side.

// Sends one command through the shell's bridge. Resolves with the command's JSON answer; rejects with
// the error value, which for the program's commands is the bare error string. A missing bridge or a
// bridge that throws before posting also rejects, never throws.
export function invoke_command(cmd, args = {}, options) {
  try {
    const bridge = window.__VYR_IPC__;
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject('IPC bridge not available');
    }
    return Promise.resolve(bridge.invoke(cmd, args, options));
  } catch (err) {
    return Promise.reject(err);
  }
}

// The text shown for a failed call: the error if it is a string, else its message, else `fallback`.
export function errorText(err, fallback) {
  if (typeof err === 'string' && err !== '') return err;
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return fallback;
}

// As errorText, with the error's own text form as the fallback.
export function errorAsText(err) {
  return errorText(err, String(err));
}
