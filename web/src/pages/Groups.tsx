// Groups: live and dissolved groups, one group's details and members
// (owner, managers, others), its quota, usage and member limit, the default
// limit of new groups, creating, dissolving and deleting for good.
import { useCallback, useEffect, useState } from 'react';
import { Button, Card, Checkbox, Descriptions, Drawer, Form, Input, InputNumber, Modal, Popconfirm, Segmented, Space, Switch, Table, Tag } from 'antd';
import { apiJson } from '../api';
import { GroupAvatar, UserAvatar, parseIds, useAdmin, usePageSize } from './kit';

interface GroupItem {
  gid: number;
  name: string;
  root_uid: number;
  owner_name: string;
  member_count: number;
  shows: string;
  disk_size: number;
}

interface GroupDetail extends GroupItem {
  max_user: number;
}

interface Member {
  uid: number;
  account: string;
  name: string;
  is_owner: boolean;
  is_manager: boolean;
}

export default function Groups() {
  const { w, run } = useAdmin();
  const [deleted, setDeleted] = useState(0);
  const [keyword, setKeyword] = useState('');
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = usePageSize('groups');
  const [list, setList] = useState<GroupItem[]>([]);
  const [total, setTotal] = useState(0);
  const [open, setOpen] = useState<number>();
  const [creating, setCreating] = useState(false);
  const [defaults, setDefaults] = useState(false);
  const [form] = Form.useForm();
  const [defaultsForm] = Form.useForm();

  const load = useCallback(() => {
    const q = new URLSearchParams({ page: String(page), pageSize: String(pageSize), keyword, deleted: String(deleted) });
    apiJson<{ list: GroupItem[]; total: number }>('/api/group/list?' + q)
      .then((r) => {
        setList(r.data?.list ?? []);
        setTotal(r.data?.total ?? 0);
      })
      .catch(() => setList([]));
  }, [page, pageSize, keyword, deleted]);
  useEffect(load, [load]);

  const create = async () => {
    const v = await form.validateFields();
    const r = await run(
      apiJson<{ gid: number }>('/api/group/create', {
        name: v.name,
        root_uid: Number(v.root_uid) || 0,
        members: parseIds(v.members ?? ''),
      }),
    );
    if (r) {
      setCreating(false);
      load();
    }
  };

  const openDefaults = async () => {
    const r = await run(apiJson<{ default_max_user: number }>('/api/group/setting/maxuser'), '');
    if (!r) return;
    defaultsForm.setFieldsValue({ default_max_user: r.data?.default_max_user, apply_all: false });
    setDefaults(true);
  };
  const saveDefaults = async () => {
    const v = await defaultsForm.validateFields();
    const r = await run(apiJson('/api/group/setting/maxuser', { default_max_user: v.default_max_user, apply_all: !!v.apply_all }));
    if (r) {
      setDefaults(false);
      load();
    }
  };

  return (
    <Card
      title={w('groups')}
      extra={
        <Space wrap>
          <Segmented
            value={deleted}
            onChange={(v) => {
              setDeleted(Number(v));
              setPage(1);
            }}
            options={[
              { value: 0, label: w('liveGroups') },
              { value: 1, label: w('dissolvedGroups') },
            ]}
          />
          <Input.Search
            allowClear
            placeholder={w('searchGroup')}
            onSearch={(v) => {
              setKeyword(v.trim());
              setPage(1);
            }}
            style={{ width: 220 }}
          />
          <Button onClick={openDefaults}>{w('defaultLimit')}</Button>
          <Button
            type="primary"
            onClick={() => {
              form.resetFields();
              setCreating(true);
            }}
          >
            {w('createGroup')}
          </Button>
        </Space>
      }
    >
      <Table
        rowKey="gid"
        size="small"
        dataSource={list}
        onRow={(g) => ({ onClick: () => setOpen(g.gid), style: { cursor: 'pointer' } })}
        pagination={{
          current: page,
          pageSize,
          total,
          showSizeChanger: true,
          onChange: (p, s) => {
            setPage(p);
            setPageSize(s);
          },
        }}
        columns={[
          { title: '', dataIndex: 'gid', width: 48, render: (gid: number) => <GroupAvatar gid={gid} /> },
          { title: 'GID', dataIndex: 'gid' },
          { title: w('name'), dataIndex: 'name' },
          { title: w('owner'), dataIndex: 'owner_name', render: (n: string, g) => (g.root_uid ? `${n || ''} (${g.root_uid})` : '-') },
          { title: w('members'), dataIndex: 'member_count' },
          { title: w('diskQuota'), dataIndex: 'disk_size', render: (n: number) => n + ' MB' },
        ]}
      />
      {open !== undefined && (
        <GroupDrawer
          gid={open}
          onClose={() => setOpen(undefined)}
          onChanged={load}
        />
      )}
      <Modal open={creating} title={w('createGroup')} onOk={create} onCancel={() => setCreating(false)} destroyOnClose>
        <Form form={form} layout="vertical">
          <Form.Item name="name" label={w('name')} rules={[{ required: true, whitespace: true }]}>
            <Input maxLength={256} />
          </Form.Item>
          <Form.Item name="root_uid" label={w('ownerUid')}>
            <Input inputMode="numeric" />
          </Form.Item>
          <Form.Item name="members" label={w('memberUids')} extra={w('idsHint')}>
            <Input.TextArea rows={2} />
          </Form.Item>
        </Form>
      </Modal>
      <Modal open={defaults} title={w('defaultLimit')} onOk={saveDefaults} onCancel={() => setDefaults(false)}>
        <Form form={defaultsForm} layout="vertical">
          <Form.Item name="default_max_user" label={w('memberLimit')} rules={[{ required: true }]} extra="2 ~ 3500">
            <InputNumber min={2} max={3500} />
          </Form.Item>
          <Form.Item name="apply_all" valuePropName="checked">
            <Checkbox>{w('applyAll')}</Checkbox>
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}

function GroupDrawer({ gid, onClose, onChanged }: { gid: number; onClose: () => void; onChanged: () => void }) {
  const { w, run } = useAdmin();
  const [detail, setDetail] = useState<GroupDetail>();
  const [members, setMembers] = useState<Member[]>([]);
  const [usedMb, setUsedMb] = useState<number>();
  const [adding, setAdding] = useState('');
  const [form] = Form.useForm();

  const load = useCallback(() => {
    apiJson<GroupDetail>(`/api/group/${gid}`)
      .then((r) => {
        setDetail(r.data);
        form.setFieldsValue({ name: r.data?.name, shows: r.data?.shows });
      })
      .catch(() => setDetail(undefined));
    apiJson<Member[]>(`/api/group/${gid}/members`)
      .then((r) => setMembers(r.data ?? []))
      .catch(() => setMembers([]));
    apiJson<{ used_mb: number }>(`/api/group/${gid}/disk-used`)
      .then((r) => setUsedMb(r.data?.used_mb))
      .catch(() => {});
  }, [gid, form]);
  useEffect(load, [load]);

  const changed = (r: unknown) => {
    if (r) {
      load();
      onChanged();
    }
  };

  const save = async () => {
    const v = await form.validateFields();
    changed(await run(apiJson('/api/group/update', { gid, name: v.name, shows: v.shows ?? '', root_uid: 0 })));
  };

  return (
    <Drawer open width={640} title={detail ? `${detail.name} (${gid})` : gid} onClose={onClose} data-testid="group-drawer">
      {detail && (
        <>
          <Descriptions column={2} size="small" bordered>
            <Descriptions.Item label={w('owner')}>{detail.root_uid ? `${detail.owner_name} (${detail.root_uid})` : '-'}</Descriptions.Item>
            <Descriptions.Item label={w('members')}>{detail.member_count}</Descriptions.Item>
            <Descriptions.Item label={w('diskUsed')}>{usedMb ?? '-'} MB</Descriptions.Item>
            <Descriptions.Item label={w('diskQuota')}>
              <InputNumber
                min={0}
                size="small"
                addonAfter="MB"
                defaultValue={detail.disk_size}
                key={'d' + detail.disk_size}
                onBlur={(e) => {
                  const v = Number(e.target.value);
                  if (Number.isFinite(v) && v !== detail.disk_size)
                    run(apiJson('/api/group/update-disksize', { gid, disk_size: v })).then(changed);
                }}
              />
            </Descriptions.Item>
            <Descriptions.Item label={w('memberLimit')} span={2}>
              <InputNumber
                min={2}
                max={3500}
                size="small"
                defaultValue={detail.max_user}
                key={'m' + detail.max_user}
                onBlur={(e) => {
                  const v = Number(e.target.value);
                  if (Number.isFinite(v) && v !== detail.max_user)
                    run(apiJson('/api/group/update-maxuser', { gid, max_user: v })).then(changed);
                }}
              />
            </Descriptions.Item>
          </Descriptions>
          <Form form={form} layout="vertical" style={{ marginTop: 16 }}>
            <Form.Item name="name" label={w('name')}>
              <Input maxLength={256} />
            </Form.Item>
            <Form.Item name="shows" label={w('notice')}>
              <Input.TextArea rows={2} maxLength={512} />
            </Form.Item>
            <Space>
              <Button type="primary" onClick={save}>
                {w('save')}
              </Button>
              <Popconfirm title={w('confirmDissolve')} onConfirm={async () => changed(await run(apiJson('/api/group/delete', { gid })))}>
                <Button danger>{w('dissolve')}</Button>
              </Popconfirm>
              <Popconfirm
                title={w('confirmDelete')}
                onConfirm={async () => {
                  if (await run(apiJson('/api/group/permanent-delete', { gid }))) {
                    onChanged();
                    onClose();
                  }
                }}
              >
                <Button danger type="dashed">
                  {w('deleteForGood')}
                </Button>
              </Popconfirm>
            </Space>
          </Form>
          <Space.Compact style={{ width: '100%', marginTop: 24 }}>
            <Input
              placeholder={w('addMembersHint')}
              value={adding}
              onChange={(e) => setAdding(e.target.value)}
              data-testid="group-add-uids"
            />
            <Button
              type="primary"
              data-testid="group-add-button"
              onClick={async () => {
                const uids = parseIds(adding);
                if (!uids.length) return;
                const r = await run(apiJson('/api/group/member/add', { gid, uids }));
                if (r) setAdding('');
                changed(r);
              }}
            >
              {w('addMembers')}
            </Button>
          </Space.Compact>
          <Table
            style={{ marginTop: 12 }}
            size="small"
            rowKey="uid"
            dataSource={members}
            data-testid="group-members"
            pagination={{ pageSize: 50, hideOnSinglePage: true }}
            columns={[
              { title: '', dataIndex: 'uid', width: 44, render: (uid: number) => <UserAvatar uid={uid} size={24} /> },
              { title: 'UID', dataIndex: 'uid' },
              { title: w('account'), dataIndex: 'account' },
              { title: w('name'), dataIndex: 'name' },
              {
                title: w('role'),
                render: (_, m) =>
                  m.is_owner ? <Tag color="gold">{w('owner')}</Tag> : m.is_manager ? <Tag color="blue">{w('manager')}</Tag> : null,
              },
              {
                title: '',
                render: (_, m) =>
                  m.is_owner ? null : (
                    <Space size={4}>
                      <Switch
                        size="small"
                        checked={m.is_manager}
                        title={w('manager')}
                        onChange={async (on) =>
                          changed(await run(apiJson('/api/group/set-manager', { gid, uid: m.uid, is_manager: on }), ''))
                        }
                      />
                      <Popconfirm title={w('confirmOwner')} onConfirm={async () => changed(await run(apiJson('/api/group/set-owner', { gid, uid: m.uid })))}>
                        <Button size="small">{w('makeOwner')}</Button>
                      </Popconfirm>
                      <Popconfirm
                        title={w('confirmRemove')}
                        onConfirm={async () => changed(await run(apiJson('/api/group/member/remove', { gid, uids: [m.uid] })))}
                      >
                        <Button size="small" danger>
                          {w('remove')}
                        </Button>
                      </Popconfirm>
                    </Space>
                  ),
              },
            ]}
          />
        </>
      )}
    </Drawer>
  );
}
