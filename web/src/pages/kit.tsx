// Small pieces shared by the directory, audit and cloud pages: the run mode,
// the pages' words, running a request with its answer shown, avatars and
// remembered page sizes.
import { useCallback, useEffect, useState } from 'react';
import { App, Avatar } from 'antd';
import { TeamOutlined, UserOutlined } from '@ant-design/icons';
import { apiJson, ApiError, type ApiReply } from '../api';
import { useConsole } from '../context';
import { PREFIX } from '../prefs';
import { adminWords, type AdminWord } from './words';

let modePromise: Promise<number> | null = null;

// 0 office mode (departments shown), 1 market mode. Read once per load.
export function fetchRunMode(): Promise<number> {
  if (!modePromise) {
    modePromise = apiJson<{ run_mode?: number }>('/api/setting/mode')
      .then((r) => Number(r.data?.run_mode ?? 0))
      .catch(() => {
        modePromise = null;
        return 0;
      });
  }
  return modePromise;
}

export function useRunMode(): number | undefined {
  const [mode, setMode] = useState<number>();
  useEffect(() => {
    let live = true;
    fetchRunMode().then((m) => live && setMode(m));
    return () => {
      live = false;
    };
  }, []);
  return mode;
}

export function useAdmin() {
  const c = useConsole();
  const { message } = App.useApp();
  const w = useCallback((k: AdminWord) => adminWords[k][c.lang], [c.lang]);
  // Runs one request; its reply message (or error) is shown in the
  // console's language. Gives the reply, or undefined when it failed.
  const run = useCallback(
    async <T,>(p: Promise<ApiReply<T>>, okText?: string): Promise<ApiReply<T> | undefined> => {
      try {
        const r = await p;
        const text = okText ?? (typeof r.message === 'string' ? c.st(r.message) : '');
        if (text) message.success(text);
        return r;
      } catch (e) {
        message.error(e instanceof ApiError ? c.st(e.message) : String(e));
        return undefined;
      }
    },
    [c, message],
  );
  return { ...c, w, run, message };
}

export function UserAvatar({ uid, size = 28 }: { uid: number; size?: number }) {
  return <Avatar size={size} src={`/api/avatar/user?uid=${uid}`} icon={<UserOutlined />} />;
}

export function GroupAvatar({ gid, size = 28 }: { gid: number; size?: number }) {
  return <Avatar size={size} src={`/api/avatar/group?gid=${gid}`} icon={<TeamOutlined />} />;
}

// A table's page size, kept in the browser under the console's prefix.
export function usePageSize(name: string, initial = 20): [number, (n: number) => void] {
  const key = PREFIX + 'pagesize-' + name;
  const [size, setSize] = useState<number>(() => {
    const n = Number(localStorage.getItem(key));
    return n >= 1 && n <= 200 ? n : initial;
  });
  const save = useCallback(
    (n: number) => {
      localStorage.setItem(key, String(n));
      setSize(n);
    },
    [key],
  );
  return [size, save];
}

// Ids typed as text ("1001, 1002 1003") to numbers; anything else is dropped.
export function parseIds(text: string): number[] {
  return text
    .split(/[\s,，;；]+/)
    .filter((s) => /^\d+$/.test(s))
    .map(Number)
    .filter((n) => n > 0 && n <= 0xffffffff);
}

export function formatBytes(n: number): string {
  if (n >= 1 << 30) return (n / (1 << 30)).toFixed(1) + ' GB';
  if (n >= 1 << 20) return (n / (1 << 20)).toFixed(1) + ' MB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

export function formatTime(unixSeconds: number): string {
  if (!unixSeconds) return '';
  const d = new Date(unixSeconds * 1000);
  const p = (x: number) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// The pagination of a server-paged table with a size chooser.
export function pager(page: number, pageSize: number, total: number, setPage: (p: number) => void, setPageSize: (s: number) => void) {
  return {
    current: page,
    pageSize,
    total,
    showSizeChanger: true,
    pageSizeOptions: [20, 50, 100, 200],
    onChange: (p: number, s: number) => {
      setPage(p);
      setPageSize(s);
    },
  };
}
