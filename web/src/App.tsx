import { useEffect, useMemo, useState } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { App as AntApp, ConfigProvider, theme as antTheme } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import zhTW from 'antd/locale/zh_TW';
import enUS from 'antd/locale/en_US';
import { ConsoleContext } from './context';
import { loadLang, loadTheme, saveLang, saveTheme, type Lang, type Theme } from './prefs';
import { apiJson, setSessionLostHandler, tokens } from './api';
import Login from './pages/Login';
import Shell from './Shell';
import Dashboard from './pages/Dashboard';
import { lazy, Suspense } from 'react';
const Departments = lazy(() => import('./pages/Departments'));
const Users = lazy(() => import('./pages/Users'));
const Registration = lazy(() => import('./pages/Registration'));
const Permissions = lazy(() => import('./pages/Permissions'));
const Visibility = lazy(() => import('./pages/Visibility'));
const Groups = lazy(() => import('./pages/Groups'));
const Audit = lazy(() => import('./pages/Audit'));
const Cloud = lazy(() => import('./pages/Cloud'));
import Realtime from './pages/Realtime';
import Messages from './pages/Messages';
import Trends from './pages/Trends';
import Online from './pages/Online';
import Channels from './pages/Channels';
import Logs from './pages/Logs';
import Database from './pages/Database';
import Upgrade from './pages/Upgrade';
import Distribution from './pages/Distribution';
import About from './pages/About';

const antLocales = { 'zh-CN': zhCN, 'zh-TW': zhTW, 'en-US': enUS };

function RequireSession({ children }: { children: JSX.Element }) {
  const navigate = useNavigate();
  const location = useLocation();
  setSessionLostHandler(() => navigate('/login', { replace: true }));
  return tokens.get() ? children : <Navigate to="/login" replace state={{ from: location.pathname }} />;
}

export default function App() {
  const [lang, setLangState] = useState<Lang>(() => loadLang(localStorage, navigator.languages ?? []));
  const [theme, setThemeState] = useState<Theme>(() => loadTheme(localStorage));
  const [runMode, setRunMode] = useState<number | null>(null);
  // The run mode is public: it is known before anyone signs in.
  useEffect(() => {
    apiJson<{ run_mode?: number }>('/api/setting/mode')
      .then((r) => setRunMode(typeof r.data?.run_mode === 'number' ? r.data.run_mode : 0))
      .catch(() => setRunMode(0));
  }, []);
  const ctx = useMemo(
    () => ({
      lang,
      theme,
      setLang: (l: Lang) => {
        saveLang(localStorage, l);
        setLangState(l);
      },
      setTheme: (t: Theme) => {
        saveTheme(localStorage, t);
        setThemeState(t);
      },
      runMode,
    }),
    [lang, theme, runMode],
  );
  document.documentElement.lang = lang;
  document.documentElement.dataset.theme = theme;
  return (
    <ConsoleContext.Provider value={ctx}>
      <ConfigProvider
        locale={antLocales[lang]}
        theme={{ algorithm: theme === 'dark' ? antTheme.darkAlgorithm : antTheme.defaultAlgorithm }}
      >
        <AntApp>
          <BrowserRouter>
            <Routes>
              <Route path="/login" element={<Login />} />
              <Route
                element={
                  <RequireSession>
                    <Shell />
                  </RequireSession>
                }
              >
                <Route path="/dashboard" element={<Dashboard />} />
                <Route path="/departments" element={<Suspense><Departments /></Suspense>} />
                <Route path="/users" element={<Suspense><Users /></Suspense>} />
                <Route path="/registration" element={<Suspense><Registration /></Suspense>} />
                <Route path="/permissions" element={<Suspense><Permissions /></Suspense>} />
                <Route path="/visibility" element={<Suspense><Visibility /></Suspense>} />
                <Route path="/groups" element={<Suspense><Groups /></Suspense>} />
                <Route path="/audit" element={<Suspense><Audit /></Suspense>} />
                <Route path="/cloud" element={<Suspense><Cloud /></Suspense>} />
                <Route path="/realtime" element={<Realtime />} />
                <Route path="/messages" element={<Messages />} />
                <Route path="/trends" element={<Trends />} />
                <Route path="/online" element={<Online />} />
                <Route path="/channels" element={<Channels />} />
                <Route path="/logs" element={<Logs />} />
                <Route path="/database" element={<Database />} />
                <Route path="/upgrade" element={<Upgrade />} />
                <Route path="/distribution" element={<Distribution />} />
                <Route path="/about" element={<About />} />
              </Route>
              <Route path="*" element={<Navigate to="/dashboard" replace />} />
            </Routes>
          </BrowserRouter>
        </AntApp>
      </ConfigProvider>
    </ConsoleContext.Provider>
  );
}
