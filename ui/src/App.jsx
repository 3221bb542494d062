import { useEffect, useState } from 'react';
import { invoke_command, errorAsText } from './ipc.js';
import CapabilitiesBar from './CapabilitiesBar.jsx';
import ChatPanel from './panels/ChatPanel.jsx';
import AgentsPanel from './panels/AgentsPanel.jsx';
import FilesPanel from './panels/FilesPanel.jsx';
import TerminalPanel from './panels/TerminalPanel.jsx';
import DiffPanel from './panels/DiffPanel.jsx';
import BrowserPanel from './panels/BrowserPanel.jsx';
import SettingsPanel from './panels/SettingsPanel.jsx';

const TABS = [
  { id: 'chat', icon: '💬', label: 'Chat', Panel: ChatPanel },
  { id: 'agents', icon: '🤖', label: 'Agents', Panel: AgentsPanel },
  { id: 'files', icon: '📁', label: 'Files', Panel: FilesPanel },
  { id: 'terminal', icon: '>_', label: 'Terminal', Panel: TerminalPanel },
  { id: 'diff', icon: '🔍', label: 'Diff', Panel: DiffPanel },
  { id: 'browser', icon: '🌐', label: 'Browser', Panel: BrowserPanel },
  { id: 'settings', icon: '⚙️', label: 'Settings', Panel: SettingsPanel },
];

// The whole page: header, tab bar, the active tab's panel (the only one mounted) and the
// capabilities bar once the native side has answered.
export default function App() {
  const [activeTab, setActiveTab] = useState('chat');
  const [capabilities, setCapabilities] = useState(null);
  const [connection, setConnection] = useState('Connecting...');
  const [connected, setConnected] = useState(false);

  useEffect(() => {
    invoke_command('get_capabilities')
      .then((answer) => {
        setCapabilities(answer);
        setConnection('Connected');
        setConnected(true);
      })
      .catch((err) => setConnection(`Error: ${errorAsText(err)}`));
  }, []);

  const tab = TABS.find((t) => t.id === activeTab) ?? TABS[0];
  const Panel = tab.Panel;

  return (
    <div className="app">
      <header className="app-header">
        <div className="app-title">🚀 VYR AI Consultant v4.0 KORVEL</div>
        <div className="app-connection">
          <span className={connected ? 'dot dot-on' : 'dot dot-off'} />
          <span>{connection}</span>
        </div>
      </header>
      <nav className="tabs">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            className={t.id === tab.id ? 'tab tab-active' : 'tab'}
            title={t.label}
            onClick={() => setActiveTab(t.id)}
          >
            <span className="tab-icon">{t.icon}</span>
            <span>{t.label}</span>
          </button>
        ))}
      </nav>
      <main className="app-main">
        <Panel key={tab.id} />
      </main>
      {capabilities !== null && capabilities !== undefined && <CapabilitiesBar capabilities={capabilities} />}
    </div>
  );
}
