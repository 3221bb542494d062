import { ANTHROPIC_API, GEMINI_API, GROQ_API, OPENAI_API } from '../hosts.js';

// The provider kinds the editor offers: value, label and default API base.
export const PROVIDER_KINDS = [
  { value: 'openai', label: 'OpenAI', base: `${OPENAI_API}/v1` },
  { value: 'anthropic', label: 'Anthropic', base: `${ANTHROPIC_API}/v1` },
  { value: 'google', label: 'Google Gemini', base: `${GEMINI_API}/v1beta` },
  { value: 'groq', label: 'Groq', base: `${GROQ_API}/openai/v1` },
  { value: 'local', label: 'Local (Ollama / LM Studio)', base: 'http://localhost:11434/v1' },
  { value: 'custom', label: 'Custom API', base: '' },
];

// The entry the editor starts from when a provider is added.
export function newProviderEntry() {
  return {
    name: '',
    provider: 'openai',
    api_base: PROVIDER_KINDS[0].base,
    api_key: '',
    model: 'gpt-4o',
    max_tokens: 4096,
    temperature: 0.7,
    timeout_secs: 10,
  };
}
