-- Sample articles for a local run of the site, dated relative to the moment
-- they are loaded: some of today (one exactly at midnight, one whose content
-- has only 10 characters and so stays off the home page), the rest older.
-- Loading it again into a table that already holds articles adds nothing.
--
--   psql -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -U dalmorin -d dalmorinweb -f db/sample.sql
begin;

-- Today's articles lie between midnight and now, wherever in the day "now" is:
-- "at" is the share of the time since midnight that had passed.
with today(at, source_id, slug, title, content) as (values
  (0.99, 1, 'sarajevo-dobija-nove-tramvaje',
   'Sarajevo dobija nove tramvaje',
   E'<p>Prvih pet novih tramvaja stiglo je u remizu na Alipasinom Polju.</p>\n<p>Do kraja godine ocekuje se jos deset vozila.</p>'),
  (0.97, 2, 'cijene-goriva-ponovo-rastu',
   'Cijene goriva ponovo rastu',
   E'Na vecini benzinskih pumpi litar dizela od jutros je skuplji za deset feninga.\nVozaci najavljuju proteste.'),
  (0.95, 1, 'snijeg-zatvorio-put-preko-igmana',
   'Snijeg zatvorio put preko Igmana',
   E'<p>Zbog snjeznih nanosa saobracaj preko Igmana je obustavljen.</p><p><strong>Alternativni pravac:</strong> preko Tarcina.</p>'),
  (0.90, 1, 'uskoro-vise',
   'Uskoro vise informacija',
   'Uskoro...!'),
  (0.85, 2, 'zeljeznicar-pobijedio-u-derbiju',
   'Zeljeznicar pobijedio u derbiju',
   E'Plavi su slavili rezultatom 2:1.\r\nOdlucujuci gol postignut je u posljednjoj minuti.'),
  (0.80, 1, 'vlada-usvojila-prijedlog-budzeta',
   'Vlada usvojila prijedlog budzeta za narednu godinu',
   E'<p>Prijedlog budzeta upucen je u skupstinsku proceduru.</p>\n<ul>\n<li>obrazovanje</li>\n<li>zdravstvo</li>\n</ul>'),
  (0.70, 2, 'mostar-turisticka-sezona-pocinje-ranije',
   'Mostar: Turisticka sezona pocinje ranije',
   'Hotelijeri u Mostaru biljeze vise rezervacija nego ikada do sada u ovom dijelu godine.'),
  (0.60, 1, 'tuzla-zeljeznicka-stanica-novi-izgled',
   'Tuzla: Zeljeznicka stanica dobija novi izgled',
   E'Radovi na obnovi stanicne zgrade pocinju naredne sedmice.\nStanica ce za to vrijeme raditi u privremenim prostorijama.'),
  (0.50, 1, 'zenica-bolnica-otvorila-novi-odjel',
   'Zenica: Kantonalna bolnica otvorila novi odjel',
   '<p>Novi odjel za djecije bolesti ima <em>trideset</em> kreveta.</p>'),
  (0.40, 2, 'bihac-vodostaj-une-u-porastu',
   'Bihac: Vodostaj Une u porastu',
   E'Nakon obilnih padavina vodostaj Une je porastao za pola metra.\n\nGradjani se mole da izbjegavaju obale rijeke.'),
  (0.30, 1, 'studenti-traze-jeftiniji-prevoz',
   'Studenti traze jeftiniji prevoz',
   'Studentski parlament predao je peticiju sa vise od pet hiljada potpisa.'),
  (0.20, 2, 'banja-luka-sajam-knjiga',
   'Banja Luka domacin regionalnog sajma knjiga',
   E'<p>Na sajmu ucestvuje vise od stotinu izdavaca iz regiona.</p>\n'),
  (0.10, 1, 'jajce-vodopad-nova-rasvjeta',
   'Jajce: Vodopad osvijetljen novom rasvjetom',
   'Nova rasvjeta postavljena je uz pomoc sredstava iz evropskih fondova.'),
  (0.00, 2, 'ponoc-u-redakciji',
   'Ponoc u redakciji: Prvi broj novog dana',
   E'Ovaj clanak objavljen je tacno u ponoc.\nNalazi se medju danasnjim vijestima.')
),
-- The older ones are aged from today's midnight rather than from now, so
-- that yesterday always has articles, however early in the day "now" is.
older(ago, source_id, slug, title, content) as (values
  (interval '1 day 2 hours', 1, 'travnik-izlozba-o-historiji-grada',
   'Travnik: Otvorena izlozba o historiji grada',
   E'<p>Izlozba u Zavicajnom muzeju traje do kraja mjeseca.</p>\n<p>Ulaz je besplatan.</p>'),
  (interval '1 day 5 hours', 2, 'visoko-ostaci-srednjovjekovnog-naselja',
   'Visoko: Arheolozi pronasli ostatke srednjovjekovnog naselja',
   E'Iskopavanja ce se nastaviti i naredne godine.\nNalazi ce biti izlozeni u gradskom muzeju.'),
  (interval '1 day 9 hours', 1, 'mladi-ljekari-napustaju-bih',
   'Mladi ljekari napustaju BiH',
   'Prema podacima ljekarske komore, svake godine zemlju napusti vise od tri stotine ljekara.'),
  (interval '2 days', 2, 'trebinje-festival-vina',
   'Trebinje: Festival vina privukao hiljade posjetilaca',
   '<p>Na festivalu je predstavljeno vise od <strong>pedeset</strong> vinarija.</p>'),
  (interval '2 days 3 hours', 1, 'konjic-pjesacka-staza-uz-neretvu',
   'Konjic: Nova pjesacka staza uz Neretvu',
   E'Staza je duga tri kilometra.\r\nUz nju su postavljene klupe i rasvjeta.'),
  (interval '3 days', 1, 'gorazde-zavrsena-izgradnja-mosta',
   'Gorazde: Zavrsena izgradnja mosta',
   'Novi most preko Drine povezuje dva dijela grada.'),
  (interval '3 days 6 hours', 2, 'brcko-nova-linija-gradskog-prevoza',
   'Brcko: Nova linija gradskog prevoza',
   E'<p>Autobusi ce saobracati svakih petnaest minuta.</p>\n<p>Karta kosta jednu marku.</p>'),
  (interval '4 days', 1, 'doboj-otvoren-novi-vrtic',
   'Doboj: Otvoren novi vrtic',
   'Vrtic moze primiti stotinu djece.'),
  (interval '5 days', 2, 'prijedor-sportska-dvorana-novi-krov',
   'Prijedor: Sportska dvorana dobija novi krov',
   E'Radovi ce trajati dva mjeseca.\nTreninzi ce se za to vrijeme odrzavati u skolskim salama.'),
  (interval '6 days', 1, 'livno-sir-na-evropskom-sajmu',
   'Livno: Livanjski sir na evropskom sajmu',
   '<p>Proizvodjaci iz Livna predstavili su se na sajmu hrane u Becu.</p>'),
  (interval '7 days', 1, 'neum-pripreme-za-ljetnu-sezonu',
   'Neum: Pripreme za ljetnu sezonu',
   E'Uredjuju se plaze i setaliste.\nOcekuje se rekordan broj gostiju.'),
  (interval '9 days', 2, 'fojnica-ljekovita-voda-privlaci-goste',
   'Fojnica: Ljekovita voda privlaci goste',
   'Banja u Fojnici ove godine biljezi porast broja posjetilaca.'),
  (interval '12 days', 1, 'bugojno-skola-dobila-nove-racunare',
   'Bugojno: Skola dobila nove racunare',
   E'<p>Donacija ukljucuje trideset racunara.</p>\n<p>Ucenici ce ih koristiti na casovima informatike.</p>'),
  (interval '15 days', 2, 'srebrenik-tvrdjava-otvorena-za-posjete',
   'Srebrenik: Tvrdjava otvorena za posjete',
   'Nakon obnove tvrdjava je ponovo otvorena za posjetioce.'),
  (interval '20 days', 1, 'cazin-poljoprivrednici-traze-pomoc',
   'Cazin: Poljoprivrednici traze pomoc',
   E'Grad je unistio vecinu ovogodisnjih usjeva.\nPoljoprivrednici traze hitnu pomoc.'),
  (interval '30 days', 2, 'orasje-nova-ambulanta',
   'Orasje: Nova ambulanta porodicne medicine',
   '<p>Ambulanta ce raditi u dvije smjene.</p>'),
  (interval '45 days', 1, 'zvornik-uredjenje-obale-drine',
   'Zvornik: Pocelo uredjenje obale Drine',
   E'Projekat ukljucuje setnicu i biciklisticku stazu.\nVrijednost radova je dva miliona maraka.'),
  (interval '60 days', 2, 'kakanj-nova-fabrika',
   'Kakanj: Nova fabrika zaposlit ce dvije stotine radnika',
   'Fabrika ce proizvoditi dijelove za automobilsku industriju.')
),
sample as (
  select title, content, slug, source_id,
         date_trunc('day', now()) + (now() - date_trunc('day', now())) * at as created_at
    from today
  union all
  select title, content, slug, source_id,
         date_trunc('day', now()) - (ago - interval '22 hours') from older
)
insert into articles (title, content, slug, original_url, source_id, created_at)
select title, content, slug,
       case when source_id = 1 then 'https://www.klix.ba/vijesti/bih/' || slug
            else 'https://starenovine.ba/' || slug end,
       source_id, created_at
  from sample
 where not exists (select 1 from articles)
 order by created_at;

commit;
