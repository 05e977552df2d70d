-- A store last written by a daemon of schema version 2: every table in its
-- current shape, text still stored as clients sent it (decomposed accents).
CREATE TABLE db_props (name text PRIMARY KEY, data JSON);
INSERT INTO db_props VALUES ('db_info',
  '{"cl_version":"1.5.2","db_version":2,"api":"https://old.example.test","account":"old@example.test","workspace":"3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90"}');

CREATE TABLE local_objects (id uuid PRIMARY KEY, kind text, resource text, tags JSON, access JSON, props JSON,
  created_at integer, synced_at integer, revision integer, offline_flags integer);
CREATE INDEX idx_local_objects_kind ON local_objects (kind);
CREATE INDEX idx_local_objects_resource ON local_objects (resource);
CREATE TABLE local_documents (id uuid PRIMARY KEY, object_id uuid, repo text, access JSON, content JSON,
  created_at integer, synced_at integer, revision integer, offline_flags integer);
CREATE INDEX idx_local_documents_object_id ON local_documents (object_id);
CREATE INDEX idx_local_documents_repo ON local_documents (repo);
CREATE INDEX idx_local_documents_offline_flags ON local_documents (offline_flags);
CREATE TABLE local_vfs_files (id integer PRIMARY KEY AUTOINCREMENT, name text, object_id text, repo text, digest text);
CREATE UNIQUE INDEX unique_file ON local_vfs_files (name, object_id);
CREATE INDEX idx_local_vfs_files_repo ON local_vfs_files (repo);
CREATE TABLE local_events (id uuid PRIMARY KEY, subject_id uuid, source_id uuid, kind text, action text, tags JSON,
  access JSON, data JSON, created_at integer, synced_at integer, offline_flags integer);

-- 12 objects and documents. "Cafe" + U+0301 and
-- "n" + U+0303 in keys and values.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
INSERT INTO local_objects
SELECT printf('00000000-0000-4000-8000-%012d', i), 'folder.1',
       'Cafe' || char(769) || '/item-' || i,
       '{"pin' || char(771) || 'a":"cre' || char(768) || 'me"}',
       NULL,
       '{"name":"Jose' || char(769) || '","n":' || i || '}',
       1700000000 + i, i, 1, 0
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
INSERT INTO local_documents
SELECT printf('00000000-0000-4000-9000-%012d', i), printf('00000000-0000-4000-8000-%012d', i), 'notes',
       NULL, '{"text":"A' || char(778) || 'ngstro' || char(776) || 'm ' || i || '"}',
       1700000000 + i, i, 1, 0
FROM n;
