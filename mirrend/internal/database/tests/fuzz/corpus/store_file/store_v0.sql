-- A store of an early daemon: no info row, local_objects without the
-- revision and offline_flags columns, local_documents with created_at
-- declared as text and a column of its own, no event or file tables.
CREATE TABLE local_objects (id uuid PRIMARY KEY, kind text, resource text, tags JSON, access JSON, props JSON,
  created_at integer, synced_at integer);
CREATE TABLE local_documents (id uuid PRIMARY KEY, object_id uuid, repo text, access JSON, content JSON,
  created_at text, synced_at integer, revision integer, offline_flags integer, legacy text);

INSERT INTO local_objects VALUES
  ('6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'file.1', 'Re' || char(769) || 'sume' || char(769) || '.txt',
   '{"k":"v"}', '[]', '{"size":12}', 1700000001, 41),
  ('7b2e1d4f-3c0e-4a6b-9f8d-2e3c4b5d6f70', 'folder.1', 'plain', NULL, NULL, NULL, 1700000002, 42);
INSERT INTO local_documents VALUES
  ('8c3f2e5a-4d1f-4b7c-8a9e-3f4d5c6e7a81', '6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'notes', NULL,
   '{"t":"o' || char(776) || '"}', '1700000003', 43, 2, 0, 'kept');
