# gnuplot script of bench/site/run: pages per second and p99 latency against
# the number of connections, one line per road a page takes.
#   gnuplot -e "data='medians.dat'; out='site.svg'" bench/site/chart.gp
# The data file holds one block per road (direct, pooler, nginx), two blank
# lines apart; columns: connections, pages/s, p50 ms, p99 ms.
set terminal svg size 960,400 dynamic font "sans,12" background rgb "white"
set output out
set multiplot layout 1,2
set logscale xy
set xtics (1, 32, 256)
set xrange [0.7:360]
set grid
set key top left
set xlabel "connections"
set style data linespoints
labels = "'direct to PostgreSQL' 'through PgBouncer' 'through nginx, micro-cache'"

set ylabel "pages/s"
set title "Throughput"
plot for [i=1:3] data index (i - 1) using 1:2 pointtype 7 linewidth 2 title word(labels, i)

set ylabel "p99 latency (ms)"
set title "p99 latency"
set key top left
# The goal through PgBouncer at 256 connections.
set arrow from 0.7,50 to 360,50 nohead dashtype 2 linecolor rgb "gray40"
set label "50 ms" at 1.1,58 textcolor rgb "gray40"
plot for [i=1:3] data index (i - 1) using 1:4 pointtype 7 linewidth 2 title word(labels, i)
unset multiplot
