// The dashboard: counts of the directory, the host (CPU, memory and disk as
// gauges), the database, the modules and listeners, the addresses of this
// console, and the panics the server recorded.
import { useEffect, useState } from 'react';
import { Badge, Card, Col, Collapse, Descriptions, Empty, Row, Statistic, Table, Tag, Typography } from 'antd';
import Chart from '../components/Chart';
import { formatBytes } from '../format';
import { apiJson } from '../api';
import { useConsole } from '../context';
import { usePolling } from '../usePolling';
import { pick, wordsFor } from '../words';

interface DashboardData {
  user_count?: number;
  dept_count?: number;
  group_count?: number;
  online_count?: number;
}

interface SystemData {
  hostname?: string;
  os_name?: string;
  os_ver?: string;
  kernel_version?: string;
  kernel_arch?: string;
  virtualization?: string;
  sys_uptime?: string;
  cpu_percent?: number;
  cpu_freq?: number;
  cpu_model?: string;
  cpu_cores?: number;
  cpu_threads?: number;
  process_mem_mb?: number;
  total_mem_mb?: number;
  available_mem_mb?: number;
  memory_percent?: number;
  disk_used?: number;
  disk_total?: number;
  disk_percent?: number;
  disk_path?: string;
  message_count?: number;
  num_goroutine?: number;
  db_open_conns?: number;
  db_max_conns?: number;
  db_type?: string;
  db_version?: string;
  db_size?: number;
  uptime_str?: string;
  version?: string;
  modules?: { name: string; status: string; port: number; uptime_str: string; load: number }[];
  aux_services?: { name: string; port: number; running: boolean }[];
}

interface Panic {
  id: number;
  time: string;
  module: string;
  message: string;
  stack: string;
}

const W = {
  departments: ['部门', '部門', 'Departments'],
  host: ['主机', '主機', 'Host'],
  os: ['操作系统', '作業系統', 'Operating system'],
  kernel: ['内核', '核心', 'Kernel'],
  virtualization: ['虚拟化', '虛擬化', 'Virtualization'],
  hostUptime: ['主机运行时间', '主機運行時間', 'Host uptime'],
  cpuModel: ['CPU 型号', 'CPU 型號', 'CPU model'],
  cores: ['核心 / 线程', '核心 / 執行緒', 'Cores / threads'],
  freq: ['主频', '時脈', 'Clock'],
  processMem: ['进程内存', '行程記憶體', 'Process memory'],
  totalMem: ['总内存 / 可用', '總記憶體 / 可用', 'Total / available memory'],
  diskUsage: ['磁盘用量', '磁碟用量', 'Disk usage'],
  database: ['数据库', '資料庫', 'Database'],
  dbVersion: ['版本', '版本', 'Version'],
  dbSize: ['大小', '大小', 'Size'],
  conns: ['连接 (打开 / 上限)', '連線 (開啟 / 上限)', 'Connections (open / max)'],
  connected: ['已连接', '已連線', 'Connected'],
  disconnected: ['未连接', '未連線', 'Not connected'],
  server: ['服务器', '伺服器', 'Server'],
  version: ['版本', '版本', 'Version'],
  uptime: ['运行时间', '運行時間', 'Uptime'],
  messages: ['消息总数', '訊息總數', 'Messages'],
  tasks: ['线程数', '執行緒數', 'Threads'],
  modules: ['模块', '模組', 'Modules'],
  name: ['名称', '名稱', 'Name'],
  status: ['状态', '狀態', 'Status'],
  port: ['端口', '連接埠', 'Port'],
  load: ['负载', '負載', 'Load'],
  aux: ['其他服务', '其他服務', 'Other services'],
  running: ['运行中', '運行中', 'Running'],
  off: ['未启用', '未啟用', 'Off'],
  urls: ['控制台地址', '主控台位址', 'Console addresses'],
  panics: ['崩溃记录', '崩潰紀錄', 'Panic records'],
  none: ['无', '無', 'None'],
} as const;

const REFRESH_MS = 5_000;

// A percentage gauge: green, then amber above 70 %, red above 90 %. The ring
// fills its box and the value sits small in the middle, clear of the tick
// labels beside it (10, 20, 80, 90) at any width the column gives.
function gauge(name: string, value: number) {
  return {
    series: [
      {
        type: 'gauge',
        min: 0,
        max: 100,
        radius: '92%',
        center: ['50%', '55%'],
        progress: { show: true, width: 10 },
        axisLine: { lineStyle: { width: 10, color: [[0.7, '#52c41a'], [0.9, '#faad14'], [1, '#ff4d4f']] } },
        axisTick: { show: false },
        splitLine: { length: 6, distance: 2 },
        axisLabel: { distance: 12, fontSize: 10 },
        pointer: { show: false },
        title: { offsetCenter: [0, '72%'], fontSize: 13 },
        detail: { valueAnimation: true, offsetCenter: [0, '12%'], fontSize: 20, formatter: '{value}%' },
        data: [{ value, name }],
      },
    ],
  };
}

export default function Dashboard() {
  const { t, lang, runMode } = useConsole();
  const w = wordsFor(lang, W);
  const [dash, setDash] = useState<DashboardData | null>(null);
  const [sys, setSys] = useState<SystemData | null>(null);
  const [connected, setConnected] = useState<boolean | null>(null);
  const [ips, setIps] = useState<string[]>([]);
  const [panics, setPanics] = useState<Panic[]>([]);

  usePolling(() => {
    apiJson<DashboardData>('/api/stats/dashboard')
      .then((r) => setDash(r.data ?? null))
      .catch(() => setDash(null));
    apiJson<SystemData>('/api/stats/system')
      .then((r) => setSys(r.data ?? null))
      .catch(() => setSys(null));
  }, REFRESH_MS);

  useEffect(() => {
    apiJson('/api/dashboard/db_status')
      .then((r) => setConnected(r.connected === true))
      .catch(() => setConnected(false));
    apiJson('/api/version')
      .then((r) => setIps(Array.isArray(r.server_ips) ? (r.server_ips as string[]) : []))
      .catch(() => {});
    apiJson<Panic[]>('/api/dashboard/panics')
      .then((r) => setPanics(r.data ?? []))
      .catch(() => {});
  }, []);

  const round1 = (v?: number) => Math.round((v ?? 0) * 10) / 10;
  // The machine's memory in use; the process's own share is listed below.
  const memUsed = sys?.total_mem_mb ? (((sys.total_mem_mb - (sys.available_mem_mb ?? 0)) / sys.total_mem_mb) * 100) : 0;
  const dbLogo = (() => {
    const k = (sys?.db_type ?? '').toLowerCase();
    const n = k.startsWith('postgres') ? 'postgresql' : k === 'mssql' ? 'sqlserver' : k;
    return ['sqlite', 'mysql', 'postgresql', 'sqlserver'].includes(n) ? `/res/db/${n}.svg` : '';
  })();
  const consoleUrls = ips.map((ip) => `${window.location.protocol}//${ip.includes(':') ? `[${ip}]` : ip}${window.location.port ? ':' + window.location.port : ''}/`);

  return (
    <div data-testid="dashboard">
      <Row gutter={[16, 16]}>
        {(
          [
            [t('users'), dash?.user_count],
            ...(runMode === 0 ? [[pick(lang, W.departments), dash?.dept_count] as const] : []),
            [t('groups'), dash?.group_count],
            [t('online'), dash?.online_count],
          ] as const
        ).map(([title, value]) => (
          <Col xs={12} md={6} key={title}>
            <Card>
              <Statistic title={title} value={value ?? '-'} />
            </Card>
          </Col>
        ))}
      </Row>
      <Card title={t('system')} style={{ marginTop: 16 }}>
        {sys ? (
          <>
            <Row gutter={16} style={{ textAlign: 'center' }}>
              {(
                [
                  ['cpu', sys.cpu_percent],
                  ['memory', memUsed],
                  ['disk', sys.disk_percent],
                ] as const
              ).map(([k, v]) => (
                <Col xs={24} md={8} key={k}>
                  <Chart testId={'gauge-' + k} height={220} option={gauge(t(k), round1(v))} />
                </Col>
              ))}
            </Row>
            <Descriptions style={{ marginTop: 16 }} column={{ xs: 1, md: 2, xl: 3 }} size="small" bordered>
              <Descriptions.Item label={w('host')}>{sys.hostname}</Descriptions.Item>
              <Descriptions.Item label={w('os')}>{`${sys.os_name ?? ''} ${sys.os_ver ?? ''}`}</Descriptions.Item>
              <Descriptions.Item label={w('kernel')}>{`${sys.kernel_version ?? ''} ${sys.kernel_arch ?? ''}`}</Descriptions.Item>
              <Descriptions.Item label={w('virtualization')}>{sys.virtualization}</Descriptions.Item>
              <Descriptions.Item label={w('hostUptime')}>{sys.sys_uptime}</Descriptions.Item>
              <Descriptions.Item label={w('cpuModel')}>{sys.cpu_model}</Descriptions.Item>
              <Descriptions.Item label={w('cores')}>{`${sys.cpu_cores ?? 0} / ${sys.cpu_threads ?? 0}`}</Descriptions.Item>
              <Descriptions.Item label={w('freq')}>{sys.cpu_freq ? `${sys.cpu_freq.toFixed(2)} GHz` : ''}</Descriptions.Item>
              <Descriptions.Item label={w('processMem')}>{`${sys.process_mem_mb ?? 0} MB (${round1(sys.memory_percent)}%)`}</Descriptions.Item>
              <Descriptions.Item label={w('totalMem')}>{`${sys.total_mem_mb ?? 0} MB / ${sys.available_mem_mb ?? 0} MB`}</Descriptions.Item>
              <Descriptions.Item label={w('diskUsage')}>{`${sys.disk_path ?? ''} ${sys.disk_used ?? 0} / ${sys.disk_total ?? 0} GB`}</Descriptions.Item>
            </Descriptions>
          </>
        ) : (
          <Empty description={t('notAvailable')} />
        )}
      </Card>
      {sys && (
        <Row gutter={[16, 16]} style={{ marginTop: 16 }}>
          <Col xs={24} lg={12}>
            <Card title={w('database')} size="small" data-testid="dashboard-database">
              <Descriptions column={1} size="small">
                <Descriptions.Item label={w('database')}>
                  {dbLogo && <img src={dbLogo} alt="" width={20} height={20} style={{ marginRight: 8, verticalAlign: 'middle' }} />}
                  {sys.db_type}{' '}
                  {connected !== null && <Badge status={connected ? 'success' : 'error'} text={connected ? w('connected') : w('disconnected')} />}
                </Descriptions.Item>
                <Descriptions.Item label={w('dbVersion')}>{sys.db_version}</Descriptions.Item>
                <Descriptions.Item label={w('dbSize')}>{formatBytes(sys.db_size ?? 0)}</Descriptions.Item>
                <Descriptions.Item label={w('conns')}>{`${sys.db_open_conns ?? 0} / ${sys.db_max_conns ?? 0}`}</Descriptions.Item>
              </Descriptions>
            </Card>
          </Col>
          <Col xs={24} lg={12}>
            <Card title={w('server')} size="small">
              <Descriptions column={1} size="small">
                <Descriptions.Item label={w('version')}>{sys.version}</Descriptions.Item>
                <Descriptions.Item label={w('uptime')}>{sys.uptime_str}</Descriptions.Item>
                <Descriptions.Item label={w('messages')}>{sys.message_count ?? 0}</Descriptions.Item>
                <Descriptions.Item label={w('tasks')}>{sys.num_goroutine ?? 0}</Descriptions.Item>
                <Descriptions.Item label={w('urls')}>
                  {consoleUrls.map((u) => (
                    <Typography.Text key={u} copyable style={{ display: 'block' }}>
                      {u}
                    </Typography.Text>
                  ))}
                </Descriptions.Item>
              </Descriptions>
            </Card>
          </Col>
          <Col xs={24} lg={14}>
            <Card title={w('modules')} size="small">
              <Table
                rowKey="name"
                size="small"
                pagination={false}
                dataSource={sys.modules ?? []}
                columns={[
                  { title: w('name'), dataIndex: 'name' },
                  { title: w('status'), dataIndex: 'status', render: (v: string) => <Tag color={v === 'running' ? 'green' : 'red'}>{v === 'running' ? w('running') : v}</Tag> },
                  { title: w('port'), dataIndex: 'port' },
                  { title: w('uptime'), dataIndex: 'uptime_str' },
                  { title: w('load'), dataIndex: 'load' },
                ]}
              />
            </Card>
          </Col>
          <Col xs={24} lg={10}>
            <Card title={w('aux')} size="small">
              <Table
                rowKey="name"
                size="small"
                pagination={false}
                dataSource={sys.aux_services ?? []}
                columns={[
                  { title: w('name'), dataIndex: 'name' },
                  { title: w('port'), dataIndex: 'port' },
                  { title: w('status'), dataIndex: 'running', render: (v: boolean) => <Badge status={v ? 'success' : 'default'} text={v ? w('running') : w('off')} /> },
                ]}
              />
            </Card>
          </Col>
        </Row>
      )}
      <Card title={w('panics')} size="small" style={{ marginTop: 16 }} data-testid="dashboard-panics">
        {panics.length === 0 ? (
          <Typography.Text type="secondary">{w('none')}</Typography.Text>
        ) : (
          <Collapse
            size="small"
            items={panics.map((p) => ({
              key: p.id,
              label: `${p.time} [${p.module}] ${p.message}`,
              children: <pre style={{ whiteSpace: 'pre-wrap', margin: 0 }}>{p.stack}</pre>,
            }))}
          />
        )}
      </Card>
    </div>
  );
}
