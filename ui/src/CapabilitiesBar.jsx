import { useState } from 'react';
import { CAPABILITY_CARDS, cardState, countEnabled } from './logic.js';

const LOOK = {
  available: { mark: '✅', text: 'Available', background: '#064e3b', color: '#6ee7b7' },
  disabled: { mark: '⚠️', text: 'Disabled', background: '#78350f', color: '#fbbf24' },
  unavailable: { mark: '❌', text: 'Unavailable', background: '#3b1c1c', color: '#fca5a5' },
};

// The bar under the panels: a count of the available tools, expanding into one card per tool.
export default function CapabilitiesBar({ capabilities }) {
  const [collapsed, setCollapsed] = useState(true);
  const count = countEnabled(capabilities);
  return (
    <footer className="caps">
      <div
        className="caps-header"
        title={collapsed ? 'Expand capabilities' : 'Collapse capabilities'}
        onClick={() => setCollapsed((c) => !c)}
      >
        <span>⚙️ Capabilities ({count}/8)</span>
        <span>{collapsed ? '▲' : '▼'}</span>
      </div>
      {!collapsed && (
        <div className="caps-grid">
          {CAPABILITY_CARDS.map((card) => {
            const { state, version } = cardState(capabilities, card.key);
            const look = LOOK[state];
            return (
              <div key={card.key} className="cap-card" data-state={state}>
                <span className="cap-mark" style={{ background: look.background }}>
                  {look.mark}
                </span>
                <div className="cap-body">
                  <div className="cap-title">
                    {card.icon} {card.label}
                  </div>
                  <div className="cap-status" style={{ color: look.color }}>
                    {look.text}
                    {version !== null && ` v${version}`}
                  </div>
                </div>
              </div>
            );
          })}
        </div>
      )}
    </footer>
  );
}
