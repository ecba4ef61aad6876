-- The delivered query log database "query.db": one row per logged query.
create table dnsquery (rectime text, peerip text, type text, domain text);
