import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './styles.css';

// No StrictMode: it mounts every component twice in development (a second terminal session, a
// second configuration load).
createRoot(document.getElementById('root')).render(<App />);
