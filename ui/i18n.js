// Texts of the page by key, in the current language.
import { messages } from './locales/messages.js';

let current = 'en-US';

export function setLanguage(lang) {
  if (messages[lang]) current = lang;
}

export function t(key, params) {
  let text = (messages[current] && messages[current][key]) || messages['en-US'][key] || key;
  if (params) {
    for (const [name, value] of Object.entries(params)) text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}
