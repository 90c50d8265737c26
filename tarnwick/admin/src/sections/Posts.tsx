import { Alert, App, Button, Card, Checkbox, Input, Popconfirm, Select, Space, Table, Tag } from 'antd';
import { useState } from 'react';
import { useAdmin } from '../context';
import { useErrorText, useLoad } from '../useCall';
import type { Board } from './Boards';

interface AdminPost {
  pid: number;
  hid: number;
  title: string;
  author_uid: number;
  author_name: string;
  created_at: string;
  last_reply_at: string;
  reply_count: number;
  view_count: number;
  is_pinned: boolean;
  is_deleted: boolean;
}

const PAGE_SIZE = 20;

function when(s: string) {
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString('zh-CN', { hour12: false });
}

export default function Posts() {
  const { t, api } = useAdmin();
  const { message } = App.useApp();
  const toText = useErrorText();
  const [hid, setHid] = useState(0);
  const [keyword, setKeyword] = useState('');
  const [includeDeleted, setIncludeDeleted] = useState(true);
  const [page, setPage] = useState(1);
  const boards = useLoad(() => api<{ items: Board[] }>('/list/help', {}), []);
  const { data, error, loading, reload } = useLoad(
    () =>
      api<{ items: AdminPost[]; total: number }>('/admin/post/list', {
        hid,
        keyword,
        page,
        page_size: PAGE_SIZE,
        include_deleted: includeDeleted,
      }),
    [hid, keyword, page, includeDeleted],
  );
  const boardName = new Map((boards.data?.items ?? []).map((b) => [b.hid, b.name]));

  const act = async (path: string, body: object, done: string) => {
    try {
      await api(path, body);
      message.success(t(done));
      reload();
    } catch (e) {
      message.error(toText(e));
    }
  };

  return (
    <Card title={t('admin.menu.post')}>
      {error && <Alert type="error" showIcon message={error} className="adm-error" />}
      <Space wrap className="adm-post-filters">
        <Select
          value={hid}
          style={{ minWidth: 160 }}
          onChange={(v) => {
            setHid(v);
            setPage(1);
          }}
          options={[
            { value: 0, label: t('admin.post.all_boards') },
            ...(boards.data?.items ?? []).map((b) => ({ value: b.hid, label: b.name })),
          ]}
        />
        <Input.Search
          allowClear
          placeholder={t('admin.post.keyword')}
          onSearch={(v) => {
            setKeyword(v.trim());
            setPage(1);
          }}
          style={{ width: 240 }}
        />
        <Checkbox
          checked={includeDeleted}
          onChange={(e) => {
            setIncludeDeleted(e.target.checked);
            setPage(1);
          }}
        >
          {t('admin.post.include_deleted')}
        </Checkbox>
      </Space>
      <Table<AdminPost>
        rowKey="pid"
        loading={loading}
        dataSource={data?.items ?? []}
        rowClassName={(p) => 'adm-post-row adm-post-' + p.pid}
        pagination={{
          current: page,
          pageSize: PAGE_SIZE,
          total: data?.total ?? 0,
          showSizeChanger: false,
          onChange: setPage,
        }}
        columns={[
          { title: 'ID', dataIndex: 'pid', width: 70 },
          {
            title: t('admin.post.title'),
            dataIndex: 'title',
            render: (title: string, p) => (
              <a href={'/post/' + p.pid} target="_blank" rel="noreferrer" className="adm-post-link">
                {title}
              </a>
            ),
          },
          { title: t('admin.post.board'), dataIndex: 'hid', render: (h: number) => boardName.get(h) ?? h },
          { title: t('admin.post.author'), dataIndex: 'author_name' },
          { title: t('admin.post.created_at'), dataIndex: 'created_at', render: when },
          { title: t('admin.post.reply_count'), dataIndex: 'reply_count', width: 80 },
          { title: t('admin.post.view_count'), dataIndex: 'view_count', width: 80 },
          {
            title: t('admin.post.status'),
            render: (_, p) => (
              <Space size={4} className="adm-post-status">
                {p.is_pinned && <Tag color="blue">{t('admin.post.pinned')}</Tag>}
                {p.is_deleted ? <Tag color="red">{t('admin.post.deleted')}</Tag> : <Tag>{t('admin.post.normal')}</Tag>}
              </Space>
            ),
          },
          {
            title: t('admin.actions'),
            width: 200,
            render: (_, p) => (
              <Space>
                <Button
                  size="small"
                  className="adm-post-pin"
                  onClick={() =>
                    act('/admin/post/pin', { pid: p.pid, is_pinned: !p.is_pinned }, p.is_pinned ? 'admin.post.unpinned' : 'admin.post.pinned_done')
                  }
                >
                  {p.is_pinned ? t('admin.post.unpin') : t('admin.post.pin')}
                </Button>
                {p.is_deleted ? (
                  <Button size="small" className="adm-post-restore" onClick={() => act('/admin/post/restore', { pid: p.pid }, 'admin.post.restored')}>
                    {t('admin.post.restore')}
                  </Button>
                ) : (
                  <Popconfirm
                    title={t('admin.post.delete_confirm')}
                    okText={t('admin.ok')}
                    cancelText={t('admin.cancel')}
                    onConfirm={() => act('/admin/post/delete', { pid: p.pid }, 'admin.post.deleted_done')}
                  >
                    <Button size="small" danger className="adm-post-delete">
                      {t('admin.delete')}
                    </Button>
                  </Popconfirm>
                )}
              </Space>
            ),
          },
        ]}
      />
    </Card>
  );
}
