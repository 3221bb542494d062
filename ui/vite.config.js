import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

// The host names come from the CMake build, which keeps them in one setting for the whole program
// and writes them to build/<dir>/ui/page-hosts.json; VYR_PAGE_HOSTS_FILE names that file. Unit tests
// run on pure functions and get fixed test hosts.
function pageHosts(mode) {
  const file = process.env.VYR_PAGE_HOSTS_FILE;
  if (file) return JSON.parse(readFileSync(file, 'utf8'));
  if (mode === 'test') {
    return {
      home_page: 'https://home.test',
      gemini: 'https://gemini.test',
      openai: 'https://openai.test',
      anthropic: 'https://anthropic.test',
      groq: 'https://groq.test',
    };
  }
  throw new Error('VYR_PAGE_HOSTS_FILE is not set: build the page through CMake, or point it at build/<dir>/ui/page-hosts.json');
}

export default defineConfig(({ mode }) => {
  const hosts = pageHosts(mode);
  return {
    base: '/',
    publicDir: false,
    // Without the automatic runtime JSX becomes React.createElement and the bundle throws on load.
    esbuild: { jsx: 'automatic' },
    define: {
      __VYR_HOME_PAGE__: JSON.stringify(hosts.home_page),
      __VYR_GEMINI_API__: JSON.stringify(hosts.gemini),
      __VYR_OPENAI_API__: JSON.stringify(hosts.openai),
      __VYR_ANTHROPIC_API__: JSON.stringify(hosts.anthropic),
      __VYR_GROQ_API__: JSON.stringify(hosts.groq),
    },
    server: { host: 'localhost', port: 1420, strictPort: true },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      chunkSizeWarningLimit: 1024,
      reportCompressedSize: false,
    },
    test: {
      include: ['tests/**/*.test.js'],
      environment: 'node',
    },
  };
});
