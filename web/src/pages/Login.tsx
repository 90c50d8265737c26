// Sign-in: a browser on this machine is signed in at once (the server hands
// it a token); anyone else gives the administrator's name and password.
import { useEffect, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Alert, Button, Card, Checkbox, Form, Input, Segmented, Space, Spin, Switch, Tag } from 'antd';
import { apiJson, ApiError, tokens } from '../api';
import { useConsole } from '../context';
import { LOCAL_KEY } from '../Shell';
import type { Lang } from '../prefs';
import { pick } from '../words';

interface LoginFields {
  username: string;
  password: string;
  rememberMe: boolean;
}

export default function Login() {
  const { t, st, lang, setLang, theme, setTheme, runMode } = useConsole();
  const navigate = useNavigate();
  const location = useLocation();
  // Back to the page that sent the browser here.
  const from = (location.state as { from?: string } | null)?.from;
  const after = from && from !== '/login' ? from : '/dashboard';
  const [checking, setChecking] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    apiJson<unknown>('/api/auth/local-check', {})
      .then((r) => {
        if (!live) return;
        if (r.isLocal === true && typeof r.token === 'string') {
          tokens.set(r.token, false);
          sessionStorage.setItem(LOCAL_KEY, '1');
          navigate(after, { replace: true });
        } else {
          setChecking(false);
        }
      })
      .catch(() => live && setChecking(false));
    return () => {
      live = false;
    };
  }, [navigate, after]);

  const submit = async (f: LoginFields) => {
    setBusy(true);
    setError('');
    try {
      const r = await apiJson('/api/auth/login', {
        username: f.username,
        password: f.password,
        rememberMe: !!f.rememberMe,
      });
      tokens.set(String(r.token), !!f.rememberMe);
      // The header bar asks once whether this browser is local.
      sessionStorage.removeItem(LOCAL_KEY);
      navigate(after, { replace: true });
    } catch (e) {
      setError(st(e instanceof ApiError ? e.message : String(e)));
    } finally {
      setBusy(false);
    }
  };

  if (checking) {
    return (
      <div style={{ display: 'flex', justifyContent: 'center', marginTop: '30vh' }}>
        <Spin size="large" />
      </div>
    );
  }
  return (
    <div style={{ display: 'flex', justifyContent: 'center', alignItems: 'center', minHeight: '100vh' }}>
      <Card style={{ width: 360, maxWidth: 'calc(100vw - 24px)' }}>
        <div style={{ textAlign: 'center', marginBottom: 24 }}>
          <img src="/res/img/logo.svg" alt="" width={56} height={56} />
          <h2>{t('appName')}</h2>
          {runMode !== null && (
            <Tag data-testid="run-mode">
              {runMode === 0 ? pick(lang, ['办公模式', '辦公模式', 'Office mode']) : pick(lang, ['运营模式', '營運模式', 'Operations mode'])}
            </Tag>
          )}
        </div>
        <Space style={{ width: '100%', justifyContent: 'space-between', marginBottom: 16 }}>
          <Segmented
            size="small"
            value={lang}
            onChange={(v) => setLang(v as Lang)}
            options={[
              { value: 'zh-CN', label: '简体' },
              { value: 'zh-TW', label: '繁體' },
              { value: 'en-US', label: 'EN' },
            ]}
            data-testid="login-language"
          />
          <Switch
            checked={theme === 'dark'}
            onChange={(dark) => setTheme(dark ? 'dark' : 'light')}
            checkedChildren={t('dark')}
            unCheckedChildren={t('light')}
            data-testid="login-theme"
          />
        </Space>
        {error && <Alert type="error" message={error} showIcon style={{ marginBottom: 16 }} data-testid="login-error" />}
        <Form<LoginFields> layout="vertical" onFinish={submit} initialValues={{ username: 'admin', rememberMe: false }}>
          <Form.Item label={t('username')} name="username" rules={[{ required: true, message: t('required') }]}>
            <Input id="username" autoComplete="username" />
          </Form.Item>
          <Form.Item label={t('password')} name="password" rules={[{ required: true, message: t('required') }]}>
            <Input.Password id="password" autoComplete="current-password" />
          </Form.Item>
          <Form.Item name="rememberMe" valuePropName="checked">
            <Checkbox id="rememberMe">{t('rememberMe')}</Checkbox>
          </Form.Item>
          <Button type="primary" htmlType="submit" block loading={busy} id="signIn">
            {t('signIn')}
          </Button>
        </Form>
      </Card>
    </div>
  );
}
