// Database: the backup archives, a backup with its progress, restores from
// an archive in the list or an upload, and the migration to another engine.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  Alert,
  App,
  Button,
  Card,
  Checkbox,
  Descriptions,
  Form,
  Input,
  InputNumber,
  Modal,
  Popconfirm,
  Progress,
  Radio,
  Space,
  Table,
  Typography,
  Upload,
} from 'antd';
import { CloudUploadOutlined, DownloadOutlined } from '@ant-design/icons';
import { apiFetch, apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { watchProgress, isFinal, type Phase, type ProgressEvent } from '../progress';
import { waitForServer } from '../dialogs/waitForServer';
import { wordsFor } from '../words';
import { formatBytes } from '../format';

const W = {
  archives: ['备份文件', '備份檔案', 'Backup archives'],
  backup: ['立即备份', '立即備份', 'Back up now'],
  filename: ['文件名', '檔案名稱', 'File name'],
  size: ['大小', '大小', 'Size'],
  time: ['时间', '時間', 'Time'],
  version: ['版本', '版本', 'Version'],
  engine: ['数据库', '資料庫', 'Engine'],
  mode: ['模式', '模式', 'Mode'],
  tables: ['表', '表', 'Tables'],
  rows: ['行数', '列數', 'Rows'],
  actions: ['操作', '操作', 'Actions'],
  download: ['下载', '下載', 'Download'],
  restore: ['还原', '還原', 'Restore'],
  del: ['删除', '刪除', 'Delete'],
  delConfirm: ['确定删除该备份文件？', '確定刪除該備份檔案？', 'Delete this archive?'],
  upload: ['上传并还原 (.zip)', '上傳並還原 (.zip)', 'Upload and restore (.zip)'],
  office: ['办公', '辦公', 'Office'],
  market: ['运营', '營運', 'Operations'],
  progress: ['任务进度', '工作進度', 'Task progress'],
  table: ['表', '表', 'Table'],
  fileSize: ['文件大小', '檔案大小', 'File size'],
  done: ['完成', '完成', 'Done'],
  restoreTitle: ['还原数据库', '還原資料庫', 'Restore the database'],
  restoreWarn1: [
    '服务器将进入维护模式，所有客户端连接将断开。',
    '伺服器將進入維護模式，所有用戶端連線將中斷。',
    'The server goes into maintenance mode; every client is disconnected.',
  ],
  restoreWarn2: [
    '还原前会先自动备份当前数据库（安全备份，出现在备份列表中）。',
    '還原前會先自動備份目前資料庫（安全備份，會出現在備份清單中）。',
    'The current database is backed up first (a safety backup, listed with the archives).',
  ],
  restoreWarn3: [
    '还原完成后服务器会自动重启。若还原失败，维护模式保持开启，可用安全备份恢复。',
    '還原完成後伺服器會自動重新啟動。若還原失敗，維護模式保持開啟，可用安全備份恢復。',
    'The server restarts when the restore is done. If it fails, maintenance stays on and the safety backup brings the data back.',
  ],
  waiting: ['等待服务器重启…', '等待伺服器重新啟動…', 'Waiting for the server to restart…'],
  back: ['服务器已恢复', '伺服器已恢復', 'The server is back'],
  notBack: ['服务器未在预期时间内恢复', '伺服器未在預期時間內恢復', 'The server did not come back in time'],
  restoreFailed: [
    '还原失败：维护模式仍开启。请用最新的安全备份还原，或检查后关闭维护模式。',
    '還原失敗：維護模式仍開啟。請用最新的安全備份還原，或檢查後關閉維護模式。',
    'The restore failed: maintenance mode stays on. Restore the latest safety backup, or check and turn maintenance off.',
  ],
  migrate: ['数据迁移', '資料遷移', 'Migration'],
  type: ['目标类型', '目標類型', 'Target engine'],
  host: ['主机', '主機', 'Host'],
  port: ['端口', '連接埠', 'Port'],
  user: ['用户名', '使用者名稱', 'User'],
  password: ['密码', '密碼', 'Password'],
  dbname: ['数据库名', '資料庫名稱', 'Database name'],
  switchTo: ['迁移后将服务器切换到目标数据库', '遷移後將伺服器切換到目標資料庫', 'Switch the server to the target'],
  test: ['测试连接', '測試連線', 'Test connection'],
  start: ['开始迁移', '開始遷移', 'Start migration'],
  migrateConfirm: [
    '将先备份当前数据库，再把数据写入目标数据库（目标中的同名表会被替换）。',
    '將先備份目前資料庫，再把資料寫入目標資料庫（目標中的同名表會被取代）。',
    'The current database is backed up first, then copied into the target (tables of the same name there are replaced).',
  ],
  migrateSwitchWarn: [
    '切换时服务器进入维护模式，完成后需重启服务器才会使用新数据库。',
    '切換時伺服器進入維護模式，完成後需重新啟動伺服器才會使用新資料庫。',
    'Switching puts the server into maintenance mode; restart it afterwards to use the new database.',
  ],
  restartNow: ['迁移完成：请重启服务器以使用目标数据库。', '遷移完成：請重新啟動伺服器以使用目標資料庫。', 'Migration done: restart the server to use the target database.'],
  restartServer: ['重启服务器', '重新啟動伺服器', 'Restart server'],
  required: ['必填', '必填', 'Required'],
} as const;

interface Archive {
  filename: string;
  file_size: number;
  backup_time: string;
  server_ver: string | null;
  source_db: string | null;
  run_mode: number | null;
  table_count: number | null;
  total_rows: number | null;
}

const ENGINES = [
  { type: 'mysql', port: 3306, label: 'MySQL / MariaDB' },
  { type: 'postgres', port: 5432, label: 'PostgreSQL' },
  { type: 'sqlserver', port: 1433, label: 'SQL Server' },
  { type: 'sqlite', port: 0, label: 'SQLite' },
] as const;
const engineLogo = (t: string | null) => {
  const k = (t ?? '').toLowerCase();
  const name = k.startsWith('postgres') ? 'postgresql' : k === 'mssql' ? 'sqlserver' : k;
  return ['sqlite', 'mysql', 'postgresql', 'sqlserver'].includes(name) ? `/res/db/${name}.svg` : '';
};

export default function Database() {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message, modal } = App.useApp();
  const [archives, setArchives] = useState<Archive[]>([]);
  const [task, setTask] = useState<{ phase: Phase; last: ProgressEvent | null; steps: string[] } | null>(null);
  const [notice, setNotice] = useState<{ type: 'info' | 'success' | 'error' | 'warning'; text: string; restart?: boolean } | null>(null);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [migrateForm] = Form.useForm();
  const stream = useRef<{ close: () => void } | null>(null);
  const fail = (e: unknown) => message.error(st(e instanceof ApiError ? e.message : String(e)));

  const loadList = useCallback(() => {
    apiJson<Archive[] | null>('/api/database/backup_list')
      .then((r) => setArchives(r.data ?? []))
      .catch(() => {});
  }, []);
  useEffect(() => {
    loadList();
    return () => stream.current?.close();
  }, [loadList]);

  // Opens the stream first, then starts the task; the task's events drive the
  // panel and `onEnd` runs once at its final event.
  const runTask = async (phase: Phase, start: () => Promise<{ message?: string }>, onEnd?: (ok: boolean, e: ProgressEvent) => void) => {
    stream.current?.close();
    setNotice(null);
    setTask({ phase, last: null, steps: [] });
    let ended = false;
    stream.current = watchProgress(phase, (e) => {
      setTask((t) => (t ? { ...t, last: e, steps: e.table_name ? t.steps : [...t.steps, e.message].slice(-8) } : t));
      if (isFinal(e) && !ended) {
        ended = true;
        loadList();
        onEnd?.(e.message === 'done', e);
      }
    });
    // Give the stream's request a head start; its answer is not awaited.
    await new Promise((r) => setTimeout(r, 200));
    try {
      const r = await start();
      message.success(st(r.message ?? ''));
    } catch (e) {
      stream.current?.close();
      setTask(null);
      fail(e);
    }
  };

  const backup = () =>
    runTask('backup_db', () => apiJson('/api/database/backup_start', {}), (ok, e) => {
      setNotice(ok ? { type: 'success', text: w('done') } : { type: 'error', text: st(e.message) });
    });

  const afterRestore = async (ok: boolean, e: ProgressEvent) => {
    if (!ok) {
      setNotice({ type: 'error', text: st(e.message) + ' — ' + w('restoreFailed') });
      return;
    }
    setNotice({ type: 'info', text: w('waiting') });
    const back = await waitForServer(180_000, 3_000);
    setNotice(back ? { type: 'success', text: w('back') } : { type: 'error', text: w('notBack') });
    if (back) loadList();
  };

  const confirmRestore = (what: string, start: () => Promise<{ message?: string }>) =>
    modal.confirm({
      title: `${w('restoreTitle')}: ${what}`,
      width: 520,
      content: (
        <ul style={{ paddingInlineStart: 18 }}>
          <li>{w('restoreWarn1')}</li>
          <li>{w('restoreWarn2')}</li>
          <li>{w('restoreWarn3')}</li>
        </ul>
      ),
      okButtonProps: { danger: true },
      onOk: () => {
        runTask('restore_db', start, afterRestore);
      },
    });

  const uploadRestore = (file: File) => {
    confirmRestore(file.name, async () => {
      const form = new FormData();
      form.append('file', file);
      const res = await apiFetch('/api/database/restore_upload', { method: 'POST', body: form });
      const r = await res.json().catch(() => ({}));
      if (!res.ok || r.status !== 'ok') throw new ApiError(r.message ?? String(res.status), res.status);
      return r;
    });
    return false;
  };

  const download = async (file: string) => {
    try {
      const r = await apiJson('/api/database/backup_download_code', { file });
      window.location.assign('/api/database/backup_download?code=' + encodeURIComponent(String(r.code)));
    } catch (e) {
      fail(e);
    }
  };

  const remove = async (filename: string) => {
    try {
      await apiJson('/api/database/backup_delete', { filename });
      loadList();
    } catch (e) {
      fail(e);
    }
  };

  const targetConfig = async () => {
    const f = await migrateForm.validateFields();
    return { type: f.type, host: f.host ?? '', port: f.port ?? 0, user: f.user ?? '', password: f.password ?? '', name: f.name ?? '' };
  };

  const testTarget = async () => {
    const config = await targetConfig();
    setTestResult(null);
    try {
      const r = await apiJson<unknown>('/api/database/migrate_test', config);
      setTestResult({ ok: true, text: st(String(r.message ?? '')) + (r.server_version ? ` (${r.server_version})` : '') });
    } catch (e) {
      setTestResult({ ok: false, text: st(e instanceof ApiError ? e.message : String(e)) });
    }
  };

  const migrate = async () => {
    const config = await targetConfig();
    const update_config = !!migrateForm.getFieldValue('update_config');
    modal.confirm({
      title: w('migrate'),
      content: (
        <>
          <p>{w('migrateConfirm')}</p>
          {update_config && <p>{w('migrateSwitchWarn')}</p>}
        </>
      ),
      okButtonProps: { danger: true },
      onOk: () => {
        runTask('migrate_db', () => apiJson('/api/database/migrate_start', { config, update_config }), (ok, e) => {
          if (!ok) setNotice({ type: 'error', text: st(e.message) });
          else if (update_config) setNotice({ type: 'warning', text: w('restartNow'), restart: true });
          else setNotice({ type: 'success', text: w('done') });
        });
      },
    });
  };

  const restartServer = async () => {
    try {
      await apiJson('/api/server/restart', {});
      setNotice({ type: 'info', text: w('waiting') });
      const back = await waitForServer();
      setNotice(back ? { type: 'success', text: w('back') } : { type: 'error', text: w('notBack') });
    } catch (e) {
      fail(e);
    }
  };

  const last = task?.last;
  const running = !!task && !(last && isFinal(last));
  const show = (v: string | number | null | undefined) => (v === null || v === undefined ? '' : String(v));

  return (
    <Space direction="vertical" style={{ width: '100%' }} size={16} data-testid="database">
      <Card
        title={w('archives')}
        extra={
          <Space>
            <Upload accept=".zip" showUploadList={false} beforeUpload={uploadRestore} disabled={running}>
              <Button icon={<CloudUploadOutlined />} disabled={running}>
                {w('upload')}
              </Button>
            </Upload>
            <Button type="primary" onClick={backup} loading={running && task?.phase === 'backup_db'} disabled={running} data-testid="backup-start">
              {w('backup')}
            </Button>
          </Space>
        }
      >
        <Table<Archive>
          rowKey="filename"
          size="small"
          dataSource={archives}
          pagination={false}
          scroll={{ x: true }}
          data-testid="backup-list"
          columns={[
            { title: w('filename'), dataIndex: 'filename' },
            { title: w('size'), dataIndex: 'file_size', render: (v: number) => formatBytes(v) },
            { title: w('time'), dataIndex: 'backup_time', render: (v: string) => (v ? new Date(v).toLocaleString(lang) : '') },
            { title: w('version'), dataIndex: 'server_ver', render: show },
            {
              title: w('engine'),
              dataIndex: 'source_db',
              render: (v: string | null) =>
                v ? (
                  <Space>
                    {engineLogo(v) && <img src={engineLogo(v)} alt="" width={20} height={20} />}
                    {v}
                  </Space>
                ) : (
                  ''
                ),
            },
            { title: w('mode'), dataIndex: 'run_mode', render: (v: number | null) => (v === null ? '' : v === 0 ? w('office') : w('market')) },
            { title: w('tables'), dataIndex: 'table_count', render: show },
            { title: w('rows'), dataIndex: 'total_rows', render: show },
            {
              title: w('actions'),
              render: (_, a) => (
                <Space>
                  <Button size="small" icon={<DownloadOutlined />} onClick={() => download(a.filename)}>
                    {w('download')}
                  </Button>
                  <Button size="small" disabled={running} onClick={() => confirmRestore(a.filename, () => apiJson('/api/database/restore_start', { filename: a.filename }))}>
                    {w('restore')}
                  </Button>
                  <Popconfirm title={w('delConfirm')} onConfirm={() => remove(a.filename)}>
                    <Button size="small" danger>
                      {w('del')}
                    </Button>
                  </Popconfirm>
                </Space>
              ),
            },
          ]}
        />
      </Card>
      {(task || notice) && (
        <Card title={w('progress')} data-testid="task-progress">
          {last && (
            <>
              <Progress
                percent={last.table_total > 0 ? Math.round((last.table_index / last.table_total) * 100) : isFinal(last) ? 100 : 0}
                status={last.message.startsWith('error:') ? 'exception' : isFinal(last) ? 'success' : 'active'}
              />
              <Descriptions size="small" column={{ xs: 1, md: 3 }}>
                <Descriptions.Item label={w('table')}>
                  {last.table_total > 0 ? `${last.table_index}/${last.table_total} ${last.table_name}` : ''}
                </Descriptions.Item>
                <Descriptions.Item label={w('rows')}>{last.rows_total > 0 ? `${last.rows_done}/${last.rows_total}` : ''}</Descriptions.Item>
                <Descriptions.Item label={w('fileSize')}>{last.file_size > 0 ? formatBytes(last.file_size) : ''}</Descriptions.Item>
              </Descriptions>
              <Typography.Paragraph data-testid="task-message">{st(last.message)}</Typography.Paragraph>
            </>
          )}
          {task && task.steps.length > 0 && (
            <ul data-testid="task-steps" style={{ paddingInlineStart: 18 }}>
              {task.steps.map((s, i) => (
                <li key={i}>{st(s)}</li>
              ))}
            </ul>
          )}
          {notice && (
            <Alert
              type={notice.type}
              showIcon
              message={notice.text}
              data-testid="task-notice"
              action={notice.restart ? <Button onClick={restartServer}>{w('restartServer')}</Button> : undefined}
            />
          )}
        </Card>
      )}
      <Card title={w('migrate')}>
        <Form form={migrateForm} layout="vertical" initialValues={{ type: 'mysql', port: 3306, update_config: false }} style={{ maxWidth: 560 }}>
          <Form.Item name="type" label={w('type')}>
            <Radio.Group
              onChange={(e) => migrateForm.setFieldValue('port', ENGINES.find((x) => x.type === e.target.value)?.port ?? 0)}
              options={ENGINES.map((x) => ({
                value: x.type,
                label: (
                  <Space>
                    <img src={engineLogo(x.type)} alt="" width={18} height={18} />
                    {x.label}
                  </Space>
                ),
              }))}
            />
          </Form.Item>
          <Form.Item noStyle shouldUpdate={(a, b) => a.type !== b.type}>
            {({ getFieldValue }) =>
              getFieldValue('type') === 'sqlite' ? (
                <Form.Item name="name" label={w('dbname')}>
                  <Input />
                </Form.Item>
              ) : (
                <>
                  <Space wrap>
                    <Form.Item name="host" label={w('host')} rules={[{ required: true, message: w('required') }]}>
                      <Input style={{ width: 260 }} />
                    </Form.Item>
                    <Form.Item name="port" label={w('port')}>
                      <InputNumber min={0} max={65535} />
                    </Form.Item>
                  </Space>
                  <Space wrap>
                    <Form.Item name="user" label={w('user')}>
                      <Input autoComplete="off" />
                    </Form.Item>
                    <Form.Item name="password" label={w('password')}>
                      <Input.Password autoComplete="new-password" />
                    </Form.Item>
                  </Space>
                  <Form.Item name="name" label={w('dbname')} rules={[{ required: true, message: w('required') }]}>
                    <Input style={{ width: 260 }} />
                  </Form.Item>
                </>
              )
            }
          </Form.Item>
          <Form.Item name="update_config" valuePropName="checked">
            <Checkbox>{w('switchTo')}</Checkbox>
          </Form.Item>
          {testResult && <Alert type={testResult.ok ? 'success' : 'error'} message={testResult.text} style={{ marginBottom: 12 }} />}
          <Space>
            <Button onClick={testTarget}>{w('test')}</Button>
            <Button type="primary" danger onClick={migrate} disabled={running}>
              {w('start')}
            </Button>
          </Space>
        </Form>
      </Card>
    </Space>
  );
}
