import { useEffect, useRef, useState } from 'react';
import { invoke_command, errorText } from '../ipc.js';

// Chat with the active AI provider. Each request carries the whole history, the new message last;
// a failed message stays in the history and goes again with the next request.
export default function ChatPanel() {
  const [messages, setMessages] = useState([]);
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const busyRef = useRef(false);
  const endRef = useRef(null);
  const inputRef = useRef(null);

  useEffect(() => {
    endRef.current?.scrollIntoView({ behavior: 'smooth' });
  }, [messages, busy]);

  useEffect(() => {
    if (!busy) inputRef.current?.focus();
  }, [busy]);

  async function send() {
    const text = input.trim();
    if (text === '' || busyRef.current) return;
    // Build the new list once and send that list: state read back after setMessages is stale.
    const next = [...messages, { role: 'user', content: text }];
    setMessages(next);
    setInput('');
    setError('');
    busyRef.current = true;
    setBusy(true);
    try {
      const reply = await invoke_command('ai_chat', { messages: next });
      const content = typeof reply === 'string' ? reply : JSON.stringify(reply);
      setMessages((list) => [...list, { role: 'assistant', content }]);
    } catch (err) {
      setError(errorText(err, 'Chat request failed'));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  function onKeyDown(event) {
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      send();
    }
  }

  return (
    <div className="panel chat">
      <div className="panel-header">
        <h2>VYR Chat</h2>
      </div>
      <div className="chat-messages">
        {messages.length === 0 && <div className="empty">Start a conversation with VYR</div>}
        {messages.map((m, i) => (
          <div key={i} className={m.role === 'user' ? 'bubble bubble-user' : 'bubble bubble-assistant'}>
            {m.content}
          </div>
        ))}
        {busy && <div className="bubble bubble-assistant bubble-thinking">Thinking...</div>}
        <div ref={endRef} />
      </div>
      {error !== '' && <div className="error-box chat-error">{error}</div>}
      <div className="chat-input">
        <textarea
          ref={inputRef}
          className="field"
          rows={2}
          placeholder="Type a message... (Enter to send, Shift+Enter for newline)"
          value={input}
          disabled={busy}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="btn btn-primary" disabled={busy || input.trim() === ''} onClick={send}>
          {busy ? '...' : 'Send'}
        </button>
      </div>
    </div>
  );
}
