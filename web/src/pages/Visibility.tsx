// Visibility: whom a user (or the users of a department) sees in the
// client's directory: everyone, only the listed ones, or all but the listed
// ones. One or many users or departments are edited at once.
import { useEffect, useState } from 'react';
import { Alert, Button, Card, Col, Empty, Radio, Row, Select, Space, Tabs, Tree, TreeSelect } from 'antd';
import { apiJson } from '../api';
import { deptTreeData, useDeptExpansion, useDeptTree } from './Departments';
import { parseIds, useAdmin, useRunMode } from './kit';
import { UserFilter, UserTable, usePermUsers } from './Permissions';

interface Rule {
  mode: number;
  list: number[];
}

function RuleEditor({ rule, onChange, ids }: { rule: Rule; onChange: (r: Rule) => void; ids: 'users' | 'depts' }) {
  const { w } = useAdmin();
  const mode = useRunMode();
  const { tree } = useDeptTree(ids === 'depts' && mode === 0);
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Radio.Group
        value={rule.mode}
        onChange={(e) => onChange({ ...rule, mode: e.target.value })}
        options={[
          { value: 0, label: w('visNone') },
          { value: 1, label: w('visOnly') },
          { value: 2, label: w('visHide') },
        ]}
        data-testid="vis-mode"
      />
      {rule.mode !== 0 &&
        (ids === 'users' ? (
          <Select
            mode="tags"
            style={{ width: '100%' }}
            placeholder={w('uidList')}
            value={rule.list.map(String)}
            tokenSeparators={[',', ' ']}
            onChange={(v: string[]) => onChange({ ...rule, list: parseIds(v.join(',')) })}
            open={false}
            data-testid="vis-list"
          />
        ) : (
          <TreeSelect
            multiple
            style={{ width: '100%' }}
            treeData={deptTreeData(tree)}
            treeDefaultExpandAll
            value={rule.list}
            onChange={(v: number[]) => onChange({ ...rule, list: v })}
          />
        ))}
    </Space>
  );
}

function toRule(d: Record<string, unknown> | null | undefined, visibleKey: string, hiddenKey: string): Rule {
  const mode = Number(d?.mode ?? 0);
  const list = ((mode === 1 ? d?.[visibleKey] : mode === 2 ? d?.[hiddenKey] : []) as number[] | undefined) ?? [];
  return { mode, list };
}

function UserRules() {
  const { w, run } = useAdmin();
  const users = usePermUsers('visibility');
  const [selected, setSelected] = useState<number[]>([]);
  const [rule, setRule] = useState<Rule>();
  const [mixed, setMixed] = useState(false);

  useEffect(() => {
    if (!selected.length) {
      setRule(undefined);
      return;
    }
    apiJson<Record<string, unknown> | null>('/api/visibility/user/batch-get', { uids: selected })
      .then((r) => {
        setRule(toRule(r.data, 'visible_users', 'hidden_users'));
        setMixed(selected.length > 1 && Number(r.data?.mode ?? 0) === 0);
      })
      .catch(() => setRule({ mode: 0, list: [] }));
  }, [selected]);

  const save = () => {
    if (!rule) return;
    const lists = { visible_users: rule.mode === 1 ? rule.list : [], hidden_users: rule.mode === 2 ? rule.list : [] };
    run(
      selected.length === 1
        ? apiJson('/api/visibility/user/update', { uid: selected[0], mode: rule.mode, ...lists })
        : apiJson('/api/visibility/user/batch-update', { uids: selected, mode: rule.mode, ...lists }),
    );
  };

  return (
    <Row gutter={16}>
      <Col xs={24} lg={12}>
        <UserFilter users={users} name="vis" />
        <UserTable users={users} onPick={(u) => setSelected([u.uid])} selected={selected} onSelect={setSelected} />
      </Col>
      <Col xs={24} lg={12}>
        <Card title={selected.length ? `${w('rule')} (${selected.join(', ')})` : w('rule')}>
          {rule ? (
            <Space direction="vertical" style={{ width: '100%' }}>
              {mixed && <Alert type="warning" message={w('visMixed')} />}
              <RuleEditor rule={rule} onChange={setRule} ids="users" />
              <Button type="primary" onClick={save}>
                {w('save')}
              </Button>
            </Space>
          ) : (
            <Empty description={w('pickUser')} />
          )}
        </Card>
      </Col>
    </Row>
  );
}

function DeptRules() {
  const { w, run } = useAdmin();
  const { tree } = useDeptTree(true);
  const expansion = useDeptExpansion(tree);
  const [checked, setChecked] = useState<number[]>([]);
  const [rule, setRule] = useState<Rule>();

  useEffect(() => {
    if (!checked.length) {
      setRule(undefined);
      return;
    }
    apiJson<Record<string, unknown> | null>('/api/visibility/dept/batch/get', { dids: checked })
      .then((r) => setRule(toRule(r.data, 'visible_depts', 'hidden_depts')))
      .catch(() => setRule({ mode: 0, list: [] }));
  }, [checked]);

  const save = () => {
    if (!rule) return;
    const lists = { visible_depts: rule.mode === 1 ? rule.list : [], hidden_depts: rule.mode === 2 ? rule.list : [] };
    run(
      checked.length === 1
        ? apiJson('/api/visibility/dept/update', { did: checked[0], mode: rule.mode, ...lists })
        : apiJson('/api/visibility/dept/batch/update', { dids: checked, mode: rule.mode, ...lists }),
    );
  };

  return (
    <Row gutter={16}>
      <Col xs={24} lg={10}>
        <Tree
          checkable
          checkStrictly
          {...expansion}
          treeData={deptTreeData(tree)}
          checkedKeys={checked}
          onCheck={(keys) => setChecked(((keys as { checked: number[] }).checked ?? []).map(Number))}
          onSelect={(keys) => keys.length && setChecked([Number(keys[0])])}
        />
      </Col>
      <Col xs={24} lg={14}>
        <Card title={w('rule')}>
          {rule ? (
            <Space direction="vertical" style={{ width: '100%' }}>
              <RuleEditor rule={rule} onChange={setRule} ids="depts" />
              <Button type="primary" onClick={save}>
                {w('save')}
              </Button>
            </Space>
          ) : (
            <Empty description={w('pickDept')} />
          )}
        </Card>
      </Col>
    </Row>
  );
}

export default function Visibility() {
  const { w } = useAdmin();
  const mode = useRunMode();
  const items = [{ key: 'users', label: w('users'), children: <UserRules /> }];
  if (mode === 0) items.push({ key: 'depts', label: w('departments'), children: <DeptRules /> });
  return (
    <Card>
      <Tabs items={items} />
    </Card>
  );
}
