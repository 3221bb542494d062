import { useRef, useState } from 'react';
import { invoke_command, errorAsText } from '../ipc.js';
import { HOME_PAGE } from '../hosts.js';
import {
  DEFAULT_ITERATIONS,
  cutStepOutput,
  exampleLabel,
  historyGoal,
  iterationLimit,
  pushHistory,
  statusBadge,
} from '../logic.js';

const EXAMPLE_GOALS = [
  'List all files in the default workspace',
  'Execute a Python script that prints "Hello World"',
  'Check git status of the current repository',
  `Navigate to ${HOME_PAGE} and extract the page title`,
  'Install the npm package "lodash"',
];

function Badge({ status }) {
  const badge = statusBadge(status);
  return (
    <span className="badge" style={{ background: badge.background, color: badge.color }}>
      {badge.text}
    </span>
  );
}

// The goal loop: one goal in, the steps the agent took and its final answer out, with a history of
// the last 15 runs.
export default function AgentsPanel() {
  const [goal, setGoal] = useState('');
  const [limitText, setLimitText] = useState(String(DEFAULT_ITERATIONS));
  const [limit, setLimit] = useState(DEFAULT_ITERATIONS);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [history, setHistory] = useState([]);
  const busyRef = useRef(false);

  function onLimitChange(text) {
    setLimitText(text);
    setLimit(iterationLimit(text));
  }

  async function run() {
    const trimmed = goal.trim();
    if (trimmed === '' || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const answer = await invoke_command('execute_goal_command', { goal: trimmed, maxIterations: limit });
      setResult(answer);
      setHistory((h) => pushHistory(h, { goal: trimmed, status: answer?.status, timestamp: Date.now() }));
    } catch (err) {
      setError(`Error: ${errorAsText(err)}`);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  function onGoalKeyDown(event) {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      run();
    }
  }

  const steps = Array.isArray(result?.steps) ? result.steps : [];

  return (
    <div className="panel agents">
      <div className="agents-main">
        <h2>GOAL-first Autonomous Agent</h2>
        <p className="muted">Describe your goal and let VYR plan and execute autonomously</p>
        <div className="card">
          <label className="label" htmlFor="goal">GOAL</label>
          <textarea
            id="goal"
            className="field"
            rows={4}
            placeholder="Describe what you want to accomplish..."
            value={goal}
            onChange={(e) => setGoal(e.target.value)}
            onKeyDown={onGoalKeyDown}
          />
          <div className="examples">
            <span className="muted small">Examples:</span>
            {EXAMPLE_GOALS.map((example) => (
              <button key={example} type="button" className="chip" title={example} onClick={() => setGoal(example)}>
                {exampleLabel(example)}
              </button>
            ))}
          </div>
          <div className="run-row">
            <label className="muted small" htmlFor="max-iterations">Max iterations:</label>
            <input
              id="max-iterations"
              className="field field-number"
              type="number"
              min={1}
              max={200}
              value={limitText}
              onChange={(e) => onLimitChange(e.target.value)}
              onBlur={() => setLimitText(String(limit))}
            />
            <button type="button" className="btn btn-primary" disabled={busy || goal.trim() === ''} onClick={run}>
              {busy ? (
                <>
                  <span className="spinner spinner-small" /> Executing...
                </>
              ) : (
                'Execute Goal'
              )}
            </button>
            <span className="hint">Ctrl+Enter to run</span>
          </div>
        </div>

        {error !== null && <div className="error-box">{error}</div>}

        {result !== null && result !== undefined && (
          <div className="result">
            <div className="result-header">
              <div>
                <span className="muted">Goal:</span> <span>{result.goal}</span>
              </div>
              <div className="result-meta">
                <span className="muted small">
                  {steps.length} steps · {result.execution_time_ms}ms
                </span>
                <Badge status={result.status} />
              </div>
            </div>
            {steps.length > 0 && (
              <div className="steps">
                <h3>Execution Steps</h3>
                {steps.map((step, i) => (
                  <div key={i} className="step" style={{ borderLeftColor: step.success ? '#10b981' : '#ef4444' }}>
                    <div className="step-head">
                      <span className="step-number">{step.step_number}</span>
                      <span className="step-tool">{step.tool}</span>
                      <span className={step.success ? 'ok-text' : 'fail-text'}>{step.success ? 'SUCCESS' : 'FAIL'}</span>
                    </div>
                    <pre className="step-output mono">{cutStepOutput(step.output)}</pre>
                  </div>
                ))}
              </div>
            )}
            {typeof result.final_answer === 'string' && result.final_answer !== '' && (
              <div className="final-answer">
                <h3>Final Answer</h3>
                <div className="pre-wrap">{result.final_answer}</div>
              </div>
            )}
          </div>
        )}
      </div>

      <aside className="agents-side">
        <h3>Agent History</h3>
        {history.length === 0 ? (
          <div className="muted small">No goals executed yet. Enter a goal and click Execute.</div>
        ) : (
          <ul className="history">
            {history.map((entry, i) => (
              <li key={`${entry.timestamp}-${i}`} className="history-entry">
                <div className="history-goal">{historyGoal(entry.goal)}</div>
                <div className="history-meta">
                  <Badge status={entry.status} />
                  <span className="muted small">{new Date(entry.timestamp).toLocaleTimeString()}</span>
                </div>
              </li>
            ))}
          </ul>
        )}
        <div className="tip">
          <strong>Tip:</strong> The agent plans steps autonomously. Be specific about what you want. Use Ctrl+Enter to
          execute.
        </div>
      </aside>
    </div>
  );
}
