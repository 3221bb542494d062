import { useEffect, useRef, useState } from 'react';
import { invoke_command, errorText } from '../ipc.js';
import { appendChunk, appendCommand } from '../logic.js';

const POLL_MS = 2000;

// One bash session on a pseudo-terminal, polled every two seconds. The session starts when the
// panel is shown and is killed when it goes away.
export default function TerminalPanel() {
  const [sessionId, setSessionId] = useState(null);
  const [active, setActive] = useState(false);
  const [output, setOutput] = useState('');
  const [input, setInput] = useState('');
  const [error, setError] = useState('');
  const [starting, setStarting] = useState(false);
  const sessionRef = useRef(null);
  const timerRef = useRef(null);
  const mountedRef = useRef(true);
  const outputRef = useRef(null);

  // Appends one answer of get_session_output, unless it belongs to a session no longer held.
  function takeOutput(id, answer) {
    if (sessionRef.current !== id) return;
    setOutput((prev) => appendChunk(prev, answer?.output));
  }

  function poll(id, timer) {
    invoke_command('get_session_output', { sessionId: id })
      .then((answer) => takeOutput(id, answer))
      .catch(() => {
        clearInterval(timer);
        if (timerRef.current === timer) timerRef.current = null;
      });
  }

  // Clears the poll timer first, then kills the held session (a failure is ignored).
  function stop() {
    if (timerRef.current !== null) {
      clearInterval(timerRef.current);
      timerRef.current = null;
    }
    const id = sessionRef.current;
    sessionRef.current = null;
    let killed = Promise.resolve();
    if (id !== null) {
      killed = invoke_command('kill_session', { sessionId: id }).catch(() => {});
    }
    if (mountedRef.current) {
      setSessionId(null);
      setActive(false);
    }
    return killed;
  }

  async function start() {
    await stop();
    if (!mountedRef.current) return;
    setError('');
    setOutput('');
    setStarting(true);
    try {
      const info = await invoke_command('start_session', { sessionType: 'bash' });
      const id = info?.session_id;
      if (!mountedRef.current) {
        // The panel went away while the session was starting: do not leave it running.
        if (typeof id === 'string') invoke_command('kill_session', { sessionId: id }).catch(() => {});
        return;
      }
      sessionRef.current = id;
      setSessionId(id);
      setActive(true);
      setOutput(`Session started: ${id}\n$ `);
      const timer = setInterval(() => poll(id, timer), POLL_MS);
      timerRef.current = timer;
    } catch (err) {
      if (!mountedRef.current) return;
      setError(errorText(err, 'Failed to start session'));
      setActive(false);
    } finally {
      if (mountedRef.current) setStarting(false);
    }
  }

  async function send() {
    const id = sessionRef.current;
    const command = input.trim();
    if (id === null || !active || command === '') return;
    setInput('');
    setOutput((prev) => appendCommand(prev, command));
    setError('');
    try {
      await invoke_command('send_input', { sessionId: id, input: command });
    } catch (err) {
      if (mountedRef.current) setError(errorText(err, 'Failed to send command'));
      return;
    }
    try {
      takeOutput(id, await invoke_command('get_session_output', { sessionId: id }));
    } catch {
      // The follow-up poll's failure is ignored; the timer goes on.
    }
  }

  useEffect(() => {
    mountedRef.current = true;
    start();
    return () => {
      mountedRef.current = false;
      stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const el = outputRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [output]);

  return (
    <div className="panel terminal">
      <div className="toolbar">
        <div className="terminal-state">
          <span className={active ? 'dot dot-on' : 'dot dot-off'} />
          <span>{active ? 'Terminal Active' : 'Disconnected'}</span>
          {sessionId !== null && <span className="muted mono small">[{sessionId}]</span>}
        </div>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          title="Restart terminal session"
          disabled={starting}
          onClick={start}
        >
          ↻ Restart
        </button>
      </div>
      <div ref={outputRef} className="terminal-output mono">
        {output === '' ? (
          <span className="muted">{starting ? 'Starting session...' : 'Terminal output will appear here'}</span>
        ) : (
          output
        )}
      </div>
      {error !== '' && <div className="error-line">{error}</div>}
      <div className="terminal-input">
        <input
          className="field mono"
          placeholder={active ? '$ Type a command...' : 'Session disconnected...'}
          disabled={!active}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              send();
            }
          }}
        />
        <button type="button" className="btn btn-primary" disabled={!active || input.trim() === ''} onClick={send}>
          Send
        </button>
      </div>
    </div>
  );
}
