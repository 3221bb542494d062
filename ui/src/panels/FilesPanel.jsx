import { useEffect, useRef, useState } from 'react';
import { invoke_command, errorAsText } from '../ipc.js';
import { crlfOnly, editorLines, fileName, fileText, foldersFirst, lineCount } from '../logic.js';

const WORKSPACE = 'default';

// The files of the default workspace: a list on the left, an editor for the open file on the right.
// Ctrl+S or Cmd+S anywhere saves while this panel is shown. The editor takes input, and saves, only
// while it holds the text of a successful read of the open path: while a read is pending, and after
// one failed (a file that is not UTF-8 text, or is gone), it is read-only and Save stays disabled, so
// it never writes over a file it could not read. After a failed read the button reads "Not loaded" and
// the status bar "Read failed" in place of the line count, so the empty editor never passes for a
// saved file. Both texts are held with LF line breaks, as the text area gives them back, so a file is
// modified only when its text is; a file whose every line break is CR LF is saved with CR LF for each.
export default function FilesPanel() {
  const [entries, setEntries] = useState([]);
  const [openPath, setOpenPath] = useState(null);
  const [editorText, setEditorText] = useState('');
  const [savedText, setSavedText] = useState('');
  // Whether the read file's every line break is CR LF: it is then written back with CR LF.
  const [crlf, setCrlf] = useState(false);
  // The path whose read succeeded last: the texts belong to it; null before any, or after a failure.
  const [readPath, setReadPath] = useState(null);
  // The path whose read failed last: null before any, or once a later read succeeds.
  const [failedPath, setFailedPath] = useState(null);
  const [loading, setLoading] = useState(false);
  const [status, setStatus] = useState('');
  // The key handler lives on the document and reads the current state through this ref.
  const current = useRef({ openPath, readPath, editorText, savedText, crlf });
  current.current = { openPath, readPath, editorText, savedText, crlf };
  // The path of the latest click, set at once: an answer for an earlier click is dropped.
  const wantedPath = useRef(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    invoke_command('list_files', { workspaceId: WORKSPACE, directory: '.' })
      .then((answer) => {
        if (!live) return;
        const files = Array.isArray(answer?.files) ? answer.files : [];
        setEntries(files);
        setStatus(`${files.length} files loaded`);
      })
      .catch((err) => live && setStatus(`Error: ${errorAsText(err)}`))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  async function openFile(entry) {
    if (entry.is_directory) return;
    const path = entry.relative_path;
    wantedPath.current = path;
    setOpenPath(path);
    setStatus(`Loading ${entry.name}...`);
    try {
      const answer = await invoke_command('read_file', { workspaceId: WORKSPACE, filePath: path });
      if (wantedPath.current !== path) return; // another file was opened meanwhile
      const content = typeof answer?.content === 'string' ? answer.content : '';
      const text = editorLines(content);
      setEditorText(text);
      setSavedText(text);
      setCrlf(crlfOnly(content));
      setReadPath(path);
      setFailedPath(null);
      setStatus(entry.name);
    } catch (err) {
      if (wantedPath.current !== path) return;
      setEditorText('');
      setSavedText('');
      setCrlf(false);
      setReadPath(null);
      setFailedPath(path);
      setStatus(`Error reading file: ${errorAsText(err)}`);
    }
  }

  async function save() {
    const { openPath: path, readPath: read, editorText: text, savedText: saved, crlf: crlfFile } = current.current;
    if (path === null || path !== read || text === saved) return;
    setStatus('Saving...');
    try {
      await invoke_command('write_file', { workspaceId: WORKSPACE, filePath: path, content: fileText(text, crlfFile) });
      if (wantedPath.current !== path) return;
      setSavedText(text);
      setStatus(`Saved ${path}`);
    } catch (err) {
      setStatus(`Error saving: ${errorAsText(err)}`);
    }
  }

  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    function onKeyDown(event) {
      if ((event.ctrlKey || event.metaKey) && (event.key === 's' || event.key === 'S')) {
        event.preventDefault();
        saveRef.current();
      }
    }
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  const modified = editorText !== savedText;
  const isOpen = openPath !== null;
  const editable = isOpen && readPath === openPath;
  const readFailed = isOpen && failedPath === openPath;

  return (
    <div className="panel files">
      <aside className="files-side">
        <div className="side-title">Workspace Files</div>
        {loading ? (
          <div className="muted small side-note">Loading...</div>
        ) : entries.length === 0 ? (
          <div className="muted small side-note">No files found</div>
        ) : (
          <ul className="file-list">
            {foldersFirst(entries).map((entry) => (
              <li
                key={`${entry.is_directory ? 'd' : 'f'}:${entry.relative_path}`}
                className={!entry.is_directory && entry.relative_path === openPath ? 'file-row file-row-open' : 'file-row'}
                onClick={() => openFile(entry)}
              >
                <span>{entry.is_directory ? '📁' : '📄'}</span> <span>{entry.name}</span>
              </li>
            ))}
          </ul>
        )}
      </aside>
      <section className="files-editor">
        <div className="toolbar">
          <span className="toolbar-path">{isOpen ? `📄 ${openPath}` : 'No file selected'}</span>
          <button type="button" className="btn btn-primary btn-small" disabled={!modified || !editable} onClick={save}>
            {readFailed ? 'Not loaded' : modified ? 'Save •' : 'Saved'}
          </button>
        </div>
        {isOpen ? (
          <textarea
            className="editor mono"
            spellCheck={false}
            readOnly={!editable}
            value={editorText}
            onChange={(e) => setEditorText(e.target.value)}
          />
        ) : (
          <div className="empty">Select a file to edit</div>
        )}
        <div className="statusbar">
          <span>{isOpen ? fileName(openPath) : 'No file open'}</span>
          {isOpen && (readFailed ? <span className="statusbar-failed">Read failed</span> : <span>{lineCount(editorText)} lines</span>)}
          <span className="statusbar-text">{status}</span>
        </div>
      </section>
    </div>
  );
}
