// Users: the filtered, sorted, paged list with online state; creating,
// editing, enabling and disabling, deleting, password reset, quota, group
// joins (one user or the ticked ones), a numbered series of new accounts,
// and the CSV export (all filtered users or the ticked rows), import (with
// a preview) and import template.
import { useCallback, useEffect, useState } from 'react';
import {
  Alert,
  Badge,
  Button,
  Card,
  DatePicker,
  Descriptions,
  Drawer,
  Dropdown,
  Form,
  Input,
  InputNumber,
  Modal,
  Popconfirm,
  Select,
  Space,
  Statistic,
  Table,
  Tag,
  TreeSelect,
  Typography,
  Upload,
} from 'antd';
import type { Dayjs } from 'dayjs';
import { apiJson } from '../api';
import { deptTreeData, useDeptTree } from './Departments';
import { formatTime, parseIds, UserAvatar, useAdmin, usePageSize, useRunMode } from './kit';
import { exportCSV, exportFileName, importMessage, readImport, templateCSV, TEMPLATE_NAME, type ExportUser, type ImportRow } from './userCsv';

interface UserItem extends ExportUser {
  uid: number;
  dept_id: number;
  name_color: number;
  online: boolean;
}

interface UserInfo {
  uid: number;
  account: string;
  name: string;
  mobile: string;
  email: string;
  job: string;
  dept_id: number;
  dept_name: string;
  status: number;
  disk_size: number;
  name_color: number;
}

interface Filter {
  keyword: string;
  deptId: number;
  status: string;
  nameColor: number;
  reg: [Dayjs | null, Dayjs | null] | null;
  online: string;
  msg: string;
  sort: string;
  desc: boolean;
}

const emptyFilter: Filter = { keyword: '', deptId: 0, status: '', nameColor: -1, reg: null, online: '', msg: '', sort: 'uid', desc: false };

// The list's query string: only what is chosen is sent.
function filterQuery(f: Filter): URLSearchParams {
  const q = new URLSearchParams();
  if (f.keyword) q.set('keyword', f.keyword);
  if (f.deptId) q.set('deptId', String(f.deptId));
  if (f.status) q.set('status', f.status);
  if (f.nameColor >= 0) q.set('nameColor', String(f.nameColor));
  if (f.reg?.[0]) q.set('regFrom', String(f.reg[0].startOf('day').unix()));
  if (f.reg?.[1]) q.set('regTo', String(f.reg[1].startOf('day').add(1, 'day').unix()));
  if (f.online) q.set('online', f.online);
  if (f.msg) q.set('msg', f.msg);
  if (f.sort !== 'uid') q.set('sort', f.sort);
  if (f.desc) q.set('order', 'desc');
  return q;
}

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8;' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export default function Users() {
  const { w, run, lang, message } = useAdmin();
  const mode = useRunMode();
  const office = mode === 0;
  const { tree } = useDeptTree(office);
  const [filter, setFilter] = useState<Filter>(emptyFilter);
  const [draft, setDraft] = useState<Filter>(emptyFilter);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = usePageSize('users');
  const [list, setList] = useState<UserItem[]>([]);
  const [total, setTotal] = useState(0);
  const [stats, setStats] = useState<{ total_count?: number; active_count?: number; inactive_count?: number }>({});
  const [selected, setSelected] = useState<number[]>([]);
  const [editing, setEditing] = useState<number | 'new'>();
  const [dialog, setDialog] = useState<'series' | 'import' | 'dept' | 'groups' | null>(null);

  const load = useCallback(() => {
    const q = filterQuery(filter);
    q.set('page', String(page));
    q.set('pageSize', String(pageSize));
    apiJson<{ list: UserItem[]; total: number }>('/api/user/list?' + q)
      .then((r) => {
        setList(r.data?.list ?? []);
        setTotal(r.data?.total ?? 0);
      })
      .catch(() => setList([]));
    apiJson<typeof stats>('/api/user/stats')
      .then((r) => setStats(r.data ?? {}))
      .catch(() => {});
  }, [filter, page, pageSize]);
  useEffect(load, [load]);

  const changed = (r: unknown) => {
    if (r) {
      load();
      return true;
    }
    return false;
  };

  const exportAll = async () => {
    const r = await run(apiJson<UserItem[]>('/api/user/export?' + filterQuery(filter)), '');
    if (!r) return;
    const users = r.data ?? [];
    if (!users.length) {
      message.info(w('nothingToExport'));
      return;
    }
    download(exportFileName(lang, false, new Date()), exportCSV(users, lang, office));
  };
  const exportSelected = () => {
    const users = list.filter((u) => selected.includes(u.uid));
    if (!users.length) return;
    download(exportFileName(lang, true, new Date()), exportCSV(users, lang, office));
  };

  const batch = async (path: string, body: Record<string, unknown>) => {
    if (changed(await run(apiJson('/api/user/' + path, { uids: selected, ...body })))) setSelected([]);
  };

  const activity = [
    { value: '', label: w('any') },
    { value: 'in7', label: w('in7') },
    { value: 'in30', label: w('in30') },
    { value: 'over30', label: w('over30') },
    { value: 'over90', label: w('over90') },
    { value: 'over180', label: w('over180') },
    { value: 'never', label: w('never') },
  ];
  const set = (p: Partial<Filter>) => setDraft({ ...draft, ...p });

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Space size="large">
        <Statistic title={w('userCount')} value={stats.total_count ?? 0} />
        <Statistic title={w('enabled')} value={stats.active_count ?? 0} />
        <Statistic title={w('disabled')} value={stats.inactive_count ?? 0} />
      </Space>
      <Card size="small">
        <Space wrap>
          <Input placeholder={w('searchUser')} value={draft.keyword} onChange={(e) => set({ keyword: e.target.value.trim() })} style={{ width: 180 }} data-testid="users-keyword" onPressEnter={() => { setPage(1); setFilter(draft); }} />
          {office && (
            <TreeSelect
              allowClear
              style={{ width: 180 }}
              placeholder={w('department')}
              value={draft.deptId || undefined}
              treeData={[{ value: -1, title: w('noDept') }, ...deptTreeData(tree)]}
              treeDefaultExpandAll
              onChange={(v) => set({ deptId: Number(v ?? 0) })}
            />
          )}
          <Select
            style={{ width: 110 }}
            value={draft.status}
            onChange={(v) => set({ status: v })}
            options={[
              { value: '', label: w('anyStatus') },
              { value: 'active', label: w('enabled') },
              { value: 'inactive', label: w('disabled') },
            ]}
            data-testid="users-status"
          />
          <Select
            style={{ width: 120 }}
            value={draft.nameColor}
            onChange={(v) => set({ nameColor: v })}
            options={[{ value: -1, label: w('anyColor') }, ...Array.from({ length: 9 }, (_, i) => ({ value: i, label: `${w('nameColor')} ${i}` }))]}
          />
          <DatePicker.RangePicker value={draft.reg} onChange={(v) => set({ reg: v as Filter['reg'] })} placeholder={[w('registeredFrom'), w('registeredTo')]} />
          <Select style={{ width: 150 }} value={draft.online} onChange={(v) => set({ online: v })} options={activity.map((a) => ({ ...a, label: `${w('lastOnline')}: ${a.label}` }))} />
          <Select style={{ width: 150 }} value={draft.msg} onChange={(v) => set({ msg: v })} options={activity.map((a) => ({ ...a, label: `${w('lastMessage')}: ${a.label}` }))} />
          <Select
            style={{ width: 140 }}
            value={draft.sort}
            onChange={(v) => set({ sort: v })}
            options={[
              { value: 'uid', label: 'UID' },
              { value: 'createtime', label: w('registered') },
              { value: 'lastonline', label: w('lastOnline') },
              { value: 'lastmsg', label: w('lastMessage') },
              { value: 'namecolor', label: w('nameColor') },
            ]}
          />
          <Select
            style={{ width: 100 }}
            value={draft.desc}
            onChange={(v) => set({ desc: v })}
            options={[
              { value: false, label: w('ascending') },
              { value: true, label: w('descending') },
            ]}
          />
          <Button type="primary" onClick={() => { setPage(1); setFilter(draft); }} data-testid="users-filter">
            {w('search')}
          </Button>
          <Button onClick={() => { setDraft(emptyFilter); setFilter(emptyFilter); setPage(1); }}>{w('reset')}</Button>
        </Space>
      </Card>
      <Card
        size="small"
        title={
          <Space wrap>
            <Button type="primary" onClick={() => setEditing('new')} data-testid="users-create">
              {w('createUser')}
            </Button>
            <Button onClick={() => setDialog('series')}>{w('createSeries')}</Button>
            <Button onClick={() => setDialog('import')} data-testid="users-import">
              {w('importCsv')}
            </Button>
            <Button onClick={() => download(TEMPLATE_NAME, templateCSV(lang, office))}>{w('importTemplate')}</Button>
            <Button onClick={exportAll} data-testid="users-export">
              {w('exportCsv')}
            </Button>
          </Space>
        }
        extra={
          <Dropdown
            disabled={!selected.length}
            menu={{
              items: [
                ...(office ? [{ key: 'dept', label: w('assignDept') }] : []),
                { key: 'enable', label: w('enable') },
                { key: 'disable', label: w('disable') },
                { key: 'groups', label: w('joinGroups') },
                { key: 'export', label: w('exportSelected') },
                { key: 'delete', label: w('delete'), danger: true },
              ],
              onClick: ({ key }) => {
                if (key === 'dept') setDialog('dept');
                else if (key === 'groups') setDialog('groups');
                else if (key === 'enable' || key === 'disable') batch('batch-toggle-status', { status: key === 'enable' ? 1 : 0 });
                else if (key === 'export') exportSelected();
                else if (key === 'delete')
                  Modal.confirm({ title: w('confirmDeleteUsers').replace('{n}', String(selected.length)), okButtonProps: { danger: true }, onOk: () => batch('batch-delete', {}) });
              },
            }}
          >
            <Button data-testid="users-batch">
              {w('batchActions')} ({selected.length})
            </Button>
          </Dropdown>
        }
      >
        <Table
          size="small"
          rowKey="uid"
          dataSource={list}
          data-testid="users-table"
          rowSelection={{
            selectedRowKeys: list.filter((u) => selected.includes(u.uid)).map((u) => u.uid),
            onChange: (keys) => {
              const onPage = new Set(list.map((u) => u.uid));
              setSelected([...selected.filter((id) => !onPage.has(id)), ...keys.map(Number)]);
            },
          }}
          pagination={{
            current: page,
            pageSize,
            total,
            showSizeChanger: true,
            pageSizeOptions: [20, 50, 100],
            onChange: (p, s) => {
              setPage(p);
              setPageSize(s);
            },
          }}
          columns={[
            {
              title: '',
              dataIndex: 'uid',
              width: 48,
              render: (uid: number, u) => (
                <Badge dot status={u.online ? 'success' : 'default'} offset={[-4, 24]}>
                  <UserAvatar uid={uid} />
                </Badge>
              ),
            },
            { title: 'UID', dataIndex: 'uid' },
            { title: w('account'), dataIndex: 'account' },
            { title: w('name'), dataIndex: 'name' },
            ...(office ? [{ title: w('department'), dataIndex: 'dept_name' }] : []),
            { title: w('status'), dataIndex: 'status', render: (s: number) => (s === 1 ? <Tag color="green">{w('enabled')}</Tag> : <Tag color="red">{w('disabled')}</Tag>) },
            { title: w('registered'), dataIndex: 'create_time', render: (t: number) => formatTime(t) },
            { title: w('lastOnline'), dataIndex: 'last_online', render: (t: number) => formatTime(t) },
            { title: w('lastMessage'), dataIndex: 'last_msg', render: (t: number) => formatTime(t) },
            {
              title: '',
              render: (_, u) => (
                <Space size={4}>
                  <Button size="small" onClick={() => setEditing(u.uid)}>
                    {w('edit')}
                  </Button>
                  <Button size="small" onClick={async () => changed(await run(apiJson('/api/user/toggle-status', { uid: u.uid, status: u.status === 1 ? 0 : 1 })))}>
                    {u.status === 1 ? w('disable') : w('enable')}
                  </Button>
                  <Popconfirm title={w('confirmDelete')} onConfirm={async () => changed(await run(apiJson('/api/user/delete', { uid: u.uid })))}>
                    <Button size="small" danger>
                      {w('delete')}
                    </Button>
                  </Popconfirm>
                </Space>
              ),
            },
          ]}
        />
      </Card>
      {editing !== undefined && <UserEditor uid={editing} office={office} onClose={() => setEditing(undefined)} onChanged={load} />}
      <SeriesDialog open={dialog === 'series'} office={office} onClose={() => setDialog(null)} onDone={load} />
      <ImportDialog open={dialog === 'import'} office={office} onClose={() => setDialog(null)} onDone={load} />
      <AssignDeptDialog open={dialog === 'dept'} onClose={() => setDialog(null)} onSubmit={(did) => batch('batch-assign-dept', { dept_id: did })} />
      <JoinGroupsDialog open={dialog === 'groups'} uids={selected} onClose={() => setDialog(null)} />
    </Space>
  );
}

function DeptPicker(props: { value?: number; onChange?: (v: number) => void }) {
  const { w } = useAdmin();
  const { tree } = useDeptTree(true);
  return (
    <TreeSelect
      value={props.value}
      onChange={(v) => props.onChange?.(Number(v ?? 0))}
      treeData={[{ value: 0, title: w('noDept') }, ...deptTreeData(tree)]}
      treeDefaultExpandAll
    />
  );
}

function UserEditor({ uid, office, onClose, onChanged }: { uid: number | 'new'; office: boolean; onClose: () => void; onChanged: () => void }) {
  const { w, run } = useAdmin();
  const [form] = Form.useForm();
  const [info, setInfo] = useState<UserInfo>();
  const [usedMb, setUsedMb] = useState<number>();
  const [gids, setGids] = useState<number[]>([]);
  const [password, setPassword] = useState('');
  const [quota, setQuota] = useState<number>();
  const [joining, setJoining] = useState(false);
  const isNew = uid === 'new';

  const load = useCallback(() => {
    if (isNew) return;
    apiJson<UserInfo>(`/api/user/${uid}`)
      .then((r) => {
        setInfo(r.data);
        setQuota(r.data?.disk_size);
        form.setFieldsValue(r.data ?? {});
      })
      .catch(() => {});
    apiJson<{ used_mb: number }>(`/api/user/${uid}/disk-used`)
      .then((r) => setUsedMb(r.data?.used_mb))
      .catch(() => {});
    apiJson<{ gids: number[] }>(`/api/user/${uid}/groups`)
      .then((r) => setGids(r.data?.gids ?? []))
      .catch(() => {});
  }, [uid, isNew, form]);
  useEffect(load, [load]);

  const save = async () => {
    const v = await form.validateFields();
    const body = { name: v.name ?? '', dept_id: Number(v.dept_id ?? 0), mobile: v.mobile ?? '', email: v.email ?? '', job: v.job ?? '' };
    const r = isNew
      ? await run(apiJson('/api/user/create', { account: v.account, password: v.password, ...body }))
      : await run(apiJson('/api/user/update', { uid, ...body, name_color: v.name_color ?? 0 }));
    if (r) {
      onChanged();
      if (isNew) onClose();
      else load();
    }
  };

  return (
    <Drawer open width={560} onClose={onClose} title={isNew ? w('createUser') : `${info?.name ?? ''} (${uid})`} data-testid="user-editor">
      <Form form={form} layout="vertical" initialValues={{ dept_id: 0, name_color: 0 }}>
        {isNew ? (
          <>
            <Form.Item name="account" label={w('account')} rules={[{ required: true, whitespace: true }]}>
              <Input id="new-account" autoComplete="off" />
            </Form.Item>
            <Form.Item name="password" label={w('password')} rules={[{ required: true }]}>
              <Input.Password id="new-password" autoComplete="new-password" />
            </Form.Item>
          </>
        ) : (
          <Descriptions size="small" column={2} style={{ marginBottom: 12 }}>
            <Descriptions.Item label={w('account')}>{info?.account}</Descriptions.Item>
            <Descriptions.Item label={w('status')}>{info?.status === 1 ? w('enabled') : w('disabled')}</Descriptions.Item>
          </Descriptions>
        )}
        <Form.Item name="name" label={w('name')}>
          <Input id="user-name" />
        </Form.Item>
        {office && (
          <Form.Item name="dept_id" label={w('department')}>
            <DeptPicker />
          </Form.Item>
        )}
        <Form.Item name="mobile" label={w('mobile')}>
          <Input />
        </Form.Item>
        <Form.Item name="email" label={w('email')}>
          <Input />
        </Form.Item>
        <Form.Item name="job" label={w('job')}>
          <Input />
        </Form.Item>
        {!isNew && (
          <Form.Item name="name_color" label={w('nameColor')}>
            <InputNumber min={0} max={8} />
          </Form.Item>
        )}
        <Button type="primary" onClick={save} id="user-save">
          {w('save')}
        </Button>
      </Form>
      {!isNew && info && (
        <Space direction="vertical" style={{ width: '100%', marginTop: 24 }}>
          <Space.Compact>
            <Input.Password placeholder={w('newPassword')} value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
            <Button disabled={!password} onClick={async () => (await run(apiJson('/api/user/reset-password', { uid, new_password: password }))) && setPassword('')}>
              {w('resetPassword')}
            </Button>
          </Space.Compact>
          <Space>
            <InputNumber min={0} value={quota} onChange={(v) => setQuota(Number(v ?? 0))} addonBefore={w('diskQuota')} addonAfter="MB" />
            <Button onClick={async () => (await run(apiJson('/api/user/update-disksize', { uid, disk_size: quota ?? 0 }))) && load()}>{w('save')}</Button>
            <Typography.Text type="secondary">
              {w('diskUsed')}: {usedMb ?? '-'} MB
            </Typography.Text>
          </Space>
          <Space wrap>
            <Typography.Text>{w('groups')}:</Typography.Text>
            {gids.map((g) => (
              <Tag key={g}>{g}</Tag>
            ))}
            <Button size="small" onClick={() => setJoining(true)}>
              {w('joinGroups')}
            </Button>
          </Space>
        </Space>
      )}
      <JoinGroupsDialog
        open={joining}
        uids={typeof uid === 'number' ? [uid] : []}
        onClose={() => {
          setJoining(false);
          load();
        }}
      />
    </Drawer>
  );
}

interface JoinResult {
  added?: number[];
  already?: number[];
  full?: number[];
  failed?: number[];
}

function JoinGroupsDialog({ open, uids, onClose }: { open: boolean; uids: number[]; onClose: () => void }) {
  const { w, run } = useAdmin();
  const [text, setText] = useState('');
  const [result, setResult] = useState<string[]>();
  const submit = async () => {
    const gids = parseIds(text);
    if (!gids.length) return;
    if (uids.length === 1) {
      const r = await run(apiJson<JoinResult>('/api/user/join-groups', { uid: uids[0], gids }), '');
      if (r?.data) setResult((['added', 'already', 'full', 'failed'] as const).map((k) => `${w(k)}: ${(r.data?.[k] ?? []).join(', ') || '-'}`));
    } else {
      const r = await run(apiJson<{ gid: number; name: string; status: string; added: number; already: number }[]>('/api/user/batch-join-groups', { uids, gids }), '');
      if (r?.data) setResult(r.data.map((g) => `${g.name || g.gid} (${g.gid}): ${w(g.status as 'added')} · +${g.added} / ${g.already}`));
    }
  };
  return (
    <Modal
      open={open}
      title={`${w('joinGroups')} (${uids.length})`}
      onOk={result ? onClose : submit}
      okText={result ? w('close') : undefined}
      onCancel={onClose}
      afterClose={() => {
        setText('');
        setResult(undefined);
      }}
    >
      {result ? (
        <ul>{result.map((line, i) => <li key={i}>{line}</li>)}</ul>
      ) : (
        <Input placeholder={w('gidsHint')} value={text} onChange={(e) => setText(e.target.value)} />
      )}
    </Modal>
  );
}

function AssignDeptDialog({ open, onClose, onSubmit }: { open: boolean; onClose: () => void; onSubmit: (did: number) => void }) {
  const { w } = useAdmin();
  const [did, setDid] = useState(0);
  return (
    <Modal
      open={open}
      title={w('assignDept')}
      onOk={() => {
        onSubmit(did);
        onClose();
      }}
      onCancel={onClose}
    >
      <DeptPicker value={did} onChange={setDid} />
    </Modal>
  );
}

function SeriesDialog({ open, office, onClose, onDone }: { open: boolean; office: boolean; onClose: () => void; onDone: () => void }) {
  const { w, run } = useAdmin();
  const [form] = Form.useForm();
  const [result, setResult] = useState<{ total: number; success: number; skipped: number; accounts: string[] }>();
  const submit = async () => {
    const v = await form.validateFields();
    const r = await run(
      apiJson<NonNullable<typeof result>>('/api/user/batch-create', {
        prefix: v.prefix ?? '',
        start: v.start,
        end: v.end,
        password: v.password,
        dept_id: Number(v.dept_id ?? 0),
      }),
    );
    if (r?.data) {
      setResult(r.data);
      onDone();
    }
  };
  return (
    <Modal
      open={open}
      title={w('createSeries')}
      onOk={result ? onClose : submit}
      onCancel={onClose}
      afterClose={() => {
        form.resetFields();
        setResult(undefined);
      }}
    >
      {result ? (
        <Alert
          type={result.skipped ? 'warning' : 'success'}
          message={`${w('total')} ${result.total} · ${w('created')} ${result.success} · ${w('skipped')} ${result.skipped}`}
          description={result.accounts.length ? `${w('existing')}: ${result.accounts.join(', ')}` : undefined}
        />
      ) : (
        <Form form={form} layout="vertical" initialValues={{ start: 1, end: 10, dept_id: 0 }}>
          <Form.Item name="prefix" label={w('prefix')}>
            <Input />
          </Form.Item>
          <Space>
            <Form.Item name="start" label={w('from')} rules={[{ required: true }]}>
              <InputNumber min={1} />
            </Form.Item>
            <Form.Item name="end" label={w('to')} rules={[{ required: true }]} extra={w('seriesLimit')}>
              <InputNumber min={1} />
            </Form.Item>
          </Space>
          <Form.Item name="password" label={w('password')} rules={[{ required: true }]}>
            <Input.Password autoComplete="new-password" />
          </Form.Item>
          {office && (
            <Form.Item name="dept_id" label={w('department')}>
              <DeptPicker />
            </Form.Item>
          )}
        </Form>
      )}
    </Modal>
  );
}

function ImportDialog({ open, office, onClose, onDone }: { open: boolean; office: boolean; onClose: () => void; onDone: () => void }) {
  const { w, run, lang } = useAdmin();
  const [rows, setRows] = useState<ImportRow[]>();
  const [problem, setProblem] = useState('');
  const [result, setResult] = useState<{ total: number; success: number; skipped: number; failed: number; errors: string[] }>();
  const [busy, setBusy] = useState(false);

  const pick = async (file: File) => {
    setResult(undefined);
    try {
      const r = readImport(file.name, await file.text(), office);
      if ('rows' in r) {
        setRows(r.rows);
        setProblem('');
      } else {
        setRows(undefined);
        setProblem(importMessage(r.problem, lang, r.count));
      }
    } catch {
      setRows(undefined);
      setProblem(importMessage('failed', lang));
    }
    return false;
  };

  const send = async () => {
    if (!rows) return;
    setBusy(true);
    const r = await run(apiJson<NonNullable<typeof result>>('/api/user/import', rows), '');
    setBusy(false);
    if (r?.data) {
      setResult(r.data);
      setRows(undefined);
      onDone();
    }
  };

  return (
    <Modal
      open={open}
      width={760}
      title={w('importCsv')}
      onCancel={onClose}
      afterClose={() => {
        setRows(undefined);
        setProblem('');
        setResult(undefined);
      }}
      footer={
        <Space>
          <Button onClick={onClose}>{w('close')}</Button>
          <Button type="primary" disabled={!rows} loading={busy} onClick={send} data-testid="import-confirm">
            {w('importRows').replace('{n}', String(rows?.length ?? 0))}
          </Button>
        </Space>
      }
    >
      <Space direction="vertical" style={{ width: '100%' }}>
        <Upload accept=".csv" maxCount={1} showUploadList={false} beforeUpload={pick}>
          <Button data-testid="import-pick">{w('chooseFile')}</Button>
        </Upload>
        {problem && <Alert type="error" message={problem} data-testid="import-problem" />}
        {rows && (
          <>
            <Typography.Text data-testid="import-count">{w('importPreview').replace('{n}', String(rows.length))}</Typography.Text>
            <Table
              size="small"
              rowKey={(_, i) => String(i)}
              pagination={false}
              dataSource={rows.slice(0, 5)}
              data-testid="import-preview"
              columns={[
                { title: w('account'), dataIndex: 'account' },
                { title: w('name'), dataIndex: 'name' },
                ...(office ? [{ title: w('department'), dataIndex: 'dept_name' }] : []),
                { title: w('mobile'), dataIndex: 'mobile' },
                { title: w('email'), dataIndex: 'email' },
                { title: w('job'), dataIndex: 'job' },
              ]}
            />
          </>
        )}
        {result && (
          <Alert
            data-testid="import-result"
            type={result.failed ? 'warning' : 'success'}
            message={`${w('total')} ${result.total} · ${w('created')} ${result.success} · ${w('skipped')} ${result.skipped} · ${w('failed')} ${result.failed}`}
            description={result.errors.length ? <ul>{result.errors.map((e, i) => <li key={i}>{e}</li>)}</ul> : undefined}
          />
        )}
      </Space>
    </Modal>
  );
}
