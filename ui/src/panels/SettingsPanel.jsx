import { useEffect, useState } from 'react';
import { invoke_command, errorAsText } from '../ipc.js';
import {
  addProvider,
  intOrZero,
  isExistingProvider,
  removeProvider,
  toggleFallback,
  updateProvider,
} from '../logic.js';
import ProviderEditor from './ProviderEditor.jsx';
import { newProviderEntry } from './providerKinds.js';

// The AI configuration: providers, the active one, the fallback chain and the goal loop's settings.
// Every change stays in the page's copy until "Save Config".
export default function SettingsPanel() {
  const [config, setConfig] = useState(null);
  const [status, setStatus] = useState('');
  const [tests, setTests] = useState({});
  const [editing, setEditing] = useState(null); // the entry as it was when the editor opened
  const [adding, setAdding] = useState(false);
  const [loading, setLoading] = useState(true);
  const [iterationsText, setIterationsText] = useState(null);

  useEffect(() => {
    let live = true;
    invoke_command('get_ai_config')
      .then((answer) => {
        if (!live) return;
        setConfig(answer);
        setStatus('Config loaded');
      })
      .catch((err) => live && setStatus(`Error loading config: ${errorAsText(err)}`))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  if (loading) return <div className="panel settings"><div className="empty">Loading AI config...</div></div>;
  if (config === null || config === undefined) {
    return (
      <div className="panel settings">
        <div className="empty">Failed to load config: {status}</div>
      </div>
    );
  }

  const providers = Array.isArray(config.providers) ? config.providers : [];
  const chain = Array.isArray(config.fallback_chain) ? config.fallback_chain : [];
  const cfg = { ...config, providers, fallback_chain: chain };

  async function save() {
    setStatus('Saving...');
    try {
      await invoke_command('save_ai_config', { config: cfg });
      setStatus('Config saved successfully');
    } catch (err) {
      setStatus(`Error saving: ${errorAsText(err)}`);
    }
  }

  async function test(name) {
    setStatus(`Testing connection to ${name}...`);
    try {
      const result = await invoke_command('test_ai_connection', { providerName: name });
      setTests((t) => ({ ...t, [name]: result }));
      setStatus(result?.success === true ? `Connected to ${name} (${result.latency_ms}ms)` : `Test failed: ${result?.message}`);
    } catch (err) {
      const text = errorAsText(err);
      setTests((t) => ({ ...t, [name]: { success: false, provider_name: name, model: '?', latency_ms: 0, message: text } }));
      setStatus(`Test error: ${text}`);
    }
  }

  function apply(outcome) {
    setStatus(outcome.status);
    if (outcome.ok) setConfig(outcome.config);
    return outcome.ok;
  }

  function closeEditor() {
    setEditing(null);
    setAdding(false);
  }

  function onConfirm(draft) {
    const original = editing ? editing.name : '';
    const ok = isExistingProvider(cfg, original)
      ? apply(updateProvider(cfg, original, draft))
      : apply(addProvider(cfg, draft));
    if (ok) closeEditor();
  }

  function onRemove(name) {
    apply(removeProvider(cfg, name));
    setTests((t) => {
      const rest = { ...t };
      delete rest[name];
      return rest;
    });
    if (editing && editing.name === name) closeEditor();
  }

  const editorOpen = adding || editing !== null;
  const editedName = editing ? editing.name : '';
  const isUpdate = isExistingProvider(cfg, editedName);
  const iterationsShown = iterationsText ?? String(cfg.max_iterations);

  return (
    <div className="panel settings">
      <div className="settings-scroll">
        <div className="settings-head">
          <div>
            <h2>AI Settings (BYOM)</h2>
            <div className="muted small">Bring-Your-Own-Model configuration</div>
          </div>
          <button type="button" className="btn btn-primary" onClick={save}>
            Save Config
          </button>
        </div>
        {status !== '' && <div className="status-box">{status}</div>}

        <section className="settings-section">
          <h3>Active Provider</h3>
          {providers.length === 0 ? (
            <div className="muted small">No providers configured. Add a provider first.</div>
          ) : (
            <select className="field" value={cfg.active} onChange={(e) => setConfig({ ...cfg, active: e.target.value })}>
              <option value="">-- None --</option>
              {providers.map((p, i) => (
                <option key={i} value={p.name}>
                  {p.name} ({p.provider} / {p.model})
                </option>
              ))}
            </select>
          )}
        </section>

        <section className="settings-section">
          <div className="section-head">
            <h3>Providers</h3>
            <button
              type="button"
              className="btn btn-secondary btn-small"
              onClick={() => {
                setEditing(null);
                setAdding(true);
              }}
            >
              + Add Provider
            </button>
          </div>
          {providers.length === 0 && !editorOpen && (
            <div className="muted small">No providers configured. Click "Add Provider" to get started.</div>
          )}
          {providers.map((p, i) => {
            const result = tests[p.name];
            return (
              <div key={i} className="provider-card">
                <div className="provider-row">
                  <div className="provider-info">
                    <strong>{p.name}</strong>
                    {p.name === cfg.active && <span className="badge badge-active">ACTIVE</span>}
                    <span className="muted small">{String(p.provider).toUpperCase()}</span>
                    <span className="muted small mono">{p.model}</span>
                  </div>
                  <div className="provider-buttons">
                    <button type="button" className="btn btn-secondary btn-small" onClick={() => test(p.name)}>
                      Test
                    </button>
                    <button
                      type="button"
                      className="btn btn-secondary btn-small"
                      onClick={() => {
                        setAdding(false);
                        setEditing(p);
                      }}
                    >
                      Edit
                    </button>
                    <button type="button" className="btn btn-danger btn-small" onClick={() => onRemove(p.name)}>
                      Remove
                    </button>
                  </div>
                </div>
                {result && (
                  <div className={result.success ? 'test-line ok-text' : 'test-line fail-text'}>
                    {result.success ? 'OK' : 'FAIL'} -- {result.latency_ms}ms -- {result.message}
                  </div>
                )}
                <label className="checkbox">
                  <input type="checkbox" checked={chain.includes(p.name)} onChange={() => setConfig(toggleFallback(cfg, p.name))} />
                  Fallback chain
                </label>
              </div>
            );
          })}
        </section>

        {editorOpen && (
          <section className="settings-section editor-box">
            <h3>{isUpdate ? `Edit Provider: ${editedName}` : 'Add New Provider'}</h3>
            <ProviderEditor
              key={editing ? `edit:${editing.name}` : 'new'}
              entry={editing ?? newProviderEntry()}
              isUpdate={isUpdate}
              onConfirm={onConfirm}
              onCancel={closeEditor}
            />
          </section>
        )}

        <section className="settings-section">
          <h3>Advanced Settings</h3>
          <label className="form-field">
            <span className="label">System Prompt</span>
            <textarea
              className="field"
              rows={3}
              value={cfg.system_prompt}
              onChange={(e) => setConfig({ ...cfg, system_prompt: e.target.value })}
            />
          </label>
          <div className="form-row">
            <label className="form-field">
              <span className="label">Max Iterations</span>
              <input
                className="field"
                type="number"
                value={iterationsShown}
                onChange={(e) => {
                  setIterationsText(e.target.value);
                  setConfig({ ...cfg, max_iterations: intOrZero(e.target.value) });
                }}
                onBlur={() => setIterationsText(null)}
              />
            </label>
            <label className="form-field">
              <span className="label">Auto-Approve</span>
              <select
                className="field"
                value={cfg.auto_approve === true ? 'true' : 'false'}
                onChange={(e) => setConfig({ ...cfg, auto_approve: e.target.value === 'true' })}
              >
                <option value="false">No -- ask before each action</option>
                <option value="true">Yes -- run autonomously</option>
              </select>
            </label>
          </div>
        </section>

        <section className="settings-section">
          <h3>Fallback Chain</h3>
          {chain.length === 0 ? (
            <div className="muted small">None selected</div>
          ) : (
            <ol className="chain">
              {chain.map((name, i) => (
                <li key={i}>{name}</li>
              ))}
            </ol>
          )}
        </section>
      </div>
    </div>
  );
}
