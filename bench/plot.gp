# Draws the plots of bench/run.sh from the data files that bench.py writes.
#   gnuplot -e "datadir='bench/results'" bench/plot.gp
if (!exists("datadir")) datadir = "bench/results"

set terminal pngcairo size 900,600 font "sans,10" noenhanced
set key below maxcols 3
set grid
set logscale x 2
set style data yerrorlines
set pointsize 0.8

throughput = datadir."/throughput.dat"
if (system("test -s ".throughput." && echo yes") eq "yes") {
    set output datadir."/throughput.png"
    set title "Copying one file, page cache dropped before each run (median, bars min-max)"
    set xlabel "file size (MiB)"
    set ylabel "MB/s (10^6 bytes per second)"
    set yrange [0:*]
    blocks = int(system("grep -c ^\\\" ".throughput))
    plot for [i=0:blocks-1] throughput index i using 1:2:3:4 title columnheader(1) lw 2
}

perfile = datadir."/per-file.dat"
if (system("test -s ".perfile." && echo yes") eq "yes") {
    set output datadir."/per-file.png"
    set title "Copying trees of 1-8 KiB files (median, bars min-max)"
    set logscale x 10
    set xlabel "files in the tree"
    set ylabel "ms per file"
    set yrange [0:*]
    blocks = int(system("grep -c ^\\\" ".perfile))
    plot for [i=0:blocks-1] perfile index i using 1:2:3:4 title columnheader(1) lw 2
}
