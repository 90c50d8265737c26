// Self-upgrade: what runs now, what the update service offers, and the
// progress of an upgrade, asked every second.
import { useEffect, useState } from 'react';
import { Alert, App, Button, Card, Descriptions, Popconfirm, Progress, Space, Typography } from 'antd';
import { apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { usePolling } from '../usePolling';
import { formatBytes } from '../format';
import { wordsFor } from '../words';

const W = {
  current: ['当前版本', '目前版本', 'Current version'],
  platform: ['平台', '平台', 'Platform'],
  check: ['检查更新', '檢查更新', 'Check for updates'],
  latest: ['最新版本', '最新版本', 'Latest version'],
  buildDate: ['构建日期', '建置日期', 'Build date'],
  size: ['大小', '大小', 'Size'],
  notes: ['发布说明', '發行說明', 'Release notes'],
  changes: ['更新日志', '更新日誌', 'Change log'],
  upToDate: ['已是最新版本', '已是最新版本', 'This is the latest version'],
  start: ['开始升级', '開始升級', 'Upgrade now'],
  confirm: ['升级期间服务器会重启，确定继续？', '升級期間伺服器會重新啟動，確定繼續？', 'The server restarts during the upgrade. Go on?'],
  status: ['升级状态', '升級狀態', 'Upgrade status'],
} as const;

interface VersionInfo {
  version?: string;
  buildDate?: string;
  fileSize?: number;
  releaseNotes?: string;
  changeLog?: string;
  [k: string]: unknown;
}
interface Status {
  status?: string;
  progress?: number;
  message?: string;
  error?: string;
}

export default function Upgrade() {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [current, setCurrent] = useState<{ version?: string; platform?: string }>({});
  const [offer, setOffer] = useState<{ hasUpdate: boolean; info: VersionInfo; latest: string } | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState('');
  const [status, setStatus] = useState<Status>({});

  useEffect(() => {
    apiJson('/api/upgrade/current')
      .then((r) => setCurrent({ version: String(r.version ?? ''), platform: String(r.platform ?? '') }))
      .catch(() => {});
  }, []);

  usePolling(() => {
    apiJson<unknown>('/api/upgrade/status')
      .then((r) => setStatus(r as Status))
      .catch((e) => {
        // a failed upgrade is an answer too: its record says status "failed"
        if (!(e instanceof ApiError)) setStatus({});
      });
  }, 1_000);

  const check = async () => {
    setChecking(true);
    setCheckError('');
    try {
      const r = await apiJson('/api/upgrade/check');
      setOffer({ hasUpdate: r.hasUpdate === true, info: (r.versionInfo ?? {}) as VersionInfo, latest: String(r.latestVersion ?? '') });
    } catch (e) {
      setOffer(null);
      setCheckError(st(e instanceof ApiError ? e.message : String(e)));
    } finally {
      setChecking(false);
    }
  };

  const start = async () => {
    if (!offer) return;
    try {
      const r = await apiJson('/api/upgrade/start', { versionInfo: offer.info });
      message.success(st(r.message ?? ''));
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    }
  };

  const busy = status.status !== undefined && !['idle', 'failed', 'completed'].includes(status.status);
  return (
    <Space direction="vertical" style={{ width: '100%' }} size={16} data-testid="upgrade">
      <Card title={w('current')} extra={<Button onClick={check} loading={checking}>{w('check')}</Button>}>
        <Descriptions column={{ xs: 1, md: 2 }}>
          <Descriptions.Item label={w('current')}>{current.version}</Descriptions.Item>
          <Descriptions.Item label={w('platform')}>{current.platform}</Descriptions.Item>
        </Descriptions>
        {checkError && <Alert type="error" showIcon message={checkError} />}
        {offer && !offer.hasUpdate && <Alert type="success" showIcon message={w('upToDate')} />}
      </Card>
      {offer && (
        <Card
          title={`${w('latest')}: ${offer.latest}`}
          extra={
            offer.hasUpdate && (
              <Popconfirm title={w('confirm')} onConfirm={start}>
                <Button type="primary" disabled={busy}>
                  {w('start')}
                </Button>
              </Popconfirm>
            )
          }
        >
          <Descriptions column={{ xs: 1, md: 2 }}>
            <Descriptions.Item label={w('buildDate')}>{offer.info.buildDate}</Descriptions.Item>
            <Descriptions.Item label={w('size')}>{offer.info.fileSize ? formatBytes(offer.info.fileSize) : ''}</Descriptions.Item>
          </Descriptions>
          {offer.info.releaseNotes && (
            <>
              <Typography.Title level={5}>{w('notes')}</Typography.Title>
              <Typography.Paragraph style={{ whiteSpace: 'pre-wrap' }}>{offer.info.releaseNotes}</Typography.Paragraph>
            </>
          )}
          {offer.info.changeLog && (
            <>
              <Typography.Title level={5}>{w('changes')}</Typography.Title>
              <Typography.Paragraph style={{ whiteSpace: 'pre-wrap' }}>{offer.info.changeLog}</Typography.Paragraph>
            </>
          )}
        </Card>
      )}
      <Card title={w('status')}>
        <Progress percent={Math.round(status.progress ?? 0)} status={status.status === 'failed' ? 'exception' : busy ? 'active' : 'normal'} />
        <Typography.Paragraph data-testid="upgrade-message">{st(status.message ?? '')}</Typography.Paragraph>
        {status.error && <Alert type="error" showIcon message={st(status.error)} />}
      </Card>
    </Space>
  );
}
