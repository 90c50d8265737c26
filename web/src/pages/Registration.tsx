// Registration: whether chat clients may register, whether new accounts wait
// for approval, the default department, random avatars and signatures with
// samples of each, and the accounts waiting for approval.
import { useCallback, useEffect, useState } from 'react';
import { Button, Card, Col, Form, Image, List, Popconfirm, Row, Space, Switch, Table, TreeSelect, Typography } from 'antd';
import { apiJson } from '../api';
import { deptTreeData, useDeptTree } from './Departments';
import { useAdmin, useRunMode } from './kit';

interface Pending {
  uid: number;
  account: string;
  name: string;
  dept_name: string;
  apply_time: string;
}

interface Preview {
  total: number;
  previews: string[];
}

export default function Registration() {
  const { w, run } = useAdmin();
  const mode = useRunMode();
  const { tree } = useDeptTree(mode === 0);
  const [form] = Form.useForm();
  const [pending, setPending] = useState<Pending[]>([]);
  const [selected, setSelected] = useState<number[]>([]);
  const [avatars, setAvatars] = useState<Preview>({ total: 0, previews: [] });
  const [signatures, setSignatures] = useState<Preview>({ total: 0, previews: [] });

  const loadPending = useCallback(() => {
    apiJson<{ list: Pending[] }>('/api/register/pending')
      .then((r) => setPending(r.data?.list ?? []))
      .catch(() => setPending([]));
  }, []);

  useEffect(() => {
    apiJson<Record<string, unknown>>('/api/register/config')
      .then((r) => form.setFieldsValue(r.data ?? {}))
      .catch(() => {});
    apiJson<Preview>('/api/register/avatar-preview')
      .then((r) => r.data && setAvatars(r.data))
      .catch(() => {});
    apiJson<Preview>('/api/register/signature-preview')
      .then((r) => r.data && setSignatures(r.data))
      .catch(() => {});
    loadPending();
  }, [form, loadPending]);

  const save = async () => {
    const v = form.getFieldsValue();
    await run(
      apiJson('/api/register/config', {
        allow_register: !!v.allow_register,
        require_approval: !!v.require_approval,
        default_dept_id: Number(v.default_dept_id ?? 0),
        random_avatar: !!v.random_avatar,
        random_signature: !!v.random_signature,
      }),
    );
  };

  const decide = async (path: 'approve' | 'reject', uids: number[]) => {
    if (!uids.length) return;
    if (await run(apiJson('/api/register/' + path, { uids }))) {
      setSelected([]);
      loadPending();
    }
  };

  return (
    <Row gutter={[16, 16]}>
      <Col xs={24} lg={10}>
        <Card title={w('regSettings')}>
          <Form form={form} layout="horizontal" labelCol={{ span: 12 }}>
            <Form.Item name="allow_register" label={w('allowRegister')} valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item name="require_approval" label={w('requireApproval')} valuePropName="checked">
              <Switch />
            </Form.Item>
            {mode === 0 && (
              <Form.Item name="default_dept_id" label={w('defaultDept')}>
                <TreeSelect treeData={[{ value: 0, title: w('none'), children: deptTreeData(tree) }]} treeDefaultExpandAll />
              </Form.Item>
            )}
            <Form.Item name="random_avatar" label={w('randomAvatar')} valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item name="random_signature" label={w('randomSignature')} valuePropName="checked">
              <Switch />
            </Form.Item>
            <Button type="primary" onClick={save}>
              {w('save')}
            </Button>
          </Form>
        </Card>
        <Card title={`${w('avatarSamples')} (${avatars.total})`} style={{ marginTop: 16 }}>
          <Image.PreviewGroup>
            <Space wrap>
              {avatars.previews.map((src, i) => (
                <Image key={i} src={src} width={48} height={48} />
              ))}
            </Space>
          </Image.PreviewGroup>
        </Card>
        <Card title={`${w('signatureSamples')} (${signatures.total})`} style={{ marginTop: 16 }}>
          <List size="small" dataSource={signatures.previews} renderItem={(s) => <List.Item>{s}</List.Item>} />
        </Card>
      </Col>
      <Col xs={24} lg={14}>
        <Card
          title={`${w('pendingUsers')} (${pending.length})`}
          extra={
            <Space>
              <Button type="primary" disabled={!selected.length} onClick={() => decide('approve', selected)}>
                {w('approve')}
              </Button>
              <Popconfirm title={w('confirmReject')} onConfirm={() => decide('reject', selected)} disabled={!selected.length}>
                <Button danger disabled={!selected.length}>
                  {w('reject')}
                </Button>
              </Popconfirm>
            </Space>
          }
        >
          <Typography.Paragraph type="secondary">{w('rejectHint')}</Typography.Paragraph>
          <Table
            size="small"
            rowKey="uid"
            dataSource={pending}
            rowSelection={{ selectedRowKeys: selected, onChange: (k) => setSelected(k.map(Number)) }}
            columns={[
              { title: 'UID', dataIndex: 'uid' },
              { title: w('account'), dataIndex: 'account' },
              { title: w('name'), dataIndex: 'name' },
              ...(mode === 0 ? [{ title: w('department'), dataIndex: 'dept_name' }] : []),
              { title: w('applyTime'), dataIndex: 'apply_time' },
            ]}
          />
        </Card>
      </Col>
    </Row>
  );
}
