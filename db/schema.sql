-- The articles another system writes and the site reads.
create table if not exists articles (
  id           bigint generated always as identity primary key,
  title        text        not null,
  content      text        not null,
  slug         text        not null,
  original_url text        not null,
  source_id    bigint      not null,
  created_at   timestamptz not null
);

create index if not exists articles_created_at on articles (created_at);
