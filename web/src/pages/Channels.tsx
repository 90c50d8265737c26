// Channels: the links clients show in their side bar, in order, with icons.
import { useCallback, useEffect, useState } from 'react';
import { App, Button, Card, Form, Input, InputNumber, Modal, Popconfirm, Select, Space, Switch, Table, Typography, Upload } from 'antd';
import { PlusOutlined, UploadOutlined } from '@ant-design/icons';
import { apiFetch, apiJson, ApiError } from '../api';
import { useConsole } from '../context';
import { wordsFor } from '../words';

const W = {
  title: ['频道', '頻道', 'Channels'],
  add: ['新建频道', '新增頻道', 'New channel'],
  edit: ['编辑频道', '編輯頻道', 'Edit channel'],
  icon: ['图标', '圖示', 'Icon'],
  name: ['名称', '名稱', 'Name'],
  url: ['网址', '網址', 'Address'],
  order: ['排序', '排序', 'Order'],
  pswd: ['附加用户名和密码', '附加使用者名稱和密碼', 'Append user name and password'],
  uid: ['附加账号、UID 等参数', '附加帳號、UID 等參數', 'Append account, uid and similar values'],
  actions: ['操作', '操作', 'Actions'],
  editBtn: ['编辑', '編輯', 'Edit'],
  del: ['删除', '刪除', 'Delete'],
  delConfirm: ['确定删除该频道？', '確定刪除該頻道？', 'Delete this channel?'],
  upload: ['上传图标 (PNG ≤ 512 KB)', '上傳圖示 (PNG ≤ 512 KB)', 'Upload icon (PNG ≤ 512 KB)'],
  iconDir: ['图标目录', '圖示目錄', 'Icon folder'],
  required: ['必填', '必填', 'Required'],
  yes: ['是', '是', 'Yes'],
  no: ['否', '否', 'No'],
} as const;

interface Channel {
  id: number;
  name: string;
  url: string;
  icon: string;
  order: number;
  pswd: number;
  uid: number;
  out_link: number;
}

const iconUrl = (name: string) => `/public/channel/${encodeURIComponent(name)}.png`;

export default function Channels() {
  const { lang, st } = useConsole();
  const w = wordsFor(lang, W);
  const { message } = App.useApp();
  const [list, setList] = useState<Channel[]>([]);
  const [icons, setIcons] = useState<string[]>([]);
  const [dir, setDir] = useState('');
  const [editing, setEditing] = useState<Partial<Channel> | null>(null);
  const [form] = Form.useForm();
  const fail = (e: unknown) => message.error(st(e instanceof ApiError ? e.message : String(e)));

  const load = useCallback(() => {
    apiJson<{ list?: Channel[] }>('/api/channel/list')
      .then((r) => setList(r.data?.list ?? []))
      .catch(() => {});
    apiJson<string[]>('/api/manager/channel/icons')
      .then((r) => setIcons(r.data ?? []))
      .catch(() => {});
  }, []);

  useEffect(() => {
    load();
    apiJson<{ path?: string }>('/api/manager/channel/icon/dir')
      .then((r) => setDir(r.data?.path ?? ''))
      .catch(() => {});
  }, [load]);

  const open = (c: Partial<Channel>) => setEditing(c);

  const save = async () => {
    const f = await form.validateFields();
    const body = {
      ...editing,
      name: f.name,
      url: f.url,
      icon: f.icon ?? '',
      order: f.order ?? 0,
      pswd: f.pswd ? 1 : 0,
      uid: f.uid ? 1 : 0,
      // not offered here: the value read goes back unchanged
      out_link: editing?.out_link ?? 0,
    };
    try {
      const r = await apiJson(editing?.id ? '/api/channel/update' : '/api/channel/create', body);
      message.success(st(r.message ?? ''));
      setEditing(null);
      load();
    } catch (e) {
      fail(e);
    }
  };

  const remove = async (id: number) => {
    try {
      const r = await apiJson('/api/channel/delete', { id });
      message.success(st(r.message ?? ''));
      load();
    } catch (e) {
      fail(e);
    }
  };

  const uploadIcon = async (file: File) => {
    const form = new FormData();
    form.append('icon', file);
    try {
      const res = await apiFetch('/api/manager/channel/icon/upload', { method: 'POST', body: form });
      const r = await res.json();
      if (r.status !== 'ok') throw new ApiError(r.message ?? String(res.status), res.status);
      message.success(st(r.message ?? ''));
      load();
    } catch (e) {
      fail(e);
    }
    return false;
  };

  return (
    <Card
      title={w('title')}
      data-testid="channels"
      extra={
        <Space>
          <Upload accept=".png,image/png" showUploadList={false} beforeUpload={uploadIcon}>
            <Button icon={<UploadOutlined />}>{w('upload')}</Button>
          </Upload>
          <Button type="primary" icon={<PlusOutlined />} onClick={() => open({})}>
            {w('add')}
          </Button>
        </Space>
      }
    >
      {dir && (
        <Typography.Paragraph type="secondary">
          {w('iconDir')}: <Typography.Text copyable>{dir}</Typography.Text>
        </Typography.Paragraph>
      )}
      <Table<Channel>
        rowKey="id"
        size="small"
        dataSource={list}
        pagination={false}
        columns={[
          { title: w('order'), dataIndex: 'order', width: 70 },
          { title: w('icon'), dataIndex: 'icon', width: 70, render: (v: string) => (v ? <img src={iconUrl(v)} alt={v} width={24} height={24} /> : null) },
          { title: w('name'), dataIndex: 'name' },
          { title: w('url'), dataIndex: 'url', ellipsis: true },
          { title: w('pswd'), dataIndex: 'pswd', render: (v: number) => (v ? w('yes') : w('no')) },
          { title: w('uid'), dataIndex: 'uid', render: (v: number) => (v ? w('yes') : w('no')) },
          {
            title: w('actions'),
            render: (_, c) => (
              <Space>
                <Button size="small" onClick={() => open(c)}>
                  {w('editBtn')}
                </Button>
                <Popconfirm title={w('delConfirm')} onConfirm={() => remove(c.id)}>
                  <Button size="small" danger>
                    {w('del')}
                  </Button>
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <Modal open={editing !== null} title={editing?.id ? w('edit') : w('add')} onOk={save} onCancel={() => setEditing(null)} destroyOnClose>
        <Form
          form={form}
          layout="vertical"
          preserve={false}
          initialValues={{ name: '', url: '', icon: undefined, order: 0, ...editing, pswd: editing?.pswd === 1, uid: editing?.uid === 1 }}
        >
          <Form.Item name="name" label={w('name')} rules={[{ required: true, message: w('required') }]}>
            <Input />
          </Form.Item>
          <Form.Item name="url" label={w('url')} rules={[{ required: true, message: w('required') }]}>
            <Input />
          </Form.Item>
          <Form.Item name="icon" label={w('icon')}>
            <Select
              allowClear
              options={icons.map((i) => ({
                value: i,
                label: (
                  <Space>
                    <img src={iconUrl(i)} alt="" width={18} height={18} />
                    {i}
                  </Space>
                ),
              }))}
            />
          </Form.Item>
          <Form.Item name="order" label={w('order')}>
            <InputNumber min={0} />
          </Form.Item>
          <Form.Item name="pswd" label={w('pswd')} valuePropName="checked">
            <Switch />
          </Form.Item>
          <Form.Item name="uid" label={w('uid')} valuePropName="checked">
            <Switch />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}
