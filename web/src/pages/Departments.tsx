// Departments (office mode): the tree with member counts, the chosen
// department's members, cloud usage, quota and registration switch, and
// creating, renaming, re-ordering, moving and deleting departments.
import React, { useCallback, useEffect, useMemo, useState } from 'react';
import { Alert, Button, Card, Col, Descriptions, Form, Input, InputNumber, Modal, Popconfirm, Row, Space, Statistic, Switch, Table, Tree, TreeSelect } from 'antd';
import type { DataNode } from 'antd/es/tree';
import { apiJson } from '../api';
import { UserAvatar, useAdmin, useRunMode } from './kit';

export interface DeptNode {
  id: number;
  name: string;
  parent_id: number;
  sort: number;
  disk_size: number;
  reg_switch: number;
  child_count: number;
  user_count: number;
  children?: DeptNode[];
}

interface DeptUser {
  uid: number;
  account: string;
  name: string;
  order: number;
}

export function useDeptTree(enabled = true) {
  const [tree, setTree] = useState<DeptNode[]>([]);
  const load = useCallback(() => {
    if (!enabled) return Promise.resolve();
    return apiJson<DeptNode[]>('/api/dept/tree')
      .then((r) => setTree(r.data ?? []))
      .catch(() => setTree([]));
  }, [enabled]);
  useEffect(() => {
    load();
  }, [load]);
  return { tree, reload: load };
}

// Tree nodes for antd's Tree and TreeSelect.
export function deptTreeData(nodes: DeptNode[], label: (n: DeptNode) => string = (n) => n.name): DataNode[] {
  return nodes.map((n) => ({
    key: n.id,
    value: n.id,
    title: label(n),
    children: n.children ? deptTreeData(n.children, label) : undefined,
  })) as DataNode[];
}

export function allDeptIds(nodes: DeptNode[]): number[] {
  return nodes.flatMap((n) => [n.id, ...(n.children ? allDeptIds(n.children) : [])]);
}

// Every department shown open unless the administrator closed it, new ones
// included.
export function useDeptExpansion(tree: DeptNode[]) {
  const [closed, setClosed] = useState<Set<number>>(new Set());
  const expandedKeys = allDeptIds(tree).filter((id) => !closed.has(id));
  const onExpand = (keys: React.Key[]) => {
    const open = new Set(keys.map(Number));
    setClosed(new Set(allDeptIds(tree).filter((id) => !open.has(id))));
  };
  return { expandedKeys, onExpand };
}

function findNode(nodes: DeptNode[], id: number): DeptNode | undefined {
  for (const n of nodes) {
    if (n.id === id) return n;
    const c = n.children && findNode(n.children, id);
    if (c) return c;
  }
  return undefined;
}

type Dialog = 'create' | 'edit' | 'move' | null;

export default function Departments() {
  const { w, run } = useAdmin();
  const mode = useRunMode();
  const office = mode === 0;
  const { tree, reload } = useDeptTree(office);
  const [stats, setStats] = useState<{ dept_count?: number; user_count?: number }>({});
  const [selected, setSelected] = useState<number>();
  const [users, setUsers] = useState<DeptUser[]>([]);
  const [usedMb, setUsedMb] = useState<number>();
  const [dialog, setDialog] = useState<Dialog>(null);
  const [form] = Form.useForm();
  const expansion = useDeptExpansion(tree);
  const node = useMemo(() => (selected ? findNode(tree, selected) : undefined), [tree, selected]);

  const loadStats = useCallback(() => {
    apiJson<typeof stats>('/api/dept/stats')
      .then((r) => setStats(r.data ?? {}))
      .catch(() => {});
  }, []);
  useEffect(() => {
    if (office) loadStats();
  }, [office, loadStats]);

  useEffect(() => {
    if (!selected) return;
    apiJson<DeptUser[]>(`/api/dept/${selected}/users`)
      .then((r) => setUsers(r.data ?? []))
      .catch(() => setUsers([]));
    apiJson<{ used_mb: number }>(`/api/dept/${selected}/disk-used`)
      .then((r) => setUsedMb(r.data?.used_mb))
      .catch(() => setUsedMb(undefined));
  }, [selected]);

  const refresh = () => {
    reload();
    loadStats();
  };

  if (mode === undefined) return null;
  if (!office) return <Alert type="info" showIcon message={w('officeOnly')} />;

  const open = (d: Dialog) => {
    form.resetFields();
    if (d === 'create') form.setFieldsValue({ name: '', parent_id: selected ?? 0 });
    if (d === 'edit' && node) form.setFieldsValue({ name: node.name, sort: node.sort });
    if (d === 'move' && node) form.setFieldsValue({ new_parent_id: node.parent_id });
    setDialog(d);
  };

  const submit = async () => {
    const v = await form.validateFields();
    let ok;
    if (dialog === 'create') {
      ok = await run(apiJson<{ id: number }>('/api/dept/create', { name: v.name, parent_id: v.parent_id ?? 0 }));
      if (ok?.data?.id) setSelected(ok.data.id);
    } else if (dialog === 'edit' && node) {
      ok = await run(apiJson('/api/dept/update', { id: node.id, name: v.name, sort: v.sort ?? 0 }));
    } else if (dialog === 'move' && node) {
      ok = await run(apiJson('/api/dept/move', { id: node.id, new_parent_id: v.new_parent_id ?? 0 }));
    }
    if (ok) {
      setDialog(null);
      refresh();
    }
  };

  const parentChoices = [{ value: 0, title: w('topLevel'), children: deptTreeData(tree) }];

  return (
    <Row gutter={16}>
      <Col xs={24} md={9}>
        <Card
          title={w('departments')}
          extra={
            <Button type="primary" onClick={() => open('create')} data-testid="dept-create">
              {w('create')}
            </Button>
          }
        >
          <Space size="large" style={{ marginBottom: 16 }}>
            <Statistic title={w('deptCount')} value={stats.dept_count ?? 0} />
            <Statistic title={w('userCount')} value={stats.user_count ?? 0} />
          </Space>
          <Tree
            data-testid="dept-tree"
            treeData={deptTreeData(tree, (n) => `${n.name} (${n.user_count})`)}
            selectedKeys={selected ? [selected] : []}
            onSelect={(keys) => keys.length && setSelected(Number(keys[0]))}
            {...expansion}
          />
        </Card>
      </Col>
      <Col xs={24} md={15}>
        {node ? (
          <Card
            title={node.name}
            data-testid="dept-detail"
            extra={
              <Space wrap>
                <Button onClick={() => open('edit')}>{w('edit')}</Button>
                <Button onClick={() => open('move')} data-testid="dept-move">
                  {w('move')}
                </Button>
                <Popconfirm
                  title={w('confirmDelete')}
                  onConfirm={async () => {
                    if (await run(apiJson('/api/dept/delete', { id: node.id }))) {
                      setSelected(undefined);
                      refresh();
                    }
                  }}
                >
                  <Button danger>{w('delete')}</Button>
                </Popconfirm>
              </Space>
            }
          >
            <Descriptions column={1} size="small" bordered>
              <Descriptions.Item label="ID">{node.id}</Descriptions.Item>
              <Descriptions.Item label={w('sortOrder')}>{node.sort}</Descriptions.Item>
              <Descriptions.Item label={w('subDepts')}>{node.child_count}</Descriptions.Item>
              <Descriptions.Item label={w('diskUsed')}>{usedMb ?? '-'} MB</Descriptions.Item>
              <Descriptions.Item label={w('diskQuota')}>
                <Space>
                  <InputNumber
                    min={0}
                    defaultValue={node.disk_size}
                    key={node.id + ':' + node.disk_size}
                    addonAfter="MB"
                    onBlur={(e) => {
                      const v = Number(e.target.value);
                      if (Number.isFinite(v) && v !== node.disk_size)
                        run(apiJson('/api/dept/update-disksize', { id: node.id, disk_size: v })).then((r) => r && reload());
                    }}
                  />
                </Space>
              </Descriptions.Item>
              <Descriptions.Item label={w('regSwitch')}>
                <Switch
                  checked={node.reg_switch !== 0}
                  onChange={(on) =>
                    run(apiJson('/api/dept/update-regswitch', { id: node.id, reg_switch: on ? 1 : 0 })).then((r) => r && reload())
                  }
                />
              </Descriptions.Item>
            </Descriptions>
            <Table
              style={{ marginTop: 16 }}
              size="small"
              rowKey="uid"
              dataSource={users}
              pagination={{ pageSize: 20, hideOnSinglePage: true }}
              columns={[
                { title: '', dataIndex: 'uid', width: 48, render: (uid: number) => <UserAvatar uid={uid} /> },
                { title: 'UID', dataIndex: 'uid' },
                { title: w('account'), dataIndex: 'account' },
                { title: w('name'), dataIndex: 'name' },
                { title: w('sortOrder'), dataIndex: 'order' },
              ]}
            />
          </Card>
        ) : (
          <Card>
            <Alert type="info" message={w('pickDept')} />
          </Card>
        )}
      </Col>
      <Modal
        open={dialog !== null}
        title={dialog === 'create' ? w('createDept') : dialog === 'move' ? w('move') : w('edit')}
        onOk={submit}
        onCancel={() => setDialog(null)}
        destroyOnClose
        okButtonProps={{ id: 'dept-dialog-ok' }}
      >
        <Form form={form} layout="vertical" preserve={false}>
          {dialog !== 'move' && (
            <Form.Item name="name" label={w('name')} rules={[{ required: true, whitespace: true }]}>
              <Input id="dept-name" maxLength={256} />
            </Form.Item>
          )}
          {dialog === 'create' && (
            <Form.Item name="parent_id" label={w('parentDept')}>
              <TreeSelect treeData={parentChoices} treeDefaultExpandAll />
            </Form.Item>
          )}
          {dialog === 'edit' && (
            <Form.Item name="sort" label={w('sortOrder')}>
              <InputNumber />
            </Form.Item>
          )}
          {dialog === 'move' && (
            <Form.Item name="new_parent_id" label={w('parentDept')}>
              <TreeSelect treeData={parentChoices} treeDefaultExpandAll data-testid="dept-move-parent" />
            </Form.Item>
          )}
        </Form>
      </Modal>
    </Row>
  );
}
