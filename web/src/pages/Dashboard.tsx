// The dashboard: counts of the directory and the host's CPU, memory and disk.
import { useEffect, useState } from 'react';
import { Card, Col, Descriptions, Empty, Row, Statistic } from 'antd';
import Chart from '../components/Chart';
import { apiJson } from '../api';
import { useConsole } from '../context';

interface DashboardData {
  user_count?: number;
  dept_count?: number;
  group_count?: number;
  online_count?: number;
}

interface SystemData {
  hostname?: string;
  os_ver?: string;
  version?: string;
  cpu_percent?: number;
  memory_percent?: number;
  disk_percent?: number;
  process_mem_mb?: number;
  total_mem_mb?: number;
  disk_used?: number;
  disk_total?: number;
}

const REFRESH_MS = 5_000;

// A percentage gauge: green, then amber above 70 %, red above 90 %.
function gauge(name: string, value: number) {
  return {
    series: [
      {
        type: 'gauge',
        min: 0,
        max: 100,
        progress: { show: true, width: 12 },
        axisLine: { lineStyle: { width: 12, color: [[0.7, '#52c41a'], [0.9, '#faad14'], [1, '#ff4d4f']] } },
        axisTick: { show: false },
        splitLine: { length: 8 },
        pointer: { show: false },
        title: { offsetCenter: [0, '70%'] },
        detail: { valueAnimation: true, offsetCenter: [0, '10%'], formatter: '{value}%' },
        data: [{ value, name }],
      },
    ],
  };
}

export default function Dashboard() {
  const { t } = useConsole();
  const [dash, setDash] = useState<DashboardData | null>(null);
  const [sys, setSys] = useState<SystemData | null>(null);

  useEffect(() => {
    const load = () => {
      apiJson<DashboardData>('/api/stats/dashboard')
        .then((r) => setDash(r.data ?? null))
        .catch(() => setDash(null));
      apiJson<SystemData>('/api/stats/system')
        .then((r) => setSys(r.data ?? null))
        .catch(() => setSys(null));
    };
    load();
    const id = window.setInterval(load, REFRESH_MS);
    return () => window.clearInterval(id);
  }, []);

  const pct = (v?: number) => Math.round((v ?? 0) * 10) / 10;

  return (
    <div data-testid="dashboard">
      <Row gutter={[16, 16]}>
        {(['users', 'groups', 'online'] as const).map((w) => {
          const value = w === 'users' ? dash?.user_count : w === 'groups' ? dash?.group_count : dash?.online_count;
          return (
            <Col xs={24} sm={8} key={w}>
              <Card>
                <Statistic title={t(w)} value={value ?? '-'} />
              </Card>
            </Col>
          );
        })}
      </Row>
      <Card title={t('system')} style={{ marginTop: 16 }}>
        {sys ? (
          <>
            <Row gutter={16} style={{ textAlign: 'center' }}>
              {(
                [
                  ['cpu', sys.cpu_percent],
                  ['memory', sys.memory_percent],
                  ['disk', sys.disk_percent],
                ] as const
              ).map(([k, v]) => (
                <Col xs={24} md={8} key={k}>
                  <Chart testId={'gauge-' + k} height={220} option={gauge(t(k), pct(v))} />
                </Col>
              ))}
            </Row>
            <Descriptions style={{ marginTop: 16 }} column={{ xs: 1, sm: 3 }}>
              <Descriptions.Item label="Host">{sys.hostname}</Descriptions.Item>
              <Descriptions.Item label="OS">{sys.os_ver}</Descriptions.Item>
              <Descriptions.Item label="Version">{sys.version}</Descriptions.Item>
            </Descriptions>
          </>
        ) : (
          <Empty description={t('notAvailable')} />
        )}
      </Card>
    </div>
  );
}
