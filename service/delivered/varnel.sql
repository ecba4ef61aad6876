-- The delivered settings database "varnel.dll": the settings of a fresh install (the six
-- the manager edits, and the bounds of the cache folder: files, and bytes of their content).
-- The bind address is loopback, so that a fresh install is no open resolver.
create table settings (key text, value text);
insert into settings (key, value) values
  ('DNS_Server_Port_Number', '53'),
  ('DNS_Server_Bind_Adr', '127.0.0.1'),
  ('DNS_Server_Use_Recursive', '-1'),
  ('DNS_Server_Use_Caching', '-1'),
  ('DNS_Server_DNS_Servers', '8.8.8.8' || char(13) || char(10) || '8.8.4.4'),
  ('DNS_Server_SavetoDB', '-1'),
  ('DNS_Server_Cache_Max_Entries', '100000'),
  ('DNS_Server_Cache_Max_Bytes', '104857600');
