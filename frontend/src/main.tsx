import { createRoot } from 'react-dom/client';
import App from './App';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element to render into');
createRoot(root).render(<App />);
