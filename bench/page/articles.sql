-- 100 of today's articles, the home page's load in the benchmarks.
insert into articles (title, content, slug, original_url, source_id, created_at)
select 'Vijest broj ' || i,
       'Sadrzaj vijesti broj ' || i || E'.\nDrugi red sa <b>oznakom</b> & znakovima "navoda".',
       'vijest-broj-' || i, 'https://www.klix.ba/vijesti/' || i, 1 + i % 2,
       date_trunc('day', now()) + (i || ' seconds')::interval
from generate_series(1, 100) as i;
