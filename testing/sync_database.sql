-- A stand-in for the local runtime's database as the sync sees it: the sync's
-- own tables, a few account tables, local change capture and the two
-- functions the program calls. Loaded by the sync tests into a fresh database.
CREATE TABLE sync_state (key text PRIMARY KEY, value jsonb NOT NULL, updated_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE sync_scope (company_id uuid NOT NULL, user_id uuid NOT NULL, UNIQUE (company_id, user_id));
CREATE TABLE sync_conflicts (id bigserial PRIMARY KEY, kind text NOT NULL, table_name text, pk jsonb,
  change jsonb, origin text, reason text, resolved_at timestamptz);
CREATE TABLE companies (id uuid PRIMARY KEY, name text NOT NULL);
CREATE TABLE notes (id uuid PRIMARY KEY, company_id uuid, body text NOT NULL);
CREATE TABLE data_groups (id uuid PRIMARY KEY, user_id uuid NOT NULL);
CREATE TABLE data_files (id uuid PRIMARY KEY, group_id uuid NOT NULL, stored_name text, size_bytes bigint);
CREATE TABLE agents (id uuid PRIMARY KEY, slug text NOT NULL, status text, audience text);
CREATE TABLE agent_conversations (id uuid PRIMARY KEY, agent_id uuid NOT NULL, channel text NOT NULL,
  last_message_at timestamptz, created_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE sync_changes (xid xid8 NOT NULL DEFAULT pg_current_xact_id(), id bigserial PRIMARY KEY,
  table_name text NOT NULL, op text NOT NULL, pk jsonb NOT NULL, data jsonb, at timestamptz NOT NULL DEFAULT now());

-- Local writes are recorded for the push; writes applied for the cloud are not.
CREATE FUNCTION sync_capture() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE r jsonb;
BEGIN
  IF coalesce(current_setting('nimbrook.origin', true), '') = 'cloud' THEN RETURN NULL; END IF;
  r := to_jsonb(CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END);
  INSERT INTO sync_changes (table_name, op, pk, data)
  VALUES (TG_TABLE_NAME, left(TG_OP, 1), jsonb_build_object('id', r->>'id'),
          CASE WHEN TG_OP = 'DELETE' THEN NULL ELSE r END);
  PERFORM pg_notify('nimbrook_sync', TG_TABLE_NAME);
  RETURN NULL;
END $$;
-- The condition is also the function's first test; as the trigger's WHEN it
-- is checked as each row is written, so a cloud write queues no trigger call.
CREATE TRIGGER companies_capture AFTER INSERT OR UPDATE OR DELETE ON companies FOR EACH ROW
  WHEN (coalesce(current_setting('nimbrook.origin', true), '') <> 'cloud') EXECUTE FUNCTION sync_capture();
CREATE TRIGGER notes_capture AFTER INSERT OR UPDATE OR DELETE ON notes FOR EACH ROW
  WHEN (coalesce(current_setting('nimbrook.origin', true), '') <> 'cloud') EXECUTE FUNCTION sync_capture();
CREATE TRIGGER data_groups_capture AFTER INSERT OR UPDATE OR DELETE ON data_groups FOR EACH ROW
  WHEN (coalesce(current_setting('nimbrook.origin', true), '') <> 'cloud') EXECUTE FUNCTION sync_capture();
CREATE TRIGGER data_files_capture AFTER INSERT OR UPDATE OR DELETE ON data_files FOR EACH ROW
  WHEN (coalesce(current_setting('nimbrook.origin', true), '') <> 'cloud') EXECUTE FUNCTION sync_capture();

-- Applies a batch; any bad change raises, so the caller's transaction keeps
-- nothing of it. The batch is applied a table at a time rather than a row at
-- a time, as a real database function would, so a first copy measures the
-- sync and not this stand-in.
CREATE FUNCTION sync_apply(changes jsonb, origin text, directions text[]) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE c jsonb; tbl text; bad bigint; tables text[]; keys text[]; lastTables text[]; lastAt bigint[];
BEGIN
  PERFORM set_config('nimbrook.origin', origin, true);
  -- One pass over the batch gathers everything the writes need, because
  -- every pass copies each change out of the batch and that copying was most
  -- of this function's time: the first bad change in batch order; each
  -- change's table and key, in batch order; and, per table in key order, the
  -- place of each key's last change when that change leaves a row.
  SELECT min(i) FILTER (WHERE faulty), array_agg(t ORDER BY i), array_agg(k ORDER BY i),
         array_agg(t ORDER BY t, k) FILTER (WHERE last AND op IN ('I', 'U')),
         array_agg(i ORDER BY t, k) FILTER (WHERE last AND op IN ('I', 'U'))
    INTO bad, tables, keys, lastTables, lastAt
  FROM (SELECT i, e->>'table' AS t, e->'pk'->>'id' AS k, e->>'op' AS op,
               e->>'table' IS NULL OR e->>'table' NOT IN ('companies', 'notes', 'data_groups', 'data_files')
                 OR jsonb_typeof(e->'pk') IS DISTINCT FROM 'object' OR (e->'pk'->>'id') IS NULL
                 OR e->>'op' IS NULL OR e->>'op' NOT IN ('I', 'U', 'D') AS faulty,
               row_number() OVER (PARTITION BY e->>'table', e->'pk'->>'id' ORDER BY i DESC) = 1 AS last
        FROM jsonb_array_elements(changes) WITH ORDINALITY AS x(e, i)) s;
  -- Every change is checked before any is written.
  IF bad IS NOT NULL THEN
    c := changes -> (bad::int - 1);
    tbl := c->>'table';
    IF tbl IS NULL OR tbl NOT IN ('companies', 'notes', 'data_groups', 'data_files') THEN
      RAISE EXCEPTION 'unknown table %', tbl;
    END IF;
    IF jsonb_typeof(c->'pk') IS DISTINCT FROM 'object' OR (c->'pk'->>'id') IS NULL THEN
      RAISE EXCEPTION 'change without a key';
    END IF;
    RAISE EXCEPTION 'unknown operation %', c->>'op';
  END IF;
  -- Each key ends as its batch's last change left it: every key named is
  -- deleted, then the last insert or update of each key is written, in key
  -- order. Tables go in a fixed order; those the batch does not name are
  -- skipped. The keys reach the delete as one array, so each is looked up in
  -- the key's index, and each row is built once, in FROM ("(f(x)).*" in the
  -- select list would build it once per column).
  FOREACH tbl IN ARRAY ARRAY['companies', 'notes', 'data_groups', 'data_files'] LOOP
    CONTINUE WHEN NOT tbl = ANY (tables);
    EXECUTE format('DELETE FROM %I WHERE id = ANY (ARRAY(SELECT k::uuid FROM unnest($1, $2) u(t, k) WHERE t = $3))', tbl)
      USING tables, keys, tbl;
    EXECUTE format('INSERT INTO %I SELECT r.* FROM unnest(ARRAY(SELECT i FROM unnest($1, $2) u(t, i) WHERE t = $3)) w(i),
                      LATERAL jsonb_populate_record(NULL::%I, $4 -> (w.i::int - 1) -> ''data'') r', tbl, tbl)
      USING lastTables, lastAt, tbl, changes;
  END LOOP;
  PERFORM set_config('nimbrook.origin', '', true);
  RETURN jsonb_array_length(changes);
END $$;

CREATE FUNCTION sync_local_since(after_xid xid8, after_id bigint, max_rows integer)
RETURNS TABLE (xid xid8, id bigint, table_name text, op text, pk jsonb, data jsonb, at timestamptz)
LANGUAGE sql STABLE AS $$
  SELECT c.xid, c.id, c.table_name, c.op, c.pk, c.data, c.at FROM sync_changes c
  WHERE (c.xid, c.id) > (after_xid, after_id) ORDER BY c.xid, c.id LIMIT max_rows
$$;
