import { useRef, useState } from 'react';
import { invoke_command, errorText } from '../ipc.js';
import { HOME_PAGE } from '../hosts.js';
import { isAllowedUrl } from '../logic.js';

// Browser automation through the native bridge: load a page for its title, or take a screenshot.
// A call that fails, or answers `success` false, and a Navigate the address rule refuses, show the
// error and clear the title, text and image, so nothing on screen passes for the page that could not
// be had.
export default function BrowserPanel() {
  const [url, setUrl] = useState(HOME_PAGE);
  const [title, setTitle] = useState('');
  const [text, setText] = useState('');
  const [image, setImage] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const busyRef = useRef(false);

  // Takes the title, text and image of the last page off the screen.
  function clearPage() {
    setTitle('');
    setText('');
    setImage(null);
  }

  // Runs `command` on `target` while busy and hands a successful answer to `onAnswer`; a failure
  // shows the error, or `fallback` when it has none.
  async function run(command, target, fallback, onAnswer) {
    busyRef.current = true;
    setBusy(true);
    setError('');
    let failure = null;
    try {
      const answer = await invoke_command(command, { url: target });
      if (answer?.success === false) failure = errorText(answer.error, fallback);
      else onAnswer(answer);
    } catch (err) {
      failure = errorText(err, fallback);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
    if (failure !== null) {
      setError(failure);
      clearPage();
    }
  }

  function navigate() {
    const target = url.trim();
    if (target === '' || busyRef.current) return;
    if (!isAllowedUrl(target)) {
      setError('Only HTTPS URLs and localhost are allowed for security reasons.');
      clearPage();
      return;
    }
    clearPage();
    run('browser_navigate', target, 'Navigation failed', (answer) => {
      if (typeof answer?.title === 'string' && answer.title !== '') {
        setTitle(answer.title);
        setText(`Page title: ${answer.title}`);
      }
    });
  }

  function screenshot() {
    const target = url.trim();
    if (target === '' || busyRef.current) return;
    run('browser_screenshot', target, 'Screenshot failed', (answer) => {
      if (typeof answer?.screenshot_base64 === 'string' && answer.screenshot_base64 !== '') {
        setImage(`data:image/png;base64,${answer.screenshot_base64}`);
      }
    });
  }

  const idle = !busy && text === '' && image === null && error === '';

  return (
    <div className="panel browser">
      <div className="toolbar">
        <input
          className="field mono browser-url"
          placeholder={`Enter URL (e.g., ${HOME_PAGE})`}
          value={url}
          onChange={(e) => setUrl(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              navigate();
            }
          }}
        />
        <button type="button" className="btn btn-primary btn-small" disabled={busy} onClick={navigate}>
          Navigate
        </button>
        <button type="button" className="btn btn-secondary btn-small" disabled={busy} onClick={screenshot}>
          📷 Screenshot
        </button>
      </div>
      <div className="browser-body">
        {error !== '' && <div className="error-box">{error}</div>}
        {busy && (
          <div className="loading-row">
            <span className="spinner spinner-small" /> Loading page...
          </div>
        )}
        {title !== '' && <h3 className="page-title">{title}</h3>}
        {text !== '' && <div className="page-text pre-wrap">{text}</div>}
        {image !== null && (
          <div className="shot">
            <div className="label">Screenshot</div>
            <img src={image} alt="Page screenshot" />
          </div>
        )}
        {idle && <div className="empty">Enter a URL and click Navigate</div>}
      </div>
    </div>
  );
}
