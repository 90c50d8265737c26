// What every page needs: the language with its words and the server-text
// translation, and the theme.
import { createContext, useContext } from 'react';
import type { Lang, Theme } from './prefs';
import { word, type Word } from './i18n';
import { translateServerText, type ServerText } from './serverTexts';
import serverTextList from './generated/server-texts.json';

const serverTexts = serverTextList as ServerText[];

export interface Console {
  lang: Lang;
  theme: Theme;
  setLang: (l: Lang) => void;
  setTheme: (t: Theme) => void;
  // 0 office mode (departments), anything else market mode; null until the
  // server has said.
  runMode: number | null;
}

export const ConsoleContext = createContext<Console>({
  lang: 'zh-CN',
  theme: 'dark',
  setLang: () => {},
  setTheme: () => {},
  runMode: null,
});

export function useConsole() {
  const c = useContext(ConsoleContext);
  return {
    ...c,
    t: (w: Word) => word(c.lang, w),
    st: (sent: string) => translateServerText(sent, c.lang, serverTexts),
  };
}
