import { Alert, Card, Descriptions } from 'antd';
import { useAdmin } from '../context';
import { useLoad } from '../useCall';

type Info = Record<string, string | number | boolean>;

// The figures in the order the forum sends them.
const KEYS = [
  'version',
  'runtime_version',
  'os',
  'arch',
  'num_cpu',
  'num_threads',
  'alloc_mb',
  'total_alloc_mb',
  'sys_mb',
  'gc_count',
  'uptime_seconds',
  'db_type',
];

function uptime(t: ReturnType<typeof useAdmin>['t'], seconds: number) {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return t('admin.system.uptime_text', { d, h, m, s: seconds % 60 });
}

export default function SystemInfo() {
  const { t, api } = useAdmin();
  const { data, error, loading } = useLoad(() => api<Info>('/admin/system/info'), []);
  return (
    <Card title={t('admin.menu.system')} loading={loading}>
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      {data && (
        <Descriptions bordered column={1} size="small" className="adm-system">
          {KEYS.filter((k) => k in data).map((k) => (
            <Descriptions.Item key={k} label={t('admin.system.' + k)}>
              <span className={'adm-system-' + k}>
                {k === 'uptime_seconds' ? uptime(t, Number(data[k])) : String(data[k])}
              </span>
            </Descriptions.Item>
          ))}
        </Descriptions>
      )}
    </Card>
  );
}
