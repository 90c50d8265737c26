// Users online now, refreshed every 10 s; the search filters in the browser.
import { useMemo, useState } from 'react';
import { Card, Input, Table } from 'antd';
import { apiJson } from '../api';
import { useConsole } from '../context';
import { usePolling } from '../usePolling';
import { PREFIX } from '../prefs';
import { wordsFor } from '../words';
import { formatDuration } from '../format';

const W = {
  search: ['搜索 UID、姓名、部门或 IP', '搜尋 UID、姓名、部門或 IP', 'Search uid, name, department or IP'],
  name: ['姓名', '姓名', 'Name'],
  dept: ['部门', '部門', 'Department'],
  onlineTime: ['在线时长', '線上時長', 'Online for'],
  lastActive: ['最后活动', '最後活動', 'Last active'],
  bandwidth: ['带宽 (KB/s)', '頻寬 (KB/s)', 'Bandwidth (KB/s)'],
  title: ['在线用户', '線上使用者', 'Online users'],
} as const;

interface OnlineUser {
  uid: number;
  name: string;
  dept_id: number;
  dept_name: string;
  ip: string;
  online_time: number;
  last_active: number;
  bandwidth: number;
}

const PAGE_SIZE_KEY = PREFIX + 'online-page-size';

export default function Online() {
  const { lang, runMode } = useConsole();
  const w = wordsFor(lang, W);
  const [users, setUsers] = useState<OnlineUser[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [pageSize, setPageSize] = useState(() => Number(localStorage.getItem(PAGE_SIZE_KEY)) || 20);

  usePolling(() => {
    apiJson<OnlineUser[]>('/api/stats/users/online')
      .then((r) => setUsers(r.data ?? []))
      .catch(() => {})
      .finally(() => setLoading(false));
  }, 10_000);

  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    if (!q) return users;
    return users.filter((u) => [String(u.uid), u.name, u.dept_name, u.ip].some((f) => (f ?? '').toLowerCase().includes(q)));
  }, [users, search]);

  const columns = [
    { title: 'UID', dataIndex: 'uid', sorter: (a: OnlineUser, b: OnlineUser) => a.uid - b.uid },
    { title: w('name'), dataIndex: 'name' },
    ...(runMode === 0 ? [{ title: w('dept'), dataIndex: 'dept_name' }] : []),
    { title: 'IP', dataIndex: 'ip' },
    {
      title: w('onlineTime'),
      dataIndex: 'online_time',
      render: (v: number) => formatDuration(v),
      sorter: (a: OnlineUser, b: OnlineUser) => a.online_time - b.online_time,
    },
    { title: w('lastActive'), dataIndex: 'last_active', render: (v: number) => (v ? new Date(v * 1000).toLocaleString(lang) : '') },
    { title: w('bandwidth'), dataIndex: 'bandwidth', sorter: (a: OnlineUser, b: OnlineUser) => a.bandwidth - b.bandwidth },
  ];

  return (
    <Card title={`${w('title')} (${users.length})`} data-testid="online">
      <Input.Search allowClear placeholder={w('search')} onChange={(e) => setSearch(e.target.value)} style={{ maxWidth: 360, marginBottom: 16 }} />
      <Table
        rowKey="uid"
        size="small"
        loading={loading}
        dataSource={shown}
        columns={columns}
        pagination={{
          pageSize,
          showSizeChanger: true,
          onShowSizeChange: (_, size) => {
            localStorage.setItem(PAGE_SIZE_KEY, String(size));
            setPageSize(size);
          },
        }}
      />
    </Card>
  );
}
