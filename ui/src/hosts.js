// Addresses fixed at build time (see vite.config.js): the maker's home page and the providers' API bases.
/* global __VYR_HOME_PAGE__, __VYR_GEMINI_API__, __VYR_OPENAI_API__, __VYR_ANTHROPIC_API__, __VYR_GROQ_API__ */
export const HOME_PAGE = __VYR_HOME_PAGE__;
export const GEMINI_API = __VYR_GEMINI_API__;
export const OPENAI_API = __VYR_OPENAI_API__;
export const ANTHROPIC_API = __VYR_ANTHROPIC_API__;
export const GROQ_API = __VYR_GROQ_API__;
