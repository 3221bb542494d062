import { useRef, useState } from 'react';
import { invoke_command, errorText } from '../ipc.js';
import { computeLineDiff } from '../logic.js';

const PREFIX = { add: '+ ', remove: '- ', header: '', context: '  ' };

// Compares two pasted texts line by line. The native command is asked first; when it fails the
// page computes the diff itself.
export default function DiffPanel() {
  const [original, setOriginal] = useState('');
  const [modified, setModified] = useState('');
  const [result, setResult] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const busyRef = useRef(false);

  async function compute() {
    if ((original === '' && modified === '') || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    setResult(null);
    try {
      setResult(await invoke_command('compute_diff', { original, modified }));
    } catch (first) {
      try {
        setResult(computeLineDiff(original, modified));
      } catch {
        setError(errorText(first, 'Diff computation failed'));
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  const lines = Array.isArray(result?.lines) ? result.lines : [];

  return (
    <div className="panel diff">
      <div className="toolbar">
        <span className="toolbar-title">🔍 Diff Viewer</span>
        <button type="button" className="btn btn-primary btn-small" disabled={busy} onClick={compute}>
          {busy ? 'Computing...' : 'Compute Diff'}
        </button>
      </div>
      <div className="diff-inputs">
        <label className="diff-field">
          <span className="label">Original</span>
          <textarea
            className="field mono"
            placeholder="Paste original text here..."
            value={original}
            onChange={(e) => setOriginal(e.target.value)}
          />
        </label>
        <label className="diff-field">
          <span className="label">Modified</span>
          <textarea
            className="field mono"
            placeholder="Paste modified text here..."
            value={modified}
            onChange={(e) => setModified(e.target.value)}
          />
        </label>
      </div>
      {error !== '' && <div className="error-box diff-error">{error}</div>}
      {result !== null && result !== undefined ? (
        <>
          <div className="diff-stats">
            <span>
              Added: <span className="ok-text">+{result.added} lines</span>
            </span>
            <span>
              Removed: <span className="fail-text">-{result.removed} lines</span>
            </span>
            <span className="muted">{lines.length} total lines</span>
          </div>
          <div className="diff-output mono">
            {lines.map((line, i) => (
              <div key={i} className={`diff-line diff-${line.kind}`}>
                {(PREFIX[line.kind] ?? '') + line.content}
              </div>
            ))}
          </div>
        </>
      ) : (
        <div className="empty">Paste original and modified text, then click Compute Diff</div>
      )}
    </div>
  );
}
