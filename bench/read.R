# Reading time and peak memory of read_peaks() on long peak tables
# (Sample.Name, Marker, Allele, Height, Size) of 10^4, 10^5 and 10^6 rows,
# written as they are ("ordinary") and with one empty field more at the end
# of every data row than the header has ("trailing", as some exports write
# them). Every read runs in a fresh R process, so that its peak resident
# memory (VmHWM) is its own; a read that passes --limit seconds is stopped
# and counted as such.
#   Rscript bench/read.R [--rows 1e4,1e5,1e6] [--layouts ordinary,trailing]
#       [--limit 900] [--out FILE] [--label NAME]
# Run it against any build on the library path (R_LIBS=...); the files are
# written once into a temporary folder.
opt <- list(rows = "1e4,1e5,1e6", layouts = "ordinary,trailing", limit = "900",
            out = "out/bench/read.csv", label = "current")
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq_len(length(argv) / 2) * 2 - 1) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]
rows <- as.numeric(strsplit(opt$rows, ",")[[1]])
layouts <- strsplit(opt$layouts, ",")[[1]]
limit <- as.numeric(opt$limit)

markers <- c("D3S1358", "vWA", "D16S539", "D2S1338", "D8S1179", "D21S11", "D18S51", "D19S433",
             "TH01", "FGA", "D1S1656", "D2S441", "D10S1248", "D12S391", "D22S1045", "SE33",
             "Penta D", "Penta E", "TPOX", "CSF1PO")

# n rows: samples of 100 peaks, 5 alleles at each of the 20 markers, so that
# no allele repeats within a sample.
write_table <- function(file, n, layout) {
  con <- file(file, "w")
  on.exit(close(con))
  writeLines("Sample.Name,Marker,Allele,Height,Size", con)
  end <- if (layout == "trailing") "," else ""
  chunk <- 1e5
  for (from in seq(1, n, by = chunk)) {
    i <- seq(from, min(n, from + chunk - 1)) - 1
    allele <- 8 + (i %/% 20) %% 5 + ifelse(i %% 7 == 0, 0.3, 0)
    writeLines(sprintf("S%d,%s,%s,%d,%.2f%s", i %/% 100, markers[i %% 20 + 1],
                       format(allele, trim = TRUE), 50 + (i * 7919) %% 3000,
                       100 + (i %% 300) + 0.17, end), con)
  }
}

child <- '
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(kestrova))
hwm <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}
base <- hwm()
t <- system.time(pk <- read_peaks(args[1]))[["elapsed"]]
cat(sprintf("RESULT %.3f %.1f %.1f %d\\n", t, hwm(), base, nrow(pk)))
'
child_file <- tempfile(fileext = ".R")
writeLines(child, child_file)
dir <- tempfile("read-bench")
dir.create(dir)

out <- list()
for (n in rows) for (layout in layouts) {
  file <- file.path(dir, sprintf("%s-%d.csv", layout, n))
  if (!file.exists(file)) write_table(file, n, layout)
  res <- suppressWarnings(system2("timeout", c(limit, file.path(R.home("bin"), "Rscript"),
                                               child_file, file), stdout = TRUE, stderr = TRUE))
  status <- attr(res, "status")
  line <- grep("^RESULT ", res, value = TRUE)
  if (length(line)) {
    v <- as.numeric(strsplit(line, " ")[[1]][-1])
    row <- data.frame(label = opt$label, rows = as.integer(n), layout = layout,
                      file_mb = file.size(file) / 1e6, seconds = v[1], peak_mb = v[2],
                      base_mb = v[3], rows_read = v[4], status = "ok")
  } else {
    what <- if (identical(status, 124L)) sprintf("over %g s", limit) else
      paste(c(sprintf("status %s", format(status)), utils::tail(res, 2)), collapse = " ")
    row <- data.frame(label = opt$label, rows = as.integer(n), layout = layout,
                      file_mb = file.size(file) / 1e6, seconds = NA, peak_mb = NA,
                      base_mb = NA, rows_read = NA, status = what)
  }
  out[[length(out) + 1]] <- row
  cat(sprintf("%-8s %8d rows  %-9s %7.1f MB  %s\n", opt$label, as.integer(n), layout,
              row$file_mb, if (row$status == "ok")
                sprintf("%8.2f s  peak %7.0f MB (R and the package alone %4.0f MB)",
                        row$seconds, row$peak_mb, row$base_mb) else row$status))
}
unlink(dir, recursive = TRUE)
dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(do.call(rbind, out), opt$out, row.names = FALSE)
