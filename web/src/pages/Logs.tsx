// The operation log and the login log: filtered pages, newest first, their
// counts, and the removal of old rows.
import { useCallback, useEffect, useState } from 'react';
import { App, Button, Card, Checkbox, Col, DatePicker, Form, Input, InputNumber, Modal, Row, Select, Space, Statistic, Table, Tabs } from 'antd';
import { apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { PREFIX } from '../prefs';
import { wordsFor, type Triple } from '../words';
import { translateOplogText } from '../oplogTexts';
import type { ServerText } from '../serverTexts';
import oplogTextList from '../generated/oplog-texts.json';

const oplogTexts = oplogTextList as ServerText[];

const W = {
  oper: ['操作日志', '操作日誌', 'Operation log'],
  login: ['登录日志', '登入日誌', 'Login log'],
  loginTotal: ['登录总数', '登入總數', 'Logins'],
  loginToday: ['今日登录', '今日登入', 'Logins today'],
  loginFailToday: ['今日登录失败', '今日登入失敗', 'Failed today'],
  operTotal: ['操作总数', '操作總數', 'Operations'],
  operToday: ['今日操作', '今日操作', 'Operations today'],
  dropped: ['丢弃 (操作/登录)', '丟棄 (操作/登入)', 'Dropped (operations/logins)'],
  region: ['IP 归属地查询', 'IP 歸屬地查詢', 'IP region lookup'],
  on: ['开', '開', 'On'],
  off: ['关', '關', 'Off'],
  type: ['类型', '類型', 'Type'],
  action: ['动作', '動作', 'Action'],
  source: ['来源', '來源', 'Source'],
  operator: ['操作者', '操作者', 'Operator'],
  operUid: ['操作者 UID', '操作者 UID', 'Operator uid'],
  target: ['对象', '對象', 'Target'],
  targetId: ['对象 ID', '對象 ID', 'Target id'],
  keyword: ['关键词', '關鍵字', 'Keyword'],
  oldValue: ['原值', '原值', 'Old value'],
  newValue: ['新值', '新值', 'New value'],
  remark: ['备注', '備註', 'Remark'],
  time: ['时间', '時間', 'Time'],
  account: ['账号', '帳號', 'Account'],
  name: ['姓名', '姓名', 'Name'],
  ertype: ['错误类型', '錯誤類型', 'Error type'],
  onlyFail: ['仅失败', '僅失敗', 'Failures only'],
  devtype: ['设备类型', '裝置類型', 'Device type'],
  location: ['归属地', '歸屬地', 'Region'],
  appver: ['版本', '版本', 'Version'],
  search: ['查询', '查詢', 'Search'],
  reset: ['重置', '重設', 'Reset'],
  cleanup: ['清理旧日志', '清理舊日誌', 'Remove old rows'],
  keepDays: ['保留天数 (≥ 7)', '保留天數 (≥ 7)', 'Days to keep (≥ 7)'],
  cleanupConfirm: ['将删除保留期之前的日志，不可恢复。', '將刪除保留期之前的日誌，無法復原。', 'Rows older than that are deleted for good.'],
  deleted: ['已删除行数', '已刪除列數', 'Rows deleted'],
  console: ['控制台', '主控台', 'Console'],
  loginService: ['登录服务', '登入服務', 'Login service'],
  group: ['群组', '群組', 'Group'],
  user: ['用户', '使用者', 'User'],
  cloud: ['云盘', '雲端硬碟', 'Cloud drive'],
} as const;

// The action codes of the console and of the client API; others are shown
// by number.
const ACTIONS: Record<number, Triple> = {
  100: ['创建群组', '建立群組', 'Group created'],
  101: ['解散群组', '解散群組', 'Group dissolved'],
  102: ['群组改名', '群組改名', 'Group renamed'],
  103: ['修改群公告', '修改群公告', 'Group notice changed'],
  104: ['添加成员', '新增成員', 'Members added'],
  105: ['移除成员', '移除成員', 'Members removed'],
  106: ['退出群组', '退出群組', 'Member quit'],
  107: ['转让群主', '轉讓群主', 'Owner changed'],
  109: ['禁言开关', '禁言開關', 'Mute switched'],
  110: ['隐藏成员开关', '隱藏成員開關', 'Hidden members switched'],
  111: ['禁止加好友开关', '禁止加好友開關', 'Friend requests switched'],
  112: ['群云盘容量', '群雲端硬碟容量', 'Group drive quota'],
  113: ['彻底删除群组', '徹底刪除群組', 'Group deleted for good'],
  114: ['修改群昵称', '修改群暱稱', 'Group nickname changed'],
  115: ['设置管理员', '設定管理員', 'Manager set'],
  116: ['群人数上限', '群人數上限', 'Member limit'],
  120: ['查看群聊记录', '檢視群聊紀錄', 'Group history viewed'],
  121: ['下载群聊附件', '下載群聊附件', 'Group attachment downloaded'],
  200: ['用户改名', '使用者改名', 'User renamed'],
  201: ['修改签名', '修改簽名', 'Signature changed'],
  203: ['修改密码', '修改密碼', 'Password changed'],
  204: ['修改资料', '修改資料', 'Profile changed'],
  205: ['用户云盘容量', '使用者雲端硬碟容量', 'User drive quota'],
  206: ['启用/禁用账号', '啟用/停用帳號', 'Account enabled or disabled'],
  207: ['重置密码', '重設密碼', 'Password reset'],
  208: ['创建用户', '建立使用者', 'User created'],
  209: ['删除用户', '刪除使用者', 'User deleted'],
  210: ['调整部门', '調整部門', 'Department changed'],
  220: ['查看单聊记录', '檢視單聊紀錄', 'Chat history viewed'],
  221: ['下载单聊附件', '下載單聊附件', 'Chat attachment downloaded'],
  300: ['查看云盘', '檢視雲端硬碟', 'Drive viewed'],
  301: ['下载云盘文件', '下載雲端硬碟檔案', 'Drive file downloaded'],
  302: ['导出云盘', '匯出雲端硬碟', 'Drive export prepared'],
  303: ['删除云盘文件', '刪除雲端硬碟檔案', 'Drive items deleted'],
};

type Row = Record<string, string | number | null>;
interface LogStats {
  login_total?: number;
  login_today?: number;
  login_fail_today?: number;
  oper_total?: number;
  oper_today?: number;
  dropped_oper?: number;
  dropped_login?: number;
  region_enabled?: boolean;
}

const PAGE_SIZE_KEY = PREFIX + 'logs-page-size';

// Empty filter boxes are left out of the query; numbers go as numbers.
function query(values: Record<string, unknown>, numeric: string[]): Record<string, unknown> {
  const q: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(values)) {
    if (v === undefined || v === null || v === '') continue;
    if (k === 'range') {
      const [a, b] = v as [{ format: (f: string) => string } | null, { format: (f: string) => string } | null];
      if (a) q.start_time = a.format('YYYY-MM-DD HH:mm:ss');
      if (b) q.end_time = b.format('YYYY-MM-DD HH:mm:ss');
      continue;
    }
    q[k] = numeric.includes(k) ? Number(v) : v;
  }
  return q;
}

function LogTable({ kind }: { kind: 'oper' | 'login' }) {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [form] = Form.useForm();
  const [rows, setRows] = useState<Row[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(() => Number(localStorage.getItem(PAGE_SIZE_KEY)) || 50);
  const [filters, setFilters] = useState<Record<string, unknown>>({});
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    setLoading(true);
    apiJson<{ list?: Row[]; total?: number }>('/api/log/' + kind, { ...filters, page, page_size: pageSize })
      .then((r) => {
        setRows(r.data?.list ?? []);
        setTotal(r.data?.total ?? 0);
      })
      .catch((e) => message.error(st(e instanceof ApiError ? e.message : String(e))))
      .finally(() => setLoading(false));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind, filters, page, pageSize]);

  const time = (v: string | number | null) => (v ? new Date(String(v)).toLocaleString(lang) : '');
  const srcName = (v: number) => (v === 1 ? w('console') : v === 0 ? w('loginService') : String(v));
  const typeName = (v: number) => (v === 1 ? w('group') : v === 2 ? w('user') : v === 3 ? w('cloud') : String(v));
  const actionName = (v: number) => (ACTIONS[v] ? wordsFor(lang, { a: ACTIONS[v] })('a') : String(v));
  // A record's texts in the reader's language where the server wrote one of
  // its fixed texts; the stored words stay readable as the title.
  const stored = (v: string | number | null) => {
    const text = v === null ? '' : String(v);
    return <span title={text}>{translateOplogText(text, lang, oplogTexts) ?? text}</span>;
  };

  // No column is cut short: long texts wrap inside their column (the table
  // lays out to the card's width), and only a table that cannot fit even so
  // scrolls inside the card.
  const operColumns = [
    { title: w('time'), dataIndex: 'dtime', render: time, width: 110 },
    { title: w('type'), dataIndex: 'log_type', render: typeName },
    { title: w('action'), dataIndex: 'action', render: actionName },
    { title: w('source'), dataIndex: 'oper_src', render: srcName },
    { title: w('operator'), dataIndex: 'oper_name' },
    { title: w('target'), dataIndex: 'target_name', render: stored },
    { title: w('oldValue'), dataIndex: 'old_value', render: stored },
    { title: w('newValue'), dataIndex: 'new_value', render: stored },
    { title: w('remark'), dataIndex: 'remark', render: stored },
    { title: 'IP', dataIndex: 'ip' },
  ];
  const loginColumns = [
    { title: w('time'), dataIndex: 'dtime', render: time, width: 110 },
    { title: 'UID', dataIndex: 'uid' },
    { title: w('account'), dataIndex: 'account' },
    { title: w('name'), dataIndex: 'name' },
    { title: 'IP', dataIndex: 'ip' },
    { title: w('location'), dataIndex: 'location' },
    { title: w('ertype'), dataIndex: 'ertype' },
    { title: w('devtype'), dataIndex: 'devtype' },
    { title: w('action'), dataIndex: 'action' },
    { title: w('appver'), dataIndex: 'appver' },
  ];

  const numeric = ['log_type', 'action', 'oper_src', 'oper_uid', 'target_id', 'uid', 'ertype', 'devtype'];
  return (
    <>
      <Form
        form={form}
        layout="inline"
        style={{ marginBottom: 16, rowGap: 8 }}
        onFinish={(v) => {
          setPage(1);
          setFilters(query(v, numeric));
        }}
      >
        {kind === 'oper' ? (
          <>
            <Form.Item name="log_type" label={w('type')}>
              <Select allowClear style={{ width: 110 }} options={[1, 2, 3].map((v) => ({ value: v, label: typeName(v) }))} />
            </Form.Item>
            <Form.Item name="action" label={w('action')}>
              <Select
                allowClear
                showSearch
                optionFilterProp="label"
                style={{ width: 180 }}
                options={Object.keys(ACTIONS).map((k) => ({ value: Number(k), label: `${k} ${actionName(Number(k))}` }))}
              />
            </Form.Item>
            <Form.Item name="oper_src" label={w('source')}>
              <Select allowClear style={{ width: 120 }} options={[1, 0].map((v) => ({ value: v, label: srcName(v) }))} />
            </Form.Item>
            <Form.Item name="oper_uid" label={w('operUid')}>
              <InputNumber min={0} />
            </Form.Item>
            <Form.Item name="target_id" label={w('targetId')}>
              <InputNumber min={0} />
            </Form.Item>
            <Form.Item name="keyword" label={w('keyword')}>
              <Input allowClear />
            </Form.Item>
          </>
        ) : (
          <>
            <Form.Item name="uid" label="UID">
              <InputNumber min={0} />
            </Form.Item>
            <Form.Item name="account" label={w('account')}>
              <Input allowClear />
            </Form.Item>
            <Form.Item name="ip" label="IP">
              <Input allowClear />
            </Form.Item>
            <Form.Item name="ertype" label={w('ertype')}>
              <InputNumber />
            </Form.Item>
            <Form.Item name="devtype" label={w('devtype')}>
              <InputNumber />
            </Form.Item>
            <Form.Item name="action" label={w('action')}>
              <InputNumber />
            </Form.Item>
            <Form.Item name="only_fail" valuePropName="checked">
              <Checkbox>{w('onlyFail')}</Checkbox>
            </Form.Item>
          </>
        )}
        <Form.Item name="range" label={w('time')}>
          <DatePicker.RangePicker showTime />
        </Form.Item>
        <Space>
          <Button type="primary" htmlType="submit">
            {w('search')}
          </Button>
          <Button
            onClick={() => {
              form.resetFields();
              setPage(1);
              setFilters({});
            }}
          >
            {w('reset')}
          </Button>
        </Space>
      </Form>
      <Table<Row>
        rowKey="rid"
        size="small"
        loading={loading}
        dataSource={rows}
        columns={kind === 'oper' ? operColumns : loginColumns}
        pagination={{
          current: page,
          pageSize,
          total,
          showSizeChanger: true,
          pageSizeOptions: [20, 50, 100, 200],
          onChange: (p, size) => {
            if (size !== pageSize) localStorage.setItem(PAGE_SIZE_KEY, String(size));
            setPage(p);
            setPageSize(size);
          },
        }}
      />
    </>
  );
}

export default function Logs() {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [stats, setStats] = useState<LogStats>({});
  const [cleanup, setCleanup] = useState<{ kind: 'oper' | 'login'; keep_days: number } | null>(null);
  const [tab, setTab] = useState<'oper' | 'login'>('oper');
  const [generation, setGeneration] = useState(0);

  const loadStats = useCallback(() => {
    apiJson<LogStats>('/api/log/stats', {})
      .then((r) => setStats(r.data ?? {}))
      .catch(() => {});
  }, []);
  useEffect(loadStats, [loadStats]);

  const runCleanup = async () => {
    if (!cleanup) return;
    try {
      const r = await apiJson<{ deleted?: number }>('/api/log/cleanup', cleanup);
      message.success(`${w('deleted')}: ${r.data?.deleted ?? 0}`);
      setCleanup(null);
      loadStats();
      setGeneration((g) => g + 1);
    } catch (e) {
      message.error(st(e instanceof ApiError ? e.message : String(e)));
    }
  };

  const figures: [keyof typeof W, string | number][] = [
    ['loginTotal', stats.login_total ?? 0],
    ['loginToday', stats.login_today ?? 0],
    ['loginFailToday', stats.login_fail_today ?? 0],
    ['operTotal', stats.oper_total ?? 0],
    ['operToday', stats.oper_today ?? 0],
    ['dropped', `${stats.dropped_oper ?? 0} / ${stats.dropped_login ?? 0}`],
    ['region', stats.region_enabled ? w('on') : w('off')],
  ];
  return (
    <div data-testid="logs">
      <Row gutter={[12, 12]} style={{ marginBottom: 16 }}>
        {figures.map(([k, v]) => (
          <Col xs={12} md={6} xxl={3} key={k}>
            <Card size="small">
              <Statistic title={w(k)} value={v} />
            </Card>
          </Col>
        ))}
      </Row>
      <Card>
        <Tabs
          activeKey={tab}
          onChange={(k) => setTab(k as 'oper' | 'login')}
          tabBarExtraContent={<Button onClick={() => setCleanup({ kind: tab, keep_days: 90 })}>{w('cleanup')}</Button>}
          items={[
            { key: 'oper', label: w('oper'), children: <LogTable key={'oper' + generation} kind="oper" /> },
            { key: 'login', label: w('login'), children: <LogTable key={'login' + generation} kind="login" /> },
          ]}
        />
      </Card>
      <Modal open={cleanup !== null} title={`${w('cleanup')}: ${cleanup ? w(cleanup.kind) : ''}`} onOk={runCleanup} onCancel={() => setCleanup(null)} okButtonProps={{ danger: true }}>
        <p>{w('cleanupConfirm')}</p>
        <Space>
          {w('keepDays')}
          <InputNumber min={7} value={cleanup?.keep_days} onChange={(v) => cleanup && setCleanup({ ...cleanup, keep_days: Math.max(7, Number(v) || 7) })} />
        </Space>
      </Modal>
    </div>
  );
}
