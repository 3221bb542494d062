import { useState } from 'react';
import { floatOrZero, intOrZero } from '../logic.js';
import { PROVIDER_KINDS } from './providerKinds.js';

// A number field that keeps the text as typed and reports the number read from it; on leaving the
// field the text shows that number.
function NumberField({ id, value, parse, onChange, ...rest }) {
  const [text, setText] = useState(String(value));
  return (
    <input
      id={id}
      className="field"
      type="number"
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(parse(e.target.value));
      }}
      onBlur={() => setText(String(value))}
      {...rest}
    />
  );
}

// A form over its own copy of one provider entry, made once when the editor opens. `isUpdate`
// names the confirm button; onConfirm gets the edited copy, onCancel closes without a change.
export default function ProviderEditor({ entry, isUpdate, onConfirm, onCancel }) {
  const [draft, setDraft] = useState(() => ({ ...entry }));
  const set = (field, value) => setDraft((d) => ({ ...d, [field]: value }));

  function onKind(value) {
    const kind = PROVIDER_KINDS.find((k) => k.value === value);
    setDraft((d) => ({ ...d, provider: value, api_base: kind ? kind.base : d.api_base }));
  }

  return (
    <div className="provider-editor">
      <div className="form-grid">
        <label className="form-field">
          <span className="label">Name *</span>
          <input className="field" placeholder="My OpenAI Pro" value={draft.name} onChange={(e) => set('name', e.target.value)} />
        </label>
        <label className="form-field">
          <span className="label">Provider</span>
          <select className="field" value={draft.provider} onChange={(e) => onKind(e.target.value)}>
            {!PROVIDER_KINDS.some((k) => k.value === draft.provider) && (
              <option value={draft.provider}>{draft.provider}</option>
            )}
            {PROVIDER_KINDS.map((k) => (
              <option key={k.value} value={k.value}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        <label className="form-field">
          <span className="label">API Base URL</span>
          <input className="field mono" value={draft.api_base} onChange={(e) => set('api_base', e.target.value)} />
        </label>
        <label className="form-field">
          <span className="label">API Key</span>
          <input
            className="field mono"
            type="password"
            autoComplete="off"
            value={draft.api_key}
            onChange={(e) => set('api_key', e.target.value)}
          />
        </label>
        <label className="form-field">
          <span className="label">Model</span>
          <input className="field" placeholder="gpt-4o" value={draft.model} onChange={(e) => set('model', e.target.value)} />
        </label>
        <label className="form-field">
          <span className="label">Max Tokens</span>
          <NumberField value={draft.max_tokens} parse={intOrZero} onChange={(v) => set('max_tokens', v)} />
        </label>
        <label className="form-field">
          <span className="label">Temperature (0.0 - 2.0)</span>
          <NumberField
            value={draft.temperature}
            parse={floatOrZero}
            onChange={(v) => set('temperature', v)}
            step={0.1}
            min={0}
            max={2}
          />
        </label>
        <label className="form-field">
          <span className="label">Timeout (seconds)</span>
          <NumberField value={draft.timeout_secs} parse={intOrZero} onChange={(v) => set('timeout_secs', v)} />
        </label>
      </div>
      <div className="editor-buttons">
        <button type="button" className="btn btn-primary btn-small" onClick={() => onConfirm(draft)}>
          {isUpdate ? 'Update' : 'Add'}
        </button>
        <button type="button" className="btn btn-secondary btn-small" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
