CREATE TABLE db_props (name text, data text);
INSERT INTO db_props VALUES ('db_info', '{"db_version":"three","api":7}');
CREATE TABLE local_objects (id text, kind blob, resource integer, tags text, access text, props text, extra "we""ird");
INSERT INTO local_objects VALUES ('6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', x'00ff', 12, '{"a":[1,2]}', '[{"principal":"p","level":"x"}]', 'not json', 'e');
INSERT INTO local_objects VALUES ('not-a-uuid', 'file.1', NULL, '[]', '{}', '{"size":1e999}', NULL);
CREATE TABLE local_documents (id uuid PRIMARY KEY, object_id uuid, repo text, content JSON, revision text) WITHOUT ROWID;
INSERT INTO local_documents VALUES ('8c3f2e5a-4d1f-4b7c-8a9e-3f4d5c6e7a81', '6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'notes', '{"t":"o' || char(776) || '"}', 'two');
CREATE TABLE local_events (id uuid PRIMARY KEY, subject_id uuid, kind text, tags JSON, data blob);
INSERT INTO local_events VALUES ('9d4a3f6b-5e2a-4c8d-9b0f-4a5e6d7f8b92', '6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'k', '{"t":1}', x'0102');
